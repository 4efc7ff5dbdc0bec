#include "net/http/HttpClient.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "net/http/UUEncoder.h"
#include "net/http/UrlEncoder.h"
#include "platform/msg/Application.h"
#include "platform/msg/Messages.h"
#include "platform/tls/Tls.h"

namespace {

const char* const AcceptLine1 = "Accept: www/source, text/html, video/mpeg, image/jpeg, image/x-tiff";
const char* const AcceptLine2 = "Accept: image/x-rgb, image/x-xbm, image/gif, */*, application/postscript";
const char* const ContentTypeLine = "Content-type: application/x-www-form-urlencoded";
const char* const UnsafeHeaderText = "Header line holds a line break or NUL byte";

// The ports of plain and secure http, and the largest a URL may name.
const int HttpPort = SchemeDefaultPort("http");
const int HttpsPort = SchemeDefaultPort("https");
constexpr int MaxPort = 65535;
// An exchange's answer below SuccessBelow succeeds (299 itself ends it unhandled); a tunnel
// takes any answer up to LastSuccess; FirstRedirect..LastRedirect take the cookie step.
constexpr int SuccessBelow = 299;
constexpr int LastSuccess = 299;
constexpr int FirstRedirect = 300;
constexpr int LastRedirect = 398;
constexpr int Unauthorized = 401;
constexpr int ProxyAuthenticationRequired = 407;
// The most of a proxy's status line a refusal shows.
constexpr size_t RefusalStatusShown = 80;
// The header names whose values are read, with their colon and blank.
constexpr size_t ContentLengthPrefix = sizeof "Content-Length: " - 1;
constexpr size_t SetCookiePrefix = sizeof "Set-Cookie: " - 1;
constexpr size_t LocationPrefix = sizeof "Location: " - 1;
constexpr size_t ETagPrefix = sizeof "ETag: " - 1;
constexpr size_t LastModifiedPrefix = sizeof "Last-Modified: " - 1;
constexpr size_t ContentRangePrefix = sizeof "Content-Range: " - 1;
constexpr int Ok = 200;
constexpr int PartialContent = 206;
// Digits of the largest 32-bit counter value.
constexpr size_t MaxCounterDigits = 10;

const char* VerbText(CmdType Cmd) {
    switch (Cmd) {
        case cmdGet:
            return "GET ";
        case cmdOptions:
            return "OPTIONS ";
        case cmdHead:
            return "HEAD ";
        case cmdPost:
            return "POST ";
        case cmdPut:
            return "PUT ";
        case cmdPatch:
            return "PATCH ";
        case cmdCopy:
            return "COPY ";
        case cmdMove:
            return "MOVE ";
        case cmdDelete:
            return "DELETE ";
        case cmdLink:
            return "LINK ";
        case cmdUnlink:
            return "UNLINK ";
        case cmdTrace:
            return "TRACE ";
        case cmdSendData:
            return "POST ";  // raw data: a POST that is never URL-encoded
    }
    return "GET ";
}

// The line without its CR LF, or its LF alone.
std::string WithoutLineEnd(const std::string& L) {
    if (L.size() >= 2 && L.compare(L.size() - 2, 2, "\r\n") == 0) return L.substr(0, L.size() - 2);
    if (!L.empty() && L.back() == '\n') return L.substr(0, L.size() - 1);
    return L;
}

// Characters of L from the 0-based index From on, without the line end, at most Max of them.
std::string HeaderValue(const std::string& L, size_t From, size_t Max) {
    if (L.size() <= From) return {};
    return WithoutLineEnd(L.substr(From)).substr(0, Max);
}

bool HasControlChar(const std::string& S) {
    for (unsigned char C : S)
        if (C < 0x20 || C == 0x7F) return true;
    return false;
}

// A URL never starts or ends with blanks; a Location value padded with them would otherwise
// name a host " ".
bool IsHeadEnd(const std::string& L) {
    return L.empty() || L == "\r\n" || L == "\n";
}

// Answers that carry no body whatever length their head announces.
bool HasNoBody(CmdType Cmd, int Status) {
    return Cmd == cmdHead || (Status >= 100 && Status < 200) || Status == 204 || Status == 304;
}

// The status code of a status line: its second blank-separated field as a plain decimal
// number of signed 16 bits, else 0 (a code that would wrap is no code at all).
int16_t StatusCode(const std::string& Line) {
    const std::string F = ExtractField(WithoutLineEnd(Line), ' ', 2);
    if (F.empty()) return 0;
    // Leading zeros are allowed; the value stops growing once it is out of range, so no length
    // of digits can overflow.
    int V = 0;
    for (char C : F) {
        if (C < '0' || C > '9') return 0;
        if (V <= std::numeric_limits<int16_t>::max()) V = V * 10 + (C - '0');
    }
    return V <= std::numeric_limits<int16_t>::max() ? static_cast<int16_t>(V) : 0;
}

// The value of a Content-Length line: digits only, blanks around them allowed. Gives the
// digits without leading zeros ("0" for zero), so that equal lengths compare equal, or "" for
// anything else (nothing, a sign, a list, other characters).
std::string ContentLengthDigits(const std::string& Line) {
    const std::string V = TrimBlanks(HeaderValue(Line, ContentLengthPrefix, std::string::npos));
    if (V.empty() || V.find_first_not_of("0123456789") != std::string::npos) return {};
    const size_t First = V.find_first_not_of('0');
    return First == std::string::npos ? "0" : V.substr(First);
}

// A length the signed 32-bit counters can reach, or -1. No number of digits can overflow.
int32_t CounterValue(const std::string& Digits) {
    if (Digits.size() > MaxCounterDigits) return -1;
    int64_t V = 0;
    for (char C : Digits) V = V * 10 + (C - '0');
    return V <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(V) : -1;
}

// A redirect may lead to http or to https (which ParseURL refuses unless TLS is on), and nothing
// in it may break the next request's head.
void CheckRedirectTarget(const std::string& URL) {
    if (HasControlChar(URL)) throw Exception("Redirect location holds a control character");
    const size_t Colon = URL.find(':');
    if (Colon == std::string::npos || URL.find('/') < Colon) return;  // no scheme: same or named host
    const std::string Scheme = AsciiLowerCase(URL.substr(0, Colon));
    // https is refused by ParseURL with its own message unless TLS is on.
    if (Scheme != "http" && Scheme != "https") throw Exception("Redirect to an unsupported scheme");
}

// Puts a value back however the scope ends.
template <class T>
class TRestore {
public:
    TRestore(T& Place, T During) : FPlace(Place), FSaved(Place) { FPlace = During; }
    explicit TRestore(T& Place) : FPlace(Place), FSaved(Place) {}
    ~TRestore() { FPlace = FSaved; }
    TRestore(const TRestore&) = delete;
    TRestore& operator=(const TRestore&) = delete;

private:
    T& FPlace;
    T FSaved;
};

// A validator as sent, or "" for one that cannot go back in a request line as it came.
std::string Validator(const std::string& Line, size_t Prefix) {
    const std::string V = TrimBlanks(HeaderValue(Line, Prefix, THttpClient::MaxFieldLength + 1));
    return V.size() > THttpClient::MaxFieldLength || HasControlChar(V) ? std::string() : V;
}

// A strong entity tag: quoted, and not marked weak ("W/").
bool IsStrongETag(const std::string& V) {
    return V.size() >= 2 && V.front() == '"' && V.back() == '"';
}

void DispatchMessages() {
    if (Application)
        Application->ProcessMessages();
    else
        ProcessMessages();
}

std::string SchemePrefix(bool Secure) {
    return Secure ? "https://" : "http://";
}

}  // namespace

