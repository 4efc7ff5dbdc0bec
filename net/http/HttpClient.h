// THttpClient: an HTTP/1.0 client on top of the asynchronous socket component. One request
// operation (Get, Post, ...) runs exchanges until the request is over; each exchange opens a
// connection, sends one request, reads the whole answer (to its announced length, else until
// the server closes), and closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/http/ExtStrings.h"
#include "net/socket/AsyncSocket.h"
#include "platform/rtl/Rtl.h"

// The kinds of request, stored in one byte.
enum CmdType : uint8_t {
    cmdGet = 0,
    cmdOptions,
    cmdHead,
    cmdPost,
    cmdPut,
    cmdPatch,
    cmdCopy,
    cmdMove,
    cmdDelete,
    cmdLink,
    cmdUnlink,
    cmdTrace,
    cmdSendData,
};

using TResultEvent = std::function<void(CmdType Cmd)>;
using TSelectProxyEvent = std::function<void(const std::string& Scheme, const std::string& Host, int Port)>;

// Settings for the optional request header lines; empty texts add no line.
class THeaderInfo : public TPersistent {
public:
    std::string LocalMailAddress;  // sent as "User-Agent"
    std::string LocalProgram;      // sent as "From"
    std::string Cookie;            // "Cookie"; a redirect answer's Set-Cookie replaces it
    std::string Referer;           // "Referer"
    std::string UserId;            // with Password: "Authorization: Basic ..."
    std::string Password;
};

class THttpClient : public TAsyncSocket {
public:
    // Limits that keep a hostile server from holding or flooding a request.
    static constexpr int MaxExchanges = 20;  // redirects followed: MaxExchanges - 1
    // Bytes of one answer's head, from the status line to the empty line that ends it, every
    // line end included; each line is also bound by ReadLn's 65536 bytes. As much as curl takes.
    static constexpr int MaxHeadSize = 300 * 1024;
    static constexpr int MaxFieldLength = 256;  // FPath, FLocation and FSetCookie are cut here

    explicit THttpClient(TComponent* AOwner);
    ~THttpClient() override;

    // Sets FWaitEnded and cancels; reports nothing of its own.
    void Abort() override;

protected:
    // ---- the steps of a request (declared first: their virtual slots come first) ----
    // Runs exchanges until the request is over; returns normally whatever the status. A body
    // with a Content-Length ends when that many bytes have come, without waiting for the close;
    // one that ends before it fails the request with ESockError.
    virtual void ExecuteRequest();
    // FURL into Host, Port and FPath.
    virtual void ParseURL();
    // Composes the request line and header lines in FRequestHeader.
    virtual void BuildRequestHeader();
    // Reads the status line and header lines into ReplyCode, TotalBytes, FLocation,
    // FSetCookie and Header (or its file). A Content-Length that is not plain digits, two that
    // disagree, or one beyond 2147483647 on an answer with a body refuse the answer.
    virtual void ReadResponseHeader();
    // Sends the head, the empty line and, for the body kinds, the body.
    virtual void SendRequest();

public:
    // ---- request operations: store the arguments, set FCmd, run ExecuteRequest -------
    virtual void Options(const std::string& URL);
    virtual void Get(const std::string& URL);
    // Data is URL-encoded when URLEncodePost is true and OutputFileMode is false; in output-
    // file mode it is the name of the file whose bytes are sent.
    virtual void Post(const std::string& URL, const std::string& Data);
    virtual void Put(const std::string& URL, const std::string& Data);
    virtual void Head(const std::string& URL);
    virtual void Patch(const std::string& URL, const std::string& Data);
    virtual void Delete(const std::string& URL);
    virtual void Trace(const std::string& URL, const std::string& Data);
    virtual void Copy(const std::string& URL, const std::string& Target);
    virtual void Move(const std::string& URL, const std::string& Target);
    // LINK and UNLINK carry their target in a "Link" line and send no body.
    virtual void Link(const std::string& URL, const std::string& Target);
    virtual void Unlink(const std::string& URL, const std::string& Target);
    // A POST of Data exactly as given (never URL-encoded).
    virtual void SendData(const std::string& URL, const std::string& Data);

