#pragma once

// The byte streams of the FTP client: the control connection and the data connections run over
// a transport, plain or TLS, on a connected non-blocking socket. A call never blocks; it says
// what it waits for, and the client waits for that with its usual waits and pump. Not part of
// the client's interface.

#include "IdFTP.h"
#include "IdSocket.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct x509_st X509;

namespace IdFTPDetail {

// What one call of a transport did.
struct IoResult
{
    enum State
    {
        Ok,        // count bytes moved (or the step is done)
        WantRead,  // call again with the same arguments once the socket is readable
        WantWrite, // call again with the same arguments once the socket is writable
        Closed,    // the peer ended the stream in order (reads only)
        Failed     // error holds the errno value (EPROTO for a TLS failure), what the TLS
                   // layer's reason when it gave one
    };
    State state = Ok;
    std::size_t count = 0;
    int error = 0;
    std::string what;
};

class Transport
{
public:
    virtual ~Transport() = default;
    // The socket, to wait on.
    virtual int fd() const = 0;
    // Sends up to size (> 0) bytes.
    virtual IoResult send(const char* data, std::size_t size) = 0;
    // Receives up to size (> 0) bytes.
    virtual IoResult recv(char* data, std::size_t size) = 0;
    // Ends the sending side in order, then reads the stream to the peer's end; Ok when the peer
    // ended it in order (over TLS: after our close_notify). A reset there is a failure.
    virtual IoResult finish() = 0;
    // Closes at once with a reset, so that the peer cannot take a cut stream for a whole one.
    virtual void abandon() = 0;
    // Whether received bytes wait inside the transport, where polling the socket does not see
    // them.
    virtual bool pending() const { return false; }
    // After the peer ended the stream in order: answers its end where the protocol has one
    // (over TLS our close_notify), ignoring a peer that is gone already.
    virtual void answerEnd() {}
};

// The socket as it is.
class PlainTransport : public Transport
{
public:
    explicit PlainTransport(UniqueFd fd) : m_fd(std::move(fd)) {}
    int fd() const override { return m_fd.get(); }
    IoResult send(const char* data, std::size_t size) override;
    IoResult recv(char* data, std::size_t size) override;
    IoResult finish() override;
    void abandon() override { m_fd.resetHard(); }
    // Gives the socket up, to carry TLS from here on.
    UniqueFd release() { return std::move(m_fd); }

private:
    UniqueFd m_fd;
    bool m_finishing = false; // our side is ended; waiting for the peer's end
};

// Tests only: the highest TLS version the client offers (TLS1_2_VERSION, ...); 0 for OpenSSL's.
inline int g_tlsMaxVersion = 0;

// The TLS settings of one FTP session (OpenSSL 3): the trust store, the control connection's
// certificate, and the TLS sessions its connections brought, which the data connections resume
// (servers may refuse a data connection that does not). Under TLS 1.3 the sessions come as
// tickets after each handshake; some servers send them only on the control connection, at
// log-in, and accept each ticket again and again, others want a ticket used once. So each data
// connection offers the newest ticket not used yet, whether the control connection or a data
// connection brought it, and when none is left, the one offered last again. A connection is
// always handed a copy: OpenSSL may mark the session a connection used as spent, and the copy
// kept here must stay good for the next. The sessions are kept here, apart from any other cache.
class TlsContext
{
public:
    // Trusts the system's trust store. A certificate that fails verification does not stop
    // the handshake: TlsTransport::checkPeer tells afterwards.
    TlsContext();
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Starts reading the system's trust store (as SSL_CERT_FILE and SSL_CERT_DIR name it) on a
    // worker thread, so that a context made later need not wait the tens of milliseconds it
    // takes. Read once while the environment names the same places; any number of calls.
    static void prepareTrustStore();

    // Also trusts the certificates of a PEM file. False when it cannot be read.
    bool addTrusted(const std::string& pemFile);
    // Whether a session was brought yet.
    bool hasSession() const { return !m_fresh.empty() || m_last; }

    SSL_CTX* get() const { return m_ctx; }

private:
    SSL_CTX* m_ctx = nullptr;
    std::deque<SSL_SESSION*> m_fresh; // not used yet, the newest last
    SSL_SESSION* m_last = nullptr;    // the one offered last
    X509* m_controlLeaf = nullptr;    // the certificate the control connection was shown
    int m_group = 0; // the key exchange group the control connection agreed on (a NID), or 0
    bool m_sharedStore = false; // the process's trust store, which addTrusted must not change
    friend class TlsTransport;
    // A copy of the session for the next data connection, owned by the caller, or null.
    SSL_SESSION* takeSession();
    static int onNewSession(SSL* ssl, SSL_SESSION* session);
    static int onVerify(int ok, X509_STORE_CTX* store);
};

// TLS over the socket, as a client. handshake() must be called until it gives Ok before send
// and recv.
class TlsTransport : public Transport
{
public:
    enum class Role
    {
        Control, // a full handshake
        Data     // resumes the newest session
    };
    // host: the name the user gave, sent as SNI (unless it is an address).
    TlsTransport(UniqueFd fd, std::shared_ptr<TlsContext> context, const std::string& host,
                 Role role);
    ~TlsTransport() override;

    IoResult handshake();
    // After the handshake: nothing when the server's chain leads to a trusted certificate and
    // its leaf names host (a name, or an IPv4 or IPv6 address); otherwise the certificate as
    // the user is shown it, Reason saying why (Host and Port left for the caller). With no
    // certificate at all, Reason says so and the other fields are empty.
    std::optional<TIdCertificateInfo> checkPeer(const std::string& host) const;
    // Whether the handshake resumed an earlier session.
    bool resumed() const;
    // Control role: remembers the server's certificate as the one of this FTP session, and the
    // key exchange group it agreed on, which data connections then offer first (a server that
    // prefers another group than OpenSSL's first costs a round trip per handshake otherwise).
    void rememberLeaf();
    // Data role: whether the server showed the very certificate of the control connection
    // (false when either is missing).
    bool sameLeafAsControl() const;
    // The protocol in use, "TLSv1.3" for example.
    std::string protocol() const;

    int fd() const override { return m_fd.get(); }
    IoResult send(const char* data, std::size_t size) override;
    IoResult recv(char* data, std::size_t size) override;
    IoResult finish() override;
    void abandon() override;
    bool pending() const override;
    void answerEnd() override;

private:
    UniqueFd m_fd;
    std::shared_ptr<TlsContext> m_context;
    SSL* m_ssl = nullptr;
    bool m_closeNotifySent = false;
    // When the server's close_notify came; its end of the stream is then waited for briefly.
    std::optional<std::chrono::steady_clock::time_point> m_closeNotifyReceived;
    int m_verifyError = 0; // the first failure of the chain's verification (X509_V_ERR_...)
    friend class TlsContext;

    IoResult result(int ret, std::size_t count);
    IoResult awaitEnd(char* scratch, std::size_t size);
};

} // namespace IdFTPDetail
