// libFuzzer target: any bytes, as a server's answer to a request. The first byte chooses how
// many bytes arrive per socket call (so lines are cut at every place); the rest is the answer.
// The client reads the head and then the body from it, through the one receive seam of the
// socket component, and must keep its limits whatever comes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/http/HttpClient.h"

namespace {

class TFuzzClient : public THttpClient {
public:
    TFuzzClient() : THttpClient(nullptr) {}

    void Feed(const uint8_t* Data, size_t Size) {
        FInput.assign(reinterpret_cast<const char*>(Data), Size);
        FPos = 0;
        FChunk = 0;
        if (!FInput.empty()) {
            const uint8_t Selector = static_cast<uint8_t>(FInput[0]);
            FInput.erase(0, 1);
            FChunk = Selector < 128 ? 1 + Selector % 16 : 65536;
        }
        FLocation.clear();
        FSetCookie.clear();
    }

    void Run() {
        ReplyCode = 0;
        ReadResponseHeader();
        CaptureString(Body, -1);
    }

    const std::string& Input() const { return FInput; }
    const std::string& Location() const { return FLocation; }
    const std::string& SetCookie() const { return FSetCookie; }

protected:
    // Peeks see what has arrived without taking it; a receive takes it; the end of the input
    // is the server's close.
    int ReceiveFromSocket(char* Buf, int Len, int Flags) override {
        size_t N = FInput.size() - FPos;
        if (N > static_cast<size_t>(Len)) N = static_cast<size_t>(Len);
        if (N > FChunk) N = FChunk;
        std::memcpy(Buf, FInput.data() + FPos, N);
        if (!(Flags & winsock::MSG_PEEK)) FPos += N;
        return static_cast<int>(N);
    }

private:
    std::string FInput;
    size_t FPos = 0;
    size_t FChunk = 1;
};

bool HasControlChar(const std::string& S) {
    for (unsigned char C : S)
        if (C < 0x20 || C == 0x7F) return true;
    return false;
}

void Check(bool Holds) {
    if (!Holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static TFuzzClient* Client = new TFuzzClient;  // one socket and window for the whole run
    TFuzzClient& C = *Client;
    C.Feed(Data, Size);
    bool Completed = false;
    try {
        C.Run();
        Completed = true;
    } catch (const Exception&) {
        // Limits and broken answers end in exceptions of the component; anything else escapes.
    }
    const std::string& In = C.Input();
    Check(C.ReplyCode >= 0);
    Check(C.TotalBytes >= 0);
    Check(C.Location().size() <= THttpClient::MaxFieldLength);
    Check(C.SetCookie().size() <= THttpClient::MaxFieldLength && !HasControlChar(C.SetCookie()));
    // The head is stored exactly as it came, and only what came.
    Check(C.Header.size() <= In.size() && In.compare(0, C.Header.size(), C.Header) == 0);
    if (Completed) {
        // The body is the rest of the answer: nothing lost between head and body, nothing doubled.
        Check(C.Header.size() + C.Body.size() <= In.size());
        Check(In.compare(In.size() - C.Body.size(), C.Body.size(), C.Body) == 0);
        Check(C.ReceivedBytes == static_cast<int32_t>(C.Body.size()));
    }
    return 0;
}
