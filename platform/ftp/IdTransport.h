#pragma once

// The byte streams of the FTP client: the control connection and the data connections run over
// a transport, plain or TLS, on a connected non-blocking socket. A call never blocks; it says
// what it waits for, and the client waits for that with its usual waits and pump. Not part of
// the client's interface.

#include "IdSocket.h"

#include <cstddef>
#include <memory>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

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
        Failed     // error holds the errno value (EPROTO for a TLS failure), what the reason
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
    // Ends the sending side in order; Ok when done. Over TLS: a close_notify, then the stream is
    // read to the server's end.
    virtual IoResult finish() = 0;
    // Closes at once with a reset, so that the peer cannot take a cut stream for a whole one.
    virtual void abandon() = 0;
    // Whether received bytes wait inside the transport, where polling the socket does not see
    // them.
    virtual bool pending() const { return false; }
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
};

// The TLS settings of one FTP session (OpenSSL 3): the trust store, and the newest TLS session
// of its connections, which every data connection resumes (servers may refuse a data
// connection that does not). Under TLS 1.3 the sessions come as tickets after each handshake,
// and a server may take each ticket only once: the newest one wins, whether the control
// connection or the last data connection brought it. The sessions are kept here, apart from
// any other cache.
class TlsContext
{
public:
    // verifyPeer: the chain must lead to a trusted certificate and name the host.
    explicit TlsContext(bool verifyPeer = true);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Also trusts the certificates of a PEM file. False when it cannot be read.
    bool addTrusted(const std::string& pemFile);
    // The newest session of this FTP session's connections, or none yet.
    SSL_SESSION* controlSession() const { return m_session; }

    SSL_CTX* get() const { return m_ctx; }

private:
    SSL_CTX* m_ctx = nullptr;
    SSL_SESSION* m_session = nullptr;
    friend class TlsTransport;
    static int onNewSession(SSL* ssl, SSL_SESSION* session);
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
    // host: the name the user gave, sent as SNI and checked against the certificate.
    TlsTransport(UniqueFd fd, std::shared_ptr<TlsContext> context, const std::string& host,
                 Role role);
    ~TlsTransport() override;

    IoResult handshake();
    // Whether the handshake resumed an earlier session.
    bool resumed() const;
    // The protocol in use, "TLSv1.3" for example.
    std::string protocol() const;

    int fd() const override { return m_fd.get(); }
    IoResult send(const char* data, std::size_t size) override;
    IoResult recv(char* data, std::size_t size) override;
    IoResult finish() override;
    void abandon() override;
    bool pending() const override;

private:
    UniqueFd m_fd;
    std::shared_ptr<TlsContext> m_context;
    SSL* m_ssl = nullptr;
    bool m_closeNotifySent = false;

    IoResult result(int ret, std::size_t count);
};

} // namespace IdFTPDetail
