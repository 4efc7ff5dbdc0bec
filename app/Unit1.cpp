#include "app/Unit1.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/BuildSettings.h"
#include "platform/shell/ShellApi.h"
#include "platform/trust/Trust.h"

std::string TargetPath;
TForm1* Form1 = nullptr;

namespace {

constexpr int32_t DownloadTimeOut = 3600000;  // one hour for each wait of the transfer
constexpr int32_t DownloadReportLevel = 2;
// Further requests for the rest of an installer whose connection was lost, in one run.
constexpr int32_t DownloadResumes = 5;
// The progress display: sizes in megabytes and kilobytes of 1024; the speed takes each packet
// for 0.3 s of the transfer; the texts change every eighth packet, with two decimals.
constexpr double BytesPerMegabyte = 1048576.0;
constexpr int32_t BytesPerKilobyte = 1024;
constexpr double SecondsPerPacket = 0.3;
constexpr int32_t PacketsPerDisplay = 8;
constexpr int Decimals = 2;
#ifndef VARKELO_IMAGE_FOLLOWER
#define VARKELO_IMAGE_FOLLOWER 1
#endif
// Off only for the benchmark that measures what hashing while the installer lands saves.
constexpr bool FollowImage = VARKELO_IMAGE_FOLLOWER != 0;

// The updater shows nothing when a download fails; this one line on standard error says why.
void ReportFailure(const std::string& Reason) {
    std::fprintf(stderr, "varkelo-updater: download failed: %s\n", Reason.c_str());
    std::fflush(stderr);
}

// And when what arrived is not handed on: refused by the check, or its path is not safe.
void ReportRefusal(const std::string& Reason) {
    std::fprintf(stderr, "varkelo-updater: installer refused: %s\n", Reason.c_str());
    std::fflush(stderr);
}

// Each request for the rest of a lost download says so on standard error, as a failure does.
void ReportResume(int32_t Held, int32_t Total, int Try) {
    std::fprintf(stderr, "varkelo-updater: connection lost at %d of %d bytes; resuming (try %d of %d)\n",
                 Held, Total, Try, DownloadResumes);
    std::fflush(stderr);
}

// The label font of the design: "宋体", 12 pixels, blue.
TFont LabelFont() {
    TFont F;
    F.Name = "\xe5\xae\x8b\xe4\xbd\x93";
    F.Height = -12;
    F.Charset = DEFAULT_CHARSET;
    F.Color = clBlue;
    F.Style = 0;
    return F;
}

TLabel* DesignLabel(TForm* Form, const char* Name, int Left, int Top, int Width, int Height,
                    const char* Caption) {
    auto* L = new TLabel(Form);
    L->Name = Name;
    L->SetParent(Form);
    L->SetBounds(Left, Top, Width, Height);
    L->AutoSize = false;
    L->SetCaption(Caption);
    L->ParentFont = false;
    L->Font = LabelFont();
    return L;
}

}  // namespace

TForm1::TForm1(TComponent* AOwner) : TForm(AOwner) {
    // The stored design, controls in creation order.
    Name = "Form1";
    Left = 344;
    Top = 156;
    Width = 554;
    Height = 117;
    BorderIcons = biSystemMenu;
    SetCaption("Varkelo\xe5\x8d\x87\xe7\xba\xa7");  // "Varkelo升级"
    Color = clBtnFace;
    Font = LabelFont();
    Font.Color = clWindowText;
    Position = poDesktopCenter;
    PixelsPerInch = 96;
    TextHeight = 12;
    OldCreateOrder = false;

    Label1 = DesignLabel(this, "Label1", 408, 49, 113, 12, "\xe7\xbd\x91\xe9\x80\x9f");  // "网速"
    Label1->SetVisible(false);
    Label2 = DesignLabel(this, "Label2", 16, 44, 322, 12,
                         "\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xa7\xe5\xb0\x8f");  // "文件大小"
    Label3 = DesignLabel(this, "Label3", 16, 64, 345, 12,
                         "\xe4\xb8\x8b\xe8\xbd\xbd\xe8\xbf\x9b\xe5\xba\xa6");  // "下载进度"

    ProgressBar1 = new TProgressBar(this);
    ProgressBar1->Name = "ProgressBar1";
    ProgressBar1->SetParent(this);
    ProgressBar1->SetBounds(8, 15, 529, 16);
    ProgressBar1->Min = 0;
    ProgressBar1->Max = 100;
    ProgressBar1->TabOrder = 0;

    HttpClient1 = new THttpClient(this);
    HttpClient1->Name = "HttpClient1";
    HttpClient1->Port = 0;
    HttpClient1->ReportLevel = 0;
    HttpClient1->Body = "Default.htm";
    HttpClient1->Header = "Head.txt";
    HttpClient1->InputFileMode = false;
    HttpClient1->OutputFileMode = false;
    HttpClient1->ProxyPort = 0;
    HttpClient1->OnPacketRecvd = [this](TObject* Sender) { HttpClient1PacketRecvd(Sender); };

    Timer1 = new TTimer(this);
    Timer1->Name = "Timer1";
    // Binding the handler starts the timer's 1000 ms (a test build's own delay, when it has one).
    Timer1->SetInterval(BuildSettings().StartDelayMs);
    Timer1->SetOnTimer([this](TObject* Sender) { Timer1Timer(Sender); });

    PacketCount = 0;
    ProgressBar1->SetPosition(0);
}

