// Forms and controls in a real window, on an Xvfb of the test's own, looked at from a second
// X connection as a user's tools would.
#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "platform/ui/Forms.h"
#include "tests/platform/ui/UpdaterForm.h"
#include "tests/platform/ui/XTestKit.h"
#include "tests/support/TestKit.h"

using varkelo::test::ControlLine;
using varkelo::test::PumpUntil;
using varkelo::test::TGeometry;
using varkelo::test::TXClient;
using varkelo::test::TXvfb;

namespace {

const std::string Caption = "Varkelo\xe5\x8d\x87\xe7\xba\xa7";  // "Varkelo升级"

void Pump(int Ms) {
    PumpUntil([] { return false; }, Ms);
}

class XTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Server = new TXvfb;
        if (!Server->Running()) return;
        InstallFormsHooks(*Application);
        Application->Initialize();
    }
    static void TearDownTestSuite() {
        // The display stays open in this process; the server goes with the suite.
        delete Server;
        Server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(Server && Server->Running()) << "Xvfb did not start";
        ASSERT_TRUE(HasDisplay());
        Peer = std::make_unique<TXClient>();
        ASSERT_TRUE(Peer->Open());
    }
    // A form like the updater's.
    std::unique_ptr<TForm> MakeForm() {
        auto F = std::make_unique<TForm>(nullptr);
        varkelo::test::SetUpdaterFormDesign(*F, Caption);
        Hidden = Label(F.get(), "Hidden", 408, 49, "\xe7\xbd\x91\xe9\x80\x9f");  // "网速"
        Hidden->SetVisible(false);
        Size =
            Label(F.get(), "Size", 16, 44, "\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xa7\xe5\xb0\x8f");  // "文件大小"
        Bar = new TProgressBar(F.get());
        Bar->Name = "Bar";
        Bar->SetParent(F.get());
        Bar->SetBounds(8, 15, 529, 16);
        return F;
    }
    // Shows the form and finds its window once the server has it and its controls' texts.
    unsigned long ShowAndFind(TForm& F) {
        F.Show();
        unsigned long W = 0;
        PumpUntil(
            [&] {
                W = Peer->WaitWindow(Caption, 0);
                return W && !Peer->Property(W, "_VKL_CONTROLS").empty();
            },
            5000);
        return W;
    }
    // Shows the form and reads its pixels once it has drawn; empty when no window came.
    std::vector<uint32_t> ShowAndGrab(TForm& F, unsigned long& W, TGeometry& G) {
        W = ShowAndFind(F);
        if (!W) return {};
        Pump(100);
        return Peer->Pixels(W, G);
    }
    void TearDown() override {
        // Lets the server see the window of the finished test go.
        Pump(30);
    }
    TLabel* Label(TForm* F, const char* Name, int X, int Y, const char* Text) {
        auto* L = new TLabel(F);
        L->Name = Name;
        L->SetParent(F);
        L->SetBounds(X, Y, 322, 12);
        L->ParentFont = false;
        L->Font.Height = -12;
        L->Font.Color = clBlue;
        L->SetCaption(Text);
        return L;
    }
    // The blue pixels of a Side x Side square, and how many there are.
    static std::pair<std::vector<bool>, int> Cell(const std::vector<uint32_t>& Px, const TGeometry& G, int X0, int Y0,
                                                  int Side) {
        std::vector<bool> Ink;
        int Count = 0;
        for (int Y = Y0; Y < Y0 + Side; ++Y)
            for (int X = X0; X < X0 + Side; ++X) {
                uint32_t P = Px[static_cast<size_t>(Y) * G.Width + X];
                bool Blue = (P & 0xFF) > 0x80 && (P >> 16) < 0x80;
                Ink.push_back(Blue);
                Count += Blue;
            }
        return std::make_pair(Ink, Count);
    }
    // Filled pixels along the middle row of the bar.
    int BarFill(unsigned long Window) {
        TGeometry G;
        auto Px = Peer->Pixels(Window, G);
        if (Px.empty()) return -1;
        const int Row = Bar->Top + Bar->Height / 2;
        int N = 0;
        for (int X = Bar->Left; X < Bar->Left + Bar->Width; ++X) {
            uint32_t P = Px[static_cast<size_t>(Row) * G.Width + X];
            int R = P >> 16, Gr = (P >> 8) & 0xFF, B = P & 0xFF;
            if (Gr > 140 && R < 60 && B < 80) ++N;
        }
        return N;
    }

    static TXvfb* Server;
    std::unique_ptr<TXClient> Peer;
    TLabel* Hidden = nullptr;
    TLabel* Size = nullptr;
    TProgressBar* Bar = nullptr;
};
TXvfb* XTest::Server = nullptr;

