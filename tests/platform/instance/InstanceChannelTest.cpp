/*
 * Tests the single-instance hand-off channel, in which a TInstanceServer listens on a socket file
 * in a per-user channel directory and HandOff sends a later start's arguments to one chosen
 * instance. The helpers build the wire format by hand. A request is a little-endian 32-bit
 * position and byte count followed by that many bytes, and each answer is one little-endian 32-bit
 * result. HandOff blocks, so HandOffInThread runs it on its own thread while this thread's event
 * loop lets the servers answer. init points LODRIN_INSTANCE_DIR at a fresh temporary directory
 * before each test and cleanup drops it, so each test starts with an empty channel directory.
 */
#include "instance/InstanceChannel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace lodrin::instance;

namespace {

// Marker the TServed raise handler appends to events, so a test can see where the raise came among
// the texts; requestsOnOneConnection expects a request at position 0 with byte count 0 to produce
// it.
const QByteArray Raise = "<raise>";

// Least significant byte first: 0x01020304 becomes the bytes 04 03 02 01.
QByteArray Le32(quint32 value)
{
    QByteArray bytes;
    for (int shift = 0; shift < 32; shift += 8)
        bytes.append(char((value >> shift) & 0xff));
    return bytes;
}

// Inverse of Le32, reading the four bytes at offset at from the highest down and shifting each one
// in. The caller must have at least at + 4 bytes. The quint8 cast keeps bytes of 0x80 and above
// from sign-extending.
quint32 FromLe32(const QByteArray& bytes, qsizetype at = 0)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

// The count is not checked against bytes, so malformed requests (count 0, too large, short body)
// can be built on purpose.
QByteArray Request(quint32 position, quint32 count, const QByteArray& bytes = QByteArray())
{
    return Le32(position) + Le32(count) + bytes;
}

// A well-formed request for text.
QByteArray TextRequest(quint32 position, const QByteArray& text)
{
    // The count includes the terminating NUL: "abc" gives count 4 and the bytes "abc\0".
    return Request(position, quint32(text.size() + 1), text + '\0');
}

// Four bytes per result in the given order, so Answers({1, 0}) is 8 bytes that a peer's received
// buffer can be compared against directly.
QByteArray Answers(std::initializer_list<quint32> results)
{
    QByteArray bytes;
    for (quint32 result : results)
        bytes += Le32(result);
    return bytes;
}

// Leaves a socket file nobody listens on, as a killed instance does.
bool MakeStaleSocket(const QString& path)
{
    // bind creates the socket file and closing without listen leaves it with no listener, so
    // connecting to it is refused. It returns false if bind fails, for example when the path
    // already exists. The path is cut to the size of sun_path.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Sets both access and modification time. The tests use this to order instances, because the
// sender's choice depends on socket modification times.
bool SetModificationTime(const QString& path, time_t seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// lstat so a symlink's own time is read; gives 0 when the path cannot be stat'ed.
time_t ModificationTime(const QString& path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mtime : 0;
}

// lstat, so a socket, a dangling link or any other entry counts as existing.
bool Exists(const QString& path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

// What HandOffInThread gives when the sender did not finish.
constexpr auto StillWaiting = THandOffResult(-1);

// Runs the synchronous sender on a thread of its own while this thread's event loop serves.
THandOffResult HandOffInThread(const QStringList& arguments, const QString& workingDirectory = "/",
                               const QByteArray& identity = QByteArray())
{
    // The result lives in a shared_ptr that the lambda copies, so an abandoned thread still writes
    // to live memory after this function has returned.
    auto result = std::make_shared<THandOffResult>(StillWaiting);
    std::unique_ptr<QThread> thread(
        QThread::create([=] { *result = HandOff(arguments, workingDirectory, identity); }));
    thread->start();
    // qWaitFor processes this thread's events while it waits, which is what lets a server owned by
    // this thread answer the sender; it gives up after 30 s.
    if (!QTest::qWaitFor([&] { return thread->isFinished(); }, 30000)) {
        thread.release(); // still blocked; it only touches the shared result
        // StillWaiting matches no enumerator, so it fails any comparison with a real result and
        // prints as "still waiting".
        return StillWaiting;
    }
    return *result;
}

// A server that records what its handlers saw; refuses the texts in refused.
struct TServed
{
    // The handler records each text and accepts it unless its exact bytes are in refused; texts
    // and raises land in events in the order the server delivered them.
    TServed()
    {
        server.SetHandler([this](const QByteArray& text) {
            events << text;
            return !refused.contains(text);
        });
        server.SetRaiseHandler([this] { events << Raise; });
    }
    TInstanceServer server;
    QList<QByteArray> events;
    QList<QByteArray> refused;
};

// A peer that writes raw bytes and collects what comes back.
struct TRawPeer
{
    // readyRead appends, so received builds up across several answers. The connect result is not
    // checked here; tests check Closed afterwards.
    explicit TRawPeer(const QString& path)
    {
        QObject::connect(&socket, &QLocalSocket::readyRead,
                         [this] { received += socket.readAll(); });
        socket.connectToServer(path);
        socket.waitForConnected(1000);
    }
    void Send(const QByteArray& bytes)
    {
        // flush pushes the bytes out at once instead of waiting for the event loop.
        socket.write(bytes);
        socket.flush();
    }
    bool Closed() const { return socket.state() == QLocalSocket::UnconnectedState; }

    QLocalSocket socket;
    QByteArray received;
};

// One request as TRecordingReceiver parsed it; bytes holds exactly count bytes.
struct TRecord
{
    quint32 position;
    quint32 count;
    QByteArray bytes;
};

// A receiver that records the raw requests and answers 0 to the one at refuseAt.
class TRecordingReceiver : public QObject
{
public:
    // Speaks the wire protocol directly instead of TInstanceServer, so the tests see exactly what
    // HandOff sends. With refuseAt 0 the closing position-0 request gets answer 0, and the "all
    // accepted" row still expects Accepted.
    explicit TRecordingReceiver(quint32 refuseAt) : m_refuseAt(refuseAt)
    {
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            // Drains every pending connection, since one newConnection signal can stand for
            // several.
            while (QLocalSocket* socket = m_server.nextPendingConnection())
                connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Read(socket); });
        });
    }
    bool Listen(const QString& path) { return m_server.listen(path); }