TForm1::~TForm1() = default;

void TForm1::HttpClient1PacketRecvd(TObject*) {
    UpdateProgress();
}

void TForm1::Timer1Timer(TObject*) {
    Timer1->SetEnabled(false);
    DownloadAndRun(BuildSettings().DownloadUrl);
}

void TForm1::DownloadAndRun(std::string Url) {
    // Nothing that fails on the way may keep the process from ending with 0: an exception out
    // of here would land in the message loop and leave the window up with nothing to do.
    std::string FileName;
    bool Verified = false;
    try {
        HttpClient1->TimeOut = DownloadTimeOut;
        // https over TLS, verified against the build's roots or else the system's.
        HttpClient1->UseTls = true;
        HttpClient1->TlsAnchors = BuildSettings().TlsAnchorsPem;
        HttpClient1->InputFileMode = false;
        HttpClient1->OutputFileMode = false;
        HttpClient1->ReportLevel = DownloadReportLevel;
        HttpClient1->InputFileMode = true;
        HttpClient1->Body = TargetPath;

        if (TargetPath.empty()) TargetPath = DefaultTargetName;
        FileName = TargetPath;
        if (FileExists(FileName)) DeleteFile(FileName);
        HttpClient1->Body = FileName;
        Application->ProcessMessages();

        // A body the connection loses is asked for again from where it stopped (1, 2, 4, 8, 16 s
        // apart in the product), into the same unnamed file, hashed on as it lands.
        HttpClient1->MaxResumes = DownloadResumes;
        HttpClient1->ResumeDelay =
            static_cast<int32_t>(std::min<uint32_t>(BuildSettings().ResumeDelayMs, INT32_MAX));
        HttpClient1->OnResume = ReportResume;

        // Each exchange, redirects too, goes through the proxy the user's system names for its URL.
        HttpClient1->OnSelectProxy = [this](const std::string& Scheme, const std::string& Host, int Port) {
            UseProxyFor(TProxyTarget{Scheme, Host, Port});
        };

        // The body is judged and (where the platform does) hashed as it lands, and it gets the
        // target's name only once it is verified: through the very handle that wrote it.
        TInstallerDownload Download(FollowImage);
        Download.SetResponse([this](int& Status, int64_t& Length) {
            Status = HttpClient1->ReplyCode;
            Length = HttpClient1->TotalBytes > 0 ? HttpClient1->TotalBytes : -1;
        });
        bool Downloaded = true;
        try {
            try {
                HttpClient1->BodyWatcher = Download.Watcher();
                HttpClient1->Get(Url);
                if (HttpClient1->ProxyRefused()) throw EProxyError(HttpClient1->ProxyRefusalText());
            } catch (const EProxyError& E) {
                ReportFailure(E.Message());
                throw;
            } catch (const Exception& E) {
                // The refusal's page may have failed the body's check first: the refusal is the reason.
                ReportFailure(HttpClient1->ProxyFailureText(E.Message()));
                throw;
            }
        } catch (...) {
            // Whatever arrived is not the installer; it never had the name, and goes.
            Download.Discard();
            Downloaded = false;
        }
        HttpClient1->BodyWatcher = nullptr;

        // Only a file signed by the publisher is handed on, and it is held from the check until
        // the shell has it (on Windows nobody can change or replace it meanwhile).
        const TBuildSettings& Settings = BuildSettings();
        if (Downloaded) {
            const TTrustVerdict V = Download.CheckAndName(
                TTrustPolicy{Settings.Publisher, Settings.TrustAnchorsPem, Settings.ProductVersion});
            Verified = V.Verified;
            if (!Verified) ReportRefusal(V.Reason);
            if (Verified) ShellExecuteA(nullptr, "open", TargetPath.c_str(), nullptr, nullptr, SW_SHOW);
        }
    } catch (...) {
    }
    // Nothing that failed the check ever had the installer's name; what is there now is not ours
    // to hand on either (something put there meanwhile), and must not wait there to be run.
    try {
        if (!Verified && !FileName.empty() && FileExists(FileName)) DeleteFile(FileName);
    } catch (...) {
    }
    std::exit(0);
}

