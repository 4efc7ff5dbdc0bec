// libFuzzer target: any bytes, as a server's answer to a GET. The first byte chooses how many
// bytes arrive per socket call (so lines are cut at every place); the rest is the answer. The
// whole request runs, with the connection replaced by the input: the head and the body are read
// through the one receive seam of the socket component, and a redirect is followed to an
// exchange whose server says nothing. Whatever comes, the client must keep its limits and never
// put a line break into a request it sends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/http/HttpClient.h"
#include "platform/sock/Winsock.h"

namespace {

void Check(bool Holds) {
    if (!Holds) __builtin_trap();
}

bool HasControlChar(const std::string& S) {
    for (unsigned char C : S)
        if (C < 0x20 || C == 0x7F) return true;
    return false;
}

class TFuzzClient : public THttpClient {
public:
    TFuzzClient() : THttpClient(nullptr) {}

    void Feed(const uint8_t* Data, size_t Size) {
        FInput.assign(reinterpret_cast<const char*>(Data), Size);
        FPos = 0;
        FChunk = 65536;
        if (!FInput.empty()) {
            const uint8_t Selector = static_cast<uint8_t>(FInput[0]);
            FInput.erase(0, 1);
            if (Selector < 128) FChunk = 1 + Selector % 16;
        }
        FLocation.clear();
        HeaderInfo->Cookie.clear();
        Host.clear();
        Port = 0;
        Exchanges = 0;
        FirstHeader.clear();
        FirstBody.clear();
        FirstEnded = false;
        FFirstClosed = false;
        FFirstHeadRead = false;
    }

    const std::string& Input() const { return FInput; }
    const std::string& Location() const { return FLocation; }
    const std::string& SetCookie() const { return FSetCookie; }

    int Exchanges = 0;
    std::string FirstHeader, FirstBody;
    bool FirstEnded = false;  // the first exchange read its head and body to the end

protected:
    void Connect() override {
        FCanceled = false;
        Connected = true;
    }
    void SendRequest() override {
        ++Exchanges;
        Check(Exchanges <= MaxExchanges);
        Check(Port >= 1 && Port <= 65535);
        for (int I = 0; I < FRequestHeader->Count(); ++I)
            Check(FRequestHeader->Get(I).find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
        Check(!HasControlChar(HeaderInfo->Cookie));
    }
    void ReadResponseHeader() override {
        THttpClient::ReadResponseHeader();
        if (Exchanges == 1) {
            FirstHeader = Header;
            FFirstHeadRead = true;
        }
    }
    void Disconnect() override {
        if (Exchanges == 1 && !FFirstClosed) {
            FFirstClosed = true;
            FirstBody = Body;
            // Body is this answer's only when its head was read: the body is captured after it.
            FirstEnded = FFirstHeadRead && FPos == FInput.size();
        }
        THttpClient::Disconnect();
    }
    // Peeks see what has arrived without taking it; a receive takes it; the end of the input is
    // the server's close, and so is every later exchange.
    int ReceiveFromSocket(char* Buf, int Len, int Flags) override {
        if (Exchanges != 1) return 0;
        size_t N = FInput.size() - FPos;
        if (N > static_cast<size_t>(Len)) N = static_cast<size_t>(Len);
        if (N > FChunk) N = FChunk;
        std::memcpy(Buf, FInput.data() + FPos, N);
        if (!(Flags & MSG_PEEK)) FPos += N;
        return static_cast<int>(N);
    }

private:
    std::string FInput;
    size_t FPos = 0;
    size_t FChunk = 65536;
    bool FFirstClosed = false;
    bool FFirstHeadRead = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    static TFuzzClient* Client = new TFuzzClient;  // one socket and window for the whole run
    TFuzzClient& C = *Client;
    C.Feed(Data, Size);
    try {
        C.Get("http://127.0.0.1:8080/downloads/products/Varkelo.exe");
    } catch (const Exception&) {
        // Limits and broken answers end in exceptions of the component; anything else escapes.
    }
    const std::string& In = C.Input();
    Check(C.ReplyCode >= 0);
    Check(C.TotalBytes >= 0);
    Check(C.Location().size() <= THttpClient::MaxFieldLength);
    Check(C.SetCookie().size() <= THttpClient::MaxFieldLength && !HasControlChar(C.SetCookie()));
    // The first head is stored exactly as it came, and only what came.
    Check(C.FirstHeader.size() <= In.size() && In.compare(0, C.FirstHeader.size(), C.FirstHeader) == 0);
    if (C.FirstEnded) {
        // Its body is the rest of the answer: nothing lost between head and body, nothing doubled.
        Check(C.FirstHeader.size() + C.FirstBody.size() <= In.size());
        Check(In.compare(In.size() - C.FirstBody.size(), C.FirstBody.size(), C.FirstBody) == 0);
    }
    return 0;
}
