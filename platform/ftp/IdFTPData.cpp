#include "IdFTP.h"
#include "IdFTPSession.h"

// The data path of the FTP client: the data connection and the store over it.

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

using namespace IdFTPDetail;

namespace {

// How many blocks one read of the local file fills, and one kernel write may take. Eight blocks
// (64 KiB) keep a single-threaded server fed best: with sixteen, pyftpdlib took 512 MiB about a
// fifth slower, while vsftpd did not care.
constexpr std::size_t kBlocksPerRead = 8;

} // namespace

void TIdFTP::openDataConnection(const SessionPtr& s)
{
    // A v4-mapped peer (a host given as ::ffff:a.b.c.d) is IPv4 on the wire: the server expects
    // PASV and PORT, and would refuse an EPRT for IPv6.
    bool v6 =
        s->peer.family() == AF_INET6 &&
        !IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(&s->peer.storage)->sin6_addr);
    if (Passive) {
        std::uint16_t port = 0;
        if (v6) {
            TIdReply reply = sendCmd(s, "EPSV", {229});
            auto parsed = Parse229(reply.FormattedText());
            if (!parsed)
                throw EIdReplyRFCError("The server sent an EPSV reply without a port.");
            port = *parsed;
        } else {
            TIdReply reply = sendCmd(s, "PASV", {227});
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
        if (::connect(fd.get(), target.get(), target.length) == 0) {
            s->data = std::make_unique<PlainTransport>(std::move(fd));
            return;
        }
        if (errno != EINPROGRESS)
            throwSocketError(errno);
        // From here Abort can close it.
        s->data = std::make_unique<PlainTransport>(std::move(fd));
        for (;;) {
            if (s->stopping() || !s->data)
                return;
            if (waitFor(s, s->data->fd(), POLLOUT) & kReady)
                break;
        }
        int err = 0;
        socklen_t length = sizeof err;
        ::getsockopt(s->data->fd(), SOL_SOCKET, SO_ERROR, &err, &length);
        if (err != 0)
            throwSocketError(err);
        return;
    }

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
    sendCmd(s, command, {200});
}

// Active mode: waits for the server's data connection, taken only from the host of the control
// connection. A reply that comes instead is the store's final one and is handed back in early.
// Returns an errno value when the listener failed, 0 otherwise.
int TIdFTP::acceptDataConnection(const SessionPtr& s, std::optional<TIdReply>& early)
{
    for (;;) {
        check(s);
        if (s->stopping() || !s->listener)
            return 0;
        if ((early = takeReply(s)))
            return 0;
        SockAddr from;
        from.length = sizeof from.storage;
        int fd =
            ::accept4(s->listener.get(), from.get(), &from.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            UniqueFd incoming(fd);
            if (!from.sameHost(s->peer))
                continue;
            s->data = std::make_unique<PlainTransport>(std::move(incoming));
            s->listener.reset();
            return 0;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        if (waitFor(s, s->listener.get(), POLLIN, s->control->fd()) & kControlReady)
            receiveSome(s);
    }
}

// Sends the file over the data connection between OnWorkBegin and OnWorkEnd. One kernel write
// takes as much of the read buffer as the socket accepts, up to kBlocksPerRead blocks; the pump
// then runs once and the blocks the write completed are reported one by one, so the window
// still sees every block of at most SendBufferSize bytes, and an Abort from a handler stops the
// reports at the next block.
TIdFTP::SendOutcome TIdFTP::sendData(const SessionPtr& s, int file, std::int64_t size,
                                     std::optional<TIdReply>& early)
{
    SendOutcome outcome;
    s->shielded([&] { fire(OnWorkBegin, TWorkMode::wmWrite, size); });
    bool wholeFile = false;
    try {
        const auto blockSize = static_cast<std::size_t>(std::max(1, SendBufferSize));
        std::vector<char> buffer(blockSize * kBlocksPerRead);
        std::size_t sent = 0, length = 0, reported = 0; // offsets into buffer
        std::int64_t base = 0;                          // bytes of the file before the buffer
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
                sent = reported = 0;
                length = static_cast<std::size_t>(got);
            }
            IoResult w = s->data->send(buffer.data() + sent, length - sent);
            if (w.state == IoResult::WantRead || w.state == IoResult::WantWrite) {
                short events = w.state == IoResult::WantRead ? POLLIN : POLLOUT;
                if (waitFor(s, s->data->fd(), events, s->control->fd()) & kControlReady) {
                    receiveSome(s);
                    if ((early = takeReply(s)))
                        break;
                }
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
            std::size_t complete = sent == length ? length : sent / blockSize * blockSize;
            if (complete == reported)
                continue;
            pump(s);
            while (reported < complete && !s->stopping() && s->data) {
                reported = std::min(reported + blockSize, length);
                std::int64_t count = base + static_cast<std::int64_t>(reported);
                s->shielded([&] { fire(OnWork, TWorkMode::wmWrite, count); });
            }
            check(s);
        }
        if (wholeFile && !s->stopping() && s->data) {
            // The server cannot know the file is complete before the data connection ends, so a
            // reply already waiting now came too early.
            while (receiveSome(s)) {
            }
            early = takeReply(s);
            if (!early)
                outcome.complete = endData(s);
        }
    } catch (...) {
        s->dropData();
        s->shielded([&] { fire(OnWorkEnd, TWorkMode::wmWrite); });
        throw;
    }
    if (!outcome.complete)
        s->dropData();
    s->shielded([&] { fire(OnWorkEnd, TWorkMode::wmWrite); });
    return outcome;
}

