#include "IdFTP.h"
#include "IdFTPSession.h"

// The data path of the FTP client: the data connection and the store over it.

#include <cerrno>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

using namespace IdFTPDetail;

namespace {

// How many blocks one read of the local file fills, and one kernel write may take. Eight blocks
// (64 KiB) keep a single-threaded server fed best: with sixteen, pyftpdlib took 512 MiB about a
// fifth slower, while vsftpd did not care.
constexpr std::size_t kBlocksPerRead = 8;

// Bytes written to the socket that the peer has not acknowledged yet (0 when unknown).
std::int64_t unsentBytes(int fd)
{
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent < 0)
        return 0;
    return unsent;
}

// Bytes written to the socket that have not left this host yet (-1 when unknown).
std::int64_t unsentByUs(int fd)
{
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent < 0)
        return -1;
    return unsent;
}

// A data connection's small writes leave at once: the TLS handshake's last flight, a small file's
// only record and the close_notify would otherwise each wait for the acknowledgement of what went
// before, which a receiver with nothing to send delays (some ms a file on loopback, a round trip
// a file on a real link). Bulk writes fill whole segments either way.
void sendAtOnce(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace

void TIdFTP::openDataConnection(const SessionPtr& s)
{
    // A v4-mapped peer (a host given as ::ffff:a.b.c.d) is IPv4 on the wire: the server expects
    // PASV and PORT, and would refuse an EPRT for IPv6.
    const bool v6 =
        s->peer.family() == AF_INET6 &&
        !IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(&s->peer.storage)->sin6_addr);
    if (Passive)
        openPassiveData(s, v6);
    else
        openActiveData(s, v6);
}

