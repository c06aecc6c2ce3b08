/*
 * Tests the TIdFTP client against a pyftpdlib server that is started once for the whole case,
 * serving a temporary root whose "site" folder is emptied before every test row. Each test gives a
 * fresh client its settings through configure, attaches a Recorder that collects the client's
 * commands, statuses, events and work callbacks, and runs a session. It then checks both that
 * recorded dialogue and the bytes that reached the server's disk. The files to upload are written
 * into a second temporary directory by local. Each data-driven test pairs a _data function that
 * adds rows with a test that QFETCHes them, and Qt runs init before each row.
 */
#include "tests/support/ftp/FaultProxy.h"
#include "tests/support/ftp/FtpTestKit.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The client against a real server, pyftpdlib on the loopback address.
class TestFtpServer : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before any test; if the server does not start, the whole case fails here instead
    // of every test timing out on Connect.
    void initTestCase();
    // Runs before every test row, so an upload from an earlier row never satisfies a later row's
    // check.
    void init();

    void loginAndLeave_data();
    void loginAndLeave();
    void changeDir_data();
    void changeDir();
    void makeDir_data();
    void makeDir();
    void currentDir_data();
    void currentDir();
    void store_data();
    void store();
    void storeOverIpv6_data();
    void storeOverIpv6();
    void storeToMappedIpv4Address_data();
    void storeToMappedIpv4Address();
    void storeThroughFaultProxy_data();
    void storeThroughFaultProxy();
    void transferTypeSentOnlyOnChange();
    void abortLargeStoreThenStoreAgain_data();
    void abortLargeStoreThenStoreAgain();
    void disconnectFromPumpThenConnectAgain();
    void serverClosesTheSession();

private:
    // m_root is the directory the server serves, so a server path such as "/site/x" is
    // m_root.path() + "/site/x" on disk; m_local holds the source files for uploads.
    QTemporaryDir m_root;
    QTemporaryDir m_local;
    // Shared by most tests; the IPv6 and server-closes tests start their own instance so they can
    // bind elsewhere or kill it.
    PyFtpd m_server;

    // The host defaults to IPv4 loopback and passive mode is the default; a test that needs active
    // mode or another host overrides it after this call.
    void configure(TIdFTP& ftp, int port, const std::string& host = "127.0.0.1");
    QString local(const QString& name, const QByteArray& bytes);
};

void TestFtpServer::initTestCase()
{
    QVERIFY(m_root.isValid() && m_local.isValid());
    QVERIFY(QDir(m_root.path()).mkdir("site"));
    QVERIFY2(m_server.start(m_root.path()), "pyftpdlib did not start");
}

void TestFtpServer::init()
{
    // The return values are not checked here; a leftover "site" would show up as a failure in the
    // test that depends on it.
    QDir(m_root.filePath("site")).removeRecursively();
    QDir(m_root.path()).mkdir("site");
}

void TestFtpServer::configure(TIdFTP& ftp, int port, const std::string& host)
{
    ftp.Host = host;
    ftp.Port = port;
    ftp.Username = "user";
    ftp.Password = "secret";
    ftp.Passive = true;
}

// Writes bytes under name in m_local and returns the full path; a later call with the same name
// overwrites the file.
QString TestFtpServer::local(const QString& name, const QByteArray& bytes)
{
    QString path = m_local.filePath(name);
    writeFile(path, bytes);
    return path;
}

void TestFtpServer::loginAndLeave_data()
{
    QTest::addColumn<bool>("quit");
    QTest::newRow("quit") << true;
    QTest::newRow("disconnect") << false;
}

void TestFtpServer::loginAndLeave()
{
    QFETCH(bool, quit);
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, m_server.port());
    ftp.Connect(true, 5000);
    QVERIFY(ftp.Connected());
    QVERIFY(!ftp.LoginMsgLines().empty());
    QVERIFY(rec.hasStatus("7 Connection established"));
    std::vector<std::string> commands = rec.commands();
    QCOMPARE(commands, (std::vector<std::string>{"USER user", "PASS secret", "TYPE I", "SYST"}));
    quit ? ftp.Quit() : ftp.Disconnect();
    QVERIFY(!ftp.Connected());
    QCOMPARE(rec.commands().back(), std::string(quit ? "QUIT" : "SYST"));
    QCOMPARE(rec.disconnects, 1);
    std::vector<std::string> statuses = rec.statuses();
    // The last two statuses must be the disconnect pair, with nothing recorded after them.
    QCOMPARE(statuses[statuses.size() - 2], std::string("3 Disconnecting."));
    QCOMPARE(statuses.back(), std::string("4 Disconnected."));
    // The "disconnected" event is second to last, so exactly one event is recorded after it.
    QCOMPARE(rec.events[rec.events.size() - 2], std::string("disconnected"));
}

