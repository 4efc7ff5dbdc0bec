// What the TLS tests share: certificates made in memory by libcrypto (a test CA, servers signed
// by it or by nobody, with chosen names and validity), and a loopback TLS peer with a fixed
// behaviour per connection. Everything is made afresh in each process; nothing depends on the
// time of day beyond "now".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varkelo::test::tlskit {

// A key and its certificate (PEM), with the chain that leads to the root (PEM, may be empty).
struct TIdentity {
    std::string KeyPem;
    std::string CertPem;
    std::string ChainPem;
};

struct TCertProfile {
    std::vector<std::string> DnsNames;  // subjectAltName DNS entries
    std::vector<std::string> IpNames;   // subjectAltName IP entries
    long FromDays = -1;                 // validity, days from now
    long ToDays = 30;
    size_t Padding = 0;  // bytes of an extra extension: a certificate as large as asked
    std::string CommonName = "Varkelo Test Server";  // the subject's CN
};

class TTestCa {
public:
    explicit TTestCa(const std::string& Name);
    ~TTestCa();
    const std::string& RootPem() const;
    // A server certificate issued by this CA.
    TIdentity Issue(const TCertProfile& Profile) const;
    // A server certificate that signs itself.
    static TIdentity SelfSigned(const TCertProfile& Profile);

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

// What a peer does with each connection.
enum class TBehaviour {
    Serve,          // handshake, read the request head, send Reply, close the session, close
    ServeNoNotify,  // the same, but close the socket without ending the session
    ServeAndHold,   // the same as Serve, but keep the connection open until the client closes
    Raw,            // read the client's hello, send Reply as plain bytes (no TLS), close
    CloseEarly,     // read the client's hello, then close
    Silent,         // accept and never answer, until stopped
    // TLS 1.2 only (a new handshake is what they ask for, which 1.3 has not): Serve, but after
    // RenegotiateAt bytes of Reply the server asks for a new handshake (a HelloRequest) ...
    Renegotiate,            // ... sends the rest without waiting for it, ends the session, and
                            // only then reads the client's answer
    InsistOnRenegotiation,  // ... and waits for it: libssl answers a refusal with a handshake
                            // failure alert, which ends the connection
};

struct TPeerSetup {
    TIdentity Identity;
    TBehaviour Behaviour = TBehaviour::Serve;
    std::string Reply;
    int MaxVersion = 0;  // e.g. TLS1_1_VERSION; 0: any
    size_t RenegotiateAt = 0;
};

// What the server's side of one connection saw of the handshakes and alerts.
struct TSessionLog {
    int ClientHellos = 0;                     // a second one starts a new handshake
    bool SecureRenegotiation = false;         // both sides showed the renegotiation extension at the start
    bool RenegotiationPending = false;        // the server's request for a new handshake, never met
    std::vector<std::string> AlertsReceived;  // as "warning: no renegotiation"
    std::vector<std::string> AlertsSent;
};

class TTlsPeer {
public:
    explicit TTlsPeer(TPeerSetup Profile);
    // Later not empty: the replies of connections 1, 2, ... (the last one again beyond), each
    // served as Serve serves; Profile's behaviour and reply are the first connection's.
    TTlsPeer(TPeerSetup Profile, std::vector<std::string> Later);
    ~TTlsPeer();  // Stop()
    uint16_t Port() const;
    void Stop();
    // The decrypted bytes connection Index sent (empty for an unknown index).
    std::string Received(int Index) const;
    int Connections() const;
    // The name the client sent (SNI) on connection Index; empty when it sent none.
    std::string ServerName(int Index) const;
    // What the server saw on connection Index (empty for an unknown index).
    TSessionLog Session(int Index) const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

// Size bytes of a fixed pattern that no record boundary lines up with, the same every run.
inline std::string PatternBytes(size_t Size, uint32_t Seed) {
    std::string Out(Size, '\0');
    uint32_t X = Seed;
    for (char& C : Out) {
        X = X * 1103515245u + 12345u;
        C = static_cast<char>(X >> 16);
    }
    return Out;
}

}  // namespace varkelo::test::tlskit