    QList<TRecord> records;

private:
    // Bytes pile up in m_buffer until a whole header and body are there. The loop handles any
    // number of requests arriving in one read. With a header giving count 5 but only 10 bytes
    // buffered, it returns and waits for 3 more.
    void Read(QLocalSocket* socket)
    {
        m_buffer += socket->readAll();
        while (m_buffer.size() >= 8) {
            const quint32 position = FromLe32(m_buffer);
            const quint32 count = FromLe32(m_buffer, 4);
            if (m_buffer.size() < 8 + qsizetype(count))
                return;
            records.append({position, count, m_buffer.mid(8, count)});
            m_buffer.remove(0, 8 + count);
            // Answers only after recording, and with 0 exactly for the request whose position is
            // m_refuseAt.
            socket->write(Le32(position == m_refuseAt ? 0 : 1));
        }
    }

    QLocalServer m_server;
    QByteArray m_buffer;
    quint32 m_refuseAt;
};

// Ways directoryRules spoils the channel directory; None leaves it valid.
enum class TFault
{
    None,
    OpenToAll,
    OpenToGroup,
    OtherOwner,
    Link,
    PlainFile,
};

} // namespace

// Needed so QTest::addColumn and QFETCH accept these types as test data.
Q_DECLARE_METATYPE(TFault)
Q_DECLARE_METATYPE(THandOffResult)

namespace QTest {
// QTest calls this to print failing comparisons and frees the string, hence qstrdup. Any value
// outside the three enumerators, such as StillWaiting, prints as "still waiting".
template <> char* toString(const THandOffResult& result)
{
    switch (result) {
    case THandOffResult::NoInstance:
        return qstrdup("NoInstance");
    case THandOffResult::Accepted:
        return qstrdup("Accepted");
    case THandOffResult::Refused:
        return qstrdup("Refused");
    }
    return qstrdup("still waiting");
}
} // namespace QTest

class TestInstanceChannel : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void directoryIsCreatedPrivate();
    void directoryRules_data();
    void directoryRules();

    void senderRequests_data();
    void senderRequests();
    void handOffFromAnotherProcess_data();
    void handOffFromAnotherProcess();
    void noArgumentsSendNothing();

    void choosingTheInstance_data();
    void choosingTheInstance();
    void newestTouchedInstanceIsChosen();
    void onlyAWindowOfTheSameSettingsTakesThem_data();
    void onlyAWindowOfTheSameSettingsTakesThem();
    void settingsIdentity();
    void hungInstanceIsPassedOver();

    void malformedRequests_data();
    void malformedRequests();
    void silentPeersDoNotBlock();
    void peerHangsUpWhileHandled();
    void requestsOnOneConnection();
    void handlerRunningAnEventLoop();
    void concurrentSenders();

    void serverSocketFile();

private:
    // Socket files live directly in the channel directory under short names such as "100".
    QString Path(const QString& name) const { return m_channel + '/' + name; }

    // Held by pointer so cleanup can delete the directory and the next init can make a new one.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_channel;
};

