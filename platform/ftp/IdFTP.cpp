#include "IdFTP.h"
#include "IdFTPSession.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <netinet/tcp.h>
#include <poll.h>
#include <thread>

using namespace IdFTPDetail;

std::string IdFTPDetail::errorText(int err)
{
    char buffer[256];
    return strerror_r(err, buffer, sizeof buffer);
}

[[noreturn]] void IdFTPDetail::throwSocketError(int err)
{
    throw EIdSocketError("Socket Error # " + std::to_string(err) + ": " + errorText(err) + ".",
                         err);
}

void IdFTPDetail::checkArgument(std::string_view text)
{
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw EIdFTPIllegalArgument();
}

namespace {

// A reply text may hold NUL bytes; a message is read as a C string, so they show as U+FFFD.
std::string messageText(const TIdReply& reply)
{
    std::string text;
    for (char c : reply.FormattedText()) {
        if (c == '\0')
            text += "\xEF\xBF\xBD";
        else
            text += c;
    }
    return text;
}

std::string firstLine(const TIdReply& reply)
{
    std::string text = messageText(reply);
    return text.substr(0, text.find_first_of("\r\n"));
}

} // namespace

[[noreturn]] void IdFTPDetail::throwReplyError(const TIdReply& reply)
{
    throw EIdProtocolReplyError(reply.Code, messageText(reply));
}