// Passive mode: PASV (EPSV over IPv6), then a connection to the port named, on the control
// connection's peer. An Abort or a time-out while it connects leaves s->data empty.
void TIdFTP::openPassiveData(const SessionPtr& s, bool v6)
{
    std::uint16_t port = 0;
    if (v6) {
        TIdReply reply = sendDataCommand(s, "EPSV", {229});
        auto parsed = Parse229(reply.FormattedText());
        if (!parsed)
            throw EIdReplyRFCError("The server sent an EPSV reply without a port.");
        port = *parsed;
    } else {
        TIdReply reply = sendDataCommand(s, "PASV", {227});
        auto parsed = Parse227(reply.FormattedText());
        if (!parsed || parsed->Port == 0)
            throw EIdReplyRFCError("The server sent a PASV reply without an address.");
        // The address in the reply is ignored: data goes only to the host we talk to.
        port = parsed->Port;
    }
    if (s->stopping())
        return;
    SockAddr target = s->peer;
    target.setPort(port);
    UniqueFd fd(::socket(target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        throwSocketError(errno);
    sendAtOnce(fd.get());
    if (::connect(fd.get(), target.get(), target.length) == 0) {
        s->data = std::make_unique<PlainTransport>(std::move(fd));
        return;
    }
    if (errno != EINPROGRESS)
        throwSocketError(errno);
    // From here Abort can close it.
    s->data = std::make_unique<PlainTransport>(std::move(fd));
    const auto deadline = deadlineOf(s);
    for (;;) {
        if (s->stopping() || !s->data)
            return;
        if (waitFor(s, s->data->fd(), POLLOUT, -1, &deadline) & kReady)
            break;
        if (Clock::now() >= deadline) {
            // Nothing was asked of the server yet: the session stays in step.
            s->dropData();
            s->timedOut = EIdReadTimeout::TWait::DataConnection;
            return;
        }
    }
    int err = 0;
    socklen_t length = sizeof err;
    ::getsockopt(s->data->fd(), SOL_SOCKET, SO_ERROR, &err, &length);
    if (err != 0)
        throwSocketError(err);
}

// Active mode: a listener on the control connection's local address, announced by PORT (EPRT
// over IPv6); acceptDataConnection takes the server's connection.
void TIdFTP::openActiveData(const SessionPtr& s, bool v6)
{
    SockAddr local = s->local;
    local.setPort(0);
    UniqueFd fd(::socket(local.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), local.get(), local.length) != 0 || ::listen(fd.get(), 1) != 0)
        throwSocketError(errno);
    local.length = sizeof local.storage;
    ::getsockname(fd.get(), local.get(), &local.length);
    s->listener = std::move(fd);
    std::string command;
    if (v6) {
        command = "EPRT " + FormatEprt6(local.host(), local.port());
    } else {
        const unsigned char* b =
            local.family() == AF_INET6
                ? reinterpret_cast<const sockaddr_in6*>(&local.storage)->sin6_addr.s6_addr + 12
                : reinterpret_cast<const unsigned char*>(
                      &reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_addr.s_addr);
        command = "PORT " + std::to_string(b[0]) + "," + std::to_string(b[1]) + "," +
                  std::to_string(b[2]) + "," + std::to_string(b[3]) + "," +
                  std::to_string(local.port() >> 8) + "," + std::to_string(local.port() & 0xff);
    }
    sendDataCommand(s, command, {200});
}

// Active mode: waits for the server's data connection, taken only from the host of the control
// connection. A reply that comes instead is the store's final one and is handed back in early.
// Returns an errno value when the listener failed, 0 otherwise.
int TIdFTP::acceptDataConnection(const SessionPtr& s, std::optional<TIdReply>& early)
{
    const auto deadline = deadlineOf(s);
    for (;;) {
        check(s);
        if (s->stopping() || !s->listener)
            return 0;
        // A connection already waiting is taken before any reply: after a listing the server
        // may have connected, sent it all and answered before we look.
        SockAddr from;
        from.length = sizeof from.storage;
        int fd =
            ::accept4(s->listener.get(), from.get(), &from.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            UniqueFd incoming(fd);
            if (!from.sameHost(s->peer))
                continue;
            sendAtOnce(incoming.get());
            s->data = std::make_unique<PlainTransport>(std::move(incoming));
            s->listener.reset();
            return 0;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        if ((early = takeReply(s)))
            return 0;
        if (Clock::now() >= deadline) {
            dataTimedOut(s, EIdReadTimeout::TWait::DataConnection);
            return 0;
        }
        if (waitFor(s, s->listener.get(), POLLIN, s->control->fd(), &deadline) & kControlReady)
            receiveSome(s);
    }
}

// A data connection that made no progress for the time-out: the store winds down as after Abort.
void TIdFTP::dataTimedOut(const SessionPtr& s, EIdReadTimeout::TWait wait)
{
    if (!s->timedOut)
        s->timedOut = wait;
    abortData(s);
}

// Sends the file over the data connection. One kernel write takes as much of the read buffer as
// the socket accepts, up to kBlocksPerRead blocks; the pump then runs once. OnWork counts what
// the server has taken (written less what the socket still holds), block by block, so progress
// and rate follow the link and not the kernel's buffers; after the last write the store waits
// until the socket's queue is empty, and only then ends the data connection. An Abort from a
// handler stops the reports at the next block; no progress for the time-out ends the store.
TIdFTP::SendOutcome TIdFTP::sendData(const SessionPtr& s, int file, std::optional<TIdReply>& early)
{
    SendOutcome outcome;
    const auto blockSize = static_cast<std::int64_t>(std::max(1, SendBufferSize));
    std::vector<char> buffer(static_cast<std::size_t>(blockSize) * kBlocksPerRead);
    std::size_t sent = 0, length = 0; // offsets into buffer
    std::int64_t base = 0;            // bytes of the file before the buffer
    std::int64_t reported = 0;        // the count OnWork gave last
    std::int64_t taken = -1;          // what the server had taken at the last look
    auto progressAt = Clock::now();
    const auto limit = std::chrono::milliseconds(s->timeoutMs);

    // Reports the whole blocks the server has taken; with all, also the last partial block.
    const auto report = [&](std::int64_t written, bool all) {
        if (!s->data)
            return;
        const std::int64_t now = std::max<std::int64_t>(0, written - unsentBytes(s->data->fd()));
        if (now != taken) {
            taken = now;
            progressAt = Clock::now();
        }
        const std::int64_t upTo = all && now == written ? now : now / blockSize * blockSize;
        while (reported < upTo && !s->stopping() && s->data) {
            reported = std::min(reported + blockSize, upTo);
            const std::int64_t count = reported;
            s->shielded([&] { fire(OnWork, TWorkMode::wmWrite, count); });
        }
    };
    const auto controlSpoke = [&] {
        receiveSome(s);
        early = takeReply(s);
        return early.has_value();
    };

    bool wholeFile = false;
    while (!s->stopping() && s->data) {
        if (sent == length) {
            ssize_t got = ::read(file, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                outcome.error = errno;
                outcome.readError = true;
                break;
            }
            if (got == 0) {
                wholeFile = true;
                break;
            }
            base += static_cast<std::int64_t>(length);
            sent = 0;
            length = static_cast<std::size_t>(got);
        }
        IoResult w = s->data->send(buffer.data() + sent, length - sent);
        if (w.state == IoResult::WantRead || w.state == IoResult::WantWrite) {
            if (Clock::now() - progressAt >= limit) {
                dataTimedOut(s, EIdReadTimeout::TWait::DataProgress);
                break;
            }
            short events = w.state == IoResult::WantRead ? POLLIN : POLLOUT;
            if ((waitFor(s, s->data->fd(), events, s->control->fd()) & kControlReady) &&
                controlSpoke())
                break;
            report(base + static_cast<std::int64_t>(sent), false);
            continue;
        }
        if (w.state != IoResult::Ok) {
            outcome.error = w.state == IoResult::Failed ? w.error : EPIPE;
            outcome.tls = s->protectData;
            outcome.what = w.what;
            break;
        }
        if (w.count == 0)
            continue;
        sent += w.count;
        outcome.bytes = base + static_cast<std::int64_t>(sent);
        progressAt = Clock::now();
        pump(s);
        report(outcome.bytes, false);
        check(s);
    }
    // Until the server has taken the last byte the store is under way: a stall there is a stall
    // of the transfer, and the final reply cannot come yet.
    while (wholeFile && !early && !s->stopping() && s->data) {
        report(outcome.bytes, true);
        if (taken == outcome.bytes || !s->data)
            break;
        // Every byte has left this host: what is missing is the server's acknowledgement, which
        // a receiver with nothing to send holds back (delayed ACK, up to 40 ms a file). Ending
        // the data connection draws the server's answer at once, and endData waits for it
        // within the time-out; its end shows that every byte arrived.
        if (unsentByUs(s->data->fd()) == 0)
            break;
        if (Clock::now() - progressAt >= limit) {
            dataTimedOut(s, EIdReadTimeout::TWait::DataProgress);
            break;
        }
        const auto tick = Clock::now() + std::chrono::milliseconds(10);
        if ((waitFor(s, s->control->fd(), POLLIN, -1, &tick) & kReady) && controlSpoke())
            break;
        check(s);
    }
    if (wholeFile && !early && !s->stopping() && s->data) {
        // The server cannot know the file is complete before the data connection ends, so a
        // reply already waiting now came too early.
        while (receiveSome(s)) {
        }
        early = takeReply(s);
        if (!early)
            outcome.complete = endData(s);
        // The server's end of the data connection came after every byte: all of it was taken.
        while (outcome.complete && reported < outcome.bytes && !s->stopping() && !s->dead) {
            reported = std::min(reported + blockSize, outcome.bytes);
            const std::int64_t count = reported;
            s->shielded([&] { fire(OnWork, TWorkMode::wmWrite, count); });
        }
    }
    if (!outcome.complete)
        s->dropData();
    return outcome;
}

// Ends the data connection in order (over TLS with its close_notify) and waits for the server's
// end of it: only then is it known that every byte arrived. Tells whether it was still sound.
bool TIdFTP::endData(const SessionPtr& s)
{
    auto deadline = deadlineOf(s);
    for (;;) {
        IoResult r = s->data->finish();
        if (r.state == IoResult::Ok)
            break;
        if (r.state != IoResult::WantRead && r.state != IoResult::WantWrite)
            return false;
        if (Clock::now() >= deadline) {
            dataTimedOut(s, EIdReadTimeout::TWait::DataProgress);
            return false;
        }
        waitFor(s, s->data->fd(), r.state == IoResult::WantRead ? POLLIN : POLLOUT, -1, &deadline);
        if (s->stopping() || !s->data)
            return false;
    }
    s->data.reset();
    return true;
}

// Runs the TLS handshake on the data connection, offering to resume the control connection's
// session. A server that does a full handshake instead must show the very certificate the control
// connection was shown (and the user accepted): any other would go unchecked. Returns why it
// failed, empty when it did not; the data connection is then cut.
std::string TIdFTP::protectData(const SessionPtr& s)
{
    TlsTransport& handshaking = dataTls(s);
    const auto deadline = deadlineOf(s);
    for (;;) {
        IoResult r = handshaking.handshake();
        if (r.state == IoResult::Ok && !handshaking.resumed() && !handshaking.sameLeafAsControl()) {
            s->dropData();
            return "The data connection did not resume the TLS session of the control "
                   "connection, and its certificate is not the control connection's.";
        }
        if (r.state == IoResult::Ok)
            return {};
        if (r.state == IoResult::Failed || r.state == IoResult::Closed) {
            s->dropData();
            return "The TLS handshake of the data connection failed: " +
                   (r.what.empty() ? std::string("the server closed it") : r.what) + ".";
        }
        if (Clock::now() >= deadline) {
            dataTimedOut(s, EIdReadTimeout::TWait::DataConnection);
            return {};
        }
        waitFor(s, handshaking.fd(), r.state == IoResult::WantRead ? POLLIN : POLLOUT, -1,
                &deadline);
        check(s);
        if (s->stopping() || !s->data)
            return {};
    }
}

// The data connection in TLS, offering to resume the control connection's session; wrapped the
// first time it is asked for.
TlsTransport& TIdFTP::dataTls(const SessionPtr& s)
{
    if (auto* tls = dynamic_cast<TlsTransport*>(s->data.get()))
        return *tls;
    auto& plain = static_cast<PlainTransport&>(*s->data);
    auto tls =
        std::make_unique<TlsTransport>(plain.release(), s->tls, s->host, TlsTransport::Role::Data);
    TlsTransport& wrapped = *tls;
    s->data = std::move(tls);
    return wrapped;
}

// The opening of a transfer: the data connection, then command. Raises as stopped when an Abort,
// a time-out or a handler's exception came while the data connection was being made (nothing was
// asked of the server yet). Returns the first reply when it is none of preliminary: the transfer
// did not start, and the data connection is closed again and the ABOR replies due are read;
// nothing when the transfer is under way.
std::optional<TIdReply> TIdFTP::startTransfer(const SessionPtr& s, const std::string& command,
                                              std::initializer_list<int> preliminary)
{
    openDataConnection(s);
    if (s->stopping()) {
        s->dropData();
        s->listener.reset();
        drainAborReplies(s);
        raiseStopped(s);
    }
    sendLine(s, command);
    // A passive data connection is there already: its TLS handshake begins with the command, not
    // a round trip after it. The server reads the greeting once it has answered; a refusal cuts
    // the connection and the handshake with it.
    if (Passive && s->protectData && s->data)
        dataTls(s).handshake();
    TIdReply first =
        readReply(s, EIdReadTimeout::TWait::Reply, command.substr(0, command.find(' ')));
    if (isOneOf(first.Code, preliminary))
        return std::nullopt;
    s->dropData();
    s->listener.reset();
    drainAborReplies(s);
    return first;
}

std::vector<TIdListEntry> TIdFTP::List()
{
    auto s = openSession();
    return s->operation([&] { return list(s); });
}

std::vector<TIdListEntry> TIdFTP::list(const SessionPtr& s)
{
    s->abortRequested = false;
    s->timedOut.reset();
    features(s);
    const bool mlsd = m_features->Has("MLST");
    struct DataClose
    {
        Session& s;
        ~DataClose()
        {
            s.dropData();
            s.listener.reset();
        }
    } dataClose{*s};

    if (auto refusal = startTransfer(s, mlsd ? "MLSD" : "LIST", {125, 150})) {
        if (isOneOf(refusal->Code, {450, 550}))
            return {};
        throwReplyError(*refusal);
    }

    std::optional<TIdReply> final;
    int error = 0;
    if (!s->stopping() && !Passive)
        error = acceptDataConnection(s, final);
    std::string tlsFailure;
    if (!final && !error && !s->stopping() && s->data && s->protectData)
        tlsFailure = protectData(s);
    std::string text;
    bool whole = false;
    auto deadline = deadlineOf(s);
    while (!final && !error && tlsFailure.empty() && !s->stopping() && s->data) {
        char buffer[16384];
        IoResult r = s->data->recv(buffer, sizeof buffer);
        if (r.state == IoResult::Ok) {
            text.append(buffer, r.count);
            if (r.count > 0)
                deadline = deadlineOf(s);
            if (text.size() > 64 * 1024 * 1024) {
                error = EFBIG;
                break;
            }
            continue;
        }
        if (r.state == IoResult::Closed) {
            // The server ended the listing in order (over TLS with its close_notify); it may
            // have closed the socket already, so nothing more is sent on it.
            whole = true;
            s->data->answerEnd();
            s->data.reset();
            break;
        }
        if (r.state == IoResult::Failed) {
            error = r.error ? r.error : EPROTO;
            break;
        }
        if (Clock::now() >= deadline) {
            dataTimedOut(s, EIdReadTimeout::TWait::DataProgress);
            break;
        }
        waitFor(s, s->data->fd(), r.state == IoResult::WantRead ? POLLIN : POLLOUT, -1, &deadline);
        check(s);
    }
    s->dropData();
    s->listener.reset();
    readFinalReplies(s, final);
    check(s);
    if (s->stopping())
        raiseStopped(s);
    if (!tlsFailure.empty())
        throw EIdTLSError(tlsFailure);
    if (!isOneOf(final->Code, {225, 226, 250}))
        throwReplyError(*final);
    if (error || !whole)
        throwSocketError(error ? error : EPIPE);

    std::vector<TIdListEntry> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (auto entry = mlsd ? ParseMlsdLine(line) : ParseListLine(line))
            entries.push_back(std::move(*entry));
        start = end + 1;
    }
    return entries;
}

std::int64_t TIdFTP::Put(const std::string& localPath, const std::string& remoteName)
{
    auto s = openSession();
    checkArgument(remoteName);
    return s->operation([&] { return put(s, localPath, remoteName); });
}

std::int64_t TIdFTP::put(const SessionPtr& s, const std::string& localPath,
                         const std::string& remoteName)
{
    s->abortRequested = false;
    s->timedOut.reset();

    UniqueFd file;
    struct stat info
    {
    };
    int openError = ENOENT;
    if (localPath.find('\0') == std::string::npos) {
        file = UniqueFd(::open(localPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        openError = errno;
        if (file && ::fstat(file.get(), &info) != 0)
            openError = errno, file.reset();
        else if (file && !S_ISREG(info.st_mode))
            openError = S_ISDIR(info.st_mode) ? EISDIR : EINVAL, file.reset();
    }
    if (!file)
        throw EFOpenError("Cannot open file \"" + localPath + "\". " + errorText(openError));

    status(s, ftpTransfer, "Starting FTP transfer");
    checkStep(s);
    struct DataClose
    {
        Session& s;
        ~DataClose()
        {
            s.dropData();
            s.listener.reset();
        }
    } dataClose{*s};

    if (auto refusal = startTransfer(s, "STOR " + remoteName, {110, 125, 150}))
        throwReplyError(*refusal);

    // The transfer is under way from here to its final reply: OnWorkEnd comes after that reply
    // (or the failure), so that the window shows it busy for as long as the server works on it.
    bool begun = false;
    struct WorkEnd
    {
        TIdFTP& ftp;
        Session& s;
        bool& begun;
        ~WorkEnd()
        {
            if (begun)
                s.shielded([&] { fire(ftp.OnWorkEnd, TWorkMode::wmWrite); });
        }
    } workEnd{*this, *s, begun};

    std::optional<TIdReply> final;
    SendOutcome sending;
    if (!s->stopping() && !Passive)
        sending.error = acceptDataConnection(s, final);
    std::string tlsFailure;
    if (!final && !sending.error && !s->stopping() && s->data && s->protectData)
        tlsFailure = protectData(s);
    if (!final && !sending.error && !s->stopping() && s->data) {
        begun = true;
        s->shielded([&] { fire(OnWorkBegin, TWorkMode::wmWrite, std::int64_t(info.st_size)); });
        sending = sendData(s, file.get(), final);
    }
    s->dropData();
    s->listener.reset();

    readFinalReplies(s, final);
    bool abortedByServer = final->Code == 426 || final->Code == 450;
    if (abortedByServer && !s->timedOut)
        status(s, ftpAborted, "Transfer aborted");
    check(s);
    throwStoreFailure(s, localPath, *final, sending, tlsFailure);
    return sending.bytes;
}

// The transfer's final reply, unless it came early, and the reply to an ABOR that went out
// during it. Servers answer "426 then 226" (or "426 then 451") when the ABOR cut the transfer,
// "226 then 225" when it came too late; some answer a single 225 when no data had moved yet.
// Whatever the replies say, the transfer was aborted: the caller judges by the session's state.
void TIdFTP::readFinalReplies(const SessionPtr& s, std::optional<TIdReply>& final)
{
    check(s);
    if (!final)
        final = readReply(s, EIdReadTimeout::TWait::FinalReply);
    if (s->aborPending > 0) {
        if (final->Code != 225)
            readReply(s, EIdReadTimeout::TWait::Reply, "ABOR");
        s->aborPending = 0;
    }
}

// The order of a failed store's causes, first match wins: what the user did (Abort) and what the
// session ran into (a time-out) explain everything after them; then the TLS layer, whose failure
// makes the server's reply a consequence; then the local file; then the server's own verdict;
// and last a data connection that did not end in order, which a 2xx cannot make whole.
void TIdFTP::throwStoreFailure(const SessionPtr& s, const std::string& localPath,
                               const TIdReply& final, const SendOutcome& sending,
                               const std::string& tlsFailure)
{
    if (s->abortRequested || s->timedOut)
        raiseStopped(s);
    if (!tlsFailure.empty())
        throw EIdTLSError(tlsFailure);
    if (sending.readError)
        throw EReadError("Cannot read file \"" + localPath + "\". " + errorText(sending.error));
    if (sending.tls)
        throw EIdTLSError("The TLS data connection failed: " +
                          (sending.what.empty() ? errorText(sending.error) : sending.what) + ".");
    if (final.Code == 426 || final.Code == 450)
        throw EIdTransferAborted();
    if (!isOneOf(final.Code, {225, 226, 250}))
        throwReplyError(final);
    if (!sending.complete)
        throw EIdTransferIncomplete();
}

void TIdFTP::raiseStopped(const SessionPtr& s)
{
    if (s->timedOut && !s->abortRequested)
        throw EIdReadTimeout(*s->timedOut, s->timeoutMs / 1000);
    throw EIdTransferAborted();
}