void TestInstanceChannel::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The environment variable overrides the channel location; ChannelDirectory must return
    // exactly that path and, as directoryIsCreatedPrivate checks, create it.
    qputenv("LODRIN_INSTANCE_DIR", QFile::encodeName(m_dir->filePath("lodrin")));
    m_channel = ChannelDirectory();
    QCOMPARE(m_channel, m_dir->filePath("lodrin"));
}

void TestInstanceChannel::cleanup()
{
    // Unset first, so nothing that runs between tests resolves to a deleted directory.
    qunsetenv("LODRIN_INSTANCE_DIR");
    m_dir.reset();
}

void TestInstanceChannel::directoryIsCreatedPrivate()
{
    // lstat, so a symlink to a 0700 directory does not pass.
    auto isPrivateDirectory = [](const QString& path) {
        struct stat status;
        return ::lstat(QFile::encodeName(path).constData(), &status) == 0 &&
               S_ISDIR(status.st_mode) && (status.st_mode & 0777) == 0700;
    };
    QVERIFY(isPrivateDirectory(m_channel));

    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // Both the value and whether it was set are kept, so restoring can tell an unset variable from
    // an empty one.
    const bool hadRuntime = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    // With the override gone, ChannelDirectory must fall back to a "lodrin" directory under
    // XDG_RUNTIME_DIR.
    qunsetenv("LODRIN_INSTANCE_DIR");
    QVERIFY(QDir().mkdir(m_dir->filePath("run")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir->filePath("run")));
    const QString chosen = ChannelDirectory();
    // Restored before the comparisons, since a failing QCOMPARE returns at once and would leave
    // the variable changed.
    if (hadRuntime)
        qputenv("XDG_RUNTIME_DIR", runtime);
    else
        qunsetenv("XDG_RUNTIME_DIR");
    QCOMPARE(chosen, m_dir->filePath("run/lodrin"));
    QVERIFY(isPrivateDirectory(chosen));
}

void TestInstanceChannel::directoryRules_data()
{
    QTest::addColumn<TFault>("fault");
    QTest::newRow("private") << TFault::None;
    QTest::newRow("mode 0777") << TFault::OpenToAll;
    QTest::newRow("mode 0750") << TFault::OpenToGroup;
    QTest::newRow("owned by another user") << TFault::OtherOwner;
    QTest::newRow("symbolic link to a private directory") << TFault::Link;
    QTest::newRow("plain file") << TFault::PlainFile;
}

