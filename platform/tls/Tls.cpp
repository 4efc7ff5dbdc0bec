#include "platform/tls/Tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>

// The owning handles of the libcrypto objects, shared with the signature check.
#include "platform/ossl/Handles.h"
#include "platform/ossl/SystemRoots.h"

namespace tls {

namespace {

// The largest certificate list a server may send: a longer one is refused before it is parsed.
constexpr long MaxCertificateList = 100 * 1024;
// RSA and DH keys of at least 2048 bits, no SHA-1 signatures in the chain.
constexpr int SecurityLevel = 2;
// One plaintext record's worth: what a single read of the engine may give.
constexpr size_t MaxRecord = 16 * 1024;

using ossl::TBio;
using ossl::TFreeWith;
using ossl::TX509;
using TSslCtx = std::unique_ptr<SSL_CTX, TFreeWith<SSL_CTX, SSL_CTX_free>>;
using TSsl = std::unique_ptr<SSL, TFreeWith<SSL, SSL_free>>;

// Before the first use of the libraries: no configuration file (an environment variable could
// name one that lowers the protocol floor or loads other providers) and no error texts (the
// reasons below are our own). Later calls change nothing.
void InitLibraries() {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_SSL_STRINGS |
                         OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT,
                     nullptr);
}

bool IsAddressLiteral(const std::string& Host) {
    ASN1_OCTET_STRING* Address = Host.empty() ? nullptr : a2i_IPADDRESS(Host.c_str());
    ASN1_OCTET_STRING_free(Address);
    ERR_clear_error();
    return Address != nullptr;
}

void AddAnchors(X509_STORE* Store, const std::string& Pem, const std::string& Host) {
    TBio In(BIO_new_mem_buf(Pem.data(), static_cast<int>(Pem.size())));
    if (!In) throw std::bad_alloc();
    int Count = 0;
    for (;;) {
        TX509 Cert(PEM_read_bio_X509(In.get(), nullptr, nullptr, nullptr));
        if (!Cert) break;
        if (X509_STORE_add_cert(Store, Cert.get()) == 1) ++Count;
    }
    const unsigned long E = ERR_peek_last_error();
    const bool CleanEnd = ERR_GET_LIB(E) == ERR_LIB_PEM && ERR_GET_REASON(E) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    if (Count == 0 || !CleanEnd)
        throw ETlsError("TLS connection to " + Host + " refused: the build's TLS roots are unreadable");
}

// Our words for the handshake failures a server can cause; libssl's own texts are not loaded.
std::string ReasonText(unsigned long Error) {
    if (ERR_GET_LIB(Error) != ERR_LIB_SSL) return "the handshake failed";
    switch (ERR_GET_REASON(Error)) {
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
            return "the server offers no TLS version from 1.2 on";
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_UNEXPECTED_MESSAGE:
        case SSL_R_UNEXPECTED_RECORD:
        case SSL_R_LENGTH_MISMATCH:
        case SSL_R_BAD_PACKET_LENGTH:
            return "the server does not speak TLS";
        case SSL_R_EXCESSIVE_MESSAGE_SIZE:
            return "the server's certificate chain is too large";
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
            return "the server closed the connection";
        case SSL_R_NO_RENEGOTIATION:
            return "the server asked for a renegotiation";
        case SSL_R_UNSAFE_LEGACY_RENEGOTIATION_DISABLED:
            return "the server does not support secure renegotiation";
        case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
            return "a record failed its integrity check";
        default:
            break;
    }
    if (ERR_GET_REASON(Error) >= SSL_AD_REASON_OFFSET) return "the server sent an alert";
    return "the handshake failed";
}

}  // namespace

struct TTlsClient::TState {
    std::string Host;
    TSslCtx Ctx;
    TSsl Ssl;
    BIO* In = nullptr;   // owned by Ssl
    BIO* Out = nullptr;  // owned by Ssl
    std::string Outgoing;
    size_t OutgoingSent = 0;
    bool Established = false;
    // The engine turned down the server's request for a new handshake (a no_renegotiation
    // warning), which a server may answer by ending the session with an alert.
    bool RefusedRenegotiation = false;
    // The first refusal, given again by every later call: a broken session stays broken.
    std::string Failure;

    // Moves what the engine wrote into Outgoing.
    void Collect() {
        char Block[MaxRecord];
        for (;;) {
            const int N = BIO_read(Out, Block, sizeof Block);
            if (N <= 0) break;
            Outgoing.append(Block, static_cast<size_t>(N));
        }
    }

    [[noreturn]] void Fail(const std::string& Reason) {
        ERR_clear_error();
        if (Failure.empty()) Failure = "TLS connection to " + Host + " refused: " + Reason;
        throw ETlsError(Failure);
    }

    void CheckBroken() const {
        if (!Failure.empty()) throw ETlsError(Failure);
    }