namespace {

bool isNumericHost(const std::string& host)
{
    in6_addr any;
    return ::inet_pton(AF_INET, host.c_str(), &any) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

std::vector<SockAddr> toAddresses(const addrinfo* list)
{
    std::vector<SockAddr> addresses;
    for (const addrinfo* info = list; info; info = info->ai_next) {
        if (info->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        SockAddr address;
        std::memcpy(&address.storage, info->ai_addr, info->ai_addrlen);
        address.length = info->ai_addrlen;
        addresses.push_back(address);
    }
    return addresses;
}

// Name resolution on a worker thread; the thread owns a share of the job, so a waiter that
// gives up (time-out, Disconnect) can simply leave it behind.
struct ResolveJob
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int result = 0;
    std::vector<SockAddr> addresses;
};

void resolve(const std::shared_ptr<ResolveJob>& job, const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int result = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    std::vector<SockAddr> addresses;
    if (result == 0) {
        addresses = toAddresses(list);
        ::freeaddrinfo(list);
    }
    std::lock_guard lock(job->mutex);
    job->result = result;
    job->addresses = std::move(addresses);
    job->finished = true;
    job->done.notify_all();
}

// An upload may keep the control connection silent for a long time; keep-alive probes stop a
// NAT or firewall on the way from forgetting it, and find a peer that vanished.
void keepAlive(int fd)
{
    int on = 1, idle = 60, interval = 15, count = 4;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    // Commands sent together (TYPE with PASV, RNFR with RNTO) leave at once, not the second
    // held back until the first is acknowledged.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace

TIdFTP::TIdFTP() : m_lastPump(Clock::now()) {}

TIdFTP::~TIdFTP()
{
    if (m_session) {
        m_session->dead = true;
        m_session->closeAll();
    }
}

bool TIdFTP::Connected() const
{
    return m_session && m_session->open && !m_session->dead;
}

bool TIdFTP::TlsActive() const
{
    return Connected() && m_session->tls;
}

TIdFTP::SessionPtr TIdFTP::openSession() const
{
    if (!Connected())
        throw EIdNotConnected();
    return m_session;
}

void TIdFTP::status(const SessionPtr& s, TIdStatus code, const std::string& text)
{
    s->shielded([&] { fire(OnStatus, code, text); });
}

void TIdFTP::check(const SessionPtr& s)
{
    if (s->dead)
        throw EIdNotConnected();
}

void TIdFTP::checkStep(const SessionPtr& s)
{
    check(s);
    s->raiseHandlerError();
}

int TIdFTP::sliceMs() const
{
    return AntiFreeze ? std::max(1, AntiFreeze->IdleTimeOut) : 50;
}

void TIdFTP::pump(const SessionPtr& s)
{
    if (AntiFreeze)
        s->shielded([this] { AntiFreeze->DoProcess(); });
    m_lastPump = Clock::now();
    check(s);
}

void TIdFTP::pumpIfDue(const SessionPtr& s)
{
    if (Clock::now() - m_lastPump >= std::chrono::milliseconds(sliceMs()))
        pump(s);
}

// Waits until fd is ready for events or controlFd has input, but no longer than until the next
// pump is due (or the deadline). Returns kReady and kControlReady bits; a pump happened when
// neither is set, and the caller then re-reads the session's state before going on.
int TIdFTP::waitFor(const SessionPtr& s, int fd, short events, int controlFd,
                    const Clock::time_point* deadline)
{
    using namespace std::chrono;
    auto now = Clock::now();
    auto due = m_lastPump + milliseconds(sliceMs());
    if (now >= due) {
        pump(s);
        return 0;
    }
    auto until = deadline ? std::min(due, *deadline) : due;
    int timeout = static_cast<int>(ceil<milliseconds>(until - now).count());
    pollfd fds[2] = {{fd, events, 0}, {controlFd, POLLIN, 0}};
    int count = ::poll(fds, controlFd >= 0 ? 2 : 1, std::max(0, timeout));
    if (count < 0 && errno != EINTR)
        controlLost(s, errno);
    if (count <= 0) {
        pumpIfDue(s);
        return 0;
    }
    int ready = 0;
    if (fds[0].revents)
        ready |= kReady;
    if (controlFd >= 0 && fds[1].revents)
        ready |= kControlReady;
    return ready;
}

void TIdFTP::shutDown(const SessionPtr& s, bool byUs)
{
    if (s->dead)
        return;
    s->dead = true;
    if (m_session == s)
        m_session.reset();
    if (!s->open) {
        s->closeAll();
        return;
    }
    if (byUs)
        status(s, hsDisconnecting, "Disconnecting.");
    s->closeAll();
    if (byUs) {
        s->shielded([&] { fire(OnDisconnected); });
        status(s, hsDisconnected, "Disconnected.");
    } else {
        status(s, hsDisconnected, "Disconnected.");
        s->shielded([&] { fire(OnDisconnected); });
    }
}

void TIdFTP::controlLost(const SessionPtr& s, int err, const std::string& tlsReason)
{
    shutDown(s, false);
    if (err == 0)
        throw EIdConnClosedGracefully();
    if (!tlsReason.empty())
        throw EIdSocketError("The TLS control connection failed: " + tlsReason + ".", err);
    throwSocketError(err);
}

void TIdFTP::sendLine(const SessionPtr& s, const std::string& line)
{
    s->out.push_back(line + "\r\n");
    flush(s);
}

// Sends the queued lines. Lines queued together leave in one write (one segment, one TLS
// record), so a server never reads the first without the others; each is logged once it has
// gone in full. A line queued from a handler while a send is under way (an ABOR from the pump)
// is sent by the outer call, after the lines before it are complete.
void TIdFTP::flush(const SessionPtr& s)
{
    if (s->flushing)
        return;
    s->flushing = true;
    struct Done
    {
        bool& flag;
        ~Done() { flag = false; }
    } done{s->flushing};
    auto deadline = deadlineOf(s);
    while (!s->out.empty()) {
        check(s);
        if (s->wireLines == 0) {
            // The same bytes at the same place until they are sent: a TLS write that must be
            // retried is retried with the buffer it began with.
            s->wire.clear();
            for (const std::string& line : s->out)
                s->wire += line;
            s->wireLines = s->out.size();
            s->wireSent = s->wireLogged = 0;
        }
        IoResult r = s->control->send(s->wire.data() + s->wireSent, s->wire.size() - s->wireSent);
        if (r.state == IoResult::Ok) {
            s->wireSent += r.count;
            if (r.count > 0)
                deadline = deadlineOf(s);
            while (s->wireLines > 0 && s->wireSent - s->wireLogged >= s->out.front().size()) {
                std::string sent = std::move(s->out.front());
                s->out.pop_front();
                --s->wireLines;
                s->wireLogged += sent.size();
                if (Intercept)
                    s->shielded([&] { Intercept->Sent(sent); });
            }
            continue;
        }
        if (r.state == IoResult::WantRead || r.state == IoResult::WantWrite) {
            if (Clock::now() >= deadline)
                timedOut(s, EIdReadTimeout::TWait::Send);
            waitFor(s, s->control->fd(), r.state == IoResult::WantRead ? POLLIN : POLLOUT, -1,
                    &deadline);
            continue;
        }
        controlLost(s, r.state == IoResult::Failed ? r.error : EPIPE, r.what);
    }
}

// Reads what the control connection has; false when nothing was there.
bool TIdFTP::receiveSome(const SessionPtr& s)
{
    check(s);
    std::string chunk(static_cast<std::size_t>(std::max(1, RecvBufferSize)), '\0');
    IoResult r = s->control->recv(chunk.data(), chunk.size());
    if (r.state == IoResult::Ok && r.count > 0) {
        s->controlWants = POLLIN;
        chunk.resize(r.count);
        s->in += chunk;
        if (Intercept)
            s->shielded([&] { Intercept->Received(chunk); });
        return true;
    }
    switch (r.state) {
    case IoResult::Ok:
        return false;
    case IoResult::WantRead:
    case IoResult::WantWrite:
        s->controlWants = r.state == IoResult::WantRead ? POLLIN : POLLOUT;
        return false;
    case IoResult::Closed:
        controlLost(s, 0);
    case IoResult::Failed:
        break;
    }
    controlLost(s, r.error, r.what);
}

std::optional<TIdReply> TIdFTP::takeReply(const SessionPtr& s)
{
    std::size_t used = 0;
    std::optional<TIdReply> reply;
    try {
        reply = ReadReply(s->in, used);
    } catch (const EIdException&) {
        // Where this reply ends is unknown, so every later one would be misread.
        shutDown(s, true);
        throw;
    }
    if (!reply)
        return std::nullopt;
    s->in.erase(0, used);
    if (reply->Code == 421) {
        // The server is closing the connection (RFC 959 allows 421 in answer to anything).
        shutDown(s, false);
        throwReplyError(*reply);
    }
    return reply;
}

TIdFTP::Clock::time_point TIdFTP::deadlineOf(const SessionPtr& s) const
{
    return Clock::now() + std::chrono::milliseconds(s->timeoutMs);
}

// A reply that did not come in time leaves the dialogue out of step: the session ends.
void TIdFTP::timedOut(const SessionPtr& s, EIdReadTimeout::TWait wait, const std::string& command)
{
    shutDown(s, true);
    throw EIdReadTimeout(wait, s->timeoutMs / 1000, command);
}

TIdReply TIdFTP::readReply(const SessionPtr& s, EIdReadTimeout::TWait wait,
                           const std::string& command)
{
    const auto deadline = deadlineOf(s);
    for (;;) {
        check(s);
        if (auto reply = takeReply(s))
            return *reply;
        if (receiveSome(s)) {
            pumpIfDue(s);
            continue;
        }
        // Checked only after a read: a reply that came during a long pump still counts.
        if (Clock::now() >= deadline)
            timedOut(s, wait, command);
        waitFor(s, s->control->fd(), s->controlWants, -1, &deadline);
    }
}

void TIdFTP::drainAborReplies(const SessionPtr& s)
{
    while (s->aborPending > 0) {
        readReply(s);
        --s->aborPending;
    }
}

TIdReply TIdFTP::sendCmd(const SessionPtr& s, const std::string& command,
                         std::initializer_list<int> expected)
{
    checkArgument(command);
    drainAborReplies(s);
    s->raiseHandlerError();
    sendLine(s, command);
    TIdReply reply = readReply(s, EIdReadTimeout::TWait::Reply, command.substr(0, command.find(' ')));
    s->raiseHandlerError();
    if (expected.size() > 0 && !isOneOf(reply.Code, expected))
        throwReplyError(reply);
    return reply;
}

namespace {

// The verb of a command line, which a time-out names.
std::string verbOf(const std::string& command)
{
    return command.substr(0, command.find(' '));
}

} // namespace

// The lines go out together, none waiting for the reply to the one before (RFC 959 lets a
// client send a command before the last one is answered). The protocol log shows what crossed
// the connection in the order it crossed: the commands, then their replies.
void TIdFTP::sendTogether(const SessionPtr& s, const std::vector<std::string>& commands)
{
    for (const std::string& command : commands)
        checkArgument(command);
    drainAborReplies(s);
    s->raiseHandlerError();
    for (const std::string& command : commands)
        s->out.push_back(command + "\r\n");
    flush(s);
}

// The next reply, to command (one of a batch): a time-out names that command.
TIdReply TIdFTP::readReplyTo(const SessionPtr& s, const std::string& command)
{
    return readReply(s, EIdReadTimeout::TWait::Reply, verbOf(command));
}

// Sends the commands together and reads every reply, in order, whatever each says, so the
// session stays in step; the caller judges them.
std::vector<TIdReply> TIdFTP::sendBatch(const SessionPtr& s,
                                        const std::vector<std::string>& commands)
{
    sendTogether(s, commands);
    std::vector<TIdReply> replies;
    replies.reserve(commands.size());
    for (const std::string& command : commands)
        replies.push_back(readReplyTo(s, command));
    s->raiseHandlerError();
    return replies;
}

std::pair<TIdReply, TIdReply> TIdFTP::sendPair(const SessionPtr& s, const std::string& first,
                                               const std::string& second)
{
    std::vector<TIdReply> replies = sendBatch(s, {first, second});
    return {std::move(replies[0]), std::move(replies[1])};
}

// The addresses of host: a numeric one at once, a name on a worker thread, pumping while it
// waits, until deadline.
std::vector<SockAddr> TIdFTP::resolveHost(const SessionPtr& s, const std::string& host, int port,
                                          Clock::time_point deadline)
{
    if (isNumericHost(host)) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0)
            throw EIdResolveError("Host not found: " + host + ".");
        std::vector<SockAddr> addresses = toAddresses(list);
        ::freeaddrinfo(list);
        return addresses;
    }
    status(s, hsResolving, "Resolving hostname " + host + ".");
    checkStep(s);
    auto job = std::make_shared<ResolveJob>();
    try {
        std::thread(resolve, job, host, port).detach();
    } catch (const std::system_error& e) {
        throw EIdResolveError("Host not found: " + host + " (" + e.what() + ").");
    }
    for (;;) {
        {
            std::unique_lock lock(job->mutex);
            auto until = std::min(m_lastPump + std::chrono::milliseconds(sliceMs()), deadline);
            if (job->done.wait_until(lock, until, [&] { return job->finished; }))
                break;
        }
        if (Clock::now() >= deadline)
            throw EIdConnectTimeout();
        pumpIfDue(s);
        s->raiseHandlerError();
    }
    if (job->result != 0)
        throw EIdResolveError("Host not found: " + host + " (" + ::gai_strerror(job->result) +
                              ").");
    return std::move(job->addresses);
}

void TIdFTP::connectControl(const SessionPtr& s, int timeoutMs)
{
    bool viaProxy =
        ProxySettings.ProxyType != TIdFtpProxyType::fpcmNone && !ProxySettings.Host.empty();
    const std::string& host = viaProxy ? ProxySettings.Host : Host;
    int port = viaProxy ? ProxySettings.Port : Port;
    if (port < 1 || port > 65535)
        throw EIdSocketError("Invalid port " + std::to_string(port) + ".", EINVAL);
    if (timeoutMs <= 0)
        timeoutMs = 120000;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::vector<SockAddr> addresses = resolveHost(s, host, port, deadline);

    int lastError = EHOSTUNREACH;
    for (const SockAddr& address : addresses) {
        status(s, hsConnecting, "Connecting to " + address.host() + ".");
        checkStep(s);
        UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            lastError = errno;
            continue;
        }
        if (::connect(fd.get(), address.get(), address.length) != 0) {
            if (errno != EINPROGRESS) {
                lastError = errno;
                continue;
            }
            while (!(waitFor(s, fd.get(), POLLOUT, -1, &deadline) & kReady)) {
                s->raiseHandlerError();
                if (Clock::now() >= deadline)
                    throw EIdConnectTimeout();
            }
            int err = 0;
            socklen_t length = sizeof err;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &length);
            if (err != 0) {
                lastError = err;
                continue;
            }
        }
        s->peer = address;
        s->local.length = sizeof s->local.storage;
        ::getsockname(fd.get(), s->local.get(), &s->local.length);
        keepAlive(fd.get());
        s->control = std::make_unique<PlainTransport>(std::move(fd));
        s->open = true;
        status(s, hsConnected, "Connected.");
        checkStep(s);
        return;
    }
    throwSocketError(lastError);
}