void TestInstanceChannel::directoryRules()
{
    QFETCH(TFault, fault);
    // chown to a fixed other user only works as root, so this row is skipped otherwise.
    if (fault == TFault::OtherOwner && ::geteuid() != 0)
        QSKIP("giving a directory to another user needs root");

    // The instance listens before the fault is applied, so a refusal shows the sender rejecting
    // the directory even with a live server inside it.
    TServed live;
    QVERIFY(live.server.Listen("live"));
    const QByteArray native = QFile::encodeName(m_channel);
    switch (fault) {
    case TFault::None:
        break;
    case TFault::OpenToAll:
        QCOMPARE(::chmod(native.constData(), 0777), 0);
        break;
    case TFault::OpenToGroup:
        QCOMPARE(::chmod(native.constData(), 0750), 0);
        break;
    case TFault::OtherOwner:
        QCOMPARE(::chown(native.constData(), 65534, 65534), 0);
        break;
    case TFault::Link:
        QVERIFY(QFile::link(m_channel, m_dir->filePath("link")));
        qputenv("LODRIN_INSTANCE_DIR", QFile::encodeName(m_dir->filePath("link")));
        break;
    case TFault::PlainFile: {
        QFile file(m_dir->filePath("file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        qputenv("LODRIN_INSTANCE_DIR", QFile::encodeName(file.fileName()));
        break;
    }
    }
    // Every fault must make the directory unusable: ChannelDirectory is empty, the sender finds
    // NoInstance, nothing reaches the live server, and a new server cannot listen.
    const bool refused = fault != TFault::None;

    QCOMPARE(ChannelDirectory().isEmpty(), refused);
    QCOMPARE(HandOffInThread({"/site/a.html"}),
             refused ? THandOffResult::NoInstance : THandOffResult::Accepted);
    QCOMPARE(live.events.isEmpty(), refused);
    TInstanceServer another;
    QCOMPARE(another.Listen("another"), !refused);
}

void TestInstanceChannel::senderRequests_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<quint32>("refuseAt");
    QTest::addColumn<QList<quint32>>("positions");
    QTest::addColumn<THandOffResult>("result");

    const QStringList three{"/site/index.html", "/site/a b.html", "/site/img/ページ.png"};
    // Positions are 1-based argument indexes and 0 is the closing raise request. The sender stops
    // at the first refused position without a raise, so "second refused" sends only 1 and 2. An
    // empty argument is still sent, as count 1 holding just the NUL.
    QTest::newRow("all accepted") << three << 0u << QList<quint32>{1, 2, 3, 0}
                                  << THandOffResult::Accepted;
    QTest::newRow("second refused")
        << three << 2u << QList<quint32>{1, 2} << THandOffResult::Refused;
    QTest::newRow("first refused") << three << 1u << QList<quint32>{1} << THandOffResult::Refused;
    QTest::newRow("empty argument")
        << QStringList{""} << 0u << QList<quint32>{1, 0} << THandOffResult::Accepted;
}

void TestInstanceChannel::senderRequests()
{
    QFETCH(QStringList, arguments);
    QFETCH(quint32, refuseAt);
    QFETCH(QList<quint32>, positions);
    QFETCH(THandOffResult, result);

    TRecordingReceiver receiver(refuseAt);
    // "1" is simply a name in the channel directory, the only socket there, so the sender has to
    // pick it.
    QVERIFY(receiver.Listen(Path("1")));
    QCOMPARE(HandOffInThread(arguments), result);

    QCOMPARE(receiver.records.size(), positions.size());
    for (qsizetype i = 0; i < positions.size(); ++i) {
        const TRecord& record = receiver.records[i];
        QCOMPARE(record.position, positions[i]);
        // The raise request carries no bytes.
        if (record.position == 0) {
            QCOMPARE(record.count, 0u);
            continue;
        }
        // Position p stands for argument p - 1, encoded the way QFile encodes file names.
        const QByteArray text = QFile::encodeName(arguments[record.position - 1]);
        QCOMPARE(record.count, quint32(text.size() + 1));
        QCOMPARE(record.bytes, text + '\0');
    }
}

void TestInstanceChannel::handOffFromAnotherProcess_data()
{
    QTest::addColumn<QByteArray>("refused");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("served");
    // served counts expected events: four texts and a raise make 5. When the second is refused,
    // only the first two texts arrive and no raise follows.
    QTest::newRow("all accepted") << QByteArray() << 1 << 5;
    QTest::newRow("second refused") << QByteArray("sub/b.html") << 2 << 2;
}

// Runs the separate HandOffSender program, whose exit code maps 0, 1 and 2 to NoInstance, Accepted
// and Refused. Relative arguments must reach the server resolved against the sender's working
// directory, while absolute ones pass unchanged.
void TestInstanceChannel::handOffFromAnotherProcess()
{
    QFETCH(QByteArray, refused);
    QFETCH(int, exitCode);
    QFETCH(int, served);

    QVERIFY(QDir().mkpath(m_dir->filePath("work/sub")));
    // Canonical, so the expected paths match the working directory the sender reports even if the
    // temporary path goes through symlinks.
    const QString work = QDir(m_dir->filePath("work")).canonicalPath();
    const QList<QByteArray> expected{QFile::encodeName(work + "/a.html"),
                                     QFile::encodeName(work + "/sub/b.html"), "/abs/c.html",
                                     QFile::encodeName(work + "/ページ.html"), Raise};
    TServed live;
    if (!refused.isEmpty())
        live.refused << QFile::encodeName(work + '/' + refused);
    // Listen without a name uses the process id, as serverSocketFile checks.
    QVERIFY(live.server.Listen());

    QProcess sender;
    sender.setWorkingDirectory(work);
    QSignalSpy finished(&sender, &QProcess::finished);
    sender.start(HANDOFF_SENDER, {"a.html", "sub/b.html", "/abs/c.html", "ページ.html"});
    QVERIFY(finished.wait(30000));
    QCOMPARE(sender.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sender.exitCode(), exitCode);
    QCOMPARE(live.events, expected.first(served));
    // A process without an application object must not complain about one.
    QCOMPARE(sender.readAllStandardError(), QByteArray());
}

// Even with a live server, no arguments means NoInstance and no request at all, not even a raise.
void TestInstanceChannel::noArgumentsSendNothing()
{
    TServed live;
    QVERIFY(live.server.Listen());
    QCOMPARE(HandOffInThread({}), THandOffResult::NoInstance);
    QCOMPARE(live.events, QList<QByteArray>());
}

void TestInstanceChannel::choosingTheInstance_data()
{
    QTest::addColumn<int>("staleSockets");
    QTest::addColumn<bool>("liveInstance");
    QTest::addColumn<bool>("strayEntries");
    QTest::addColumn<THandOffResult>("result");
    QTest::newRow("empty directory") << 0 << false << false << THandOffResult::NoInstance;
    QTest::newRow("only stale sockets") << 2 << false << false << THandOffResult::NoInstance;
    QTest::newRow("stale sockets newer than the live one")
        << 2 << true << false << THandOffResult::Accepted;
    QTest::newRow("entries that are not sockets")
        << 0 << false << true << THandOffResult::NoInstance;
}

// The live instance is an hour older than the stale sockets (now and now - 1), so the sender must
// pass over newer dead sockets before reaching it. Stale sockets are expected to be deleted on the
// way, while files and directories that are not sockets are left in place.
void TestInstanceChannel::choosingTheInstance()
{
    QFETCH(int, staleSockets);
    QFETCH(bool, liveInstance);
    QFETCH(bool, strayEntries);
    QFETCH(THandOffResult, result);

    const time_t now = ::time(nullptr);
    TServed live;
    if (liveInstance) {
        QVERIFY(live.server.Listen("100"));
        QVERIFY(SetModificationTime(live.server.SocketPath(), now - 3600));
    }
    QStringList stale;
    for (int i = 0; i < staleSockets; ++i) {
        // Stale names start at 200 and stray ones are 300 and 301, so none collide with the live
        // "100".
        stale << Path(QString::number(200 + i));
        QVERIFY(MakeStaleSocket(stale.last()));
        QVERIFY(SetModificationTime(stale.last(), now - i));
    }
    const QStringList stray{Path("300"), Path("301")};
    if (strayEntries) {
        QFile file(stray[0]);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(QDir().mkdir(stray[1]));
    }

    QCOMPARE(HandOffInThread({"/site/a.html"}), result);
    for (const QString& path : stale)
        QVERIFY2(!Exists(path), qPrintable(path));
    if (strayEntries) {
        for (const QString& path : stray)
            QVERIFY2(Exists(path), qPrintable(path));
    }
    if (liveInstance) {
        QCOMPARE(live.events, (QList<QByteArray>{"/site/a.html", Raise}));
        QVERIFY(Exists(live.server.SocketPath()));
    }
}

void TestInstanceChannel::onlyAWindowOfTheSameSettingsTakesThem_data()
{
    QTest::addColumn<QByteArray>("identity"); // the sender's
    QTest::addColumn<QString>("receiver");    // "": none, a full start follows
    QTest::newRow("the older window of the same settings file")
        << QByteArray("/copy/b/Lodrin.ini") << "b";
    QTest::newRow("the newest window of the same settings file")
        << QByteArray("/copy/a/Lodrin.ini") << "a";
    QTest::newRow("no window of that settings file") << QByteArray("/copy/c/Lodrin.ini") << "";
    QTest::newRow("a sender without an identity: the newest") << QByteArray() << "none";
}

// Modification times make none the newest (now - 5), then a (now - 10), then b (now - 100). A
// sender with an identity must reach only the server with the same identity even when it is older.
// With an unmatched identity it gets NoInstance instead of using another window. Without one it
// takes the newest overall.
void TestInstanceChannel::onlyAWindowOfTheSameSettingsTakesThem()
{
    QFETCH(QByteArray, identity);
    QFETCH(QString, receiver);
    // Two portable copies, a newer window of copy a and an older one of copy b, and a server
    // that has no identity at all.
    TServed a, b, none;
    a.server.SetIdentity("/copy/a/Lodrin.ini");
    b.server.SetIdentity("/copy/b/Lodrin.ini");
    QVERIFY(a.server.Listen("100") && b.server.Listen("200") && none.server.Listen("300"));
    const time_t now = ::time(nullptr);
    QVERIFY(SetModificationTime(a.server.SocketPath(), now - 10));
    QVERIFY(SetModificationTime(b.server.SocketPath(), now - 100));
    QVERIFY(SetModificationTime(none.server.SocketPath(), now - 5));

    const THandOffResult result = HandOffInThread({"/site/p.html"}, "/", identity);
    QCOMPARE(result, receiver.isEmpty() ? THandOffResult::NoInstance : THandOffResult::Accepted);
    const QList<QByteArray> delivered{"/site/p.html", Raise};
    QCOMPARE(a.events, receiver == "a" ? delivered : QList<QByteArray>());
    QCOMPARE(b.events, receiver == "b" ? delivered : QList<QByteArray>());
    QCOMPARE(none.events, receiver == "none" ? delivered : QList<QByteArray>());
    // Windows passed over are alive: their sockets stay.
    QVERIFY(Exists(a.server.SocketPath()) && Exists(b.server.SocketPath()));
}

// Expects the identity to come from the resolved path, so a symlinked directory, ".." and a
// doubled slash give the same identity whether or not the file exists yet, and another directory
// gives a different one.
void TestInstanceChannel::settingsIdentity()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("one") && QDir(dir.path()).mkpath("two"));
    QVERIFY(QFile::link(dir.filePath("one"), dir.filePath("link")));
    const QByteArray one = SettingsIdentity(dir.filePath("one/Lodrin.ini"));
    // The file need not exist yet; the same file by another path is the same identity.
    QCOMPARE(SettingsIdentity(dir.filePath("link/Lodrin.ini")), one);
    QCOMPARE(SettingsIdentity(dir.filePath("two/../one//Lodrin.ini")), one);
    QVERIFY(SettingsIdentity(dir.filePath("two/Lodrin.ini")) != one);
    QVERIFY(QFile(dir.filePath("one/Lodrin.ini")).open(QIODevice::WriteOnly));
    QCOMPARE(SettingsIdentity(dir.filePath("link/Lodrin.ini")), one);
}

