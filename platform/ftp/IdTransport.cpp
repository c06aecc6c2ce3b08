#include "IdTransport.h"

#include <cerrno>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace IdFTPDetail {

namespace {

IoResult failed(int err, std::string what = {})
{
    IoResult r;
    r.state = IoResult::Failed;
    r.error = err;
    r.what = std::move(what);
    return r;
}

IoResult moved(std::size_t count)
{
    IoResult r;
    r.count = count;
    return r;
}

IoResult want(IoResult::State state)
{
    IoResult r;
    r.state = state;
    return r;
}

// The reason of the last OpenSSL failure of this thread, and the queue emptied.
std::string sslReason()
{
    std::string text;
    while (unsigned long e = ::ERR_get_error()) {
        char buffer[256];
        ::ERR_error_string_n(e, buffer, sizeof buffer);
        if (text.empty())
            text = buffer;
    }
    return text;
}

} // namespace

IoResult PlainTransport::send(const char* data, std::size_t size)
{
    ssize_t n = ::send(m_fd.get(), data, size, MSG_NOSIGNAL);
    if (n > 0)
        return moved(static_cast<std::size_t>(n));
    if (n < 0 && errno == EINTR)
        return moved(0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return want(IoResult::WantWrite);
    return failed(n < 0 ? errno : EPIPE);
}

IoResult PlainTransport::recv(char* data, std::size_t size)
{
    ssize_t n = ::recv(m_fd.get(), data, size, 0);
    if (n > 0)
        return moved(static_cast<std::size_t>(n));
    if (n == 0)
        return want(IoResult::Closed);
    if (errno == EINTR)
        return moved(0);
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return want(IoResult::WantRead);
    return failed(errno);
}

IoResult PlainTransport::finish()
{
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(m_fd.get(), SOL_SOCKET, SO_ERROR, &err, &length) != 0)
        return failed(errno);
    if (err != 0)
        return failed(err);
    if (::shutdown(m_fd.get(), SHUT_WR) != 0)
        return failed(errno);
    return moved(0);
}