void TIdFTP::Connect(bool autoLogin, int timeoutMs)
{
    if (m_session && !m_session->dead)
        throw EIdAlreadyConnected();
    // Everything the log-in will send is checked before the connection is opened.
    for (const std::string* text : {&Host, &Username, &Password, &ProxySettings.Host,
                                    &ProxySettings.UserName, &ProxySettings.Password})
        checkArgument(*text);
    auto s = std::make_shared<Session>();
    m_session = s;
    m_loginMsg.clear();
    m_features.reset();
    bool viaProxy =
        ProxySettings.ProxyType != TIdFtpProxyType::fpcmNone && !ProxySettings.Host.empty();
    s->host = viaProxy ? ProxySettings.Host : Host;
    s->port = viaProxy ? ProxySettings.Port : Port;
    if (timeoutMs <= 0)
        timeoutMs = 120000;
    s->timeoutMs = timeoutMs;
    // Read while the connection is made and the server greets.
    if (UseTLS != TIdUseTLS::utNoTLSSupport)
        TlsContext::prepareTrustStore();
    try {
        s->operation([&] {
            connectControl(s, timeoutMs);
            if (UseTLS == TIdUseTLS::utUseImplicitTLS)
                startTls(s, timeoutMs);
            TIdReply greeting = readReply(s, EIdReadTimeout::TWait::Greeting);
            s->raiseHandlerError();
            if (greeting.Code != 220)
                throwReplyError(greeting);
            if (UseTLS == TIdUseTLS::utUseRequireTLS || UseTLS == TIdUseTLS::utUseExplicitTLS) {
                TIdReply reply = sendCmd(s, "AUTH TLS", {});
                if (reply.Code == 234)
                    startTls(s, timeoutMs);
                else if (UseTLS == TIdUseTLS::utUseRequireTLS)
                    throw EIdTLSError("The server refused AUTH TLS, and TLS is required: "
                                      "no password was sent. Its reply: " +
                                      std::to_string(reply.Code) + " " + firstLine(reply));
                else
                    status(s, hsStatusText, "The server refused AUTH TLS; going on without TLS.");
            }
            if (autoLogin)
                login(s);
        });
    } catch (...) {
        shutDown(s, true);
        throw;
    }
}