// Each round resets the times so second starts one second newer than first; after Touch the
// touched server must be the newest and alone receive the text and raise. The order first, second,
// first checks that Touch works again and can overcome that lead.
void TestInstanceChannel::newestTouchedInstanceIsChosen()
{
    TServed first;
    TServed second;
    QVERIFY(first.server.Listen("100"));
    QVERIFY(second.server.Listen("200"));
    const time_t past = ::time(nullptr) - 3600;

    for (TServed* touched : {&first, &second, &first}) {
        QVERIFY(SetModificationTime(first.server.SocketPath(), past));
        QVERIFY(SetModificationTime(second.server.SocketPath(), past + 1));
        touched->server.Touch();
        first.events.clear();
        second.events.clear();
        QCOMPARE(HandOffInThread({"/site/a.html"}), THandOffResult::Accepted);
        TServed* other = touched == &first ? &second : &first;
        QCOMPARE(touched->events, (QList<QByteArray>{"/site/a.html", Raise}));
        QCOMPARE(other->events, QList<QByteArray>());
    }
}

void TestInstanceChannel::hungInstanceIsPassedOver()
{
    // A socket that listens but never accepts, its backlog full: connecting to it cannot finish.
    const QString hungPath = Path("200");
    const int hung = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const int filler = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Closes both descriptors on every way out of the function, including a failed comparison.
    auto closeBoth = qScopeGuard([&] {
        ::close(filler);
        ::close(hung);
    });
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, QFile::encodeName(hungPath).constData(), sizeof address.sun_path);
    QCOMPARE(::bind(hung, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Backlog 0, and the filler connection below already takes the queue.
    QCOMPARE(::listen(hung, 0), 0);
    QCOMPARE(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    TServed live;
    QVERIFY(live.server.Listen("100"));
    // The hung socket is newer than the live one, so the sender tries it first and must move on to
    // "100". Being a listening socket, it is not deleted as stale.
    QVERIFY(SetModificationTime(live.server.SocketPath(), ::time(nullptr) - 3600));

    QCOMPARE(HandOffInThread({"/site/a.html"}), THandOffResult::Accepted);
    QCOMPARE(live.events, (QList<QByteArray>{"/site/a.html", Raise}));
    QVERIFY(Exists(hungPath));
}

void TestInstanceChannel::malformedRequests_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // hangUp: the peer itself disconnects after sending. answered: the server must answer exactly
    // one 0 before closing; otherwise either no answer or one 0 is allowed.
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<bool>("answered");

    QTest::newRow("byte count 0") << Request(1, 0) << false << true;
    // A count over the limit is refused from the header alone, before any bytes arrive.
    QTest::newRow("byte count over 64 KiB") << Request(1, 65537) << false << true;
    QTest::newRow("byte count over 64 KiB, with the bytes")
        << Request(1, 65537, QByteArray(65536, 'x') + '\0') << false << false;
    QTest::newRow("no NUL in the bytes") << Request(1, 5, "abcde") << false << true;
    QTest::newRow("position 0, no NUL in the bytes") << Request(0, 3, "abc") << false << true;
    QTest::newRow("garbage") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n") << false << true;
    QTest::newRow("short header, hang up") << QByteArray("\1\0\0", 3) << true << false;
    QTest::newRow("short text, hang up") << Request(1, 10, "abc") << true << false;
    // Only one 0 comes back and the connection closes, so "after" never reaches the handler.
    QTest::newRow("good request after a bad one on one connection")
        << Request(1, 0) + TextRequest(2, "after") << false << true;
}

// After each malformed peer, the server must still serve a normal hand-off, and events must hold
// only that one, so no malformed text ever reached the handler.
void TestInstanceChannel::malformedRequests()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, hangUp);
    QFETCH(bool, answered);

    TServed live;
    QVERIFY(live.server.Listen());
    TRawPeer peer(live.server.SocketPath());
    QVERIFY(!peer.Closed());
    peer.Send(bytes);
    if (hangUp) {
        // Waits until everything is written, so the server sees the partial request before the
        // hang-up.
        QTRY_COMPARE(peer.socket.bytesToWrite(), 0);
        peer.socket.disconnectFromServer();
    } else {
        // Without a hang-up, the server has to close the connection itself.
        QTRY_VERIFY(peer.Closed());
        if (answered)
            QCOMPARE(peer.received, Answers({0}));
        else
            QVERIFY(peer.received.isEmpty() || peer.received == Answers({0}));
    }

    QCOMPARE(HandOffInThread({"/site/good.html"}), THandOffResult::Accepted);
    QCOMPARE(live.events, (QList<QByteArray>{"/site/good.html", Raise}));
}