TEST_F(XTest, WindowHasItsCaptionOuterSizeAndIsCentredOnTheDesktop) {
    auto Form = MakeForm();
    unsigned long W = ShowAndFind(*Form);
    ASSERT_NE(W, 0u);
    TGeometry G = Peer->Geometry(W);
    // No window manager runs, so the outer size is the client size.
    EXPECT_EQ(G.Width, 554);
    EXPECT_EQ(G.Height, 117);
    EXPECT_EQ(G.X, (1024 - 554) / 2);
    EXPECT_EQ(G.Y, (768 - 117) / 2);
    // Close box only: a fixed size, and Motif hints of move and close with title and menu.
    int FW = 0, FH = 0;
    EXPECT_TRUE(Peer->FixedSize(W, FW, FH));
    EXPECT_EQ(FW, 554);
    EXPECT_EQ(FH, 117);
    auto Motif = Peer->Longs(W, "_MOTIF_WM_HINTS");
    ASSERT_GE(Motif.size(), 3u);
    EXPECT_EQ(Motif[1], 4 | 32);
    EXPECT_EQ(Motif[2], 2 | 8 | 16);
}

TEST_F(XTest, ControlTextsAndVisibilityArePublishedOnTheWindow) {
    auto Form = MakeForm();
    unsigned long W = ShowAndFind(*Form);
    ASSERT_NE(W, 0u);
    std::string Text;
    bool Visible = true;
    ASSERT_TRUE(ControlLine(Peer->Property(W, "_VKL_CONTROLS"), "Size", Text, Visible));
    EXPECT_EQ(Text, "\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xa7\xe5\xb0\x8f");
    EXPECT_TRUE(Visible);
    ASSERT_TRUE(ControlLine(Peer->Property(W, "_VKL_CONTROLS"), "Hidden", Text, Visible));
    EXPECT_FALSE(Visible);
    Size->SetCaption("\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xa7\xe5\xb0\x8f:5.00M");
    Bar->SetPosition(25);
    Pump(50);
    ASSERT_TRUE(ControlLine(Peer->Property(W, "_VKL_CONTROLS"), "Size", Text, Visible));
    EXPECT_EQ(Text, "\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xa7\xe5\xb0\x8f:5.00M");
    ASSERT_TRUE(ControlLine(Peer->Property(W, "_VKL_CONTROLS"), "Bar", Text, Visible));
    EXPECT_EQ(Text, "25");
}

TEST_F(XTest, BarIsDrawnInProportionAndClampedToItsRange) {
    auto Form = MakeForm();
    unsigned long W = ShowAndFind(*Form);
    ASSERT_NE(W, 0u);
    struct Case {
        int Position, Low, High;  // expected filled pixels of the 529-pixel bar
    } Cases[] = {{0, 0, 0}, {25, 120, 140}, {50, 250, 270}, {100, 515, 529}, {350, 515, 529}, {-5, 0, 0}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Position);
        Bar->SetPosition(C.Position);
        int Fill = -1;
        PumpUntil(
            [&] {
                Fill = BarFill(W);
                return Fill >= C.Low && Fill <= C.High;
            },
            3000);
        EXPECT_GE(Fill, C.Low);
        EXPECT_LE(Fill, C.High);
    }
}