// Ends the data connection in order (over TLS with its close_notify) and tells whether it was
// still sound: nothing went wrong on it, and the server gets the end of the file.
bool TIdFTP::endData(const SessionPtr& s)
{
    for (;;) {
        IoResult r = s->data->finish();
        if (r.state == IoResult::Ok)
            break;
        if (r.state != IoResult::WantRead && r.state != IoResult::WantWrite)
            return false;
        waitFor(s, s->data->fd(), r.state == IoResult::WantRead ? POLLIN : POLLOUT);
        if (s->stopping() || !s->data)
            return false;
    }
    s->data.reset();
    return true;
}

// Runs the TLS handshake on the data connection, resuming the control connection's session.
// Returns why it failed, empty when it did not; the data connection is then cut.
std::string TIdFTP::protectData(const SessionPtr& s)
{
    auto& plain = static_cast<PlainTransport&>(*s->data);
    auto tls =
        std::make_unique<TlsTransport>(plain.release(), s->tls, s->host, TlsTransport::Role::Data);
    TlsTransport& handshaking = *tls;
    s->data = std::move(tls);
    for (;;) {
        IoResult r = handshaking.handshake();
        if (r.state == IoResult::Ok && !handshaking.resumed()) {
            // A full handshake would bring a certificate nobody checked.
            s->dropData();
            return "The data connection did not resume the TLS session of the control "
                   "connection.";
        }
        if (r.state == IoResult::Ok)
            return {};
        if (r.state == IoResult::Failed || r.state == IoResult::Closed) {
            s->dropData();
            return "The TLS handshake of the data connection failed: " +
                   (r.what.empty() ? std::string("the server closed it") : r.what) + ".";
        }
        waitFor(s, handshaking.fd(), r.state == IoResult::WantRead ? POLLIN : POLLOUT);
        check(s);
        if (s->stopping() || !s->data)
            return {};
    }
}

void TIdFTP::Put(const std::string& localPath, const std::string& remoteName)
{
    auto s = openSession();
    checkArgument(remoteName);
    s->operation([&] { put(s, localPath, remoteName); });
}

void TIdFTP::put(const SessionPtr& s, const std::string& localPath, const std::string& remoteName)
{
    s->abortRequested = false;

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

    openDataConnection(s);
    if (s->stopping()) {
        s->dropData();
        s->listener.reset();
        drainAborReplies(s);
        throw EIdTransferAborted();
    }
    sendLine(s, "STOR " + remoteName);
    TIdReply first = readReply(s);
    if (!isOneOf(first.Code, {110, 125, 150})) {
        s->dropData();
        s->listener.reset();
        drainAborReplies(s);
        throwReplyError(first);
    }

    std::optional<TIdReply> final;
    SendOutcome sending;
    if (!s->stopping() && !Passive)
        sending.error = acceptDataConnection(s, final);
    std::string tlsFailure;
    if (!final && !sending.error && !s->stopping() && s->data && s->protectData)
        tlsFailure = protectData(s);
    if (!final && !sending.error && !s->stopping() && s->data)
        sending = sendData(s, file.get(), info.st_size, final);
    s->dropData();
    s->listener.reset();

    check(s);
    if (!final)
        final = readReply(s);
    if (s->aborPending > 0) {
        // An ABOR went out during this store. Servers answer "426 then 226" (or "426 then 451")
        // when it cut the transfer, "226 then 225" when it came too late; some answer a single
        // 225 when no data had moved yet. Whatever the replies say, the store was aborted.
        if (final->Code != 225)
            readReply(s);
        s->aborPending = 0;
    }
    bool abortedByServer = final->Code == 426 || final->Code == 450;
    if (abortedByServer)
        status(s, ftpAborted, "Transfer aborted");
    check(s);
    if (s->abortRequested)
        throw EIdTransferAborted();
    if (!tlsFailure.empty())
        throw EIdTLSError(tlsFailure);
    if (sending.readError)
        throw EReadError("Cannot read file \"" + localPath + "\". " + errorText(sending.error));
    if (sending.tls)
        throw EIdTLSError("The TLS data connection failed: " +
                          (sending.what.empty() ? errorText(sending.error) : sending.what) + ".");
    if (abortedByServer)
        throw EIdTransferAborted();
    if (!isOneOf(final->Code, {225, 226, 250}))
        throwReplyError(*final);
    if (!sending.complete)
        throw EIdTransferIncomplete();
}