void TIdFTP::Login()
{
    auto s = openSession();
    try {
        s->operation([&] { login(s); });
    } catch (...) {
        shutDown(s, true);
        throw;
    }
}

void TIdFTP::login(const SessionPtr& s)
{
    const TIdFtpProxySettings& proxy = ProxySettings;
    auto user = [&](const std::string& name, const std::string& password) {
        TIdReply reply = sendCmd(s, "USER " + name, {230, 331});
        if (reply.Code == 331)
            reply = sendCmd(s, "PASS " + password, {230});
        return reply;
    };
    auto proxyLogin = [&] {
        if (!proxy.UserName.empty())
            user(proxy.UserName, proxy.Password);
    };

    TIdReply reply;
    switch (proxy.ProxyType) {
    case TIdFtpProxyType::fpcmNone:
        reply = user(Username, Password);
        break;
    case TIdFtpProxyType::fpcmUserSite:
        proxyLogin();
        reply = user(Username + "@" + Host, Password);
        break;
    case TIdFtpProxyType::fpcmSite:
        proxyLogin();
        sendCmd(s, "SITE " + Host, {});
        reply = user(Username, Password);
        break;
    case TIdFtpProxyType::fpcmOpen:
        proxyLogin();
        sendCmd(s, "OPEN " + Host, {});
        reply = user(Username, Password);
        break;
    case TIdFtpProxyType::fpcmUserPass:
        reply = user(Username + "@" + proxy.UserName + "@" + Host,
                     proxy.Password.empty() ? Password : Password + "@" + proxy.Password);
        break;
    case TIdFtpProxyType::fpcmTransparent:
        proxyLogin();
        reply = user(Username, Password);
        break;
    }
    m_loginMsg = reply.Text;

    // No reply to these changes what is sent next, so they go out together. Each reply is
    // judged as it comes, in order; a refusal ends the log-in (the session with it), so the
    // replies after it need not be read.
    const std::string type = typeCommand(m_transferType);
    std::vector<std::string> commands;
    if (s->tls)
        commands = {"PBSZ 0", "PROT P"};
    commands.push_back(type);
    commands.push_back("SYST");
    sendTogether(s, commands);
    auto expect = [&](const std::string& command, std::initializer_list<int> codes) {
        TIdReply answer = readReplyTo(s, command);
        s->raiseHandlerError();
        if (!isOneOf(answer.Code, codes))
            throwReplyError(answer);
    };
    if (s->tls) {
        expect("PBSZ 0", {200});
        expect("PROT P", {200});
        s->protectData = true;
    }
    expect(type, {200});
    s->type = m_transferType;
    s->shielded([&] { fire(OnAfterClientLogin); });
    expect("SYST", {200, 215, 500});
    status(s, ftpReady, "Connection established");
}

