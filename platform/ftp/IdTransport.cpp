#include "IdTransport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <future>
#include <mutex>
#include <vector>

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

bool isAddress(const std::string& host)
{
    unsigned char any[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), any) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), any) == 1;
}

std::string nameText(const X509_NAME* name)
{
    std::string text;
    if (BIO* bio = ::BIO_new(::BIO_s_mem())) {
        // RFC 2253, with UTF-8 left as it is.
        ::X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        if (size > 0)
            text.assign(data, static_cast<std::size_t>(size));
        ::BIO_free(bio);
    }
    return text;
}

std::string timeText(const ASN1_TIME* time)
{
    std::tm tm{};
    if (!time || ::ASN1_TIME_to_tm(time, &tm) != 1)
        return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

std::string fingerprint(const X509* cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (::X509_digest(cert, ::EVP_sha256(), md, &size) != 1)
        return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        if (i)
            text += ':';
        text += hex[md[i] >> 4];
        text += hex[md[i] & 15];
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
    if (!m_finishing) {
        int err = 0;
        socklen_t length = sizeof err;
        if (::getsockopt(m_fd.get(), SOL_SOCKET, SO_ERROR, &err, &length) != 0)
            return failed(errno);
        if (err != 0)
            return failed(err);
        if (::shutdown(m_fd.get(), SHUT_WR) != 0)
            return failed(errno);
        m_finishing = true;
    }
    // The peer ends its side once it has read ours to the end; a reset instead means that what
    // we sent may not all have arrived.
    char scratch[4096];
    for (;;) {
        ssize_t n = ::recv(m_fd.get(), scratch, sizeof scratch, 0);
        if (n > 0)
            continue;
        if (n == 0)
            return moved(0);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return want(IoResult::WantRead);
        return failed(errno);
    }
}

namespace {

// The system's trust store as the environment names it (SSL_CERT_FILE, SSL_CERT_DIR), read on a
// worker thread. A store is shared by the contexts made while the environment names the same
// places; a verification only reads it.
struct TrustStore
{
    std::string file;
    std::string dir;
    std::shared_future<X509_STORE*> store;

    ~TrustStore()
    {
        // Waits for a read under way; contexts still alive hold references of their own.
        if (store.valid()) {
            if (X509_STORE* last = store.get())
                ::X509_STORE_free(last);
        }
    }
};

std::mutex g_trustStoreMutex;

// Made after OpenSSL is initialised, so that at exit it is destroyed, waiting for a read under
// way, before OpenSSL cleans up.
TrustStore& trustStore()
{
    static const bool initialised = ::OPENSSL_init_ssl(0, nullptr) == 1;
    static TrustStore store;
    (void)initialised;
    return store;
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The store for the environment as it is now, started when there is none for it yet.
std::shared_future<X509_STORE*> currentTrustStore()
{
    std::string file = environment("SSL_CERT_FILE");
    std::string dir = environment("SSL_CERT_DIR");
    std::lock_guard lock(g_trustStoreMutex);
    TrustStore& current = trustStore();
    if (current.store.valid() && current.file == file && current.dir == dir)
        return current.store;
    if (current.store.valid()) {
        // Contexts hold references of their own.
        if (X509_STORE* old = current.store.get())
            ::X509_STORE_free(old);
    }
    auto read = [] {
        X509_STORE* store = ::X509_STORE_new();
        if (store && ::X509_STORE_set_default_paths(store) != 1)
            ::ERR_clear_error(); // as with a context's own default paths: what is there counts
        return store;
    };
    try {
        current.store = std::async(std::launch::async, read).share();
    } catch (const std::system_error&) {
        std::promise<X509_STORE*> now;
        now.set_value(read());
        current.store = now.get_future().share();
    }
    current.file = std::move(file);
    current.dir = std::move(dir);
    return current.store;
}

} // namespace

void TlsContext::prepareTrustStore()
{
    currentTrustStore();
}

TlsContext::TlsContext()
{
    // OpenSSL writes with plain write(): a connection the peer has reset must fail that write,
    // not end the process with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    m_ctx = ::SSL_CTX_new(::TLS_client_method());
    if (!m_ctx)
        return;
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    if (g_tlsMaxVersion)
        SSL_CTX_set_max_proto_version(m_ctx, g_tlsMaxVersion);
    if (X509_STORE* store = currentTrustStore().get()) {
        ::SSL_CTX_set1_cert_store(m_ctx, store);
        m_sharedStore = true;
    } else {
        ::SSL_CTX_set_default_verify_paths(m_ctx);
    }
    // The chain is verified, but a failure is only noted: the user may still trust it.
    ::SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, &TlsContext::onVerify);
    // Sessions live here, one per FTP session, never in OpenSSL's shared cache.
    SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    ::SSL_CTX_sess_set_new_cb(m_ctx, &TlsContext::onNewSession);
}

TlsContext::~TlsContext()
{
    for (SSL_SESSION* session : m_fresh)
        ::SSL_SESSION_free(session);
    if (m_last)
        ::SSL_SESSION_free(m_last);
    if (m_controlLeaf)
        ::X509_free(m_controlLeaf);
    if (m_ctx)
        ::SSL_CTX_free(m_ctx);
}

bool TlsContext::addTrusted(const std::string& pemFile)
{
    if (!m_ctx)
        return false;
    if (m_sharedStore) {
        // A store of its own, so that the file is trusted by this context only.
        X509_STORE* own = ::X509_STORE_new();
        if (!own)
            return false;
        ::X509_STORE_set_default_paths(own);
        ::SSL_CTX_set_cert_store(m_ctx, own);
        m_sharedStore = false;
    }
    return ::SSL_CTX_load_verify_locations(m_ctx, pemFile.c_str(), nullptr) == 1;
}

int TlsContext::onVerify(int ok, X509_STORE_CTX* store)
{
    auto* ssl = static_cast<SSL*>(
        ::X509_STORE_CTX_get_ex_data(store, ::SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* transport = ssl ? static_cast<TlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
    if (!ok && transport && transport->m_verifyError == 0)
        transport->m_verifyError = ::X509_STORE_CTX_get_error(store);
    return 1;
}

int TlsContext::onNewSession(SSL* ssl, SSL_SESSION* session)
{
    auto* transport = static_cast<TlsTransport*>(SSL_get_app_data(ssl));
    TlsContext* context = transport ? transport->m_context.get() : nullptr;
    if (!context)
        return 0;
    // A handful is plenty: a server sends one or two per handshake.
    if (context->m_fresh.size() >= 8) {
        ::SSL_SESSION_free(context->m_fresh.front());
        context->m_fresh.pop_front();
    }
    context->m_fresh.push_back(session);
    return 1; // the reference is ours now
}

SSL_SESSION* TlsContext::takeSession()
{
    if (!m_fresh.empty()) {
        if (m_last)
            ::SSL_SESSION_free(m_last);
        m_last = m_fresh.back();
        m_fresh.pop_back();
    }
    return m_last ? ::SSL_SESSION_dup(m_last) : nullptr;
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
    if (!host.empty() && !isAddress(host))
        SSL_set_tlsext_host_name(m_ssl, host.c_str());
    SSL_set_app_data(m_ssl, this);
    if (role == Role::Data && m_context->m_group != 0) {
        std::vector<int> groups{m_context->m_group};
        for (int nid : {NID_X25519, NID_X9_62_prime256v1, NID_X448, NID_secp384r1, NID_secp521r1})
            if (nid != m_context->m_group)
                groups.push_back(nid);
        if (::SSL_set1_groups(m_ssl, groups.data(), groups.size()) != 1)
            ::ERR_clear_error();
    }
    if (role == Role::Data)
        if (SSL_SESSION* session = m_context->takeSession()) {
            ::SSL_set_session(m_ssl, session); // takes a reference of its own
            ::SSL_SESSION_free(session);
        }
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
        return failed(err ? err : EPROTO, std::move(reason));
    }
    default: {
        // The end of the stream without a close_notify: closed, as over plain TCP.
        if (code == SSL_ERROR_SSL &&
            ERR_GET_REASON(::ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            ::ERR_clear_error();
            return want(IoResult::Closed);
        }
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

std::optional<TIdCertificateInfo> TlsTransport::checkPeer(const std::string& host) const
{
    TIdCertificateInfo info;
    X509* leaf = m_ssl ? ::SSL_get0_peer_certificate(m_ssl) : nullptr;
    if (!leaf) {
        info.Reason = "the server sent no certificate";
        return info;
    }
    std::string reason;
    if (m_verifyError != 0)
        reason = ::X509_verify_cert_error_string(m_verifyError);
    else if (::SSL_get_verify_result(m_ssl) != X509_V_OK)
        reason = ::X509_verify_cert_error_string(::SSL_get_verify_result(m_ssl));
    bool named = isAddress(host)
                     ? ::X509_check_ip_asc(leaf, host.c_str(), 0) == 1
                     : ::X509_check_host(leaf, host.data(), host.size(), 0, nullptr) == 1;
    if (!named)
        reason +=
            (reason.empty() ? "" : "; ") + std::string("the certificate does not name ") + host;
    if (reason.empty())
        return std::nullopt;
    info.Subject = nameText(::X509_get_subject_name(leaf));
    info.Issuer = nameText(::X509_get_issuer_name(leaf));
    info.NotBefore = timeText(::X509_get0_notBefore(leaf));
    info.NotAfter = timeText(::X509_get0_notAfter(leaf));
    info.Sha256 = fingerprint(leaf);
    info.Reason = std::move(reason);
    return info;
}

bool TlsTransport::resumed() const
{
    return m_ssl && ::SSL_session_reused(m_ssl) == 1;
}

void TlsTransport::rememberLeaf()
{
    if (!m_ssl || !m_context)
        return;
    if (m_context->m_controlLeaf)
        ::X509_free(m_context->m_controlLeaf);
    m_context->m_controlLeaf = ::SSL_get1_peer_certificate(m_ssl);
    const int group = SSL_get_negotiated_group(m_ssl);
    // A group OpenSSL names by a NID of its own; others (flagged) are left to the default list.
    m_context->m_group = (group > 0 && !(group & TLSEXT_nid_unknown)) ? group : 0;
}

bool TlsTransport::sameLeafAsControl() const
{
    const X509* leaf = m_ssl ? ::SSL_get0_peer_certificate(m_ssl) : nullptr;
    return leaf && m_context && m_context->m_controlLeaf &&
           ::X509_cmp(leaf, m_context->m_controlLeaf) == 0;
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

// After the server's close_notify its end of the stream follows at once: taken while the socket
// is still open, the end is acknowledged at once. Closed before it arrives, the socket has been
// seen to leave it unacknowledged on loopback, and the server then sends it again after its
// retransmission time-out (200 ms), holding back its reply to the transfer. A server that keeps
// its end open is not waited for beyond a short grace.
IoResult TlsTransport::awaitEnd(char* scratch, std::size_t size)
{
    constexpr auto grace = std::chrono::milliseconds(100);
    for (;;) {
        const ssize_t got = ::recv(m_fd.get(), scratch, size, 0);
        if (got > 0)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            std::chrono::steady_clock::now() - *m_closeNotifyReceived < grace)
            return want(IoResult::WantRead);
        if (got < 0 && errno == EINTR)
            continue;
        return moved(0);
    }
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
    if (m_closeNotifyReceived)
        return awaitEnd(scratch, sizeof scratch);
    for (;;) {
        ::ERR_clear_error();
        std::size_t got = 0;
        errno = 0;
        int ret = ::SSL_read_ex(m_ssl, scratch, sizeof scratch, &got);
        const int err = errno;
        if (ret > 0)
            continue;
        int code = ::SSL_get_error(m_ssl, ret);
        // A reset: what we sent may not all have arrived.
        if (code == SSL_ERROR_SYSCALL && err != 0 && err != EINTR) {
            ::ERR_clear_error();
            return failed(err, "the server reset the data connection");
        }
        if (code == SSL_ERROR_WANT_READ)
            return want(IoResult::WantRead);
        if (code == SSL_ERROR_WANT_WRITE)
            return want(IoResult::WantWrite);
        // Its close_notify, or the end of the stream without one: either way it has ours. An
        // alert instead means its TLS layer failed, and the data may not have arrived whole.
        bool eof = code == SSL_ERROR_SSL &&
                   ERR_GET_REASON(::ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
        if (code == SSL_ERROR_ZERO_RETURN) {
            ::ERR_clear_error();
            m_closeNotifyReceived = std::chrono::steady_clock::now();
            return awaitEnd(scratch, sizeof scratch);
        }
        if (code == SSL_ERROR_SYSCALL || eof) {
            ::ERR_clear_error();
            return moved(0);
        }
        std::string reason = code == SSL_ERROR_SSL ? sslReason() : std::string();
        return failed(EPROTO, reason.empty()
                                  ? "The TLS connection did not end in order."
                                  : "The TLS connection did not end in order: " + reason + ".");
    }
}

void TlsTransport::abandon()
{
    // No close_notify: the peer must see a cut stream.
    m_fd.resetHard();
}

void TlsTransport::answerEnd()
{
    if (!m_ssl || m_closeNotifySent)
        return;
    ::ERR_clear_error();
    ::SSL_shutdown(m_ssl);
    ::ERR_clear_error();
    m_closeNotifySent = true;
}

bool TlsTransport::pending() const
{
    return m_ssl && ::SSL_pending(m_ssl) > 0;
}

} // namespace IdFTPDetail