THttpClient::THttpClient(TComponent* AOwner)
    : TAsyncSocket(AOwner),
      HeaderInfo(std::make_unique<THeaderInfo>()),
      FRequestHeader(std::make_unique<TExStringList>()) {}

THttpClient::~THttpClient() {
    // The base destructor can only reach its own Abort; ours runs here, silenced.
    Destroying();
    Abort();
}

void THttpClient::Abort() {
    FWaitEnded = true;
    Cancel();
}

// ---- request operations ---------------------------------------------------------

void THttpClient::CheckIdle() const {
    if (FRequestRunning) throw Exception("A request is already in progress");
}

void THttpClient::Run(CmdType Cmd, const std::string& URL) {
    FURL = URL;
    FCmd = Cmd;
    TRestore<bool> Running(FRequestRunning, true);
    ExecuteRequest();
}

void THttpClient::Options(const std::string& URL) {
    CheckIdle();
    Run(cmdOptions, URL);
}
void THttpClient::Get(const std::string& URL) {
    CheckIdle();
    Run(cmdGet, URL);
}

void THttpClient::Post(const std::string& URL, const std::string& Data) {
    CheckIdle();
    FRequestBody = Data;
    if (URLEncodePost) {
        auto Encoder = std::make_unique<TUrlEncoder>(this);
        if (!OutputFileMode) {
            Encoder->InputString = Data;
            FRequestBody = Encoder->Encode();
        }
    }
    Run(cmdPost, URL);
}

