// Fetches one URL into one file exactly as the updater drives its HTTP component: the same six
// settings in the same order, one pass of the message queue, then Get. Exit code 0 only for a
// complete 200 answer, so the bench never times a failure.
//
//   varkelo-bench-get URL FILE [TLS_ROOTS_PEM]
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/UpdaterSettings.h"
#include "net/http/HttpClient.h"
#include "platform/msg/Application.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: varkelo-bench-get URL FILE [TLS_ROOTS_PEM]\n");
        return 2;
    }
    try {
        THttpClient Client(nullptr);
        SetAsTheUpdater(Client, argv[2]);
        // As the updater: https on, against the build's roots (here the bench's own).
        Client.UseTls = true;
        if (argc == 4) {
            std::ifstream In(argv[3], std::ios::binary);
            Client.TlsAnchors.assign(std::istreambuf_iterator<char>(In), {});
        }
        Application->ProcessMessages();
        Client.Get(argv[1]);
        if (Client.ReplyCode != 200) {
            std::fprintf(stderr, "status %d\n", static_cast<int>(Client.ReplyCode));
            return 1;
        }
        if (Client.TotalBytes != Client.ReceivedBytes) {
            std::fprintf(stderr, "received %lld of %lld bytes\n",
                         static_cast<long long>(Client.ReceivedBytes),
                         static_cast<long long>(Client.TotalBytes));
            return 1;
        }
    } catch (const std::exception& E) {
        std::fprintf(stderr, "%s\n", E.what());
        return 1;
    }
    return 0;
}