TlsContext::TlsContext(bool verifyPeer)
{
    m_ctx = ::SSL_CTX_new(::TLS_client_method());
    if (!m_ctx)
        return;
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    ::SSL_CTX_set_default_verify_paths(m_ctx);
    ::SSL_CTX_set_verify(m_ctx, verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    // Sessions live here, one per FTP session, never in OpenSSL's shared cache.
    SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    ::SSL_CTX_sess_set_new_cb(m_ctx, &TlsContext::onNewSession);
}

TlsContext::~TlsContext()
{
    if (m_session)
        ::SSL_SESSION_free(m_session);
    if (m_ctx)
        ::SSL_CTX_free(m_ctx);
}

bool TlsContext::addTrusted(const std::string& pemFile)
{
    return m_ctx && ::SSL_CTX_load_verify_locations(m_ctx, pemFile.c_str(), nullptr) == 1;
}

int TlsContext::onNewSession(SSL* ssl, SSL_SESSION* session)
{
    auto* context = static_cast<TlsContext*>(SSL_get_app_data(ssl));
    if (!context)
        return 0;
    if (context->m_session)
        ::SSL_SESSION_free(context->m_session);
    context->m_session = session;
    return 1; // the reference is ours now
}

TlsTransport::TlsTransport(UniqueFd fd, std::shared_ptr<TlsContext> context,
                           const std::string& host, Role role)
    : m_fd(std::move(fd)), m_context(std::move(context))
{
    if (!m_context || !m_context->get())
        return;
    m_ssl = ::SSL_new(m_context->get());
    if (!m_ssl)
        return;
    ::SSL_set_fd(m_ssl, m_fd.get());
    if (!host.empty()) {
        SSL_set_tlsext_host_name(m_ssl, host.c_str());
        ::SSL_set1_host(m_ssl, host.c_str());
    }
    SSL_set_app_data(m_ssl, m_context.get());
    if (role == Role::Data)
        if (SSL_SESSION* session = m_context->controlSession())
            ::SSL_set_session(m_ssl, session);
}

TlsTransport::~TlsTransport()
{
    if (m_ssl)
        ::SSL_free(m_ssl);
}

IoResult TlsTransport::result(int ret, std::size_t count)
{
    if (ret > 0)
        return moved(count);
    int code = ::SSL_get_error(m_ssl, ret);
    switch (code) {
    case SSL_ERROR_WANT_READ:
        return want(IoResult::WantRead);
    case SSL_ERROR_WANT_WRITE:
        return want(IoResult::WantWrite);
    case SSL_ERROR_ZERO_RETURN:
        return want(IoResult::Closed);
    case SSL_ERROR_SYSCALL: {
        int err = errno;
        std::string reason = sslReason();
        if (err == EINTR)
            return moved(0);
        return failed(err ? err : EPROTO,
                      reason.empty() ? "The TLS connection broke." : std::move(reason));
    }
    default: {
        std::string reason = sslReason();
        return failed(EPROTO, reason.empty() ? "TLS failure." : std::move(reason));
    }
    }
}

IoResult TlsTransport::handshake()
{
    if (!m_ssl)
        return failed(ENOMEM, "No TLS context.");
    ::ERR_clear_error();
    int ret = ::SSL_connect(m_ssl);
    return result(ret, 0);
}

bool TlsTransport::resumed() const
{
    return m_ssl && ::SSL_session_reused(m_ssl) == 1;
}

std::string TlsTransport::protocol() const
{
    return m_ssl ? ::SSL_get_version(m_ssl) : "";
}

IoResult TlsTransport::send(const char* data, std::size_t size)
{
    ::ERR_clear_error();
    std::size_t written = 0;
    int ret = ::SSL_write_ex(m_ssl, data, size, &written);
    return result(ret, written);
}

IoResult TlsTransport::recv(char* data, std::size_t size)
{
    ::ERR_clear_error();
    std::size_t got = 0;
    int ret = ::SSL_read_ex(m_ssl, data, size, &got);
    return result(ret, got);
}

IoResult TlsTransport::finish()
{
    if (!m_closeNotifySent) {
        ::ERR_clear_error();
        int ret = ::SSL_shutdown(m_ssl);
        if (ret < 0)
            return result(ret, 0);
        m_closeNotifySent = true;
        if (::shutdown(m_fd.get(), SHUT_WR) != 0)
            return failed(errno);
    }
    // Closing while bytes the server sent (TLS 1.3 tickets, its own close_notify) are unread
    // would reset the connection, and a reset may destroy our last bytes and close_notify before
    // the server reads them. So the stream is read to its end first.
    char scratch[4096];
    for (;;) {
        ::ERR_clear_error();
        std::size_t got = 0;
        int ret = ::SSL_read_ex(m_ssl, scratch, sizeof scratch, &got);
        if (ret > 0)
            continue;
        int code = ::SSL_get_error(m_ssl, ret);
        if (code == SSL_ERROR_WANT_READ)
            return want(IoResult::WantRead);
        if (code == SSL_ERROR_WANT_WRITE)
            return want(IoResult::WantWrite);
        ::ERR_clear_error();
        // Its close_notify, or the end of the stream without one: either way it has ours.
        if (code == SSL_ERROR_ZERO_RETURN || code == SSL_ERROR_SYSCALL || code == SSL_ERROR_SSL)
            return moved(0);
        return failed(EPROTO, "The TLS connection did not end in order.");
    }
}

void TlsTransport::abandon()
{
    // No close_notify: the peer must see a cut stream.
    m_fd.resetHard();
}

bool TlsTransport::pending() const
{
    return m_ssl && ::SSL_pending(m_ssl) > 0;
}

} // namespace IdFTPDetail