void TestFtpServer::changeDir_data()
{
    QTest::addColumn<QString>("dir");
    QTest::addColumn<int>("refusedCode");
    QTest::newRow("existing") << "/site" << 0;
    QTest::newRow("missing") << "/missing" << 550;
}

// A refused CWD throws EIdProtocolReplyError, which carries the reply code; code stays 0 when
// nothing is thrown, which matches the 0 in the "existing" row.
void TestFtpServer::changeDir()
{
    QFETCH(QString, dir);
    QFETCH(int, refusedCode);
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, m_server.port());
    ftp.Connect(true, 5000);
    int code = 0;
    try {
        ftp.ChangeDir(dir.toStdString());
    } catch (const EIdProtocolReplyError& e) {
        code = e.ReplyErrorCode();
    }
    QCOMPARE(code, refusedCode);
    QCOMPARE(rec.commands().back(), "CWD " + dir.toStdString());
    // After a refusal the session must still be in the directory it had after login, "/", and the
    // PWD reply must have been read in step with the refused CWD.
    QCOMPARE(ftp.RetrieveCurrentDir(), refusedCode ? std::string("/") : dir.toStdString());
    ftp.Quit();
}

void TestFtpServer::makeDir_data()
{
    QTest::addColumn<QString>("dir");
    QTest::addColumn<int>("refusedCode");
    QTest::newRow("one level") << "/site/blog" << 0;
    // MKD does not create missing parents, so "/site/a/b" is refused with 550 while "/site" has no
    // "a".
    QTest::newRow("two missing levels") << "/site/a/b" << 550;
}

void TestFtpServer::makeDir()
{
    QFETCH(QString, dir);
    QFETCH(int, refusedCode);
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, m_server.port());
    ftp.Connect(true, 5000);
    int code = 0;
    try {
        ftp.MakeDir(dir.toStdString());
    } catch (const EIdProtocolReplyError& e) {
        code = e.ReplyErrorCode();
    }
    QCOMPARE(code, refusedCode);
    // The folder exists on disk exactly when the server accepted the MKD.
    QCOMPARE(QFileInfo(m_root.path() + dir).isDir(), refusedCode == 0);
    ftp.Quit();
}

void TestFtpServer::currentDir_data()
{
    QTest::addColumn<QString>("dir");
    QTest::newRow("plain") << "/site/blog";
    // In RFC 959 a PWD reply puts the path in quotes and doubles any quote inside it, so this row
    // checks that the client undoes the doubling.
    QTest::newRow("with a quote") << "/site/a\"b";
    // Checks that a non-ASCII path goes out and comes back unchanged through toStdString and
    // fromStdString, which use UTF-8.
    QTest::newRow("Japanese") << QString::fromUtf8("/site/日記");
}

void TestFtpServer::currentDir()
{
    QFETCH(QString, dir);
    TIdFTP ftp;
    configure(ftp, m_server.port());
    ftp.Connect(true, 5000);
    std::string name = dir.toStdString();
    ftp.MakeDir(name);
    ftp.ChangeDir(name);
    QCOMPARE(QString::fromStdString(ftp.RetrieveCurrentDir()), dir);
    ftp.Quit();
}

void TestFtpServer::store_data()
{
    QTest::addColumn<bool>("passive");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size");
    // (1 << 20) + 7 = 1048583 bytes, which is 7 bytes past a power of two, so the transfer ends
    // with a short final chunk.
    QTest::newRow("passive") << true << "a.bin" << (1 << 20) + 7;
    QTest::newRow("active") << false << "a.bin" << (1 << 20) + 7;
    QTest::newRow("passive, Japanese name with a blank")
        << true << QString::fromUtf8("ページ 1.html") << 1000;
    // A zero-byte file must still produce one begin/end pair of work events and an empty file on
    // the server.
    QTest::newRow("active, empty file") << false << "empty.txt" << 0;
}

