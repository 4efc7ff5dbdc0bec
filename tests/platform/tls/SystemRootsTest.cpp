// The Windows build's TLS roots, when the build pins none, as the system's stores keep them:
// roots of the test's own are put into the current user's stores (the test prefix's under Wine)
// and taken out again. A root the store keeps for code signing only, a root that is also in the
// Disallowed store, and a server certificate in the Disallowed store are refused; a root with
// no restriction is taken.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include <string>
#include <vector>

#include "platform/tls/Tls.h"
#include "tests/platform/tls/TlsKit.h"
#include "tests/support/PeerSocket.h"

using namespace varkelo::test::tlskit;
namespace sock = varkelo::test::sock;

namespace {

std::string Der(const std::string& Pem) {
    BIO* In = BIO_new_mem_buf(Pem.data(), static_cast<int>(Pem.size()));
    X509* Cert = PEM_read_bio_X509(In, nullptr, nullptr, nullptr);
    BIO_free(In);
    if (!Cert) return {};
    unsigned char* Out = nullptr;
    const int N = i2d_X509(Cert, &Out);
    X509_free(Cert);
    std::string Bytes(reinterpret_cast<const char*>(Out), N > 0 ? static_cast<size_t>(N) : 0);
    OPENSSL_free(Out);
    return Bytes;
}

// A certificate in one of the current user's system stores for the life of this object.
class TInStore {
public:
    TInStore(const wchar_t* StoreName, const std::string& Pem, const char* OnlyFor = nullptr) {
        const std::string Bytes = Der(Pem);
        FStore = CertOpenSystemStoreW(0, StoreName);
        if (!FStore || Bytes.empty()) return;
        CertAddEncodedCertificateToStore(FStore, X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(Bytes.data()),
                                         static_cast<DWORD>(Bytes.size()), CERT_STORE_ADD_NEW, &FCert);
        if (FCert && OnlyFor) {
            LPSTR Oid = const_cast<LPSTR>(OnlyFor);
            CERT_ENHKEY_USAGE Usage{1, &Oid};
            FRestricted = CertSetEnhancedKeyUsage(FCert, &Usage) != FALSE;
        }
        // The registry's stores keep a change in memory until it is committed.
        CertControlStore(FStore, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    ~TInStore() {
        if (FCert) CertDeleteCertificateFromStore(CertDuplicateCertificateContext(FCert));
        if (FStore) CertControlStore(FStore, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        if (FCert) CertFreeCertificateContext(FCert);
        if (FStore) CertCloseStore(FStore, 0);
    }
    bool Ready(bool Restricted = false) const { return FCert && (!Restricted || FRestricted); }

private:
    HCERTSTORE FStore = nullptr;
    PCCERT_CONTEXT FCert = nullptr;
    bool FRestricted = false;
};

// The client's handshake with the peer on Port, with the system's roots: "accepted" or the refusal.
std::string Handshake(uint16_t Port) {
    sock::TSocket S = sock::Connect(Port);
    if (S == sock::NoSocket) return "no connection";
    sock::SetReceiveTimeout(S, 10000);
    std::string Said = "no answer";
    try {
        tls::TTlsClient Client("localhost", "");
        for (int Round = 0; Round < 100; ++Round) {
            const bool Done = Client.Handshake();
            while (Client.OutgoingSize() > 0) {
                const long N = sock::Send(S, Client.Outgoing(), Client.OutgoingSize());
                if (N <= 0) break;
                Client.Consume(static_cast<size_t>(N));
            }
            if (Done) {
                Said = "accepted";
                break;
            }
            char Block[16384];
            const long N = sock::Receive(S, Block, sizeof Block);
            if (N > 0)
                Client.Feed(Block, static_cast<size_t>(N));
            else
                Client.FeedEnd();
        }
    } catch (const tls::ETlsError& E) {
        Said = E.Message();
    }
    sock::Close(S);
    return Said;
}

TEST(SystemRootsTest, OnlyRootsTheStoreKeepsForServersAndNothingDisallowedAnchorsAServer) {
    sock::Start();
    const TTestCa CodeSigningOnly("Varkelo Test Code Signing Root"),
        Disallowed("Varkelo Test Disallowed Root"), Good("Varkelo Test Good Root");
    TCertProfile Localhost;
    Localhost.DnsNames = {"localhost"};
    const TIdentity RefusedServer = Good.Issue(Localhost);
    const TInStore A(L"ROOT", CodeSigningOnly.RootPem(), szOID_PKIX_KP_CODE_SIGNING);
    const TInStore B(L"ROOT", Disallowed.RootPem()), BRefused(L"Disallowed", Disallowed.RootPem());
    const TInStore C(L"ROOT", Good.RootPem()), CRefused(L"Disallowed", RefusedServer.CertPem);
    ASSERT_TRUE(A.Ready(true) && B.Ready() && BRefused.Ready() && C.Ready() && CRefused.Ready());
    struct TCase {
        const char* Name;
        TIdentity Identity;
        std::string Said;
    } Cases[] = {
        {"a root kept for code signing only", CodeSigningOnly.Issue(Localhost),
         "TLS connection to localhost refused: unable to get local issuer certificate"},
        {"a root also in the Disallowed store", Disallowed.Issue(Localhost),
         "TLS connection to localhost refused: unable to get local issuer certificate"},
        {"a server certificate in the Disallowed store", RefusedServer,
         "TLS connection to localhost refused: certificate rejected"},
        {"a root with no restriction", Good.Issue(Localhost), "accepted"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTlsPeer Peer({Case.Identity, TBehaviour::Serve, "HTTP/1.0 200 OK\r\n\r\n"});
        EXPECT_EQ(Handshake(Peer.Port()), Case.Said);
    }
}

}  // namespace