void THttpClient::Put(const std::string& URL, const std::string& Data) {
    CheckIdle();
    FRequestBody = Data;
    Run(cmdPut, URL);
}

void THttpClient::Head(const std::string& URL) {
    CheckIdle();
    Run(cmdHead, URL);
}

void THttpClient::Patch(const std::string& URL, const std::string& Data) {
    CheckIdle();
    FRequestBody = Data;
    Run(cmdPatch, URL);
}

void THttpClient::Delete(const std::string& URL) {
    CheckIdle();
    Run(cmdDelete, URL);
}

void THttpClient::Trace(const std::string& URL, const std::string& Data) {
    CheckIdle();
    FRequestBody = Data;
    Run(cmdTrace, URL);
}

void THttpClient::Copy(const std::string& URL, const std::string& Target) {
    CheckIdle();
    FTargetURI = Target;
    Run(cmdCopy, URL);
}

void THttpClient::Move(const std::string& URL, const std::string& Target) {
    CheckIdle();
    FTargetURI = Target;
    Run(cmdMove, URL);
}

void THttpClient::Link(const std::string& URL, const std::string& Target) {
    CheckIdle();
    FTargetURI = Target;
    FRequestBody = "Send.dat";
    Run(cmdLink, URL);
}

void THttpClient::Unlink(const std::string& URL, const std::string& Target) {
    CheckIdle();
    FTargetURI = Target;
    FRequestBody = "Send.dat";
    Run(cmdUnlink, URL);
}

void THttpClient::SendData(const std::string& URL, const std::string& Data) {
    CheckIdle();
    FRequestBody = Data;
    Run(cmdSendData, URL);
}

// ---- composing and sending --------------------------------------------------------

bool THttpClient::FollowsLocation(int Status) const {
    if (Status >= 300 && Status <= 302) return true;
    // 307 and 308 must keep the method and its body, and 303 asks for a GET: only a request
    // that sends no body and changes nothing is taken on to the new place unasked.
    return (Status == 303 || Status == 307 || Status == 308) && (FCmd == cmdGet || FCmd == cmdHead);
}

bool THttpClient::HasBody() const {
    return FCmd == cmdPost || FCmd == cmdPut || FCmd == cmdPatch || FCmd == cmdTrace || FCmd == cmdSendData;
}

void THttpClient::ParseURL() {
    if (FURL.empty()) throw Exception("Empty URL");
    if (Port == 0) Port = HttpPort;
    // A URL without a scheme stays with the one of the exchange before it.
    FDefaultPort = FSecure ? HttpsPort : HttpPort;

    const size_t FirstSlash = FURL.find('/');
    const bool HasDoubleSlash = FURL.find("//") != std::string::npos;
    if (HasDoubleSlash) {
        const size_t Third = static_cast<size_t>(FindNthChar(FURL, '/', 3));
        FPath = Third <= FURL.size() ? FURL.substr(Third - 1, MaxFieldLength) : std::string();
    } else if (FirstSlash != std::string::npos) {
        FPath = FURL.substr(FirstSlash, MaxFieldLength);
    } else {
        FPath.clear();
    }

    // Only a colon before the first slash ends a scheme; one inside the path (/a?t=1:2) must
    // not move a rooted URL to port 80.
    const size_t Colon = FURL.find(':');
    if (Colon != std::string::npos && FirstSlash > Colon) {
        const std::string Scheme = AsciiLowerCase(ExtractField(FURL, ':', 1));
        FScheme = Scheme;
        FSecure = Scheme == "https";
        if (FSecure && !UseTls) throw Exception("HTTP Secure Socket is not supported");
        Port = SchemeDefaultPort(Scheme);
        FDefaultPort = Port;
    }

    std::string H;
    if (HasDoubleSlash)
        H = ExtractField(FURL, '/', 3);
    else if (FirstSlash != 0)
        H = ExtractField(FURL, '/', 1);
    const size_t HostColon = H.find(':');
    if (HostColon != std::string::npos) {
        const int P = StrToInt(ExtractField(H, ':', 2));
        // A port the connection would cut to 16 bits would reach another service.
        if (P < 1 || P > MaxPort) throw ERangeError();
        Port = P;
        H.resize(HostColon);
    }
    if (!H.empty()) Host = H;

    if (FPath.empty()) {
        FPath += '/';  // not = "/": GCC 12 at -O3 warns falsely (-Wrestrict) on that assignment
        FURL += "/";
    }
}