void TestFtpServer::store()
{
    QFETCH(bool, passive);
    QFETCH(QString, name);
    QFETCH(int, size);
    QByteArray bytes = patternBytes(size);
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, m_server.port());
    ftp.Passive = passive;
    ftp.Connect(true, 5000);
    ftp.ChangeDir("/site");
    ftp.Put(local("src.bin", bytes).toStdString(), name.toStdString());
    // Each Put reports a single work end, and workBegin holds the byte count announced at the
    // start, which must equal the file size.
    QCOMPARE(rec.workEnds, 1);
    QCOMPARE(rec.workBegin, std::int64_t(size));
    QVERIFY(!rec.hasStatus("8 Transfer aborted"));
    bool sawDataCommand = false;
    for (const std::string& c : rec.commands())
        sawDataCommand |= c.rfind(passive ? "PASV" : "PORT ", 0) == 0;
    QVERIFY(sawDataCommand);
    ftp.Quit();
    QCOMPARE(readAll(m_root.filePath("site/" + name)), bytes);
}

void TestFtpServer::storeOverIpv6_data()
{
    QTest::addColumn<bool>("passive");
    QTest::newRow("EPSV") << true;
    QTest::newRow("EPRT") << false;
}

void TestFtpServer::storeOverIpv6()
{
    QFETCH(bool, passive);
    // Checks that an IPv6 socket can be bound to ::1 (port 0) before starting a server there;
    // hosts without IPv6 loopback skip the test.
    int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool usable = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0)
        ::close(probe);
    if (!usable)
        QSKIP("no IPv6 loopback here");
    // A separate server bound to ::1 over the same root, so the file lands in the tree that init
    // prepared; it stops when it goes out of scope.
    PyFtpd server;
    QVERIFY(server.start(m_root.path(), "::1"));
    QByteArray bytes = patternBytes(300000);
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server.port(), "::1");
    ftp.Passive = passive;
    ftp.Connect(true, 5000);
    ftp.Put(local("v6.bin", bytes).toStdString(), "site/v6.bin");
    ftp.Quit();
    QCOMPARE(readAll(m_root.filePath("site/v6.bin")), bytes);
    QCOMPARE(rec.commands()[4].substr(0, 4), std::string(passive ? "EPSV" : "EPRT"));
}

void TestFtpServer::storeThroughFaultProxy_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("arrives");
    // arrives is how many leading bytes must reach the server; a negative value -n means "at most
    // n", for faults where the exact count cannot be known.
    QTest::newRow("no fault") << QStringList{} << (1 << 20) + 7 << (1 << 20) + 7;
    QTest::newRow("rate limit") << QStringList{"--rate", "400000"} << 300000 << 300000;
    // With the data connection cut after 5000 of 20000 bytes, exactly the first 5000 must be on
    // disk.
    QTest::newRow("cut at 5000") << QStringList{"--cut-data", "5000"} << 20000 << 5000;
    // A reset may also throw away what the server had not read yet: at most 7000 bytes arrive.
    QTest::newRow("reset at 7000") << QStringList{"--reset-data", "7000"} << 200000 << -7000;
}

// The proxy the fault tests rely on: without a fault it passes every byte through, and a cut
// leaves exactly the bytes before it on the server, whatever the client makes of it.
void TestFtpServer::storeThroughFaultProxy()
{
    QFETCH(QStringList, faults);
    QFETCH(int, size);
    QFETCH(int, arrives);
    FaultProxy proxy;
    // The proxy listens on its own port and forwards to m_server, applying the fault flags of the
    // row.
    QVERIFY(proxy.start(m_server.port(), faults));
    QByteArray bytes = patternBytes(size);
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, proxy.port());
    ftp.Connect(true, 5000);
    // Under a fault, Put or Quit may throw; a throw is accepted only for the rows that have a
    // fault.
    try {
        ftp.Put(local("proxied.bin", bytes).toStdString(), "site/proxied.bin");
        ftp.Quit();
    } catch (const EIdException&) {
        QVERIFY(!faults.isEmpty());
    }
    if (arrives >= 0) {
        // QTRY_COMPARE retries for a while, because the server may still be writing the file when
        // the client call has returned.
        QTRY_COMPARE(readAll(m_root.filePath("site/proxied.bin")), bytes.left(arrives));
        return;
    }
    const QByteArray held = readAll(m_root.filePath("site/proxied.bin"));
    // A reset may lose bytes, but what is held must be a prefix of the upload and no longer than
    // the bound.
    QVERIFY(held.size() <= -arrives);
    QCOMPARE(held, bytes.left(held.size()));
}

