// The updater's window without a display: the command line, the design and the progress display.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "app/BuildSettings.h"
#include "app/Unit1.h"
#include "platform/msg/HiddenWindow.h"
#ifndef _WIN32
#include "platform/msg/posix/Queue.h"
#endif
#include "tests/support/TestKit.h"

extern TBuildSettings TestBuildSettings;

namespace {

// A path of the tests' UTF-8 name: on Windows a narrow path goes through the ANSI code page.
std::filesystem::path PathOf(const std::string& Utf8) {
#ifdef _WIN32
    return std::filesystem::path(Utf8ToWide(Utf8));
#else
    return std::filesystem::path(Utf8);
#endif
}

bool ChangeFolder(const std::filesystem::path& Dir) {
    std::error_code E;
    std::filesystem::current_path(Dir, E);
    return !E;
}

// Runs F from the thread's queue at its next dispatch, as a message posted before it would.
void Queue(std::function<void()> F) {
#ifdef _WIN32
    static std::function<void()> Pending;
    static WNDCLASSA Class = HiddenWindowClass(
        [](HWND W, UINT Msg, WPARAM wP, LPARAM lP) -> LRESULT {
            if (Msg != WM_USER) return DefWindowProcA(W, Msg, wP, lP);
            if (Pending) Pending();
            return 0;
        },
        "Unit1TestQueue");
    static HWND Window = CreateHiddenWindow(Class, 0);
    Pending = std::move(F);
    PostMessageA(Window, WM_USER, 0, 0);
#else
    RunOnQueue(CurrentThreadQueue(), std::move(F));
#endif
}

// Texts of the design and the display, spelled out once.
const std::string Speed = "\xe7\xbd\x91\xe9\x80\x9f";                             // 网速
const std::string Size = "\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xa7\xe5\xb0\x8f";      // 文件大小
const std::string Progress = "\xe4\xb8\x8b\xe8\xbd\xbd\xe8\xbf\x9b\xe5\xba\xa6";  // 下载进度
const std::string PerSecond = "k/\xe7\xa7\x92";                                   // k/秒
const std::string Downloaded = "\xe5\xb7\xb2\xe4\xb8\x8b\xe8\xbd\xbd(";           // 已下载(

TEST(CommandLine, RemainderFollowsTheStartUpRules) {
    struct Case {
        std::string Line, Remainder;
    } Cases[] = {
        {"", ""},
        {"updater.exe", ""},
        {"updater.exe   \t \t", ""},
        {"  \t updater.exe", ""},
        {"\"C:\\Program Files\\updater.exe\" C:\\Temp\\new.exe", "C:\\Temp\\new.exe"},
        {"\"C:\\Program Files\\updater.exe\"", ""},
        {"\"C:\\Program Files\\updater.exe\"C:\\x.exe", "C:\\x.exe"},
        {"updater.exe \"C:\\My Files\\new.exe\"", "\"C:\\My Files\\new.exe\""},
        {"updater.exe C:\\a b\\new.exe  ", "C:\\a b\\new.exe  "},
        {"updater.exe    a   b", "a   b"},
        {"updater.exe\tC:\\x.exe", "C:\\x.exe"},
        // A tab ends even a quoted program name.
        {"\"C:\\prog\tname.exe\" C:\\x.exe", "name.exe\" C:\\x.exe"},
        {"\"C:\\prog\t \tname.exe\"", "name.exe\""},
        // An unclosed quote takes the whole line as the program name.
        {"\"C:\\prog name.exe C:\\x.exe", ""},
        {"updater.exe \"", "\""},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Line);
        EXPECT_EQ(CommandLineRemainder(C.Line), C.Remainder);
    }
}

TEST(CommandLine, PosixArgumentsAreJoinedByOneBlank) {
    struct Case {
        std::vector<const char*> Argv;
        std::string Remainder;
    } Cases[] = {
        {{"varkelo-updater"}, ""},
        {{"varkelo-updater", "/tmp/new.exe"}, "/tmp/new.exe"},
        {{"varkelo-updater", "/tmp/my files/new.exe"}, "/tmp/my files/new.exe"},
        {{"varkelo-updater", "a", "b"}, "a b"},
        {{"varkelo-updater", "\"quoted\""}, "\"quoted\""},
        {{"varkelo-updater", "trailing  "}, "trailing  "},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Remainder);
        EXPECT_EQ(ArgumentsRemainder(static_cast<int>(C.Argv.size()), C.Argv.data()), C.Remainder);
    }
}