void TForm1::UseProxyFor(const TProxyTarget& Target) {
    // Cleared first: a setting that cannot be used must not leave the last exchange's proxy.
    HttpClient1->Proxy.clear();
    HttpClient1->ProxyPort = 0;
    HttpClient1->ProxyUserId.clear();
    HttpClient1->ProxyPassword.clear();
    const TProxy P = ProxyFor(Target);
    HttpClient1->Proxy = P.Host;
    HttpClient1->ProxyPort = P.Port;
    HttpClient1->ProxyUserId = P.UserName;
    HttpClient1->ProxyPassword = P.Password;
}

void TForm1::UpdateProgress() {
    float TotalMegabytes = static_cast<float>(HttpClient1->TotalBytes / BytesPerMegabyte);
    const float ReceivedMegabytes = static_cast<float>(HttpClient1->ReceivedBytes / BytesPerMegabyte);
    const float ReceivedKilobytes = static_cast<float>(HttpClient1->ReceivedBytes / BytesPerKilobyte);
    // Wraps like the 32-bit counter it is instead of overflowing.
    PacketCount = static_cast<int32_t>(static_cast<uint32_t>(PacketCount) + 1u);
    if (!(static_cast<double>(TotalMegabytes) >= 0.01)) TotalMegabytes = 1.0f;
    // At least 10486 bytes of total keep the quotient within 32 bits (2^31 bytes give 2e7).
    const int32_t Percentage = static_cast<int32_t>(
        std::trunc(100.0 * static_cast<double>(ReceivedMegabytes) / static_cast<double>(TotalMegabytes)));
    float Speed = 0.0f;
    if (PacketCount != 0)
        Speed = static_cast<float>(static_cast<double>(ReceivedKilobytes) / (PacketCount * SecondsPerPacket));
    if (PacketCount % PacketsPerDisplay != 0) return;

    std::string SpeedText =
        Speed >= 1.0f ? IntToStr(static_cast<int64_t>(std::trunc(Speed))) : FloatToStrF2(Speed, Decimals);
    SpeedText += "k/\xe7\xa7\x92";  // "k/秒"
    if (Label1->Caption() != SpeedText) Label1->SetCaption(SpeedText);

    const std::string SizeText =
        "\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xa7\xe5\xb0\x8f:" + FloatToStrF2(TotalMegabytes, Decimals) +
        "M";  // "文件大小:"
    if (Label2->Caption() != SizeText) Label2->SetCaption(SizeText);

    const std::string PercentText =
        "\xe5\xb7\xb2\xe4\xb8\x8b\xe8\xbd\xbd(" + IntToStr(Percentage) + "%)";  // "已下载("
    if (Label3->Caption() != PercentText) {
        Label3->SetCaption(PercentText);
        ProgressBar1->SetPosition(Percentage);
    }
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR CmdLine, int) {
    TargetPath = CmdLine ? CmdLine : "";
    try {
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->Run();
    } catch (const Exception& E) {
        Application->ShowException(E);
    } catch (...) {
        try {
            throw Exception("");
        } catch (const Exception& E) {
            Application->ShowException(E);
        }
    }
    return 0;
}