TEST_F(XTest, ChineseIsDrawnAsGlyphsNotBoxes) {
    // Missing glyphs are drawn as identical boxes; real glyphs of different characters differ.
    auto Form = MakeForm();
    Size->SetCaption("\xe6\x96\x87");  // 文
    Hidden->SetVisible(true);
    Hidden->SetCaption("\xe4\xbb\xb6");  // 件
    Hidden->SetBounds(16, 64, 100, 12);
    unsigned long W = 0;
    TGeometry G;
    auto Px = ShowAndGrab(*Form, W, G);
    ASSERT_FALSE(Px.empty());
    auto A = Cell(Px, G, 16, 44, 16), B = Cell(Px, G, 16, 64, 16);
    EXPECT_GT(A.second, 20);
    EXPECT_GT(B.second, 20);
    EXPECT_NE(A.first, B.first);
}

TEST_F(XTest, ChineseAtTheDesignsSizeIsReadFromItsFontFileNotMappedAndOtherSizesStillDraw) {
    // The face for Chinese, as the forms pick it.
    std::string File;
    ASSERT_TRUE(FcInit());
    FcPattern* Pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans:lang=zh-cn"));
    ASSERT_NE(Pattern, nullptr);
    FcConfigSubstitute(nullptr, Pattern, FcMatchPattern);
    FcDefaultSubstitute(Pattern);
    FcResult Result = FcResultNoMatch;
    FcPattern* Match = FcFontMatch(nullptr, Pattern, &Result);
    FcChar8* Name = nullptr;
    if (Match && FcPatternGetString(Match, FC_FILE, 0, &Name) == FcResultMatch && Name)
        File = reinterpret_cast<const char*>(Name);
    if (Match) FcPatternDestroy(Match);
    FcPatternDestroy(Pattern);
    ASSERT_FALSE(File.empty());
    auto Mapped = [&] {
        std::ifstream Maps("/proc/self/maps");
        std::string Line;
        while (std::getline(Maps, Line))
            if (Line.size() >= File.size() && Line.compare(Line.size() - File.size(), File.size(), File) == 0)
                return true;
        return false;
    };

    auto Form = MakeForm();
    unsigned long W = 0;
    TGeometry G;
    auto Px = ShowAndGrab(*Form, W, G);
    ASSERT_FALSE(Px.empty());
    EXPECT_GT(Cell(Px, G, 16, 44, 16).second, 20);
    EXPECT_FALSE(Mapped()) << File;

    // Another size of the same face goes to Xft's own opening of the file.
    Hidden->Font.Height = -24;
    Hidden->SetBounds(16, 64, 100, 28);
    Hidden->SetVisible(true);
    Pump(100);
    Px = Peer->Pixels(W, G);
    ASSERT_FALSE(Px.empty());
    auto Large = Cell(Px, G, 16, 64, 28);
    EXPECT_GT(Large.second, 60);
    EXPECT_GT(Cell(Px, G, 16, 44, 16).second, 20);
}

TEST_F(XTest, ErrorBoxIsModalTitledAndKeepsTheLoopRunning) {
    const std::string Title = ApplicationTitle();
    EXPECT_EQ(Title, "ui_x_test");
    bool Seen = false;
    int Ticks = 0;
    TTimer Closer(nullptr);
    Closer.SetInterval(50);
    Closer.SetOnTimer([&](TObject*) {
        // Timers keep running while the box is up; this one closes it as a user would.
        ++Ticks;
        TXClient Other;
        unsigned long Box = Other.WaitWindow(Title, 0);
        if (Box) {
            Seen = true;
            TGeometry G = Other.Geometry(Box);
            EXPECT_GT(G.Width, 100);
            Other.SendDelete(Box);
        }
        if (Ticks > 100) Application->Terminate();  // bounded even if the box never shows
    });
    Application->ShowException(Exception("Something failed"));
    Closer.SetEnabled(false);
    EXPECT_TRUE(Seen);
    EXPECT_FALSE(Application->Terminated());
}

// Last: the application stays terminated for the rest of the process.
TEST_F(XTest, CloseBoxEndsTheApplicationLoopAndLeavesTheWindow) {
    auto Form = MakeForm();
    Application->MainForm = Form.get();
    unsigned long W = ShowAndFind(*Form);
    ASSERT_NE(W, 0u);
    EXPECT_FALSE(Application->Terminated());
    Peer->SendDelete(W);
    EXPECT_TRUE(PumpUntil([] { return Application->Terminated(); }, 5000));
    EXPECT_TRUE(Peer->Mapped(W));
    Application->MainForm = nullptr;
}

}  // namespace
