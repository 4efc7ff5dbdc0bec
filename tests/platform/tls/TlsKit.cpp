/*
 * Makes throw-away certificates in memory and runs a scripted TLS server on a thread of its own,
 * so that a client can be tested against well-behaved and odd peers. TTestCa turns a profile into
 * an identity in PEM text, and TTlsPeer parses that text into a server context before its thread
 * starts. The thread takes one connection at a time: Run adds its log slots, Serve picks the
 * behaviour, and ServeSession does the handshake, the request and the reply. The logs are shared
 * with the test's thread under Lock; the set-up is only read once the thread runs.
 */
#include "tests/platform/tls/TlsKit.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/ossl/Handles.h"
#include "tests/support/PeerSocket.h"

namespace varkelo::test::tlskit {

namespace {

// Every read of a peer gives up after this long without a byte, so no test can hang on it.
constexpr int PeerReadLimitMs = 10000;
// X509_gmtime_adj takes a long, which has 32 bits on Windows: 3650 days make 315,360,000 seconds
// and fit, while more than 24,855 days would not.
constexpr long SecondsPerDay = 86400;

using ossl::TBio;
using ossl::TFreeWith;
using TCert = ossl::TX509;
using TKey = std::unique_ptr<EVP_PKEY, TFreeWith<EVP_PKEY, EVP_PKEY_free>>;
using TCtx = std::unique_ptr<SSL_CTX, TFreeWith<SSL_CTX, SSL_CTX_free>>;
using TSsl = std::unique_ptr<SSL, TFreeWith<SSL, SSL_free>>;

// Throws, so it is for the test's own thread only: nothing in Run catches, and an exception that
// leaves a thread ends the process.
void Check(bool Ok, const char* What) {
    if (!Ok) throw std::runtime_error(std::string("tls kit: ") + What);
}

TKey NewKey() {
    TKey K(EVP_EC_gen("P-256"));
    Check(K != nullptr, "key");
    return K;
}

std::string Pem(X509* C) {
    TBio B(BIO_new(BIO_s_mem()));
    Check(PEM_write_bio_X509(B.get(), C) == 1, "certificate pem");
    char* Data = nullptr;
    // Data points into the BIO's own buffer, which has no closing null and goes away with B, hence
    // the copy by length.
    const long N = BIO_get_mem_data(B.get(), &Data);
    return std::string(Data, static_cast<size_t>(N));
}

std::string Pem(EVP_PKEY* K) {
    TBio B(BIO_new(BIO_s_mem()));
    // Without a cipher the key is written unencrypted, so reading it back needs no passphrase.
    Check(PEM_write_bio_PrivateKey(B.get(), K, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
    char* Data = nullptr;
    const long N = BIO_get_mem_data(B.get(), &Data);
    return std::string(Data, static_cast<size_t>(N));
}

void AddExtension(X509* C, X509V3_CTX* Ctx, int Nid, const std::string& Value) {
    X509_EXTENSION* E = X509V3_EXT_conf_nid(nullptr, Ctx, Nid, Value.c_str());
    Check(E != nullptr, "extension");
    // X509_add_ext stores a copy, so E is still ours to free.
    X509_add_ext(C, E, -1);
    X509_EXTENSION_free(E);
}

// Shared by every issuer in the process, so no two certificates made here carry the same number.
std::atomic<long> Serial{1};

// A certificate for Key named Name, issued by Issuer (null: itself) with IssuerKey.
TCert Make(EVP_PKEY* Key, const std::string& Name, X509* Issuer, EVP_PKEY* IssuerKey, bool Ca,
           const TCertProfile& Profile) {
    TCert C(X509_new());
    // Versions count from 0: 2 means X.509 v3, the one that allows extensions.
    X509_set_version(C.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(C.get()), Serial++);
    // Both limits count from now, so a negative ToDays gives a certificate that has already
    // expired.
    X509_gmtime_adj(X509_getm_notBefore(C.get()), Profile.FromDays * SecondsPerDay);
    X509_gmtime_adj(X509_getm_notAfter(C.get()), Profile.ToDays * SecondsPerDay);
    X509_set_pubkey(C.get(), Key);
    X509_NAME* Subject = X509_get_subject_name(C.get());
    X509_NAME_add_entry_by_txt(Subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(Name.c_str()), -1, -1, 0);
    // The name is copied, so the subject must be complete by now: a self-signed certificate takes
    // it as its issuer too.
    X509_set_issuer_name(C.get(), Issuer ? X509_get_subject_name(Issuer) : Subject);
    X509V3_CTX Ctx;
    // "hash" and "keyid" below are worked out from this context: the first from the certificate's
    // own public key, which must be set already, the second from the issuer's key identifier.
    X509V3_set_ctx(&Ctx, Issuer ? Issuer : C.get(), C.get(), nullptr, nullptr, 0);
    AddExtension(C.get(), &Ctx, NID_basic_constraints, Ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(C.get(), &Ctx, NID_key_usage,
                 Ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    AddExtension(C.get(), &Ctx, NID_subject_key_identifier, "hash");
    if (Issuer) AddExtension(C.get(), &Ctx, NID_authority_key_identifier, "keyid");
    if (!Ca) {
        AddExtension(C.get(), &Ctx, NID_ext_key_usage, "serverAuth");
        std::string Alt;
        for (const std::string& D : Profile.DnsNames) Alt += (Alt.empty() ? "DNS:" : ",DNS:") + D;
        for (const std::string& I : Profile.IpNames) Alt += (Alt.empty() ? "IP:" : ",IP:") + I;
        if (!Alt.empty()) AddExtension(C.get(), &Ctx, NID_subject_alt_name, Alt);
    }
    if (Profile.Padding > 0)
        AddExtension(C.get(), &Ctx, NID_netscape_comment, std::string(Profile.Padding, 'x'));
    // Signing comes last because the signature covers everything set above. X509_sign returns the
    // signature's size, hence the test for more than 0.
    Check(X509_sign(C.get(), IssuerKey ? IssuerKey : Key, EVP_sha256()) > 0, "sign");
    return C;
}

}  // namespace

struct TTestCa::TImpl {
    TKey Key;
    TCert Cert;
    std::string RootPem;
};

TTestCa::TTestCa(const std::string& Name) : F(std::make_unique<TImpl>()) {
    F->Key = NewKey();
    TCertProfile Profile;
    Profile.ToDays = 3650;
    F->Cert = Make(F->Key.get(), Name, nullptr, nullptr, true, Profile);
    F->RootPem = Pem(F->Cert.get());
}

TTestCa::~TTestCa() = default;

const std::string& TTestCa::RootPem() const {
    return F->RootPem;
}

TIdentity TTestCa::Issue(const TCertProfile& Profile) const {
    TKey K = NewKey();
    TCert C = Make(K.get(), Profile.CommonName, F->Cert.get(), F->Key.get(), false, Profile);
    // Key first, then certificate: both are strings, so the compiler would not notice a swap.
    return {Pem(K.get()), Pem(C.get()), ""};
}

// Signed with its own key yet marked CA:FALSE, so no TTestCa root leads to it.
TIdentity TTestCa::SelfSigned(const TCertProfile& Profile) {
    TKey K = NewKey();
    TCert C = Make(K.get(), Profile.CommonName, nullptr, nullptr, false, Profile);
    return {Pem(K.get()), Pem(C.get()), ""};
}

struct TTlsPeer::TImpl {
    TPeerSetup Profile;
    std::vector<std::string> Later;
    TCtx Ctx;
    sock::TSocket Listener = sock::NoSocket;
    uint16_t Port = 0;
    sock::TWakeUp Stop;
    std::thread Thread;
    mutable std::mutex Lock;
    // These three grow together in Run, one slot for each accepted connection, so one index fits
    // them all.
    std::vector<std::string> Received;
    std::vector<std::string> ServerNames;
    std::vector<TSessionLog> Sessions;
    std::atomic<bool> Stopped{false};

    void Record(size_t Index, const char* Data, size_t Size) {
        std::lock_guard<std::mutex> G(Lock);
        Received[Index].append(Data, Size);
    }

    // True when the stop came (or Ms passed) before S had something to read.
    bool WaitReadable(sock::TSocket S, int Ms) {
        sock::TWait W[2];
        W[0].Socket = S;
        W[1].Socket = Stop.Socket();
        sock::Wait(W, 2, Ms);
        // A stop counts even when S is readable too, so a client that keeps sending cannot hold
        // the thread here.
        return !W[0].Ready || W[1].Ready;
    }

    // Reads the first TLS record the client sends: its 5-byte header and the length it names.
    bool ReadFirstRecord(sock::TSocket S) {
        constexpr size_t HeaderSize = 5;
        std::string Got;
        char Block[4096];
        // Asks for the header alone until it is there, then for the whole record. Length bytes 02
        // 00 give 512, so 517 in all. The casts to unsigned char keep a byte of 0x80 or more from
        // turning negative.
        auto Want = [&] {
            if (Got.size() < HeaderSize) return HeaderSize;
            return HeaderSize + (static_cast<size_t>(static_cast<unsigned char>(Got[3])) << 8 |
                                 static_cast<unsigned char>(Got[4]));
        };
        while (Got.size() < Want()) {
            if (WaitReadable(S, PeerReadLimitMs)) return false;
            const long N = sock::Receive(S, Block, std::min(sizeof Block, Want() - Got.size()));
            if (N <= 0) return false;
            Got.append(Block, static_cast<size_t>(N));
        }
        return true;
    }

    // With replies in Later, only connection 0 is kept silent or answered without TLS; with none,
    // every connection is.
    void Serve(sock::TSocket S, size_t Index) {
        if (Profile.Behaviour == TBehaviour::Silent && (Index == 0 || Later.empty())) {
            // Until the client gives up or the test ends.
            char Byte;
            while (!WaitReadable(S, -1) && sock::Receive(S, &Byte, 1) > 0) Record(Index, &Byte, 1);
            return;
        }
        if ((Profile.Behaviour == TBehaviour::Raw || Profile.Behaviour == TBehaviour::CloseEarly) &&
            (Index == 0 || Later.empty())) {
            // The client's hello read whole first, so that the close is a plain one: unread
            // bytes would turn it into a reset, which could overtake what was sent.
            if (!ReadFirstRecord(S)) return;
            // Raw puts the reply on the socket unencrypted, CloseEarly sends nothing; Run closes
            // the socket in both cases.
            if (Profile.Behaviour == TBehaviour::Raw)
                sock::Send(S, Profile.Reply.data(), Profile.Reply.size());
            return;
        }
        TSsl Ssl(SSL_new(Ctx.get()));
        // The session does not own a socket set this way: freeing Ssl leaves S open for Run to
        // close.
        SSL_set_fd(Ssl.get(), static_cast<int>(S));
        TLogged Logged{this, Index};
        SSL_set_msg_callback(Ssl.get(), Logged.Seen);
        SSL_set_msg_callback_arg(Ssl.get(), &Logged);
        ServeSession(Ssl.get(), S, Index);
        // Taken only after the session: Seen and Record lock the same mutex while it runs, and it
        // is not recursive.
        std::lock_guard<std::mutex> G(Lock);
        Sessions[Index].RenegotiationPending = SSL_renegotiate_pending(Ssl.get()) != 0;
    }

    // The session's messages as libssl sees them go past, for the connection's log.
    struct TLogged {
        TImpl* Peer;
        size_t Index;
        // Called by libssl from inside the SSL calls on the peer's thread, so none of those that
        // can send or receive may be made with Lock held.
        static void Seen(int Written, int, int Type, const void* Data, size_t Size, SSL*, void* Arg) {
            auto* L = static_cast<TLogged*>(Arg);
            const auto* Bytes = static_cast<const unsigned char*>(Data);
            std::lock_guard<std::mutex> G(L->Peer->Lock);
            TSessionLog& Log = L->Peer->Sessions[L->Index];
            // A count above 1 means that the client began again: a renegotiation or, in TLS 1.3, a
            // retried hello.
            if (Type == SSL3_RT_HANDSHAKE && !Written && Size > 0 && Bytes[0] == SSL3_MT_CLIENT_HELLO)
                ++Log.ClientHellos;
            // An alert is a level and a description: the bytes 2 and 40 make 0x0228, logged as
            // "fatal: handshake failure".
            if (Type == SSL3_RT_ALERT && Size == 2) {
                const int Alert = Bytes[0] << 8 | Bytes[1];
                (Written ? Log.AlertsSent : Log.AlertsReceived)
                    .push_back(std::string(SSL_alert_type_string_long(Alert)) + ": " +
                               SSL_alert_desc_string_long(Alert));
            }
        }
    };

    // Sends the bytes from From up to To, at most 1 MiB a call because SSL_write takes an int. An
    // empty range sends nothing and succeeds.
    bool SendReply(SSL* Ssl, const std::string& Reply, size_t From, size_t To) {
        while (From < To) {
            const int N =
                SSL_write(Ssl, Reply.data() + From, static_cast<int>(std::min<size_t>(To - From, 1 << 20)));
            if (N <= 0) return false;
            From += static_cast<size_t>(N);
        }
        return true;
    }

    void ServeSession(SSL* Ssl, sock::TSocket S, size_t Index) {
        // A later connection's own reply, served plainly.
        const bool Next = Index > 0 && !Later.empty();
        // With two later replies, connection 1 gets Later[0], connection 2 gets Later[1], and
        // connection 3 and those after it get Later[1] again.
        const std::string& Reply = Next ? Later[std::min(Index, Later.size()) - 1] : Profile.Reply;
        const TBehaviour Behaviour = Next ? TBehaviour::Serve : Profile.Behaviour;
        // After a failed handshake the connection keeps its slot, with the hellos and alerts that
        // Seen has logged but no request or server name.
        if (SSL_accept(Ssl) != 1) return;
        {
            std::lock_guard<std::mutex> G(Lock);
            Sessions[Index].SecureRenegotiation = SSL_get_secure_renegotiation_support(Ssl) == 1;
            if (const char* Name = SSL_get_servername(Ssl, TLSEXT_NAMETYPE_host_name))
                ServerNames[Index] = Name;
        }
        std::string Head;
        char Block[4096];
        // Searches all that has come so far, since the blank line may be split between two reads.
        // A body is not waited for.
        while (Head.find("\r\n\r\n") == std::string::npos) {
            const int N = SSL_read(Ssl, Block, sizeof Block);
            if (N <= 0) return;
            Head.append(Block, static_cast<size_t>(N));
            Record(Index, Block, static_cast<size_t>(N));
        }
        const bool Asks =
            Behaviour == TBehaviour::Renegotiate || Behaviour == TBehaviour::InsistOnRenegotiation;
        // With RenegotiateAt 100 and a reply of 300 bytes, 100 go out before the request and 200
        // after it; a value past the end sends the whole reply first.
        const size_t Split = Asks ? std::min(Profile.RenegotiateAt, Reply.size()) : Reply.size();
        if (!SendReply(Ssl, Reply, 0, Split)) return;
        // SSL_renegotiate only schedules the request; SSL_do_handshake sends it and does not wait
        // for the client's new hello.
        if (Asks && (SSL_renegotiate(Ssl) != 1 || SSL_do_handshake(Ssl) != 1)) return;
        if (Behaviour == TBehaviour::InsistOnRenegotiation) {
            // The client's answer: a new hello would be taken (and the read go on for data), a
            // refusal ends it here.
            while (SSL_read(Ssl, Block, sizeof Block) > 0) {
            }
            return;
        }
        if (!SendReply(Ssl, Reply, Split, Reply.size())) return;
        if (Behaviour == TBehaviour::ServeAndHold) {
            // The whole answer went in one record: a client that waits for the socket before
            // reading what its session holds waits here until its time-out.
            char Byte;
            while (!WaitReadable(S, -1) && sock::Receive(S, &Byte, 1) > 0) {
            }
            return;
        }
        // Sends the close_notify that tells the client the reply is whole; a behaviour not named
        // here ends with the bare close of the socket.
        if (Behaviour == TBehaviour::Serve || Behaviour == TBehaviour::Renegotiate) SSL_shutdown(Ssl);
        if (Behaviour == TBehaviour::Renegotiate) {
            // The client's answer to the request is read only now, after the session's end, so
            // that it cannot end the answer; closing with it unread could reset the connection.
            while (SSL_read(Ssl, Block, sizeof Block) > 0) {
            }
        }
    }

    // A connection is served to its end before the next is accepted, so a held one keeps later
    // clients waiting.
    void Run() {
        while (!Stopped) {
            if (WaitReadable(Listener, -1)) return;
            sock::TSocket S = sock::Accept(Listener);
            if (S == sock::NoSocket) continue;
            size_t Index;
            {
                std::lock_guard<std::mutex> G(Lock);
                Index = Received.size();
                Received.emplace_back();
                ServerNames.emplace_back();
                Sessions.emplace_back();
            }
            sock::SetReceiveTimeout(S, PeerReadLimitMs);
            Serve(S, Index);
            // The error queue belongs to the thread, so what one session left there would still be
            // found during the next.
            ERR_clear_error();
            sock::Close(S);
        }
    }
};

TTlsPeer::TTlsPeer(TPeerSetup Profile) : TTlsPeer(std::move(Profile), {}) {}

TTlsPeer::TTlsPeer(TPeerSetup Profile, std::vector<std::string> Later) : F(std::make_unique<TImpl>()) {
    F->Later = std::move(Later);
#ifndef _WIN32
    // libssl writes with plain send(): a client that hangs up mid-answer must not kill the test
    // with SIGPIPE (Windows has none).
    signal(SIGPIPE, SIG_IGN);
#endif
    // The parameter is empty from here on; read F->Profile instead.
    F->Profile = std::move(Profile);
    F->Ctx.reset(SSL_CTX_new(TLS_server_method()));
    Check(F->Ctx != nullptr, "server context");
    SSL_CTX* Ctx = F->Ctx.get();
    // TLS 1.3 has no renegotiation, hence the cap; a MaxVersion given as well replaces it below.
    if (F->Profile.Behaviour == TBehaviour::Renegotiate ||
        F->Profile.Behaviour == TBehaviour::InsistOnRenegotiation)
        SSL_CTX_set_max_proto_version(Ctx, TLS1_2_VERSION);
    if (F->Profile.MaxVersion != 0) {
        // Old versions need the old digests: let the peer offer them.
        SSL_CTX_set_security_level(Ctx, 0);
        SSL_CTX_set_cipher_list(Ctx, "DEFAULT:@SECLEVEL=0");
        SSL_CTX_set_min_proto_version(Ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(Ctx, F->Profile.MaxVersion);
    }
    // The three behaviours named here load no identity, so their set-up may leave it empty.
    if (F->Profile.Behaviour != TBehaviour::Raw && F->Profile.Behaviour != TBehaviour::CloseEarly &&
        F->Profile.Behaviour != TBehaviour::Silent) {
        TBio Cert(BIO_new_mem_buf(F->Profile.Identity.CertPem.data(),
                                  static_cast<int>(F->Profile.Identity.CertPem.size())));
        TBio Key(BIO_new_mem_buf(F->Profile.Identity.KeyPem.data(),
                                 static_cast<int>(F->Profile.Identity.KeyPem.size())));
        TCert C(PEM_read_bio_X509(Cert.get(), nullptr, nullptr, nullptr));
        TKey K(PEM_read_bio_PrivateKey(Key.get(), nullptr, nullptr, nullptr));
        Check(C && K, "identity");
        // The context takes references of its own, so C and K may go at the end of this block.
        Check(SSL_CTX_use_certificate(Ctx, C.get()) == 1 && SSL_CTX_use_PrivateKey(Ctx, K.get()) == 1,
              "identity use");
        // A large certificate may go out whole.
        SSL_CTX_set_max_cert_list(Ctx, 1 << 24);
    }
    F->Listener = sock::Listen(8, F->Port);
    // Started last: the thread reads the set-up without Lock, and a Check that threw with it
    // running would destroy a joinable std::thread, which ends the process.
    F->Thread = std::thread([this] { F->Run(); });
}

TTlsPeer::~TTlsPeer() {
    Stop();
}

uint16_t TTlsPeer::Port() const {
    return F->Port;
}

// Only the first call does the work, so the destructor may follow an explicit Stop. The listener
// is closed after the join because Run still uses it until then. The signal does not wake a
// blocked SSL_accept or SSL_read: the join then waits for the client or for PeerReadLimitMs.
void TTlsPeer::Stop() {
    if (F->Stopped.exchange(true)) return;
    F->Stop.Signal();
    if (F->Thread.joinable()) F->Thread.join();
    sock::Close(F->Listener);
}

// An index without a connection gives an empty string, just as a connection that sent nothing
// does; Connections tells them apart.
std::string TTlsPeer::Received(int Index) const {
    std::lock_guard<std::mutex> G(F->Lock);
    if (Index < 0 || static_cast<size_t>(Index) >= F->Received.size()) return {};
    return F->Received[static_cast<size_t>(Index)];
}

std::string TTlsPeer::ServerName(int Index) const {
    std::lock_guard<std::mutex> G(F->Lock);
    if (Index < 0 || static_cast<size_t>(Index) >= F->ServerNames.size()) return {};
    return F->ServerNames[static_cast<size_t>(Index)];
}

// RenegotiationPending is filled in only when the session is over, so call Stop before relying on
// it.
TSessionLog TTlsPeer::Session(int Index) const {
    std::lock_guard<std::mutex> G(F->Lock);
    if (Index < 0 || static_cast<size_t>(Index) >= F->Sessions.size()) return {};
    return F->Sessions[static_cast<size_t>(Index)];
}

int TTlsPeer::Connections() const {
    std::lock_guard<std::mutex> G(F->Lock);
    return static_cast<int>(F->Received.size());
}

}  // namespace varkelo::test::tlskit
