// The updater's window: its design, the timed start of the download, the hand-over of the
// verified file to the shell, and the progress display.
#pragma once

#include <cstdint>
#include <string>

#include "net/http/HttpClient.h"
#include "platform/proxy/Proxy.h"
#include "platform/ui/Forms.h"

// The target file: the command-line remainder, or the default name once the download starts.
extern std::string TargetPath;

// Used when the command line names no target file; relative, so in the current folder.
inline constexpr const char* DefaultTargetName = "Varkelo\xe6\x96\xb0.exe";  // "Varkelo新.exe"

class TForm1 : public TForm {
public:
    explicit TForm1(TComponent* AOwner);
    ~TForm1() override;

    // Published fields, in the design's order; the form owns them.
    THttpClient* HttpClient1 = nullptr;
    TProgressBar* ProgressBar1 = nullptr;
    TLabel* Label1 = nullptr;  // nominal speed; hidden
    TLabel* Label2 = nullptr;  // file size
    TLabel* Label3 = nullptr;  // percentage
    TTimer* Timer1 = nullptr;  // one-shot start of the download

    // Bound by the design.
    void HttpClient1PacketRecvd(TObject* Sender);
    void Timer1Timer(TObject* Sender);

    // Downloads Url into the target file, opens the file when its signature verifies, and ends
    // the process with exit code 0, whatever happened on the way. Never returns.
    [[noreturn]] void DownloadAndRun(std::string Url);
    // Brings the labels and the bar up to date on every eighth packet.
    void UpdateProgress();

private:
    // Sets HttpClient1's proxy fields to what the system names for an exchange.
    void UseProxyFor(const TProxyTarget& Target);

    int32_t PacketCount = 0;
};

extern TForm1* Form1;

// The entry point; only CmdLine is used. Returns 0.
int WINAPI WinMain(HINSTANCE Instance, HINSTANCE PrevInstance, LPSTR CmdLine, int ShowCmd);