    // After a call of the engine that returned R: true when it only waits for the peer's bytes.
    bool WantsInput(int R) {
        const int E = SSL_get_error(Ssl.get(), R);
        Collect();
        if (E == SSL_ERROR_WANT_READ) return true;
        if (E == SSL_ERROR_WANT_WRITE) return false;  // memory buffers never refuse a write
        const long Verify = SSL_get_verify_result(Ssl.get());
        if (!Established && Verify != X509_V_OK) Fail(X509_verify_cert_error_string(Verify));
        const unsigned long Error = ERR_peek_error();
        if (E == SSL_ERROR_SYSCALL || (E == SSL_ERROR_SSL && Error == 0))
            Fail("the server closed the connection");
        if (Established && ERR_GET_LIB(Error) == ERR_LIB_SSL &&
            ERR_GET_REASON(Error) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            Fail("the server closed the connection without ending the session");
        // The alert of a server that insists is its answer to the refusal, whatever it names.
        if (RefusedRenegotiation && ERR_GET_LIB(Error) == ERR_LIB_SSL &&
            ERR_GET_REASON(Error) >= SSL_AD_REASON_OFFSET)
            Fail("the server asked for a renegotiation");
        Fail(ReasonText(Error));
    }

    static void Watch(const SSL* Ssl, int Where, int Value) {
        if ((Where & SSL_CB_WRITE_ALERT) && Value == (SSL3_AL_WARNING << 8 | SSL_AD_NO_RENEGOTIATION))
            static_cast<TState*>(SSL_get_app_data(Ssl))->RefusedRenegotiation = true;
    }
};

TTlsClient::TTlsClient(const std::string& Host, const std::string& AnchorsPem)
    : F(std::make_unique<TState>()) {
    InitLibraries();
    F->Host = Host;
    F->Ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!F->Ctx) throw std::bad_alloc();
    SSL_CTX* Ctx = F->Ctx.get();
    SSL_CTX_set_min_proto_version(Ctx, TLS1_2_VERSION);
    SSL_CTX_set_security_level(Ctx, SecurityLevel);
    SSL_CTX_set_options(Ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
    SSL_CTX_set_max_cert_list(Ctx, MaxCertificateList);
    SSL_CTX_set_verify(Ctx, SSL_VERIFY_PEER, nullptr);
    X509_STORE* Store = SSL_CTX_get_cert_store(Ctx);
    if (!AnchorsPem.empty())
        AddAnchors(Store, AnchorsPem, Host);
    else if (!ossl::AddSystemRoots(Store))
        F->Fail("the system's roots cannot be read");

    F->Ssl.reset(SSL_new(Ctx));
    if (!F->Ssl) throw std::bad_alloc();
    SSL* S = F->Ssl.get();
    X509_VERIFY_PARAM* Param = SSL_get0_param(S);
    if (IsAddressLiteral(Host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(Param, Host.c_str()) != 1) F->Fail("not an address");
    } else {
        // The name comes from the alternative names only, never from the subject's common name.
        X509_VERIFY_PARAM_set_hostflags(
            Param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        if (Host.empty() || X509_VERIFY_PARAM_set1_host(Param, Host.c_str(), Host.size()) != 1 ||
            SSL_set_tlsext_host_name(S, Host.c_str()) != 1)
            F->Fail("not a host name");
    }
    F->In = BIO_new(BIO_s_mem());
    F->Out = BIO_new(BIO_s_mem());
    if (!F->In || !F->Out) {
        BIO_free(F->In);
        BIO_free(F->Out);
        throw std::bad_alloc();
    }
    // An empty input buffer means "not yet", until FeedEnd says the peer is done.
    BIO_set_mem_eof_return(F->In, -1);
    SSL_set_bio(S, F->In, F->Out);
    SSL_set_app_data(S, F.get());
    SSL_set_info_callback(S, TState::Watch);
    SSL_set_connect_state(S);
}

TTlsClient::~TTlsClient() = default;

void TTlsClient::Feed(const char* Data, size_t Size) {
    while (Size > 0) {
        const int Part = static_cast<int>(std::min<size_t>(Size, INT_MAX));
        if (BIO_write(F->In, Data, Part) != Part) throw std::bad_alloc();
        Data += Part;
        Size -= static_cast<size_t>(Part);
    }
}

void TTlsClient::FeedEnd() {
    BIO_set_mem_eof_return(F->In, 0);
}

const char* TTlsClient::Outgoing() const {
    return F->Outgoing.data() + F->OutgoingSent;
}

size_t TTlsClient::OutgoingSize() const {
    return F->Outgoing.size() - F->OutgoingSent;
}

void TTlsClient::Consume(size_t Sent) {
    F->OutgoingSent += std::min(Sent, OutgoingSize());
    if (F->OutgoingSent == F->Outgoing.size()) {
        F->Outgoing.clear();
        F->OutgoingSent = 0;
    }
}

bool TTlsClient::Handshake() {
    F->CheckBroken();
    if (F->Established) return true;
    const int R = SSL_do_handshake(F->Ssl.get());
    if (R == 1) {
        F->Collect();
        // Verification failures end the handshake already; this is the last word on it.
        if (SSL_get_verify_result(F->Ssl.get()) != X509_V_OK || !SSL_get0_peer_certificate(F->Ssl.get()))
            F->Fail("the server's certificate was not verified");
        F->Established = true;
        return true;
    }
    F->WantsInput(R);
    return false;
}

int TTlsClient::Read(char* Buf, size_t Len, bool Peek) {
    F->CheckBroken();
    if (Len == 0) return 0;
    const int Want = static_cast<int>(std::min<size_t>(Len, INT_MAX));
    size_t Got = 0;
    const int R = Peek ? SSL_peek_ex(F->Ssl.get(), Buf, static_cast<size_t>(Want), &Got)
                       : SSL_read_ex(F->Ssl.get(), Buf, static_cast<size_t>(Want), &Got);
    if (R == 1) {
        F->Collect();
        return static_cast<int>(Got);
    }
    if (SSL_get_error(F->Ssl.get(), R) == SSL_ERROR_ZERO_RETURN) {
        F->Collect();
        return 0;
    }
    F->WantsInput(R);
    return -1;
}

size_t TTlsClient::Write(const char* Buf, size_t Len) {
    F->CheckBroken();
    if (Len == 0) return 0;
    size_t Taken = 0;
    const int R = SSL_write_ex(F->Ssl.get(), Buf, Len, &Taken);
    if (R == 1) {
        F->Collect();
        return Taken;
    }
    F->WantsInput(R);
    return 0;
}

}  // namespace tls