// Three peers sit on the server: one sends nothing, one sends 10 bytes (the 8-byte header and two
// text bytes) and one sends a full request. None of them may hold up another sender. After the
// idle timeout all three are closed, the first two without any answer, and the half request never
// reaches the handler.
void TestInstanceChannel::silentPeersDoNotBlock()
{
    TServed live;
    live.server.SetIdleTimeout(1000);
    QVERIFY(live.server.Listen());
    TRawPeer silent(live.server.SocketPath());
    TRawPeer halfWay(live.server.SocketPath());
    TRawPeer afterOne(live.server.SocketPath());
    halfWay.Send(TextRequest(1, "never finished").left(10));
    afterOne.Send(TextRequest(1, "/site/first.html"));
    QTRY_COMPARE(afterOne.received, Answers({1}));
    QVERIFY(!silent.Closed() && !halfWay.Closed() && !afterOne.Closed());

    QCOMPARE(HandOffInThread({"/site/a.html"}), THandOffResult::Accepted);
    QCOMPARE(live.events, (QList<QByteArray>{"/site/first.html", "/site/a.html", Raise}));

    QTRY_VERIFY_WITH_TIMEOUT(silent.Closed() && halfWay.Closed() && afterOne.Closed(), 20000);
    QCOMPARE(silent.received, QByteArray());
    QCOMPARE(halfWay.received, QByteArray());
    QCOMPARE(live.events.size(), 3);
}