class Form1Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
#ifndef _WIN32
        unsetenv("DISPLAY");
#endif
        InstallFormsHooks(*Application);
        Application->Initialize();
    }
    void SetUp() override {
        Form = std::make_unique<TForm1>(nullptr);
    }
    // Raises the packet event Count times with the given counters.
    void Packets(int Count, int32_t Total, int32_t Received) {
        Form->HttpClient1->TotalBytes = Total;
        Form->HttpClient1->ReceivedBytes = Received;
        for (int I = 0; I < Count; ++I) Form->HttpClient1->OnPacketRecvd(Form->HttpClient1);
    }
    std::unique_ptr<TForm1> Form;
};

TEST_F(Form1Test, IsBuiltFromItsDesign) {
    TForm1& F = *Form;
    EXPECT_EQ(F.Caption(), "Varkelo\xe5\x8d\x87\xe7\xba\xa7");
    EXPECT_EQ(F.Left, 344);
    EXPECT_EQ(F.Top, 156);
    EXPECT_EQ(F.Width, 554);
    EXPECT_EQ(F.Height, 117);
    EXPECT_EQ(F.BorderIcons, TBorderIcons(biSystemMenu));
    EXPECT_EQ(F.Position, poDesktopCenter);
    EXPECT_EQ(F.Color, clBtnFace);
    EXPECT_EQ(F.TextHeight, 12);
    EXPECT_EQ(F.BorderStyle, bsSizeable);
    EXPECT_EQ(F.PixelsPerInch, 96);
    EXPECT_FALSE(F.OldCreateOrder);
    EXPECT_EQ(F.Font.Name, "\xe5\xae\x8b\xe4\xbd\x93");  // 宋体
    EXPECT_EQ(F.Font.Height, -12);
    EXPECT_EQ(F.Font.Charset, DEFAULT_CHARSET);
    EXPECT_EQ(F.Font.Color, clWindowText);
    EXPECT_EQ(F.Font.Style, 0u);
    struct Row {
        TLabel* Label;
        int Left, Top, Width, Height;
        std::string Caption;
        bool Visible;
    } Rows[] = {{F.Label1, 408, 49, 113, 12, Speed, false},
                {F.Label2, 16, 44, 322, 12, Size, true},
                {F.Label3, 16, 64, 345, 12, Progress, true}};
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Label->Name);
        EXPECT_EQ(R.Label->Left, R.Left);
        EXPECT_EQ(R.Label->Top, R.Top);
        EXPECT_EQ(R.Label->Width, R.Width);
        EXPECT_EQ(R.Label->Height, R.Height);
        EXPECT_EQ(R.Label->Caption(), R.Caption);
        EXPECT_EQ(R.Label->Visible(), R.Visible);
        EXPECT_FALSE(R.Label->AutoSize);
        EXPECT_FALSE(R.Label->ParentFont);
        EXPECT_EQ(R.Label->Font.Name, "\xe5\xae\x8b\xe4\xbd\x93");
        EXPECT_EQ(R.Label->Font.Height, -12);
        EXPECT_EQ(R.Label->Font.Color, clBlue);
        EXPECT_EQ(R.Label->Font.Charset, DEFAULT_CHARSET);
        EXPECT_EQ(R.Label->Font.Style, 0u);
    }
    // Controls and components in the design's creation order.
    const std::vector<TControl*> Controls{F.Label1, F.Label2, F.Label3, F.ProgressBar1};
    EXPECT_EQ(F.Controls(), Controls);
    const std::vector<TComponent*> Components{F.Label1,       F.Label2,      F.Label3,
                                              F.ProgressBar1, F.HttpClient1, F.Timer1};
    ASSERT_EQ(F.ComponentCount(), 6);
    for (int I = 0; I < 6; ++I) EXPECT_EQ(F.Components(I), Components[static_cast<size_t>(I)]) << I;
    EXPECT_EQ(F.ProgressBar1->Left, 8);
    EXPECT_EQ(F.ProgressBar1->Top, 15);
    EXPECT_EQ(F.ProgressBar1->Width, 529);
    EXPECT_EQ(F.ProgressBar1->Height, 16);
    EXPECT_EQ(F.ProgressBar1->Min, 0);
    EXPECT_EQ(F.ProgressBar1->Max, 100);
    EXPECT_EQ(F.ProgressBar1->TabOrder, 0);
    EXPECT_EQ(F.ProgressBar1->Position(), 0);
    EXPECT_EQ(F.HttpClient1->Port, 0);
    EXPECT_EQ(F.HttpClient1->ReportLevel, 0);
    EXPECT_EQ(F.HttpClient1->Body, "Default.htm");
    EXPECT_EQ(F.HttpClient1->Header, "Head.txt");
    EXPECT_FALSE(F.HttpClient1->InputFileMode);
    EXPECT_FALSE(F.HttpClient1->OutputFileMode);
    EXPECT_EQ(F.HttpClient1->ProxyPort, 0);
    EXPECT_EQ(F.HttpClient1->TimeOut, 0);
    EXPECT_TRUE(static_cast<bool>(F.HttpClient1->OnPacketRecvd));
    EXPECT_TRUE(F.Timer1->Enabled());
    EXPECT_EQ(F.Timer1->Interval(), 1000u);
    EXPECT_TRUE(static_cast<bool>(F.Timer1->OnTimer()));
}