void TestFtpServer::storeToMappedIpv4Address_data()
{
    QTest::addColumn<bool>("passive");
    QTest::newRow("PASV") << true;
    QTest::newRow("PORT") << false;
}

// A host given as an IPv4-mapped IPv6 address is reached over IPv4: the server sees an IPv4
// client, so the data commands are the IPv4 ones.
void TestFtpServer::storeToMappedIpv4Address()
{
    QFETCH(bool, passive);
    // Only the creation of an IPv6 socket is needed here: the mapped address leads to the IPv4
    // server, so ::1 need not be usable.
    int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0)
        QSKIP("no IPv6 sockets here");
    ::close(probe);
    QByteArray bytes = patternBytes(300000);
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, m_server.port(), "::ffff:127.0.0.1");
    ftp.Passive = passive;
    ftp.Connect(true, 5000);
    ftp.Put(local("mapped.bin", bytes).toStdString(), "site/mapped.bin");
    ftp.Quit();
    QCOMPARE(readAll(m_root.filePath("site/mapped.bin")), bytes);
    // As in the IPv6 test, index 4 is the first command after the four login commands.
    QCOMPARE(rec.commands()[4].substr(0, 4), std::string(passive ? "PASV" : "PORT"));
}

// After log-in ("TYPE I") three files a.html, b.html and c.jpg: "TYPE A", none, "TYPE I".
void TestFtpServer::transferTypeSentOnlyOnChange()
{
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, m_server.port());
    QCOMPARE(ftp.TransferType(), TIdFTPTransferType::ftBinary);
    ftp.Connect(true, 5000);
    ftp.ChangeDir("/site");
    const std::pair<const char*, TIdFTPTransferType> files[] = {
        {"a.html", TIdFTPTransferType::ftASCII},
        {"b.html", TIdFTPTransferType::ftASCII},
        {"c.jpg", TIdFTPTransferType::ftBinary}};
    for (const auto& [name, type] : files) {
        // SetTransferType sends nothing by itself; the recorded commands show a TYPE only before a
        // STOR whose type differs from the one last sent.
        ftp.SetTransferType(type);
        // Each file contains "<p>name</p>\n", so each uploaded file differs from the others.
        ftp.Put(local(name, QByteArray("<p>") + name + "</p>\n").toStdString(), name);
    }
    ftp.Quit();
    std::vector<std::string> typesAndStores;
    for (const std::string& c : rec.commands())
        if (c.rfind("TYPE", 0) == 0 || c.rfind("STOR", 0) == 0)
            typesAndStores.push_back(c);
    QCOMPARE(typesAndStores, (std::vector<std::string>{"TYPE I", "TYPE A", "STOR a.html",
                                                       "STOR b.html", "TYPE I", "STOR c.jpg"}));
    for (const auto& [name, type] : files)
        QCOMPARE(readAll(m_root.filePath(QString("site/") + name)),
                 QByteArray("<p>") + name + "</p>\n");
}

// Abort in the middle of a large store (from the work event, as the window does); the session
// stays in step for another store.
void TestFtpServer::abortLargeStoreThenStoreAgain_data()
{
    QTest::addColumn<bool>("passive");
    QTest::newRow("passive") << true;
    QTest::newRow("active") << false;
}