// Runs the TLS handshake on the control connection within timeoutMs, pumping while it waits,
// then checks the certificate, asking OnVerifyCertificate about one that fails.
void TIdFTP::startTls(const SessionPtr& s, int timeoutMs)
{
    auto context = std::make_shared<TlsContext>();
    if (!context->get())
        throw EIdTLSError("TLS is not available.");
    if (!TrustedCertificates.empty() && !context->addTrusted(TrustedCertificates))
        throw EIdTLSError("Cannot read the certificates in \"" + TrustedCertificates + "\".");
    auto& plain = static_cast<PlainTransport&>(*s->control);
    auto tls = std::make_unique<TlsTransport>(plain.release(), context, s->host,
                                              TlsTransport::Role::Control);
    TlsTransport& handshaking = *tls;
    s->control = std::move(tls);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        IoResult r = handshaking.handshake();
        if (r.state == IoResult::Ok)
            break;
        if (r.state == IoResult::Failed || r.state == IoResult::Closed)
            throw EIdTLSError(
                "The TLS handshake failed: " +
                (r.what.empty() ? std::string("the server closed the connection") : r.what) + ".");
        if (Clock::now() >= deadline)
            throw EIdTLSError("The TLS handshake did not end within the connect time-out.");
        waitFor(s, handshaking.fd(), r.state == IoResult::WantRead ? POLLIN : POLLOUT, -1,
                &deadline);
        checkStep(s);
    }
    if (auto problem = handshaking.checkPeer(s->host)) {
        problem->Host = s->host;
        problem->Port = s->port;
        if (problem->Sha256.empty())
            throw EIdTLSError("The server's certificate cannot be checked: " + problem->Reason +
                              ".");
        TIdTrustDecision decision = TIdTrustDecision::tdReject;
        if (OnVerifyCertificate) {
            auto handler = OnVerifyCertificate;
            try {
                decision = handler(*problem);
            } catch (...) {
                decision = TIdTrustDecision::tdReject;
            }
        }
        check(s);
        if (decision == TIdTrustDecision::tdReject)
            throw EIdTLSError("The server's certificate was not trusted (" + problem->Reason +
                              "): the connection was ended before the log-in.");
        status(s, hsStatusText, "TLS: the certificate is trusted at the user's word.");
    }
    handshaking.rememberLeaf();
    s->tls = std::move(context);
    status(s, hsStatusText, "TLS: " + handshaking.protocol());
}