TEST_F(Form1Test, WorkedValues) {
    struct Row {
        int32_t Total, Received;
        int Event;
        std::string Label1, Label2, Label3;
        int Bar;
    } Rows[] = {
        {5242880, 1310720, 8, "533", "5.00M", "25%)", 25},
        {5242880, 1536, 8, "0.42", "5.00M", "0%)", 0},
        {5242880, 500, 8, "0.00", "5.00M", "0%)", 0},
        {0, 3670016, 16, "746", "1.00M", "350%)", 350},
        {10485, 10485, 8, "4", "1.00M", "0%)", 0},
        {10486, 10486, 8, "4", "0.01M", "100%)", 100},
        {50000000, 25000000, 8, "10172", "47.68M", "50%)", 50},
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(std::to_string(R.Total) + " " + std::to_string(R.Received));
        Form = std::make_unique<TForm1>(nullptr);
        Packets(R.Event, R.Total, R.Received);
        EXPECT_EQ(Form->Label1->Caption(), R.Label1 + PerSecond);
        EXPECT_EQ(Form->Label2->Caption(), Size + ":" + R.Label2);
        EXPECT_EQ(Form->Label3->Caption(), Downloaded + R.Label3);
        EXPECT_EQ(Form->ProgressBar1->Position(), R.Bar);
        EXPECT_FALSE(Form->Label1->Visible());
    }
}

TEST_F(Form1Test, EventsOneToSevenChangeNothing) {
    auto Writes = [&] {
        return std::vector<int>{Form->Label1->ChangeCount(), Form->Label2->ChangeCount(),
                                Form->Label3->ChangeCount(), Form->ProgressBar1->ChangeCount()};
    };
    const auto Designed = Writes();
    for (int Event = 1; Event <= 7; ++Event) {
        Packets(1, 5242880, Event * 65536);
        EXPECT_EQ(Form->Label1->Caption(), Speed);
        EXPECT_EQ(Form->Label2->Caption(), Size);
        EXPECT_EQ(Form->Label3->Caption(), Progress);
        EXPECT_EQ(Form->ProgressBar1->Position(), 0);
    }
    EXPECT_EQ(Writes(), Designed);
    Packets(1, 5242880, 8 * 65536);
    EXPECT_EQ(Form->Label3->Caption(), Downloaded + "10%)");
    EXPECT_EQ(Form->ProgressBar1->Position(), 10);
}

TEST_F(Form1Test, ThirteenEventsShowTheEighth) {
    // A complete 851,968-byte body in 13 blocks of 64 KiB.
    for (int Event = 1; Event <= 13; ++Event) Packets(1, 13 * 65536, Event * 65536);
    EXPECT_EQ(Form->Label3->Caption(), Downloaded + "61%)");  // 8 of 13 blocks
    EXPECT_EQ(Form->ProgressBar1->Position(), 61);
    EXPECT_EQ(Form->Label2->Caption(), Size + ":0.81M");
    EXPECT_EQ(Form->Label1->Caption(), "213" + PerSecond);  // 512 KB / 2.4
}