void TestFtpServer::abortLargeStoreThenStoreAgain()
{
    QFETCH(bool, passive);
    // 64 MiB, so the 100th work event comes well before the upload could finish.
    const int size = 64 << 20;
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, m_server.port());
    ftp.Passive = passive;
    // The callback runs inside Put; once 100 work events have been recorded it calls Abort on the
    // same client.
    rec.onWork = [&](std::int64_t) {
        if (rec.work.size() == 100)
            ftp.Abort();
    };
    ftp.Connect(true, 5000);
    ftp.ChangeDir("/site");
    QVERIFY_THROWS_EXCEPTION(
        EIdTransferAborted,
        ftp.Put(local("large.bin", patternBytes(size)).toStdString(), "large.bin"));
    QCOMPARE(rec.workEnds, 1);
    // Fewer than 200 work events means the transfer stopped soon after the abort, instead of
    // running on.
    QVERIFY(rec.work.size() < 200);
    // rec.sent holds the raw lines with their CRLF; a single ABOR means the abort was not sent
    // again.
    QCOMPARE(int(std::count(rec.sent.begin(), rec.sent.end(), "ABOR\r\n")), 1);
    // pyftpdlib answers "426, 226" or "226, 225" depending on which it notices first.
    QVERIFY(QFileInfo(m_root.filePath("site/large.bin")).size() < size);

    // Cleared so that the second Put is not aborted too.
    rec.onWork = nullptr;
    QByteArray small = patternBytes(50000);
    ftp.Put(local("small.bin", small).toStdString(), "small.bin");
    // The PWD answer must be the folder set before the abort, which shows the replies to ABOR were
    // used up and the session is still in step.
    QCOMPARE(ftp.RetrieveCurrentDir(), std::string("/site"));
    ftp.Quit();
    QCOMPARE(readAll(m_root.filePath("site/small.bin")), small);
    // The only disconnect is the one from Quit, so the abort kept the control connection.
    QCOMPARE(rec.disconnects, 1);
}

void TestFtpServer::disconnectFromPumpThenConnectAgain()
{
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, m_server.port());
    // Called while the client pumps during Put; the Connected check makes Disconnect run only
    // once, after 10 work events.
    rec.onPump = [&] {
        if (rec.work.size() >= 10 && ftp.Connected())
            ftp.Disconnect();
    };
    ftp.Connect(true, 5000);
    // The Put in progress must end with EIdNotConnected, and still report one work end and one
    // disconnect.
    QVERIFY_THROWS_EXCEPTION(
        EIdNotConnected,
        ftp.Put(local("big.bin", patternBytes(8 << 20)).toStdString(), "site/big.bin"));
    QCOMPARE(rec.workEnds, 1);
    QCOMPARE(rec.disconnects, 1);
    rec.onPump = nullptr;
    // The same client object must be able to connect again after a disconnect in the middle of a
    // transfer.
    ftp.Connect(true, 5000);
    QByteArray bytes = patternBytes(10000);
    ftp.Put(local("again.bin", bytes).toStdString(), "site/again.bin");
    ftp.Quit();
    // The second disconnect comes from the Quit of the new session.
    QCOMPARE(rec.disconnects, 2);
    QCOMPARE(readAll(m_root.filePath("site/again.bin")), bytes);
}

// The server goes away while the session is idle: the next operation finds it, the notification
// fires once, and the operation after that raises too.
void TestFtpServer::serverClosesTheSession()
{
    PyFtpd server;
    QVERIFY(server.start(m_root.path()));
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server.port());
    ftp.Connect(true, 5000);
    // The server process goes away while the client is idle, so the client can only notice on its
    // next read or write.
    server.kill();
    QVERIFY_THROWS_EXCEPTION(EIdException, ftp.ChangeDir("/site"));
    QCOMPARE(rec.disconnects, 1);
    QCOMPARE(rec.statuses().back(), std::string("4 Disconnected."));
    QVERIFY(!ftp.Connected());
    // Once disconnected, the next operation raises EIdNotConnected instead of trying the socket.
    QVERIFY_THROWS_EXCEPTION(EIdNotConnected, ftp.RetrieveCurrentDir());
    // Disconnect on a client that is already disconnected must not fire the notification again.
    ftp.Disconnect();
    QCOMPARE(rec.disconnects, 1);
}

// Returns QTest::qExec's result, which is nonzero when any test fails.
int runFtpServerTests(int argc, char** argv)
{
    TestFtpServer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ftpserver.moc"
