// varkelo-tsa CERT KEY [--time UNIX] [--bad-imprint] [--requests N]
// A loopback RFC 3161 timestamp responder for tests: listens on 127.0.0.1 at a port the system
// picks, prints that port on a line of its own, answers N (default 1) HTTP POSTs of a
// TimeStampReq with a TimeStampResp signed by CERT/KEY, then exits. --time fixes genTime (so a
// test can stamp a signature in the past); --bad-imprint stamps a different imprint than asked.
// It gives up by itself after 60 s without a client, and after 10 s of a silent client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Serves timestamp requests one connection at a time with a single OpenSSL responder context. main
// reads the options, loads the signer, sets up the context and prints the port once the socket is
// listening. For a client, Answer takes the body from ReadRequest, passes it through SpoilImprint
// if asked, has OpenSSL build the signed response and sends it back over HTTP. The options and the
// serial counter are globals, which the OpenSSL callbacks read.
constexpr int AcceptTimeoutMs = 60000;
constexpr int ReadTimeoutMs = 10000;
constexpr size_t MaxRequest = 64 * 1024;

// Negative means no fixed time: TimeCb is then not installed and OpenSSL uses the clock. Zero is a
// usable time.
long FixedTime = -1;
bool BadImprint = false;

int TimeCb(TS_RESP_CTX*, void*, long* Sec, long* Usec) {
    *Sec = FixedTime;
    *Usec = 0;
    return 1;
}

// Counts up so that stamps from one run differ in serial; a new run starts at 1 again.
long NextSerial = 1;
// The library takes ownership of the returned integer, and null tells it that no serial could be
// made.
ASN1_INTEGER* SerialCb(TS_RESP_CTX*, void*) {
    ASN1_INTEGER* S = ASN1_INTEGER_new();
    if (S) ASN1_INTEGER_set(S, NextSerial++);
    return S;
}

// True also when the peer has hung up, which the following read then sees as end of stream. A
// signal restarts the full wait.
bool WaitReadable(int Fd, int Ms) {
    pollfd P{Fd, POLLIN, 0};
    int R;
    do R = poll(&P, 1, Ms);
    while (R < 0 && errno == EINTR);
    return R == 1;
}

bool ReadRequest(int Fd, std::string& Body) {
    std::string In;
    char Buf[4096];
    size_t HeadEnd = std::string::npos;
    size_t Length = 0;
    for (;;) {
        if (HeadEnd == std::string::npos) {
            // Searches from the start after every read, so a blank line split between two reads is
            // still found.
            HeadEnd = In.find("\r\n\r\n");
            if (HeadEnd != std::string::npos) {
                HeadEnd += 4;
                std::string Head = In.substr(0, HeadEnd);
                for (char& Ch : Head) Ch = char(tolower((unsigned char)Ch));
                // The leading line break ties the match to the start of a header line. The pattern
                // is 17 characters long, hence the offset to the value; strtoul skips the space
                // before it.
                size_t At = Head.find("\r\ncontent-length:");
                if (At == std::string::npos) return false;
                Length = strtoul(Head.c_str() + At + 17, nullptr, 10);
                // Zero also covers a value that isn't a number. The upper limit keeps HeadEnd +
                // Length from overflowing.
                if (Length == 0 || Length > MaxRequest) return false;
            }
        }
        if (HeadEnd != std::string::npos && In.size() >= HeadEnd + Length) {
            Body = In.substr(HeadEnd, Length);
            return true;
        }
        // Bounds a head that never ends. The timeout applies to each wait, not to the request as a
        // whole.
        if (In.size() > 2 * MaxRequest || !WaitReadable(Fd, ReadTimeoutMs)) return false;
        ssize_t N = read(Fd, Buf, sizeof Buf);
        if (N <= 0) return false;
        In.append(Buf, size_t(N));
    }
}

// Alters the asked-for imprint, so the reply stamps the wrong thing.
std::string SpoilImprint(const std::string& Req) {
    // Decoding advances P, so it is a separate pointer from the string's own.
    const unsigned char* P = reinterpret_cast<const unsigned char*>(Req.data());
    TS_REQ* R = d2i_TS_REQ(nullptr, &P, long(Req.size()));
    // Bytes that don't decode go on unchanged, leaving the verdict to TS_RESP_create_response.
    if (!R) return Req;
    ASN1_OCTET_STRING* Msg = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(R));
    if (Msg && ASN1_STRING_length(Msg) > 0) {
        std::string Bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(Msg)),
                          size_t(ASN1_STRING_length(Msg)));
        // Flips bits but keeps the length, so the imprint still fits its hash algorithm: a first
        // byte of 0x00 becomes 0x5A.
        Bytes[0] ^= 0x5A;
        ASN1_OCTET_STRING_set(Msg, reinterpret_cast<const unsigned char*>(Bytes.data()), int(Bytes.size()));
    }
    // Null makes the encoder allocate the buffer, which is why OPENSSL_free releases it.
    unsigned char* Out = nullptr;
    int N = i2d_TS_REQ(R, &Out);
    std::string Result = N > 0 ? std::string(reinterpret_cast<char*>(Out), size_t(N)) : Req;
    OPENSSL_free(Out);
    TS_REQ_free(R);
    return Result;
}