void TIdFTP::ChangeDir(const std::string& dir)
{
    auto s = openSession();
    s->operation([&] { sendCmd(s, "CWD " + dir, {200, 250}); });
}

namespace {

// The quoted name of a 257 reply's first line, "" when none.
std::string reportedDir(const TIdReply& reply)
{
    return Parse257(reply.Text.empty() ? std::string() : reply.Text.front()).value_or("");
}

} // namespace

std::optional<std::string> TIdFTP::ChangeDirAndReport(const std::string& dir)
{
    auto s = openSession();
    return s->operation([&]() -> std::optional<std::string> {
        std::vector<TIdReply> replies = sendBatch(s, {"CWD " + dir, "PWD"});
        if (!isOneOf(replies[0].Code, {200, 250}))
            throwReplyError(replies[0]);
        if (replies[1].Code != 257)
            return std::nullopt;
        return reportedDir(replies[1]);
    });
}

std::optional<std::string> TIdFTP::MakeDirAndReport(const std::string& dir)
{
    auto s = openSession();
    return s->operation([&]() -> std::optional<std::string> {
        std::vector<TIdReply> replies = sendBatch(s, {"MKD " + dir, "CWD " + dir, "PWD"});
        if (replies[0].Code != 257)
            throwReplyError(replies[0]);
        if (!isOneOf(replies[1].Code, {200, 250}) || replies[2].Code != 257)
            return std::nullopt;
        return reportedDir(replies[2]);
    });
}