    // ---- published settings and results ----------------------------------------------
    // Off: an https URL is refused ("HTTP Secure Socket is not supported") and nothing is
    // sent, as the component always did. On: https URLs go over TLS (StartTls, against
    // TlsAnchors), port 443 by default, through Proxy by a CONNECT tunnel when one is set; a
    // redirect from https to plain http is refused. http URLs are the same either way.
    bool UseTls = false;
    // Sent as "Proxy-Authorization: Basic" to Proxy only, when ProxyUserId is not empty.
    std::string ProxyUserId;
    std::string ProxyPassword;
    // The proxy as messages name it: "host:port".
    std::string ProxyName() const;
    // Whether the last answer is the proxy's refusal: 407, or 401 once credentials were given
    // (some proxies answer wrong ones so). Only while a proxy is set.
    bool ProxyRefused() const;
    // That refusal in words, with the status line as the proxy sent it (cut, without control
    // bytes).
    std::string ProxyRefusalText() const;
    // What a failed request tells its user: the refusal when the proxy refused, else Reason,
    // said to have come through the proxy when one is set and Reason does not name it already.
    std::string ProxyFailureText(const std::string& Reason) const;
    // InputFileMode false: the body text after a request; true: the file receiving the body.
    std::string Body = "Default.htm";
    // OutputFileMode false: the response head text after a request; true: the file receiving it.
    std::string Header = "Head.txt";
    std::unique_ptr<THeaderInfo> HeaderInfo;
    bool InputFileMode = false;
    bool OutputFileMode = false;
    bool URLEncodePost = true;
    // How many further requests a GET into a file (InputFileMode) may make to finish a body that
    // the connection lost; 0, the default: none, a body that ends early fails the request as it
    // always did. Only a 200 answer that announced its length is resumed, once at least one of
    // its bytes has landed: the rest is asked for with "Range: bytes=N-" and "If-Range:" (its
    // strong ETag, else its Last-Modified; with neither the body starts over from its first
    // byte). A 206 whose Content-Range is exactly the rest goes on in the same file; a 200
    // starts the file over (empty again, its watcher told as for a new file); any other answer
    // fails the request. Further tries follow a try lost the same way, or one that could not
    // connect or lost the connection before its answer, until MaxResumes have been made.
    int32_t MaxResumes = 0;
    // The wait before the first further request, in milliseconds; each later one waits twice
    // the one before. The thread's messages are dispatched meanwhile.
    int32_t ResumeDelay = 1000;
    // The wait before further request Try (from 1): ResumeDelay, doubled for each try before it.
    int64_t ResumeWait(int Try) const;

    // ---- events ---------------------------------------------------------------------------
    TResultEvent OnSuccess;
    TResultEvent OnFailure;
    TNotifyEvent OnAboutToSend;
    THandlerEvent OnRedirect;
    TNotifyEvent OnAuthenticationNeeded;
    // Raised before each exchange connects, with its scheme ("http", "https", ...), host and
    // port: a handler may set Proxy, ProxyPort, ProxyUserId and ProxyPassword for it, so that
    // per-scheme proxies and bypass lists hold for every redirect's target too.
    TSelectProxyEvent OnSelectProxy;
    // Raised before the wait for each further request: the bytes held, the length the answer
    // announced and the try (from 1 to MaxResumes).
    std::function<void(int32_t Held, int32_t Total, int Try)> OnResume;

protected:
    // ---- the running request and the answer being read -------------------------------------
    std::string FURL;
    CmdType FCmd = cmdGet;
    std::string FRequestBody;
    std::string FTargetURI;
    std::string FPath;
    std::unique_ptr<TExStringList> FRequestHeader;
    std::string FLocation;
    std::string FSetCookie;
    // The answer's validators and its Content-Range, as sent (empty: none).
    std::string FETag;
    std::string FLastModified;
    std::string FContentRange;

private:
    bool HasBody() const;
    // A request started from a handler of the running one would take over its fields and
    // close its connection; it is refused with "A request is already in progress".
    void CheckIdle() const;
    void Run(CmdType Cmd, const std::string& URL);
    void ReadHeadLines(TStream* HeadFile, int32_t Limit);
    void ReadHeadLine(std::string& Line, uint64_t StartTick, int32_t Limit);
    // Whether this answer leads on to FLocation.
    bool FollowsLocation(int Status) const;
    // Asks Proxy for a tunnel to Host:Port; fails with an error naming the proxy.
    void OpenTunnel();
    std::string BasicCredentials(const std::string& User, const std::string& Password);
    // The URL of the exchange in absolute form: FURL, or, for one that names no scheme and
    // host ("/path" after a redirect), http:// with Host, Port and FPath.
    std::string AbsoluteURL() const;

    bool FRequestRunning = false;
    // The port FURL's scheme implies, which the Host line leaves out.
    int FDefaultPort = 80;
    // The answer being read announced its length (TotalBytes, which may be 0).
    bool FLengthAnnounced = false;
    // Where the running request started: Basic credentials go to that server only, never to
    // one a redirect names.
    bool FOriginKnown = false;
    std::string FOriginHost;
    int FOriginPort = 0;
    bool FOriginSecure = false;
    // Where the request stands with a body the connection lost (MaxResumes).
    struct TResume {
        bool Possible = false;  // the body being read may be resumed
        int Tries = 0;          // further requests made
        int32_t Held = 0;       // bytes of the body in its file
        int32_t Total = 0;      // the length its 200 answer announced
        std::string Validator;  // for If-Range; empty: the next try starts over
    };
    // The body's file, kept from one exchange to the next while its body is resumed.
    void CaptureBody(int32_t Limit);
    // Commits the body's file, if one is open: its watcher, or the path, takes it.
    void EndBody();
    // What a further request's answer means for the body held; throws for one that fits not.
    void TakeResumeAnswer();
    // After the loss of a body or a try: true when another try is to be made (after its wait).
    bool ResumeAfterLoss(bool BodyPhase);
    // The wait before a further request; an Abort ends it with EAbortError.
    void WaitBeforeTry();
    TResume FResume;
    std::unique_ptr<TReplacingFileStream> FBodyFile;

    // The exchange's URL's scheme in lower case (a URL without one keeps the one before it);
    // FSecure: it is https, and the exchange runs over TLS.
    std::string FScheme = "http";
    bool FSecure = false;
};