void THttpClient::BuildRequestHeader() {
    TExStringList& L = *FRequestHeader;
    L.Clear();
    // Through a tunnel the request is the origin's own; only plain http speaks to the proxy.
    const bool ToProxy = !Proxy.empty() && !FSecure;
    // The proxy needs the whole URL, also after a redirect to a path on the same host.
    L.Add(VerbText(FCmd) + (ToProxy ? AbsoluteURL() : FPath) + " HTTP/1.0");
    // A server that builds an absolute Location from the Host line needs the port in it,
    // unless it is the one the scheme implies.
    const std::string HostValue = Host.empty() || Port == FDefaultPort ? Host : Host + ":" + IntToStr(Port);
    if (ToProxy) {
        L.Add("Proxy-Connection: Keep-Alive");
        if (!HostValue.empty()) L.Add("Host: " + HostValue);
        if (!ProxyUserId.empty())
            L.Add("Proxy-Authorization: Basic " + BasicCredentials(ProxyUserId, ProxyPassword));
    }
    L.SetHeaderValue("Host", HostValue);
    L.Add(AcceptLine1);
    L.Add(AcceptLine2);
    L.SetHeaderValue("User-Agent", HeaderInfo->LocalMailAddress);
    L.SetHeaderValue("From", HeaderInfo->LocalProgram);
    L.SetHeaderValue("Cookie", HeaderInfo->Cookie);
    L.SetHeaderValue("Referer", HeaderInfo->Referer);
    // The origin is its scheme, host and port: credentials given for one never reach another.
    const bool AtOrigin = !FOriginKnown || (Port == FOriginPort && FSecure == FOriginSecure &&
                                            SameTextAscii(Host, FOriginHost));
    if (!HeaderInfo->UserId.empty() && !HeaderInfo->Password.empty() && AtOrigin)
        L.SetHeaderValue("Authorization",
                         "Basic " + BasicCredentials(HeaderInfo->UserId, HeaderInfo->Password));
    L.Add(ContentTypeLine);
    if (FCmd == cmdCopy || FCmd == cmdMove) L.Add("URI-header: " + FTargetURI);
    if (FCmd == cmdLink || FCmd == cmdUnlink) L.Add("Link: " + FTargetURI);
    // A further request for a body held in part asks for the rest of the same file only.
    if (FResume.Tries > 0 && FResume.Held > 0 && !FResume.Validator.empty()) {
        L.Add("Range: bytes=" + IntToStr(FResume.Held) + "-");
        L.Add("If-Range: " + FResume.Validator);
    }
    if (HasBody()) {
        int64_t Length = static_cast<int64_t>(FRequestBody.size());
        if (OutputFileMode) {
            TFileStream File(FRequestBody, fmOpenRead);
            Length = File.Size();
        }
        L.Add("Content-Length: " + IntToStr(Length));
    }
    // The URL and the targets reach the head unchecked by the list: a line break in them
    // would smuggle header lines into the request.
    for (int I = 0; I < L.Count(); ++I)
        if (L.Get(I).find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            throw Exception(UnsafeHeaderText);
}

std::string THttpClient::AbsoluteURL() const {
    if (FURL.find("//") != std::string::npos) return FURL;
    std::string URL = "http://" + Host;
    if (Port != HttpPort) (URL += ':') += IntToStr(Port);
    return URL + FPath;
}

std::string THttpClient::BasicCredentials(const std::string& User, const std::string& Password) {
    TMemoryStream In;
    TMemoryStream Out;
    const std::string Pair = User + ":" + Password;
    In.WriteBuffer(Pair.data(), static_cast<int64_t>(Pair.size()));
    {
        auto Encoder = std::make_unique<TUUProcessor>(this);
        Encoder->Method = uuMime;
        Encoder->InputStream = &In;
        Encoder->OutputStream = &Out;
        Encoder->Encode();
    }
    std::string Credentials;
    for (char C : Out.DataString())
        if (C != '\r' && C != '\n') Credentials += C;
    return Credentials;
}

void THttpClient::SendRequest() {
    Write(FRequestHeader->Text());
    Writeln("");
    if (!HasBody()) return;
    if (OutputFileMode) {
        SendFile(FRequestBody);
    } else if (FRequestBody.find('\0') == std::string::npos) {
        Write(FRequestBody);
    } else {
        // Write stops at a NUL byte, but the head announced the whole text: send all of it.
        if (FRequestBody.size() > static_cast<size_t>(MaxSend)) throw ERangeError();
        SendBuffer(FRequestBody.data(), static_cast<uint16_t>(FRequestBody.size()));
    }
}

// ---- the exchange ------------------------------------------------------------------

void THttpClient::ReadHeadLine(std::string& Line, uint64_t StartTick, int32_t Limit) {
    // The whole head must arrive within TimeOut, not each line: a server that drips one line
    // at a time would otherwise hold the request for a time-out per line.
    if (Limit > 0) {
        const uint64_t Elapsed = GetTickCount64() - StartTick;
        if (Elapsed >= static_cast<uint64_t>(Limit)) throw EAbortError("Socket readln aborted");
        TimeOut = static_cast<int32_t>(static_cast<uint64_t>(Limit) - Elapsed);
    }
    ReadLn(Line);
}

void THttpClient::ReadResponseHeader() {
    TotalBytes = 0;
    FLengthAnnounced = false;
    FSetCookie.clear();
    FETag.clear();
    FLastModified.clear();
    FContentRange.clear();
    // Written as the body is: a link or anything but a plain file at the name fails, and the
    // head takes the name only at its end, never writing through whatever was planted meanwhile.
    std::unique_ptr<TReplacingFileStream> HeadFile;
    if (OutputFileMode)
        HeadFile = std::make_unique<TReplacingFileStream>(Header);
    else
        Header.clear();
    // The lines narrow TimeOut to what is left of the head's budget; it is put back however
    // they end.
    TRestore<int32_t> Budget(TimeOut);
    try {
        ReadHeadLines(HeadFile.get(), TimeOut);
    } catch (...) {
        // What arrived stays, as a failed body's does; the first error is the one reported.
        if (HeadFile) {
            try {
                HeadFile->Commit();
            } catch (...) {
            }
        }
        throw;
    }
    if (HeadFile) HeadFile->Commit();
}

void THttpClient::OpenTunnel() {
    const std::string Target = Host + ":" + IntToStr(Port);
    const std::string Who = "Proxy " + ProxyName();
    std::string Head = "CONNECT " + Target + " HTTP/1.0\r\nHost: " + Target + "\r\n";
    if (!ProxyUserId.empty())
        Head += "Proxy-Authorization: Basic " + BasicCredentials(ProxyUserId, ProxyPassword) + "\r\n";
    if (Head.find('\0') != std::string::npos || HasControlChar(Target)) throw Exception(UnsafeHeaderText);
    Write(Head);
    Writeln("");

    // The proxy's answer head, bound as an origin's is.
    TRestore<int32_t> Budget(TimeOut);
    const int32_t Limit = TimeOut;
    const uint64_t Start = GetTickCount64();
    int64_t Size = 0;
    auto Next = [&](std::string& Line) {
        ReadHeadLine(Line, Start, Limit);
        if (Line.empty()) throw ESockError(Who + " closed the connection instead of a tunnel to " + Target);
        Size += static_cast<int64_t>(Line.size());
        if (Size > MaxHeadSize) throw Exception(Format("Response head exceeds %d bytes", MaxHeadSize));
    };
    std::string L;
    Next(L);
    const std::string Status = WithoutLineEnd(L);
    do Next(L);
    while (!IsHeadEnd(L));
    const int Code = StatusCode(Status);
    if (Code == ProxyAuthenticationRequired)
        throw ESockError(Who + (ProxyUserId.empty() ? " asks for credentials" : " refused the credentials") +
                         " (407) for a tunnel to " + Target);
    if (Code < 200 || Code > LastSuccess)
        throw ESockError(Who + " refused a tunnel to " + Target + ": " + Status);
}

std::string THttpClient::ProxyName() const {
    return Proxy + ":" + IntToStr(ProxyPort & 0xFFFF);
}

bool THttpClient::ProxyRefused() const {
    return !Proxy.empty() &&
           (ReplyCode == ProxyAuthenticationRequired || (ReplyCode == Unauthorized && !ProxyUserId.empty()));
}

std::string THttpClient::ProxyRefusalText() const {
    // The status line comes from the network.
    std::string Status;
    for (char C : Header.substr(0, Header.find('\n'))) {
        if (Status.size() >= RefusalStatusShown) break;
        if (static_cast<unsigned char>(C) >= 0x20 && C != 0x7F) Status += C;
    }
    return "the proxy " + ProxyName() +
           (ProxyUserId.empty() ? " asks for credentials and none are set for it: "
                                : " refused the credentials given for it: ") +
           Status;
}

std::string THttpClient::ProxyFailureText(const std::string& Reason) const {
    if (ProxyRefused()) return ProxyRefusalText();
    // A refused tunnel's message names the proxy already.
    if (Proxy.empty() || Reason.find(ProxyName()) != std::string::npos) return Reason;
    return "through the proxy " + ProxyName() + ": " + Reason;
}

void THttpClient::ReadHeadLines(TStream* HeadFile, int32_t Limit) {
    auto Store = [&](const std::string& L) {
        if (HeadFile)
            HeadFile->WriteBuffer(L.data(), static_cast<int64_t>(L.size()));
        else
            Header += L;
    };
    const uint64_t Start = GetTickCount64();
    int64_t Size = 0;
    auto Next = [&](std::string& Line) {
        ReadHeadLine(Line, Start, Limit);
        Size += static_cast<int64_t>(Line.size());
        if (Size > MaxHeadSize) throw Exception(Format("Response head exceeds %d bytes", MaxHeadSize));
    };
    // The digits of the Content-Length lines seen so far.
    std::string Announced;

    std::string L;
    Next(L);
    if (!L.empty()) {
        ReplyCode = StatusCode(L);
        Store(L);
    }
    do {
        Next(L);
        const std::string U = AsciiUpperCase(L);
        const std::string F = ExtractField(U, ' ', 1);
        if (F == "SET-COOKIE:") {
            // A cookie holds no control bytes; one that does would inject lines when sent back.
            std::string V = HeaderValue(L, SetCookiePrefix, MaxFieldLength);
            if (!HasControlChar(V)) FSetCookie = V;
        } else if (F == "LOCATION:") {
            FLocation = HeaderValue(L, LocationPrefix, MaxFieldLength);
        } else if (F == "ETAG:") {
            FETag = Validator(L, ETagPrefix);
        } else if (F == "LAST-MODIFIED:") {
            FLastModified = Validator(L, LastModifiedPrefix);
        } else if (F == "CONTENT-RANGE:") {
            FContentRange = Validator(L, ContentRangePrefix);
        } else if (F == "CONTENT-LENGTH:") {
            // A length read loosely would turn off the check that the body is complete.
            const std::string Digits = ContentLengthDigits(L);
            if (Digits.empty()) throw Exception("Invalid Content-Length in the response");
            if (!Announced.empty() && Digits != Announced)
                throw Exception("Conflicting Content-Length values in the response");
            Announced = Digits;
            const int32_t Length = CounterValue(Digits);
            if (Length >= 0) {
                TotalBytes = Length;
                FLengthAnnounced = true;
            } else if (!HasNoBody(FCmd, ReplyCode)) {
                // ReceivedBytes could never reach it: refuse now rather than after the body.
                throw Exception("Content-Length beyond 2147483647 bytes");
            } else {
                TotalBytes = 0;  // no body follows; a large resource only
            }
        }
        Store(L);
    } while (!IsHeadEnd(L));
}

void THttpClient::CaptureBody(int32_t Limit) {
    if (!InputFileMode) {
        CaptureString(Body, -1, Limit);
        return;
    }
    // A resumed body goes on in the file it began in; any other gets a fresh one, which takes
    // the path's place (or goes to the watcher) only at EndBody.
    if (!FBodyFile) {
        ReportStatus(rlOperation, "CaptureFile");
        ReceivedBytes = 0;
        FBodyFile = std::make_unique<TReplacingFileStream>(Body, BodyWatcher);
    }
    ReceiveInto(*FBodyFile, Limit);
}

void THttpClient::EndBody() {
    if (!FBodyFile) return;
    std::unique_ptr<TReplacingFileStream> File = std::move(FBodyFile);
    File->Commit();
}

void THttpClient::TakeResumeAnswer() {
    // A close before any answer is one more loss of the connection.
    if (ReplyCode == 0) throw ESockError("Connection closed before the answer to a resumed download");
    const bool Ranged = FResume.Held > 0 && !FResume.Validator.empty();
    if (ReplyCode == Ok) {
        // The range was ignored, or the file has changed (If-Range): the whole body again, in the
        // same file emptied, its watcher starting over with it.
        if (FBodyFile) FBodyFile->Restart();
        ReceivedBytes = 0;
        return;
    }
    if (ReplyCode != PartialContent || !Ranged)
        throw Exception(
            Format("Resumed download refused: the server answered %d instead of the rest from byte %d",
                   ReplyCode, FResume.Held));
    // Only the very rest of the very length fits after the bytes held.
    if (FContentRange != Format("bytes %d-%d/%d", FResume.Held, FResume.Total - 1, FResume.Total))
        throw Exception(Format("Resumed download refused: the server sent another range than bytes %d-%d/%d",
                               FResume.Held, FResume.Total - 1, FResume.Total));
    if (!FLengthAnnounced || TotalBytes != FResume.Total - FResume.Held)
        throw Exception(Format("Resumed download refused: the rest does not announce its %d bytes",
                               FResume.Total - FResume.Held));
    ReceivedBytes = FResume.Held;
    TotalBytes = FResume.Total;
}

bool THttpClient::ResumeAfterLoss(bool BodyPhase) {
    if (!FResume.Possible || FResume.Tries >= MaxResumes) return false;
    if (BodyPhase) {
        // Nothing of the body yet: the server or the path refuses it, which no try mends.
        if (FResume.Tries == 0 && ReceivedBytes == 0) return false;
        FResume.Held = ReceivedBytes;
    }
    ++FResume.Tries;
    if (OnResume) OnResume(FResume.Held, FResume.Total, FResume.Tries);
    return true;
}

void THttpClient::ExecuteRequest() {
    FOriginKnown = false;
    FSecure = false;
    FScheme = "http";
    FResume = TResume();
    // Which step of the exchange a failure came from: only a loss of the connection in the body,
    // or in a further request before its body, is made good by another try.
    enum class TPhase { Connect, Secure, Head, Body, Done };
    for (int Exchange = 1;; ++Exchange) {
        const bool WasSecure = FSecure;
        const std::string WasHost = Host;
        ParseURL();
        // What came over TLS must not send the request on in the clear.
        if (WasSecure && !FSecure)
            throw Exception("Redirect from https://" + WasHost + " to plain http refused: " + FURL);
        if (!FOriginKnown) {
            FOriginHost = Host;
            FOriginPort = Port;
            FOriginSecure = FSecure;
            FOriginKnown = true;
        }
        if (OnSelectProxy) OnSelectProxy(FScheme, Host, Port);
        BuildRequestHeader();
        if (OnAboutToSend) OnAboutToSend(this);

        int N = 0;
        TPhase Phase = TPhase::Connect;
        bool Resume = false;
        try {
            if (FSecure && !Proxy.empty()) {
                try {
                    Connect();
                } catch (const EAbortError&) {
                    throw;
                } catch (const ESockError& E) {
                    throw ESockError("Proxy " + ProxyName() + " unreachable: " + E.Message());
                }
                Phase = TPhase::Secure;
                OpenTunnel();
            } else {
                Connect();
            }
            Phase = TPhase::Secure;
            if (FSecure) StartTls(Host);
            Phase = TPhase::Head;
            SendRequest();
            ReplyCode = 0;
            ReadResponseHeader();
            const bool Continued = FResume.Tries > 0 && ReplyCode == PartialContent;
            if (FResume.Tries > 0) TakeResumeAnswer();
            if (!Continued) {
                // A body that may be resumed: a GET's whole file, whose end is known.
                FResume.Possible = MaxResumes > 0 && FCmd == cmdGet && InputFileMode && ReplyCode == Ok &&
                                   FLengthAnnounced && TotalBytes > 0;
                FResume.Total = TotalBytes;
                FResume.Held = 0;
                FResume.Validator = IsStrongETag(FETag) ? FETag : FLastModified;
            }
            Phase = TPhase::Body;
            // The announced length ends the body: a server that keeps the connection open after
            // it must not hold the request until the time-out. Without one, the close ends it.
            const bool Bounded = FLengthAnnounced && !HasNoBody(FCmd, ReplyCode);
            const int32_t BodyLimit = Bounded ? TotalBytes : NoLimit;
            CaptureBody(BodyLimit);
            N = ReplyCode;
            // A close before the announced length is a broken transfer, not the end of the answer:
            // a cut installer must not pass for a complete one.
            if (Bounded && ReceivedBytes < TotalBytes)
                throw ESockError(Format("Connection closed after %d of %d announced body bytes",
                                        ReceivedBytes, TotalBytes));
            Phase = TPhase::Done;
            EndBody();
            if (N < SuccessBelow) {
                if (OnSuccess) OnSuccess(FCmd);
                ReportStatus(rlCompletion, "Transaction Completed");
            } else if (FollowsLocation(N)) {
                FURL = TrimBlanks(FLocation);
            } else if (N >= 400) {
                if (OnFailure) OnFailure(FCmd);
            }
        } catch (...) {
            try {
                Disconnect();
            } catch (...) {
                // the exchange's own failure is the one to report
            }
            bool Lost = false;
            try {
                throw;
            } catch (const EAbortError&) {
                // a cancel or the time-out ends the request
            } catch (const ESockError&) {
                Lost = Phase != TPhase::Secure && Phase != TPhase::Done;
            } catch (const tls::ETlsError&) {
                // a session cut off without its end
                Lost = Phase == TPhase::Body;
            } catch (...) {
            }
            if (Lost && (Phase == TPhase::Body || FResume.Tries > 0))
                Resume = ResumeAfterLoss(Phase == TPhase::Body);
            if (!Resume) {
                try {
                    EndBody();
                } catch (...) {
                }
                throw;
            }
        }
        if (Resume) {
            try {
                WaitBeforeTry();
            } catch (...) {
                try {
                    EndBody();
                } catch (...) {
                }
                throw;
            }
            continue;
        }
        Disconnect();

        if (N >= FirstRedirect && N <= LastRedirect) {
            bool Handled = false;
            if (!FSetCookie.empty()) HeaderInfo->Cookie = FSetCookie;
            if (OnRedirect) OnRedirect(Handled);
            if (Handled) return;
            // A bare name stays on this server and scheme: keep a port other than the scheme's,
            // which the prefix would otherwise reset.
            if (FURL.find('/') == std::string::npos) {
                // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + text.
                std::string Next = SchemePrefix(FSecure) + Host;
                if (Port != FDefaultPort) (Next += ':') += IntToStr(Port);
                FURL = Next + "/" + FURL;
            }
        }
        if (N == 401 && OnAuthenticationNeeded) OnAuthenticationNeeded(this);

        // 299 and the other 3xx answers end here too, as do 303, 307 and 308 to a request that
        // sends a body or changes something.
        if (!FollowsLocation(N)) return;
        if (Exchange >= MaxExchanges)
            throw Exception(Format("Too many redirects: gave up after %d exchanges", MaxExchanges));
        CheckRedirectTarget(FURL);
    }
}

int64_t THttpClient::ResumeWait(int Try) const {
    return static_cast<int64_t>(std::max(ResumeDelay, 0)) << std::clamp(Try - 1, 0, 20);
}

void THttpClient::WaitBeforeTry() {
    // The window keeps painting, and an Abort ends the wait.
    const uint64_t End = GetTickCount64() + static_cast<uint64_t>(ResumeWait(FResume.Tries));
    for (;;) {
        DispatchMessages();
        if (FCanceled) {
            FCanceled = false;
            throw EAbortError("Resumed download aborted");
        }
        const uint64_t Now = GetTickCount64();
        if (Now >= End) return;
        WaitMessage(static_cast<int>(std::min<uint64_t>(End - Now, std::numeric_limits<int>::max())));
    }
}