void TestInstanceChannel::peerHangsUpWhileHandled()
{
    // The sender goes away while its request is being handled, the handler pumping events.
    TServed live;
    std::unique_ptr<TRawPeer> leaving;
    std::unique_ptr<TRawPeer> other;
    // For "slow", the handler drops the sender's connection and waits for another peer to be
    // served. "queued behind" must then never be handled, since its connection is gone, and the
    // server keeps working.
    live.server.SetHandler([&](const QByteArray& text) {
        live.events << text;
        if (text == "slow") {
            leaving->socket.abort();
            other = std::make_unique<TRawPeer>(live.server.SocketPath());
            other->Send(TextRequest(1, "other"));
            // Accepts only if the other peer got its 4-byte answer while this handler was still
            // running.
            return QTest::qWaitFor([&] { return other->received.size() == 4; });
        }
        return true;
    });
    QVERIFY(live.server.Listen());
    leaving = std::make_unique<TRawPeer>(live.server.SocketPath());
    leaving->Send(TextRequest(1, "slow") + TextRequest(2, "queued behind"));

    QTRY_VERIFY(other && other->received.size() == 4);
    QCOMPARE(HandOffInThread({"/site/a.html"}), THandOffResult::Accepted);
    QCOMPARE(live.events, (QList<QByteArray>{"slow", "other", "/site/a.html", Raise}));
}

// Six requests go in one write and are answered in order, and a refusal (the 0 for "no") does not
// close the connection.
void TestInstanceChannel::requestsOnOneConnection()
{
    TServed live;
    live.refused << "no";
    QVERIFY(live.server.Listen());
    TRawPeer peer(live.server.SocketPath());
    // The largest text fills the byte count exactly; only the bytes before the first NUL count.
    const QByteArray largest(MaxRequestBytes - 1, 'x');
    peer.Send(TextRequest(1, "first") + TextRequest(2, "no") + TextRequest(3, largest) +
              Request(4, 6, QByteArray("ab\0cd\0", 6)) + Request(0, 0) + TextRequest(5, "last"));

    QTRY_COMPARE(peer.received, Answers({1, 0, 1, 1, 1, 1}));
    QCOMPARE(live.events, (QList<QByteArray>{"first", "no", largest, "ab", Raise, "last"}));
    QVERIFY(!peer.Closed());
}

