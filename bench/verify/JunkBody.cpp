// What an endless body that cannot be a signed program costs the updater's download: a loopback
// server thread answers 200 with no length and sends PREFIX, then FILL without end; the download
// runs as the updater's does, into FOLDER/installer.exe, and the check follows.
//
//   varkelo-junk-bench judged|plain FOLDER text|zeros|PREFIX_FILE
//
// judged: the updater's road (the body watched from its first byte, TInstallerDownload).
// plain: the same download with no watcher, then the check of the file: the road before the
// watcher judged the first bytes. Prints: bytes stored, bytes the server sent, wall seconds.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/UpdaterSettings.h"
#include "bench/verify/JunkServer.h"
#include "net/http/HttpClient.h"
#include "platform/msg/Application.h"
#include "platform/trust/Trust.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: varkelo-junk-bench judged|plain FOLDER text|zeros|PREFIX_FILE\n");
        return 2;
    }
    const bool Judged = std::strcmp(argv[1], "judged") == 0;
    const std::string Target = std::string(argv[2]) + "/installer.exe";
    std::string Prefix;
    char Fill = 0;
    if (std::strcmp(argv[3], "text") == 0) {
        Fill = 'x';
    } else if (std::strcmp(argv[3], "zeros") != 0) {
        std::ifstream In(argv[3], std::ios::binary);
        std::ostringstream S;
        S << In.rdbuf();
        Prefix = S.str();
    }

    TJunkServer Server(Prefix, Fill);
    const auto Start = std::chrono::steady_clock::now();
    THttpClient Client(nullptr);
    SetAsTheUpdater(Client, Target);
    Application->ProcessMessages();
    TInstallerDownload Download;
    Download.SetResponse([&](int& Status, int64_t& Length) {
        Status = Client.ReplyCode;
        Length = Client.TotalBytes > 0 ? Client.TotalBytes : -1;
    });
    if (Judged) Client.BodyWatcher = Download.Watcher();
    std::string Ended = "completed";
    try {
        Client.Get("http://127.0.0.1:" + std::to_string(Server.Port()) + "/downloads/products/Varkelo.exe");
    } catch (const std::exception& E) {
        Ended = E.what();
    }
    const int64_t Received = Judged ? int64_t(Download.Written()) : Client.ReceivedBytes;
    Client.BodyWatcher = nullptr;
    const TTrustPolicy Policy{"Varkelo Software", ""};
    const bool Verified =
        Judged ? Download.CheckAndName(Policy).Verified : VerifyPublisherSignature(Target, Policy);
    if (!Judged) unlink(Target.c_str());
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    const unsigned long long Sent = Server.Stop();
    std::printf("%lld %llu %.3f %s (%s)\n", static_cast<long long>(Received), Sent, Seconds,
                Verified ? "verified" : "refused", Ended.c_str());
    return 0;
}