TEST_F(Form1Test, AnUnchangedTextIsNotWrittenAgain) {
    Packets(8, 5242880, 1310720);
    const int L1 = Form->Label1->ChangeCount(), L2 = Form->Label2->ChangeCount(),
              L3 = Form->Label3->ChangeCount(), Bar = Form->ProgressBar1->ChangeCount();
    // Same percentage at event 16; the speed halves.
    Packets(8, 5242880, 1310720 + 1000);
    EXPECT_EQ(Form->Label3->Caption(), Downloaded + "25%)");
    EXPECT_EQ(Form->Label3->ChangeCount(), L3);
    EXPECT_EQ(Form->ProgressBar1->ChangeCount(), Bar);
    EXPECT_EQ(Form->Label2->ChangeCount(), L2);
    EXPECT_EQ(Form->Label1->ChangeCount(), L1 + 1);
    EXPECT_EQ(Form->Label1->Caption(), "266" + PerSecond);
    // The bar follows only its label: written behind its back, it stays as written.
    Form->ProgressBar1->SetPosition(77);
    Packets(8, 5242880, 1310720 + 2000);
    EXPECT_EQ(Form->ProgressBar1->Position(), 77);
}

TEST_F(Form1Test, ExtremeCountersStayDefined) {
    struct Row {
        int32_t Total, Received;
        std::string Label3;
    } Rows[] = {
        {0, 0, "0%)"},
        {-1, 1048576, "100%)"},             // a nonsense total counts as one megabyte
        {2147483647, 2147483647, "100%)"},  // the largest counters
        {10486, 2147483647, "20479531%)"},  // far past the announced length
    };
    for (const Row& R : Rows) {
        SCOPED_TRACE(R.Label3);
        Form = std::make_unique<TForm1>(nullptr);
        Packets(8, R.Total, R.Received);
        EXPECT_EQ(Form->Label3->Caption(), Downloaded + R.Label3);
    }
}

TEST_F(Form1Test, TimerStartsTheDownloadWithItsSettingsAndTheProcessEndsWithZero) {
    // The timer's handler never returns, so it runs in a child process; what it had set when
    // the request was about to go out is written to standard error and compared here.
    const varkelo::test::TRefusingPort Refusing;
    TestBuildSettings.DownloadUrl =
        varkelo::test::LoopbackUrl(Refusing.Port(), "/downloads/products/Varkelo.exe");
#ifdef _WIN32
    // A death test on Windows runs in a new process that repeats this body up to the statement,
    // so both need the same folder: one of this build's own, made afresh by each.
    const std::filesystem::path Dir = std::filesystem::absolute("Form1Test-timer-folder");
    std::filesystem::remove_all(Dir);
    std::filesystem::create_directory(Dir);
#else
    const varkelo::test::TTempDir Tmp("app_test");
    const std::filesystem::path Dir = Tmp.Path();
#endif
    std::ofstream(Dir / PathOf(DefaultTargetName)) << "the old version";
    ASSERT_TRUE(std::filesystem::exists(Dir / PathOf(DefaultTargetName)));
    EXPECT_EXIT(
        {
            if (!ChangeFolder(Dir)) std::_Exit(3);
            TargetPath.clear();
            // Queued before the handler runs: the one pass of dispatch before the request takes it.
            bool Dispatched = false;
            Queue([&] { Dispatched = true; });
            THttpClient* H = Form->HttpClient1;
            H->OnAboutToSend = [&](TObject*) {
                std::fprintf(
                    stderr,
                    "about to send: TimeOut=%d In=%d Out=%d Level=%d Body=%s Old=%d Timer=%d Dispatched=%d\n",
                    H->TimeOut, H->InputFileMode, H->OutputFileMode, H->ReportLevel,
                    H->Body == DefaultTargetName && TargetPath == DefaultTargetName ? "default" : "other",
                    FileExists(DefaultTargetName), Form->Timer1->Enabled(), Dispatched);
                std::fflush(stderr);
            };
            Form->Timer1->OnTimer()(Form->Timer1);
            std::_Exit(4);  // not reached: the handler ends the process
        },
        ::testing::ExitedWithCode(0),
        "about to send: TimeOut=3600000 In=1 Out=0 Level=2 Body=default Old=0 Timer=0 Dispatched=1\n");
    // The refused connection left no file behind, and the old one is gone.
    EXPECT_TRUE(std::filesystem::is_empty(Dir));
#ifdef _WIN32
    std::filesystem::remove_all(Dir);
#endif
}

TEST(DefaultTarget, IsTheRelativeNewName) {
    EXPECT_STREQ(DefaultTargetName, "Varkelo\xe6\x96\xb0.exe");
}

}  // namespace