void TestInstanceChannel::handlerRunningAnEventLoop()
{
    // While the handler for x1 pumps events, x2 arrives on the same connection and y on
    // another: y is served at once, x2 only after x1 was answered.
    TInstanceServer server;
    QList<QByteArray> events;
    std::unique_ptr<TRawPeer> x;
    std::unique_ptr<TRawPeer> y;
    server.SetHandler([&](const QByteArray& text) {
        events << text;
        if (text == "x1") {
            x->Send(TextRequest(2, "x2"));
            y = std::make_unique<TRawPeer>(server.SocketPath());
            y->Send(TextRequest(1, "y"));
            const bool yServed =
                QTest::qWaitFor([&] { return events.contains("y") && y->received.size() == 4; });
            // x->received is still empty only if neither x1 nor x2 has been answered, so this
            // returns true only when y was served first and x2 waited behind x1.
            return yServed && x->received.isEmpty();
        }
        return true;
    });
    QVERIFY(server.Listen());
    x = std::make_unique<TRawPeer>(server.SocketPath());
    x->Send(TextRequest(1, "x1"));

    QTRY_COMPARE(x->received, Answers({1, 1}));
    QCOMPARE(events, (QList<QByteArray>{"x1", "y", "x2"}));
    QCOMPARE(y->received, Answers({1}));
}

// Eight threads each hand off one path at once and every one must be Accepted. Both lists are
// sorted because the order across senders is not fixed, so this checks that every text and eight
// raises arrived, not how they interleave.
void TestInstanceChannel::concurrentSenders()
{
    TServed live;
    QVERIFY(live.server.Listen());
    constexpr int Senders = 8;
    // Shared, so threads still blocked after a timeout write into memory that stays valid.
    auto results = std::make_shared<std::array<THandOffResult, Senders>>();
    results->fill(StillWaiting);
    std::vector<std::unique_ptr<QThread>> threads;
    QList<QByteArray> expected;
    for (int i = 0; i < Senders; ++i) {
        const QString path = QStringLiteral("/site/%1.html").arg(i);
        expected << QFile::encodeName(path) << Raise;
        threads.emplace_back(QThread::create([=] { (*results)[i] = HandOff({path}, "/"); }));
        threads.back()->start();
    }
    const bool finished = QTest::qWaitFor(
        [&] {
            return std::all_of(threads.begin(), threads.end(),
                               [](const auto& thread) { return thread->isFinished(); });
        },
        30000);
    if (!finished) {
        // Threads still running are leaked instead of destroyed, because deleting a running
        // QThread is not allowed; QFAIL then ends the test.
        for (auto& thread : threads)
            thread.release();
        QFAIL("the senders did not finish");
    }
    for (const auto& result : *results)
        QCOMPARE(result, THandOffResult::Accepted);
    QList<QByteArray> served = live.events;
    std::sort(served.begin(), served.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(served, expected);
}

void TestInstanceChannel::serverSocketFile()
{
    QString path;
    {
        TServed live;
        QVERIFY(live.server.Listen());
        path = live.server.SocketPath();
        // The default socket name is the process id, and the file must be a socket with mode 0700.
        QCOMPARE(path, Path(QString::number(QCoreApplication::applicationPid())));
        struct stat status;
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &status), 0);
        QVERIFY(S_ISSOCK(status.st_mode));
        QCOMPARE(status.st_mode & 0777, mode_t(0700));

        // The name is taken while this server answers on it.
        TInstanceServer rival;
        // While the live server answers, a second server cannot take its name, and the live server
        // cannot listen a second time under another name.
        QVERIFY(!rival.Listen());
        QVERIFY(!live.server.Listen("other"));
        QCOMPARE(HandOffInThread({"/site/a.html"}), THandOffResult::Accepted);
        QCOMPARE(live.events, (QList<QByteArray>{"/site/a.html", Raise}));

        const time_t past = ::time(nullptr) - 3600;
        QVERIFY(SetModificationTime(path, past));
        live.server.Touch();
        // Touch must raise the modification time above the one set an hour back.
        QVERIFY(ModificationTime(path) > past);
    }
    // Destroying the server removes its socket file.
    QVERIFY(!Exists(path));

    // A killed instance's file at the same name is taken over.
    QVERIFY(MakeStaleSocket(path));
    TServed successor;
    QVERIFY(successor.server.Listen());
    QCOMPARE(HandOffInThread({"/site/b.html"}), THandOffResult::Accepted);
    QCOMPARE(successor.events, (QList<QByteArray>{"/site/b.html", Raise}));
}

QTEST_GUILESS_MAIN(TestInstanceChannel)
#include "InstanceChannelTest.moc"