bool Answer(int Fd, TS_RESP_CTX* Ctx) {
    std::string Req;
    if (!ReadRequest(Fd, Req)) return false;
    if (BadImprint) Req = SpoilImprint(Req);
    // The BIO reads Req's memory in place, so Req must stay unchanged until the response is built.
    BIO* In = BIO_new_mem_buf(Req.data(), int(Req.size()));
    // A request the library rejects still yields a response carrying that status, so it is sent
    // and counts as served. Null means that no response could be built.
    TS_RESP* Resp = In ? TS_RESP_create_response(Ctx, In) : nullptr;
    BIO_free(In);
    if (!Resp) return false;
    unsigned char* Der = nullptr;
    int N = i2d_TS_RESP(Resp, &Der);
    TS_RESP_free(Resp);
    if (N <= 0) return false;
    std::string Out = "HTTP/1.0 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: " +
                      std::to_string(N) + "\r\nConnection: close\r\n\r\n";
    Out.append(reinterpret_cast<char*>(Der), size_t(N));
    OPENSSL_free(Der);
    size_t Done = 0;
    // send may take just part of the data, so the rest is offered again from Done.
    while (Done < Out.size()) {
        ssize_t W = send(Fd, Out.data() + Done, Out.size() - Done, MSG_NOSIGNAL);
        if (W <= 0) return false;
        Done += size_t(W);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: varkelo-tsa CERT KEY [--time UNIX] [--bad-imprint] [--requests N]\n");
        return 2;
    }
    long Requests = 1;
    for (int I = 3; I < argc; ++I) {
        // An option that needs a value but comes last fails this test and ends up reported as
        // unknown.
        if (!strcmp(argv[I], "--time") && I + 1 < argc) {
            FixedTime = strtol(argv[++I], nullptr, 10);
        } else if (!strcmp(argv[I], "--requests") && I + 1 < argc) {
            Requests = strtol(argv[++I], nullptr, 10);
        } else if (!strcmp(argv[I], "--bad-imprint")) {
            BadImprint = true;
        } else {
            fprintf(stderr, "varkelo-tsa: unknown option %s\n", argv[I]);
            return 2;
        }
    }
    FILE* F = fopen(argv[1], "r");
    X509* Cert = F ? PEM_read_X509(F, nullptr, nullptr, nullptr) : nullptr;
    if (F) fclose(F);
    F = fopen(argv[2], "r");
    EVP_PKEY* Key = F ? PEM_read_PrivateKey(F, nullptr, nullptr, nullptr) : nullptr;
    if (F) fclose(F);
    TS_RESP_CTX* Ctx = TS_RESP_CTX_new();
    // From the arc set aside for examples, so that test stamps name no real authority's policy.
    ASN1_OBJECT* Policy = OBJ_txt2obj("2.999.1", 1);
    // Failed loads above left null pointers, and they are all caught here together.
    if (!Cert || !Key || !Ctx || !Policy || !TS_RESP_CTX_set_signer_cert(Ctx, Cert) ||
        !TS_RESP_CTX_set_signer_key(Ctx, Key) || !TS_RESP_CTX_set_def_policy(Ctx, Policy) ||
        !TS_RESP_CTX_set_signer_digest(Ctx, EVP_sha256())) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    // The digests a request's imprint may use; others are rejected.
    for (const EVP_MD* Md : {EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_sha512()})
        TS_RESP_CTX_add_md(Ctx, Md);
    TS_RESP_CTX_set_serial_cb(Ctx, SerialCb, nullptr);
    if (FixedTime >= 0) TS_RESP_CTX_set_time_cb(Ctx, TimeCb, nullptr);

    int L = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname then puts the chosen port into A.
    A.sin_port = 0;
    socklen_t Len = sizeof A;
    if (L < 0 || bind(L, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(L, 4) != 0 ||
        getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len) != 0) {
        perror("varkelo-tsa");
        return 1;
    }
    printf("%u\n", unsigned(ntohs(A.sin_port)));
    // A piped stdout is buffered, so without the flush a waiting test would not see the port.
    fflush(stdout);
    int Failures = 0;
    // Only an answered request counts towards the total. Failed connections are tolerated up to
    // eight over the whole run; the ninth ends it with exit code 1.
    for (long Served = 0; Served < Requests;) {
        if (!WaitReadable(L, AcceptTimeoutMs)) {
            fprintf(stderr, "varkelo-tsa: no client\n");
            return 1;
        }
        int C = accept4(L, nullptr, nullptr, SOCK_CLOEXEC);
        if (C < 0) continue;
        if (Answer(C, Ctx)) {
            ++Served;
        } else if (++Failures > 8) {
            close(C);
            return 1;
        }
        close(C);
    }
    close(L);
    TS_RESP_CTX_free(Ctx);
    ASN1_OBJECT_free(Policy);
    X509_free(Cert);
    EVP_PKEY_free(Key);
    return 0;
}