std::string TIdFTP::RetrieveCurrentDir()
{
    auto s = openSession();
    return reportedDir(s->operation([&] { return sendCmd(s, "PWD", {257}); }));
}

void TIdFTP::MakeDir(const std::string& dir)
{
    auto s = openSession();
    s->operation([&] { sendCmd(s, "MKD " + dir, {257}); });
}

void TIdFTP::Rename(const std::string& from, const std::string& to)
{
    auto s = openSession();
    checkArgument(to);
    s->operation([&] {
        // RNTO goes with RNFR: a refused RNFR leaves the server nothing to rename, and it
        // answers the RNTO with a refusal of its own (503), read and passed over here.
        auto [fromReply, toReply] = sendPair(s, "RNFR " + from, "RNTO " + to);
        if (fromReply.Code != 350)
            throwReplyError(fromReply);
        if (!isOneOf(toReply.Code, {250, 200}))
            throwReplyError(toReply);
    });
}

void TIdFTP::Delete(const std::string& name)
{
    auto s = openSession();
    s->operation([&] { sendCmd(s, "DELE " + name, {250, 200}); });
}

void TIdFTP::SiteChmod(int mode, const std::string& name)
{
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", unsigned(mode & 07777));
    auto s = openSession();
    s->operation([&] { sendCmd(s, "SITE CHMOD " + std::string(octal) + " " + name, {200, 250}); });
}

const TIdFeatures& TIdFTP::Features()
{
    static const TIdFeatures none;
    if (!Connected())
        return none;
    auto s = openSession();
    if (s->busy)
        return m_features ? *m_features : none;
    s->operation([&] { features(s); });
    return *m_features;
}

