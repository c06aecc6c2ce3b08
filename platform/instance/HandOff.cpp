/*
 * Delivers a new process's arguments to a running instance over the local sockets in the channel
 * directory, synchronously and with blocking waits. HandOff gets the directory.
 * ConnectToRunningInstance walks Candidates newest first and settles on the first instance that
 * connects and, when an identity is given, answers to it, removing stale sockets on the way. Each
 * argument, made absolute by Absolute, then goes out through Exchange as one request, and a final
 * empty request asks the receiver to raise its window.
 */
#include "ChannelInternal.h"
#include "InstanceChannel.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lodrin::instance {

using namespace detail;

namespace {

struct TCandidate
{
    QString path;
    // Filled by lstat, so a link is not followed. Its modification time orders the candidates, and
    // its device and inode let RemoveStale tell whether the file was replaced.
    struct stat status;
};

// The sockets of the directory, the one touched last first.
std::vector<TCandidate> Candidates(const QString& directory)
{
    std::vector<TCandidate> candidates;
    QDirIterator it(directory,
                    QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        TCandidate candidate{it.next(), {}};
        if (::lstat(QFile::encodeName(candidate.path).constData(), &candidate.status) == 0 &&
            S_ISSOCK(candidate.status.st_mode))
            candidates.push_back(candidate);
    }
    std::sort(candidates.begin(), candidates.end(), [](const TCandidate& a, const TCandidate& b) {
        const timespec& x = a.status.st_mtim;
        const timespec& y = b.status.st_mtim;
        if (x.tv_sec != y.tv_sec)
            return x.tv_sec > y.tv_sec;
        if (x.tv_nsec != y.tv_nsec)
            return x.tv_nsec > y.tv_nsec;
        // Equal times fall back to the path, so the order is strict and repeatable.
        return a.path < b.path;
    });
    return candidates;
}

// Removes a stale socket unless a new instance has put its own in its place meanwhile.
void RemoveStale(const TCandidate& candidate)
{
    const QByteArray native = QFile::encodeName(candidate.path);
    struct stat now;
    // A socket bound anew at the same path has a different device or inode, so it is left in place
    // and only the file seen when listing is unlinked.
    if (::lstat(native.constData(), &now) == 0 && now.st_dev == candidate.status.st_dev &&
        now.st_ino == candidate.status.st_ino)
        ::unlink(native.constData());
}

bool Exchange(QLocalSocket& socket, quint32 position, const QByteArray& bytes);

std::unique_ptr<QLocalSocket> ConnectToRunningInstance(const QString& directory,
                                                       const QByteArray& identity)
{
    std::unique_ptr<QLocalSocket> socket;
    for (const TCandidate& candidate : Candidates(directory)) {
        switch (Connect(candidate.path, socket)) {
        case TConnectOutcome::Connected:
            // The identity check is position 0 carrying the identity and its NUL. An answer of 0
            // means the instance uses another settings file, so the connection is dropped and the
            // next candidate is tried.
            if (identity.isEmpty() || Exchange(*socket, 0, identity + '\0'))
                return socket;
            socket->abort();
            break;
        case TConnectOutcome::Stale:
            RemoveStale(candidate);
            break;
        case TConnectOutcome::Unreachable:
            break;
        }
    }
    return nullptr;
}

QString Absolute(const QString& argument, const QString& base)
{
    if (argument.isEmpty() || argument.startsWith(QLatin1Char('/')))
        return argument;
    return base.endsWith(QLatin1Char('/')) ? base + argument : base + QLatin1Char('/') + argument;
}

// Sends one request and waits for its answer. Returns false when it was refused or the
// connection broke.
bool Exchange(QLocalSocket& socket, quint32 position, const QByteArray& bytes)
{
    QByteArray request = EncodeHeader(position, quint32(bytes.size()));
    request += bytes;
    if (socket.write(request) != request.size())
        return false;
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(-1))
            return false;
    }
    while (socket.bytesAvailable() < AnswerBytes) {
        if (!socket.waitForReadyRead(-1))
            return false;
    }
    // Reads exactly AnswerBytes and takes them as a little-endian 32-bit result; any nonzero value
    // counts as accepted.
    return qFromLittleEndian<quint32>(socket.read(AnswerBytes).constData()) != 0;
}

} // namespace

THandOffResult HandOff(const QStringList& arguments, const QString& workingDirectory,
                       const QByteArray& identity)
{
    if (arguments.isEmpty())
        return THandOffResult::NoInstance;
    const QString directory = ChannelDirectory();
    if (directory.isEmpty())
        return THandOffResult::NoInstance;
    const std::unique_ptr<QLocalSocket> socket = ConnectToRunningInstance(directory, identity);
    if (!socket)
        return THandOffResult::NoInstance;

    const QString base = QDir(workingDirectory).absolutePath();
    // Positions start at 1 because position 0 is reserved for the identity check and the raise
    // request.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QByteArray text = QFile::encodeName(Absolute(arguments[i], base));
        text.append('\0');
        // The receiver would refuse it anyway; it does not get the chance to close on us.
        if (text.size() > qsizetype(MaxRequestBytes))
            return THandOffResult::Refused;
        if (!Exchange(*socket, quint32(i + 1), text))
            return THandOffResult::Refused;
    }
    // The arguments are delivered; whether the window could come to the front changes nothing.
    Exchange(*socket, 0, QByteArray());
    return THandOffResult::Accepted;
}

} // namespace lodrin::instance