// FEAT, once per session, and "OPTS UTF8 ON" where it offers UTF8 (names go out as UTF-8).
void TIdFTP::features(const SessionPtr& s)
{
    if (m_features)
        return;
    m_features = ParseFeat(sendCmd(s, "FEAT", {}));
    if (m_features->Has("UTF8"))
        sendCmd(s, "OPTS UTF8 ON", {});
    // A server that can give a file's mode in listings but does not by default is asked to
    // (RFC 3659: a fact without "*" is offered, not enabled).
    for (const auto& [name, facts] : m_features->Items) {
        if (name != "MLST")
            continue;
        std::string lower = facts;
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = lower.find("unix.mode");
        if (at != std::string::npos && lower.compare(at, 10, "unix.mode*") != 0)
            sendCmd(s, "OPTS MLST type;size;modify;unix.mode;", {});
    }
}

std::optional<TIdListEntry> TIdFTP::Mlst(const std::string& name)
{
    auto s = openSession();
    TIdReply reply = s->operation([&] { return sendCmd(s, "MLST " + name, {250}); });
    for (std::size_t i = 1; i + 1 < reply.Text.size(); ++i) {
        std::string_view line = reply.Text[i];
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        if (auto entry = ParseMlsdLine(line))
            return entry;
    }
    return std::nullopt;
}

bool TIdFTP::CheckConnection()
{
    if (!Connected())
        return false;
    SessionPtr s = m_session;
    if (s->busy)
        return true;
    try {
        s->operation([&] {
            for (;;) {
                pollfd fd{s->control->fd(), POLLIN, 0};
                if (!s->control->pending() && ::poll(&fd, 1, 0) <= 0)
                    break;
                if (!receiveSome(s))
                    break;
            }
            // Replies nobody waits for: a 421 ends the session inside takeReply; an answer to an
            // ABOR sent outside a store is one less to wait for.
            while (takeReply(s)) {
                if (s->aborPending > 0)
                    --s->aborPending;
            }
        });
    } catch (const EIdException&) {
        // The session ended, with its notification.
    }
    return Connected();
}

void TIdFTP::SetTransferType(TIdFTPTransferType type)
{
    m_transferType = type;
}

std::string TIdFTP::typeCommand(TIdFTPTransferType type)
{
    return type == TIdFTPTransferType::ftASCII ? "TYPE A" : "TYPE I";
}

// A data connection's command, with the TYPE of the transfer sent just before it, without
// waiting for TYPE's reply, when the session's type is another: neither reply changes what is
// sent next. A refused TYPE fails the
// operation once both replies are read (a listener the server opened for PASV times out on its
// side); the next data connection asks again.
TIdReply TIdFTP::sendDataCommand(const SessionPtr& s, const std::string& command,
                                 std::initializer_list<int> expected)
{
    if (s->type == m_transferType)
        return sendCmd(s, command, expected);
    const TIdFTPTransferType wanted = m_transferType;
    auto [typeReply, reply] = sendPair(s, typeCommand(wanted), command);
    if (typeReply.Code != 200)
        throwReplyError(typeReply);
    s->type = wanted;
    if (!isOneOf(reply.Code, expected))
        throwReplyError(reply);
    return reply;
}

void TIdFTP::Abort()
{
    SessionPtr s = m_session;
    if (!s || !s->open || s->dead)
        return;
    s->abortRequested = true;
    abortData(s);
}

// Tells the server to give up the transfer and cuts the data connection.
void TIdFTP::abortData(const SessionPtr& s)
{
    // One ABOR at a time: a second one before the first is answered adds nothing.
    if (s->aborPending == 0) {
        ++s->aborPending;
        sendLine(s, "ABOR");
    }
    s->dropData();
    s->listener.reset();
}

void TIdFTP::Quit()
{
    SessionPtr s = m_session;
    try {
        if (s && s->open && !s->dead)
            sendLine(s, "QUIT");
    } catch (...) {
        Disconnect();
        throw;
    }
    Disconnect();
}

void TIdFTP::Disconnect()
{
    if (SessionPtr s = m_session)
        shutDown(s, true);
}
