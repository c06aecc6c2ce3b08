#include "tests/support/ftp/FtpTestKit.h"
#include "tests/support/ftp/ScriptedFtpServer.h"

#include <QDir>
#include <QtTest>

#include <algorithm>
#include <functional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

// The client against a server of our own that plays exact dialogues, odd replies and dropped
// connections.
class TestFtpScripted : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void loginDialogues_data();
    void loginDialogues();
    void connectReportsInOrder();
    void resolvesNamesAndConnects();
    void connectOutcome_data();
    void connectOutcome();
    void droppedConnection_data();
    void droppedConnection();
    void pwdReplies_data();
    void pwdReplies();
    void oddReplies_data();
    void oddReplies();
    void argumentsWithLineBreaks_data();
    void argumentsWithLineBreaks();
    void unreadableLocalFile_data();
    void unreadableLocalFile();
    void serverThatNeverAnswers();
    void connectTimeOut_data();
    void connectTimeOut();
    void passiveIgnoresTheAddressIn227();
    void workEvents_data();
    void workEvents();
    void abortStore_data();
    void abortStore();
    void storeOutcome_data();
    void storeOutcome();
    void storRefused();
    void handlerThrows_data();
    void handlerThrows();
    void controlConnectionKeepsAlive();
    void activeMode_data();
    void activeMode();
    void passiveOverIpv6UsesEpsv();
    void sizesBeyond32Bits();
    void endedFromThePumpDuringStore_data();
    void endedFromThePumpDuringStore();
    void abortWhileIdleKeepsRepliesInStep();
    void abortBeforeTheStor();
    void newSessionFromThePumpDuringStore();
    void refusalInACommandPair_data();
    void refusalInACommandPair();
    void loginCommandsTogether_data();
    void loginCommandsTogether();
    void directoryStepTogether_data();
    void directoryStepTogether();

private:
    QTemporaryDir m_dir;
    QString file(const QString& name, const QByteArray& bytes);
};

namespace {

void configure(TIdFTP& ftp, const ScriptedFtpServer& server, const std::string& host = "127.0.0.1")
{
    ftp.Host = host;
    ftp.Port = server.port();
    ftp.Username = "u";
    ftp.Password = "p";
    ftp.Passive = true;
}

ScriptedFtpServer& loginScript(ScriptedFtpServer& server)
{
    return server.reply("220 Scripted server ready.")
        .on("USER u", "331 Password required.")
        .on("PASS p", "230 Logged in.")
        .on("TYPE I", "200 Type set to I.")
        .on("SYST", "215 UNIX Type: L8");
}

// A port on 127.0.0.1 where nothing listens.
int deadPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool ipv6Loopback()
{
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

QString joined(const std::vector<std::string>& lines)
{
    QStringList out;
    for (const std::string& line : lines)
        out << QString::fromStdString(line);
    return out.join('|');
}

QStringList toList(const std::vector<std::string>& lines)
{
    QStringList out;
    for (const std::string& line : lines)
        out << QString::fromUtf8(line.data(), qsizetype(line.size()));
    return out;
}

// A file of size bytes, all zero, that takes no time to make.
QString sparseFile(const QString& path, std::int64_t size)
{
    int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0)
        return {};
    bool ok = ::ftruncate(fd, size) == 0;
    ::close(fd);
    return ok ? path : QString();
}

// How a store ended, as the upload run tells it apart.
QString storeResult(TIdFTP& ftp, const QString& path, const std::string& name)
{
    try {
        ftp.Put(path.toStdString(), name);
        return "stored";
    } catch (const EIdTransferIncomplete&) {
        return "incomplete";
    } catch (const EIdTransferAborted&) {
        return "aborted";
    } catch (const EIdProtocolReplyError& e) {
        return "refused " + QString::number(e.ReplyErrorCode());
    } catch (const EIdException& e) {
        return QString("error: ") + e.what();
    }
}

// How a step of a command batch ended: what step tells when it went through, "time-out VERB"
// when a reply never came (naming the command it was due to), "refused CODE" for a refusal.
QString batchOutcome(const std::function<QString()>& step)
{
    try {
        return step();
    } catch (const EIdReadTimeout& e) {
        if (e.Wait != EIdReadTimeout::TWait::Reply)
            return "time-out of another wait";
        return "time-out " + QString::fromStdString(e.Command);
    } catch (const EIdProtocolReplyError& e) {
        return "refused " + QString::number(e.ReplyErrorCode());
    }
}

// What a handler of the tests throws.
struct HandlerFailure : std::runtime_error
{
    HandlerFailure() : std::runtime_error("the handler failed") {}
};

#define SERVER_OK(server)                                                                          \
    do {                                                                                           \
        bool serverOk = (server).finish();                                                         \
        if (!serverOk)                                                                             \
            qWarning() << toList((server).errors());                                               \
        QVERIFY(serverOk);                                                                         \
    } while (0)

} // namespace

void TestFtpScripted::init()
{
    QVERIFY(m_dir.isValid());
}

QString TestFtpScripted::file(const QString& name, const QByteArray& bytes)
{
    QString path = m_dir.filePath(name);
    writeFile(path, bytes);
    return path;
}

// Each proxy mode's log-in, as "command => reply" pairs; the TCP connection goes to the proxy.
void TestFtpScripted::loginDialogues_data()
{
    QTest::addColumn<int>("proxyType");
    QTest::addColumn<QString>("proxyUser");
    QTest::addColumn<QString>("proxyPassword");
    QTest::addColumn<QStringList>("dialogue");
    QTest::addColumn<QString>("loginText");

    QTest::newRow("no proxy") << 0 << "pu"
                              << "pp"
                              << QStringList{"USER u => 331 Password required.",
                                             "PASS p => 230 Logged in."}
                              << "Logged in.";
    QTest::newRow("no proxy, no password asked")
        << 0 << ""
        << "" << QStringList{"USER u => 230-Welcome\r\n230 No password needed."}
        << "Welcome|No password needed.";
    QTest::newRow("USER user@hostname")
        << 1 << "pu"
        << "pp"
        << QStringList{"USER pu => 331 Proxy password.", "PASS pp => 230 Proxy ok.",
                       "USER u@ftp.example.com => 331 Password.", "PASS p => 230 In."}
        << "In.";
    QTest::newRow("USER user@hostname, no proxy user")
        << 1 << ""
        << "pp" << QStringList{"USER u@ftp.example.com => 331 Password.", "PASS p => 230 In."}
        << "In.";
    QTest::newRow("SITE") << 2 << "pu"
                          << "pp"
                          << QStringList{"USER pu => 331 Proxy password.",
                                         "PASS pp => 230 Proxy ok.",
                                         "SITE ftp.example.com => 500 Any reply will do.",
                                         "USER u => 331 Password.", "PASS p => 230 In."}
                          << "In.";
    QTest::newRow("OPEN") << 3 << "pu"
                          << "pp"
                          << QStringList{"USER pu => 230 Proxy ok without password.",
                                         "OPEN ftp.example.com => 220 Connected.",
                                         "USER u => 331 Password.", "PASS p => 230 In."}
                          << "In.";
    QTest::newRow("USER PASS") << 4 << "pu"
                               << "pp"
                               << QStringList{"USER u@pu@ftp.example.com => 331 Password.",
                                              "PASS p@pp => 230 In."}
                               << "In.";
    QTest::newRow("USER PASS, no proxy password")
        << 4 << "pu"
        << "" << QStringList{"USER u@pu@ftp.example.com => 331 Password.", "PASS p => 230 In."}
        << "In.";
    QTest::newRow("Transparent") << 5 << "pu"
                                 << "pp"
                                 << QStringList{"USER pu => 331 Proxy password.",
                                                "PASS pp => 230 Proxy ok.",
                                                "USER u => 331 Password.", "PASS p => 230 In."}
                                 << "In.";
    QTest::newRow("Transparent, no proxy user")
        << 5 << ""
        << "pp" << QStringList{"USER u => 331 Password.", "PASS p => 230 In."} << "In.";
}

void TestFtpScripted::loginDialogues()
{
    QFETCH(int, proxyType);
    QFETCH(QString, proxyUser);
    QFETCH(QString, proxyPassword);
    QFETCH(QStringList, dialogue);
    QFETCH(QString, loginText);

    ScriptedFtpServer server;
    server.reply("220 Proxy ready.");
    QStringList expected;
    for (const QString& pair : dialogue) {
        QStringList parts = pair.split(" => ");
        server.on(parts[0].toStdString(), parts[1].toStdString());
        expected << parts[0];
    }
    server.on("TYPE I", "200 Type set.").on("SYST", "215 UNIX").holdUntilClosed();
    expected << "TYPE I"
             << "SYST"
             << "QUIT";
    server.start();

    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.ProxySettings.ProxyType = TIdFtpProxyType(proxyType);
    ftp.ProxySettings.UserName = proxyUser.toStdString();
    ftp.ProxySettings.Password = proxyPassword.toStdString();
    if (proxyType == 0) {
        // The proxy settings must be left alone: nothing listens there.
        ftp.ProxySettings.Host = "127.0.0.1";
        ftp.ProxySettings.Port = deadPort();
    } else {
        ftp.Host = "ftp.example.com"; // only named in the dialogue, never connected to
        ftp.ProxySettings.Host = "127.0.0.1";
        ftp.ProxySettings.Port = server.port();
        ftp.Port = deadPort();
    }
    ftp.Connect(true, 5000);
    QVERIFY(ftp.Connected());
    QCOMPARE(joined(ftp.LoginMsgLines()), loginText);
    ftp.Quit();
    SERVER_OK(server);
    QCOMPARE(toList(rec.commands()), expected);
    QCOMPARE(rec.disconnects, 1);
}

// The whole connect as the log pane shows it, then a disconnect and a second, empty one.
void TestFtpScripted::connectReportsInOrder()
{
    ScriptedFtpServer server;
    server.reply("220 Ready.")
        .on("USER u", "331 Password required.")
        .on("PASS p", "230 Logged in.")
        .expect("TYPE I")
        .expect("SYST")
        // Both replies at once, so that they arrive as one read.
        .send("200 Type set to I.\r\n215 UNIX Type: L8\r\n")
        .holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.Connect(true, 5000);
    ftp.Disconnect();
    ftp.Disconnect();
    SERVER_OK(server);
    // TYPE and SYST go out together after the log-in; the notification follows TYPE's reply.
    std::vector<std::string> expected = {
        "status 1 Connecting to 127.0.0.1.",
        "status 2 Connected.",
        "recv 220 Ready.\r\n",
        "sent USER u\r\n",
        "recv 331 Password required.\r\n",
        "sent PASS p\r\n",
        "recv 230 Logged in.\r\n",
        "sent TYPE I\r\n",
        "sent SYST\r\n",
        "recv 200 Type set to I.\r\n215 UNIX Type: L8\r\n",
        "login",
        "status 7 Connection established",
        "status 3 Disconnecting.",
        "disconnected",
        "status 4 Disconnected.",
    };
    QCOMPARE(toList(rec.events), toList(expected));
    QVERIFY(!ftp.Connected());
}

void TestFtpScripted::resolvesNamesAndConnects()
{
    ScriptedFtpServer server;
    loginScript(server).holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server, "localhost");
    ftp.Connect(true, 5000);
    ftp.Disconnect();
    SERVER_OK(server);
    std::vector<std::string> statuses = rec.statuses();
    QCOMPARE(QString::fromStdString(statuses.front()), QString("0 Resolving hostname localhost."));
    auto connected = std::find(statuses.begin(), statuses.end(), "2 Connected.");
    QVERIFY(connected != statuses.end());
    QCOMPARE(QString::fromStdString(*(connected - 1)), QString("1 Connecting to 127.0.0.1."));
}

// Replies to the connect's commands; a refused one ends in a disconnect, then the exception.
void TestFtpScripted::connectOutcome_data()
{
    QTest::addColumn<QStringList>("dialogue"); // "command => reply"; the first is the greeting
    QTest::addColumn<int>("refusedCode");      // 0: the connect succeeds
    QTest::addColumn<QString>("message");

    const QString user = "USER u => 331 Password required.";
    const QString pass = "PASS p => 230 Logged in.";
    const QString type = "TYPE I => 200 Type set.";
    QTest::newRow("multi-line greeting")
        << QStringList{"=> 220-Welcome\r\n220-to our server\r\n220 Ready.", user, pass, type,
                       "SYST => 215 UNIX"}
        << 0 << "";
    QTest::newRow("greeting with bare LF")
        << QStringList{"=> 220 Ready.\n", user, pass, type, "SYST => 215 UNIX"} << 0 << "";
    QTest::newRow("SYST 200") << QStringList{"=> 220 Ready.", user, pass, type, "SYST => 200 OK"}
                              << 0 << "";
    QTest::newRow("SYST 500") << QStringList{"=> 220 Ready.", user, pass, type,
                                             "SYST => 500 Unknown command."}
                              << 0 << "";
    QTest::newRow("SYST 502") << QStringList{"=> 220 Ready.", user, pass, type,
                                             "SYST => 502 Not implemented."}
                              << 502 << "Not implemented.\r\n";
    QTest::newRow("greeting 120") << QStringList{"=> 120 Ready in 5 minutes."} << 120
                                  << "Ready in 5 minutes.\r\n";
    QTest::newRow("greeting 500") << QStringList{"=> 500-Go\r\n500 away."} << 500
                                  << "Go\r\naway.\r\n";
    QTest::newRow("user refused") << QStringList{"=> 220 Ready.", "USER u => 530 No such user."}
                                  << 530 << "No such user.\r\n";
    QTest::newRow("password refused")
        << QStringList{"=> 220 Ready.", user, "PASS p => 530 Login incorrect."} << 530
        << "Login incorrect.\r\n";
    QTest::newRow("password asked twice")
        << QStringList{"=> 220 Ready.", user, "PASS p => 331 Again."} << 331 << "Again.\r\n";
    QTest::newRow("TYPE refused") << QStringList{"=> 220 Ready.", user, pass,
                                                 "TYPE I => 504 No binary."}
                                  << 504 << "No binary.\r\n";
}

void TestFtpScripted::connectOutcome()
{
    QFETCH(QStringList, dialogue);
    QFETCH(int, refusedCode);
    QFETCH(QString, message);

    ScriptedFtpServer server;
    for (const QString& pair : dialogue) {
        QStringList parts = pair.split("=> ");
        std::string answer = parts[1].toStdString();
        if (answer.back() != '\n')
            answer += "\r\n";
        if (!parts[0].isEmpty())
            server.expect(parts[0].trimmed().toStdString());
        server.send(answer);
    }
    server.holdUntilClosed();
    server.start();

    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    int code = 0;
    QString what;
    try {
        ftp.Connect(true, 5000);
    } catch (const EIdProtocolReplyError& e) {
        code = e.ReplyErrorCode();
        what = e.what();
    }
    QCOMPARE(code, refusedCode);
    QCOMPARE(what, message);
    if (refusedCode == 0) {
        QVERIFY(ftp.Connected());
        QVERIFY(rec.hasStatus("7 Connection established"));
        ftp.Disconnect();
    } else {
        QVERIFY(!ftp.Connected());
        QVERIFY(!rec.hasStatus("7 Connection established"));
        QVERIFY(rec.hasStatus("3 Disconnecting."));
        QVERIFY(rec.hasStatus("4 Disconnected."));
    }
    QCOMPARE(rec.disconnects, 1);
    SERVER_OK(server);
}

// The server drops or resets the connection at each stage: the notification fires once, the
// operation raises, so does the next one, and a new Connect logs in afresh.
void TestFtpScripted::droppedConnection_data()
{
    QTest::addColumn<QString>("stage");
    QTest::addColumn<bool>("reset");
    for (bool reset : {false, true})
        for (const char* stage :
             {"greeting", "USER", "PASS", "TYPE", "SYST", "between commands", "CWD", "PWD", "PASV",
              "STOR before data", "STOR during data", "STOR after data"})
            QTest::addRow("%s%s", stage, reset ? ", reset" : "") << stage << reset;
}

void TestFtpScripted::droppedConnection()
{
    QFETCH(QString, stage);
    QFETCH(bool, reset);
    ScriptedFtpServer server;
    const QStringList login = {"greeting", "USER", "PASS", "TYPE", "SYST"};
    int cut = login.indexOf(stage);
    if (cut != 0)
        server.reply("220 Ready.");
    if (cut < 0 || cut > 1)
        server.on("USER u", "331 Password required.");
    else if (cut == 1)
        server.expect("USER u");
    if (cut < 0 || cut > 2)
        server.on("PASS p", "230 Logged in.");
    else if (cut == 2)
        server.expect("PASS p");
    if (cut < 0 || cut > 3)
        server.on("TYPE I", "200 Type set.");
    else if (cut == 3)
        server.expect("TYPE I");
    if (cut < 0)
        server.on("SYST", "215 UNIX");
    else if (cut == 4)
        server.expect("SYST");
    if (stage == "CWD")
        server.expect("CWD /www");
    if (stage == "PWD")
        server.expect("PWD");
    if (stage == "PASV")
        server.expect("PASV");
    if (stage.startsWith("STOR"))
        server.pasv().expect("STOR a.bin");
    if (stage == "STOR during data")
        server.reply("150 Go ahead.").openData().readData(8196);
    if (stage == "STOR after data")
        server.reply("150 Go ahead.").openData().readDataToEnd(false);
    reset ? server.reset() : server.drop();
    loginScript(server.acceptNext()).holdUntilClosed();
    server.start();

    QString path = file("a.bin", patternBytes(8196 * 200));
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    bool raised = false;
    bool graceful = false;
    try {
        ftp.Connect(true, 5000);
        if (stage == "CWD" || stage == "between commands")
            ftp.ChangeDir("/www");
        else if (stage == "PWD")
            ftp.RetrieveCurrentDir();
        else
            ftp.Put(path.toStdString(), "a.bin");
    } catch (const EIdConnClosedGracefully&) {
        raised = graceful = true;
    } catch (const EIdException&) {
        raised = true;
    }
    QVERIFY(raised);
    // Where the server closes in order while the client only waits, that is what it is told.
    if (!reset && (login.contains(stage) || stage == "CWD" || stage == "PWD" || stage == "PASV" ||
                   stage == "STOR before data"))
        QVERIFY(graceful);
    if (stage == "STOR during data" || stage == "STOR after data")
        QCOMPARE(rec.workEnds, 1);
    // A reset that comes before the client saw its connect complete fails the connect itself:
    // no session was open, so there is nothing to notify.
    const int opened = rec.hasStatus("2 Connected.") ? 1 : 0;
    QVERIFY(opened || (stage == "greeting" && reset));
    QCOMPARE(rec.disconnects, opened);
    QCOMPARE(rec.hasStatus("4 Disconnected."), bool(opened));
    QVERIFY(!ftp.Connected());
    QVERIFY_THROWS_EXCEPTION(EIdNotConnected, ftp.ChangeDir("/"));
    QCOMPARE(rec.disconnects, opened);

    rec.sent.clear();
    ftp.Connect(true, 5000);
    QVERIFY(ftp.Connected());
    QCOMPARE(toList(rec.commands()), QStringList({"USER u", "PASS p", "TYPE I", "SYST"}));
    ftp.Disconnect();
    QCOMPARE(rec.disconnects, opened + 1);
    SERVER_OK(server);
}

void TestFtpScripted::pwdReplies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("dir");

    QTest::newRow("usual") << QByteArray("257 \"/public_html\" is current.")
                           << QByteArray("/public_html");
    QTest::newRow("trailing slash")
        << QByteArray("257 \"/www/\" is current.") << QByteArray("/www/");
    QTest::newRow("doubled quote") << QByteArray("257 \"/a\"\"b\"") << QByteArray("/a\"b");
    QTest::newRow("first line counts")
        << QByteArray("257-\"/first\" is it\r\n257 \"/second\" is not") << QByteArray("/first");
    QTest::newRow("NUL in the name") << QByteArray("257 \"/a\0b\"", 11) << QByteArray("/a\0b", 4);
    QTest::newRow("no quotes") << QByteArray("257 /www is current.") << QByteArray("");
}

void TestFtpScripted::pwdReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, dir);
    ScriptedFtpServer server;
    loginScript(server).expect("PWD").send(reply.toStdString() + "\r\n").holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.Connect(true, 5000);
    QCOMPARE(QByteArray::fromStdString(ftp.RetrieveCurrentDir()), dir);
    ftp.Disconnect();
    SERVER_OK(server);
}

// What a CWD gets back. Broken replies close the session, since nothing after them can be
// trusted; a refused one leaves it in step.
void TestFtpScripted::oddReplies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("multi-line") << QByteArray("250-Changed\r\n250 to /www\r\n") << "ok"
                                << QByteArray();
    QTest::newRow("200") << QByteArray("200 OK\r\n") << "ok" << QByteArray();
    QTest::newRow("in pieces") << QByteArray("2") << "ok" << QByteArray();
    QTest::newRow("refused with NUL")
        << QByteArray("550 no\0such\r\n", 13) << "refused" << QByteArray("no\xEF\xBF\xBDsuch\r\n");
    QTest::newRow("no code") << QByteArray("Directory changed\r\n") << "broken" << QByteArray();
    QTest::newRow("binary garbage")
        << QByteArray("\x00\xff\x01\x02\r\n", 6) << "broken" << QByteArray();
    QTest::newRow("over-long line") << "250 " + QByteArray(20000, 'x') + "\r\n"
                                    << "too long" << QByteArray();
    QTest::newRow("421") << QByteArray("421 Shutting down.\r\n") << "closing"
                         << QByteArray("Shutting down.\r\n");
}

void TestFtpScripted::oddReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, outcome);
    QFETCH(QByteArray, message);
    ScriptedFtpServer server;
    loginScript(server).expect("CWD /www");
    if (reply == "2")
        server.send("2").send("50 Cha").send("nged.\r").send("\n");
    else
        server.send(reply.toStdString());
    bool inStep = outcome == "ok" || outcome == "refused";
    if (inStep)
        server.on("PWD", "257 \"/www\"");
    server.holdUntilClosed();
    server.start();

    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.Connect(true, 5000);
    QString got = "ok";
    QByteArray what;
    try {
        ftp.ChangeDir("/www");
    } catch (const EIdProtocolReplyError& e) {
        got = e.ReplyErrorCode() == 421 ? "closing" : "refused";
        what = e.what();
    } catch (const EIdReplyRFCError&) {
        got = "broken";
    } catch (const EIdReadLnMaxLineLengthExceeded&) {
        got = "too long";
    }
    QCOMPARE(got, outcome);
    if (!message.isEmpty())
        QCOMPARE(what, message);
    QCOMPARE(ftp.Connected(), inStep);
    if (inStep) {
        QCOMPARE(ftp.RetrieveCurrentDir(), std::string("/www"));
        ftp.Disconnect();
    }
    QCOMPARE(rec.disconnects, 1);
    SERVER_OK(server);
}

// A name holding CR, LF or NUL is refused before anything goes out: no injected command.
void TestFtpScripted::argumentsWithLineBreaks_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QByteArray>("argument");

    QTest::newRow("CWD with CR LF") << "cwd" << QByteArray("/www\r\nDELE index.html");
    QTest::newRow("CWD with LF") << "cwd" << QByteArray("/www\nDELE x");
    QTest::newRow("MKD with CR") << "mkd" << QByteArray("/www\rRMD /");
    QTest::newRow("STOR with NUL") << "stor" << QByteArray("a\0b", 3);
    QTest::newRow("STOR with LF") << "stor" << QByteArray("a.html\nDELE b");
    QTest::newRow("user with CR LF") << "user" << QByteArray("u\r\nSITE EXEC x");
    QTest::newRow("password with LF") << "password" << QByteArray("p\nDELE x");
}

void TestFtpScripted::argumentsWithLineBreaks()
{
    QFETCH(QString, operation);
    QFETCH(QByteArray, argument);
    std::string arg(argument.constData(), std::size_t(argument.size()));
    bool atLogin = operation == "user" || operation == "password";
    ScriptedFtpServer server;
    if (atLogin)
        server.reply("220 Ready.").holdUntilClosed();
    else
        loginScript(server).on("PWD", "257 \"/\"").holdUntilClosed();
    server.start();

    QString path = file("a.html", "<p>x</p>");
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    if (atLogin) {
        (operation == "user" ? ftp.Username : ftp.Password) = arg;
        QVERIFY_THROWS_EXCEPTION(EIdFTPIllegalArgument, ftp.Connect(true, 5000));
        QVERIFY(rec.events.empty());
        // Nothing was opened: the scripted server is still waiting for its one client.
        configure(ftp, server);
        ftp.Connect(false, 5000);
        ftp.Disconnect();
        SERVER_OK(server);
        return;
    }
    ftp.Connect(true, 5000);
    std::size_t sentBefore = rec.sent.size();
    if (operation == "cwd")
        QVERIFY_THROWS_EXCEPTION(EIdFTPIllegalArgument, ftp.ChangeDir(arg));
    else if (operation == "mkd")
        QVERIFY_THROWS_EXCEPTION(EIdFTPIllegalArgument, ftp.MakeDir(arg));
    else
        QVERIFY_THROWS_EXCEPTION(EIdFTPIllegalArgument, ftp.Put(path.toStdString(), arg));
    QCOMPARE(rec.sent.size(), sentBefore);
    QCOMPARE(ftp.RetrieveCurrentDir(), std::string("/"));
    ftp.Disconnect();
    SERVER_OK(server);
}

// A local file that cannot be opened fails the store before anything is sent.
void TestFtpScripted::unreadableLocalFile_data()
{
    QTest::addColumn<QByteArray>("path"); // relative to the temporary directory
    QTest::newRow("missing") << QByteArray("missing.html");
    QTest::newRow("a directory") << QByteArray(".");
    QTest::newRow("NUL in the path") << QByteArray("a.html\0.x", 9);
}

void TestFtpScripted::unreadableLocalFile()
{
    QFETCH(QByteArray, path);
    file("a.html", "<p>x</p>");
    std::string full = QFile::encodeName(m_dir.path()).toStdString() + "/" +
                       std::string(path.constData(), std::size_t(path.size()));
    ScriptedFtpServer server;
    loginScript(server).on("PWD", "257 \"/\"").holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.Connect(true, 5000);
    std::size_t sentBefore = rec.sent.size();
    QVERIFY_THROWS_EXCEPTION(EFOpenError, ftp.Put(full, "a.html"));
    QCOMPARE(rec.sent.size(), sentBefore);
    QCOMPARE(rec.workEnds, 0);
    QCOMPARE(ftp.RetrieveCurrentDir(), std::string("/"));
    ftp.Disconnect();
    SERVER_OK(server);
}

// The server greets and then never answers: the pump keeps running, and a Disconnect from
// inside it ends the wait; the client then connects again.
void TestFtpScripted::serverThatNeverAnswers()
{
    ScriptedFtpServer silent;
    silent.reply("220 Ready.").expect("USER u").holdUntilClosed();
    silent.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, silent);
    int pumpsWhileWaiting = 0;
    rec.onPump = [&] {
        if (rec.sent.empty())
            return;
        if (++pumpsWhileWaiting == 5)
            ftp.Disconnect();
    };
    QVERIFY_THROWS_EXCEPTION(EIdNotConnected, ftp.Connect(true, 5000));
    QCOMPARE(pumpsWhileWaiting, 5);
    QCOMPARE(rec.disconnects, 1);
    QVERIFY(rec.hasStatus("3 Disconnecting."));
    QVERIFY(!ftp.Connected());
    SERVER_OK(silent);

    rec.onPump = nullptr;
    ScriptedFtpServer next;
    loginScript(next).holdUntilClosed();
    next.start();
    configure(ftp, next);
    ftp.Connect(true, 5000);
    QVERIFY(ftp.Connected());
    ftp.Disconnect();
    QCOMPARE(rec.disconnects, 2);
    SERVER_OK(next);
}

// A listener whose queue is full drops the SYN, so the TCP connection never comes: the time-out
// ends the wait, or a Disconnect from the pump does. No connection, no notification.
void TestFtpScripted::connectTimeOut_data()
{
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("disconnectFromPump");
    QTest::newRow("time-out") << 300 << false;
    // 0 and a negative time-out both mean the default of 120 s: still waiting after 4 pumps.
    QTest::newRow("no time-out, disconnect from the pump") << 0 << true;
    QTest::newRow("negative time-out, disconnect from the pump") << -300 << true;
}

void TestFtpScripted::connectTimeOut()
{
    QFETCH(int, timeoutMs);
    QFETCH(bool, disconnectFromPump);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    QCOMPARE(::listen(listener, 0), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }

    TIdFTP ftp;
    Recorder rec(ftp);
    ftp.Host = "127.0.0.1";
    ftp.Port = ntohs(a.sin_port);
    if (disconnectFromPump) {
        rec.onPump = [&] {
            if (rec.pumps == 4)
                ftp.Disconnect();
        };
        QVERIFY_THROWS_EXCEPTION(EIdNotConnected, ftp.Connect(true, timeoutMs));
        QCOMPARE(rec.pumps, 4);
    } else {
        try {
            ftp.Connect(true, timeoutMs);
            QFAIL("connected");
        } catch (const EIdConnectTimeout& e) {
            QCOMPARE(QString(e.what()), QString("Connect timed out."));
        }
        QVERIFY(rec.pumps >= 3);
    }
    QVERIFY(rec.hasStatus("1 Connecting to 127.0.0.1."));
    QVERIFY(!rec.hasStatus("2 Connected."));
    QVERIFY(!rec.hasStatus("3 Disconnecting."));
    QCOMPARE(rec.disconnects, 0);
    QVERIFY(!ftp.Connected());
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

// The data connection goes to the host of the control connection, whatever the 227 names.
void TestFtpScripted::passiveIgnoresTheAddressIn227()
{
    QByteArray bytes = patternBytes(30000);
    ScriptedFtpServer server;
    loginScript(server)
        .pasv("127.0.0.2")
        .expect("STOR a.bin")
        .reply("150 Go ahead.")
        .openData()
        .readDataToEnd()
        .reply("226 Transfer complete.")
        .holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.Connect(true, 5000);
    ftp.Put(file("a.bin", bytes).toStdString(), "a.bin");
    ftp.Disconnect();
    SERVER_OK(server);
    QCOMPARE(QByteArray::fromStdString(server.data()), bytes);
    QVERIFY(!server.dataWasReset());
}

// Blocks of at most 8196 bytes, the running count after each, the start with the size and one
// end. One kernel write may cover several blocks, but a pump comes before the first count of
// each write and at most 16 counts follow one another without one.
void TestFtpScripted::workEvents_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("one byte") << 1;
    QTest::newRow("one block") << 8196;
    QTest::newRow("one block and a byte") << 8197;
    QTest::newRow("several blocks") << 50000;
}

void TestFtpScripted::workEvents()
{
    QFETCH(int, size);
    QByteArray bytes = patternBytes(size);
    ScriptedFtpServer server;
    loginScript(server)
        .pasv()
        .expect("STOR w.bin")
        .reply("150 Go ahead.")
        .openData()
        .readDataToEnd()
        .reply("226 Transfer complete.")
        .holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.Connect(true, 5000);
    rec.events.clear();
    rec.tracePumps = true;
    ftp.Put(file("w.bin", bytes).toStdString(), "w.bin");
    ftp.Disconnect();
    SERVER_OK(server);
    QCOMPARE(QByteArray::fromStdString(server.data()), bytes);

    QCOMPARE(rec.workBegin, std::int64_t(size));
    QCOMPARE(rec.workEnds, 1);
    std::vector<std::int64_t> expected;
    for (std::int64_t n = 8196; n < size; n += 8196)
        expected.push_back(n);
    if (size > 0)
        expected.push_back(size);
    QCOMPARE(rec.work, expected);

    int sincePump = -1; // block events since the last pump; -1 before the first pump
    bool begun = false, ended = false;
    for (const std::string& e : rec.events) {
        if (e == "pump" && begun)
            sincePump = 0;
        if (e.rfind("begin", 0) == 0)
            begun = true;
        if (e.rfind("work", 0) == 0) {
            QVERIFY2(sincePump >= 0, "a block event came before any pump");
            QVERIFY2(++sincePump <= 16, "more than 16 block events without a pump");
        }
        if (e == "end") {
            ended = true;
            QVERIFY(begun);
        }
        // The transfer is under way until its final reply.
        if (e.rfind("recv 226", 0) == 0)
            QVERIFY2(!ended, "the transfer ended before its final reply");
        if (e.rfind("sent STOR", 0) == 0)
            QVERIFY2(!begun, "the transfer began before STOR");
    }
    QVERIFY(rec.hasStatus("6 Starting FTP transfer"));
    QVERIFY(!rec.hasStatus("8 Transfer aborted"));
}

// Abort of a store from the work event (as the window does) or from the pump, with each order
// of replies a server may give: the store is never taken as done, and the next command gets
// its own reply.
void TestFtpScripted::abortStore_data()
{
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<bool>("abortedStatus");
    QTest::addColumn<bool>("fromPump");

    for (bool fromPump : {false, true}) {
        const char* where = fromPump ? ", from the pump" : ", from the work event";
        QTest::addRow("426 then 226%s", where)
            << QStringList{"426 Transfer aborted.", "226 ABOR successful."} << true << fromPump;
        QTest::addRow("426 then 451%s", where)
            << QStringList{"426 Transfer aborted.", "451 Aborted by request."} << true << fromPump;
        QTest::addRow("450 then 225%s", where)
            << QStringList{"450 Transfer aborted.", "225 ABOR successful."} << true << fromPump;
        QTest::addRow("226 then 225%s", where)
            << QStringList{"226 Transfer complete.", "225 No transfer to abort."} << false
            << fromPump;
        QTest::addRow("a single 225%s", where)
            << QStringList{"225 ABOR successful; data channel closed."} << false << fromPump;
    }
}

void TestFtpScripted::abortStore()
{
    QFETCH(QStringList, replies);
    QFETCH(bool, abortedStatus);
    QFETCH(bool, fromPump);

    ScriptedFtpServer server;
    loginScript(server)
        .pasv()
        .expect("STOR big.bin")
        .reply("150 Go ahead.")
        .openData()
        .readData(8196)
        .expect("ABOR");
    for (const QString& reply : replies)
        server.reply(reply.toStdString());
    server.readDataToEnd().on("CWD /next", "250 OK.").holdUntilClosed();
    server.start();

    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.Connect(true, 5000);
    bool abortDue = false;
    rec.onWork = [&](std::int64_t) {
        if (rec.work.size() != 1)
            return;
        if (fromPump)
            abortDue = true;
        else
            ftp.Abort();
    };
    rec.onPump = [&] {
        if (abortDue) {
            abortDue = false;
            ftp.Abort();
        }
    };
    QString path = file("big.bin", patternBytes(8196 * 400));
    QCOMPARE(storeResult(ftp, path, "big.bin"), QString("aborted"));
    QCOMPARE(rec.hasStatus("8 Transfer aborted"), abortedStatus);
    QCOMPARE(rec.workEnds, 1);
    // Within one write of the client: no block event after the one that aborted.
    QCOMPARE(rec.work.front(), std::int64_t(8196));
    QVERIFY(rec.work.size() <= (fromPump ? 16 : 1));
    ftp.ChangeDir("/next");
    QVERIFY(ftp.Connected());
    ftp.Disconnect();
    SERVER_OK(server);
    QVERIFY(server.dataWasReset());
    QCOMPARE(int(std::count(rec.sent.begin(), rec.sent.end(), "ABOR\r\n")), 1);
}

// How a store ends by the final reply and its timing. Only a 2xx after the whole file, with the
// data connection ended in order, counts as stored; a 426 or 450 that no ABOR asked for is the
// final reply (no second one is awaited). Each time the next command gets its own reply.
void TestFtpScripted::storeOutcome_data()
{
    QTest::addColumn<QString>("data"); // all: read to the end; early: reply while reading on;
                                       // cut: close the data connection early, then reply
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<bool>("abortedStatus");

    QTest::newRow("226 after the file") << "all"
                                        << "226 Transfer complete."
                                        << "stored" << false;
    QTest::newRow("250 after the file") << "all"
                                        << "250 OK."
                                        << "stored" << false;
    QTest::newRow("225 after the file") << "all"
                                        << "225 Closing."
                                        << "stored" << false;
    QTest::newRow("226 while data still comes") << "early"
                                                << "226 Transfer complete."
                                                << "incomplete" << false;
    QTest::newRow("226 after cutting the data connection") << "cut"
                                                           << "226 Transfer complete."
                                                           << "incomplete" << false;
    QTest::newRow("426 after the file") << "all"
                                        << "426 Connection closed; transfer aborted."
                                        << "aborted" << true;
    QTest::newRow("450 after the file") << "all"
                                        << "450 Transfer aborted."
                                        << "aborted" << true;
    QTest::newRow("426 after cutting the data connection") << "cut"
                                                           << "426 Failure reading network stream."
                                                           << "aborted" << true;
    QTest::newRow("451 after the file") << "all"
                                        << "451 Local error."
                                        << "refused 451" << false;
    QTest::newRow("552 after the file") << "all"
                                        << "552 Quota exceeded."
                                        << "refused 552" << false;
    QTest::newRow("200 after the file") << "all"
                                        << "200 Odd."
                                        << "refused 200" << false;
}

void TestFtpScripted::storeOutcome()
{
    QFETCH(QString, data);
    QFETCH(QString, reply);
    QFETCH(QString, outcome);
    QFETCH(bool, abortedStatus);

    // When the server stops reading early, the file is larger than what the socket buffers on
    // the way may hold (up to 36 MiB here), so that the client is still sending.
    const std::int64_t size = std::int64_t(data == "all" ? 1 : 128) << 20;
    ScriptedFtpServer server;
    loginScript(server).pasv().expect("STOR a.bin").reply("150 Go ahead.").openData();
    if (data == "all")
        server.readDataToEnd(false).reply(reply.toStdString());
    else if (data == "early")
        server.readData(8196).reply(reply.toStdString()).readDataToEnd(false);
    else
        server.readData(8196).closeData().reply(reply.toStdString());
    server.on("CWD /next", "250 OK.").holdUntilClosed();
    server.start();

    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.Connect(true, 5000);
    QCOMPARE(storeResult(ftp, sparseFile(m_dir.filePath("a.bin"), size), "a.bin"), outcome);
    QCOMPARE(rec.hasStatus("8 Transfer aborted"), abortedStatus);
    QCOMPARE(rec.workEnds, 1);
    ftp.ChangeDir("/next");
    QCOMPARE(rec.disconnects, 0);
    ftp.Disconnect();
    SERVER_OK(server);
    if (data == "all") {
        QCOMPARE(server.dataCount(), std::uint64_t(size));
        QVERIFY(!server.dataWasReset());
    }
}

void TestFtpScripted::storRefused()
{
    ScriptedFtpServer server;
    loginScript(server)
        .pasv()
        .expect("STOR a.bin")
        .reply("553 Not allowed.")
        .on("CWD /next", "250 OK.")
        .holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.Connect(true, 5000);
    try {
        ftp.Put(file("a.bin", "x").toStdString(), "a.bin");
        QFAIL("stored");
    } catch (const EIdProtocolReplyError& e) {
        QCOMPARE(e.ReplyErrorCode(), 553);
        QCOMPARE(QString(e.what()), QString("Not allowed.\r\n"));
    }
    QCOMPARE(rec.workBegin, std::int64_t(-1));
    QCOMPARE(rec.workEnds, 0);
    ftp.ChangeDir("/next");
    ftp.Disconnect();
    SERVER_OK(server);
}

// Active mode: PORT (EPRT over IPv6) with the control connection's local address; the server's
// data connection is taken only from the server's own host.
void TestFtpScripted::activeMode_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("IPv4") << "127.0.0.1";
    QTest::newRow("IPv6") << "::1";
}

void TestFtpScripted::activeMode()
{
    QFETCH(QString, host);
    bool v6 = host.contains(':');
    if (v6 && !ipv6Loopback())
        QSKIP("no IPv6 loopback here");
    QByteArray bytes = patternBytes(100000);
    ScriptedFtpServer server(host.toStdString());
    loginScript(server).expectPort().expect("STOR a.bin").reply("150 Go ahead.");
    if (!v6)
        server.strangerConnects("127.0.0.2");
    server.openData().readDataToEnd().reply("226 Transfer complete.").holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server, host.toStdString());
    ftp.Passive = false;
    ftp.Connect(true, 5000);
    ftp.Put(file("a.bin", bytes).toStdString(), "a.bin");
    ftp.Disconnect();
    SERVER_OK(server);
    QCOMPARE(QByteArray::fromStdString(server.data()), bytes);
    QString port = QString::fromStdString(rec.commands()[4]);
    QVERIFY2(port.startsWith(v6 ? "EPRT |2|::1|" : "PORT 127,0,0,1,"), qPrintable(port));
}

void TestFtpScripted::passiveOverIpv6UsesEpsv()
{
    if (!ipv6Loopback())
        QSKIP("no IPv6 loopback here");
    QByteArray bytes = patternBytes(20000);
    ScriptedFtpServer server("::1");
    loginScript(server)
        .epsv()
        .expect("STOR a.bin")
        .reply("150 Go ahead.")
        .openData()
        .readDataToEnd()
        .reply("226 Transfer complete.")
        .holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server, "::1");
    ftp.Connect(true, 5000);
    QVERIFY(rec.hasStatus("1 Connecting to ::1."));
    ftp.Put(file("a.bin", bytes).toStdString(), "a.bin");
    ftp.Disconnect();
    SERVER_OK(server);
    QCOMPARE(QByteArray::fromStdString(server.data()), bytes);
}

// An exception escaping a handler of the client during an operation: the operation reads the
// replies still due, then raises that exception; the session stays open and in step, so the
// next command gets its own reply.
void TestFtpScripted::handlerThrows_data()
{
    QTest::addColumn<QString>("handler");
    QTest::addColumn<QString>("dialogue"); // how far the store gets: none, pasv, stor; or cwd

    QTest::newRow("status at the start of a store") << "status 6"
                                                    << "none";
    QTest::newRow("protocol log, PASV sent") << "sent PASV"
                                             << "pasv";
    QTest::newRow("protocol log, 150 received") << "recv 150"
                                                << "stor";
    QTest::newRow("work begin") << "begin"
                                << "stor";
    QTest::newRow("work, first block") << "work"
                                       << "stor";
    QTest::newRow("pump during the data, every time") << "pump"
                                                      << "stor";
    QTest::newRow("work end") << "end"
                              << "stor";
    QTest::newRow("protocol log, final reply received") << "recv 226"
                                                        << "stor";
    QTest::newRow("protocol log, CWD's reply received") << "recv 250"
                                                        << "cwd";
}

void TestFtpScripted::handlerThrows()
{
    QFETCH(QString, handler);
    QFETCH(QString, dialogue);
    ScriptedFtpServer server;
    loginScript(server);
    if (dialogue == "cwd")
        server.on("CWD /www", "250 OK.");
    if (dialogue == "pasv")
        server.pasv();
    if (dialogue == "stor")
        server.pasv()
            .expect("STOR a.bin")
            .reply("150 Go ahead.")
            .openData()
            .readDataToEnd(false)
            .reply("226 Transfer complete.");
    server.on("PWD", "257 \"/next\"").holdUntilClosed();
    server.start();

    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.Connect(true, 5000);

    const std::string h = handler.toStdString();
    auto onStatus = ftp.OnStatus;
    ftp.OnStatus = [&](TIdStatus code, const std::string& text) {
        onStatus(code, text);
        if (h == "status " + std::to_string(code))
            throw HandlerFailure();
    };
    auto onSent = rec.log.OnSent;
    rec.log.OnSent = [&](const std::string& t, const std::string& data) {
        onSent(t, data);
        if (h == "sent " + data.substr(0, data.size() - 2))
            throw HandlerFailure();
    };
    auto onReceived = rec.log.OnReceived;
    rec.log.OnReceived = [&](const std::string& t, const std::string& data) {
        onReceived(t, data);
        if (h == "recv " + data.substr(0, 3))
            throw HandlerFailure();
    };
    auto onBegin = ftp.OnWorkBegin;
    ftp.OnWorkBegin = [&](TWorkMode mode, std::int64_t size) {
        onBegin(mode, size);
        if (h == "begin")
            throw HandlerFailure();
    };
    auto onWork = ftp.OnWork;
    ftp.OnWork = [&](TWorkMode mode, std::int64_t count) {
        onWork(mode, count);
        if (h == "work")
            throw HandlerFailure();
    };
    auto onEnd = ftp.OnWorkEnd;
    ftp.OnWorkEnd = [&](TWorkMode mode) {
        onEnd(mode);
        if (h == "end")
            throw HandlerFailure();
    };
    rec.onPump = [&] {
        if (h == "pump" && rec.workBegin >= 0)
            throw HandlerFailure();
    };

    if (dialogue == "cwd")
        QVERIFY_THROWS_EXCEPTION(HandlerFailure, ftp.ChangeDir("/www"));
    else
        QVERIFY_THROWS_EXCEPTION(
            HandlerFailure, ftp.Put(file("a.bin", patternBytes(8196 * 64)).toStdString(), "a.bin"));
    if (h == "work")
        QCOMPARE(rec.work.size(), std::size_t(1));
    if (dialogue == "stor")
        QCOMPARE(rec.workEnds, h == "recv 150" ? 0 : 1);
    QVERIFY(ftp.Connected());
    QCOMPARE(rec.disconnects, 0);
    rec.onPump = nullptr;
    QCOMPARE(ftp.RetrieveCurrentDir(), std::string("/next"));
    ftp.Disconnect();
    SERVER_OK(server);
}

// The control connection sends keep-alive probes after a minute of silence, so that a long
// store does not lose it to a NAT or a firewall. The client's socket is found among this
// process's descriptors by its peer, the scripted server.
void TestFtpScripted::controlConnectionKeepsAlive()
{
    ScriptedFtpServer server;
    loginScript(server).holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.Connect(true, 5000);

    int control = -1;
    const QStringList fds = QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System);
    for (const QString& name : fds) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = name.toInt();
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == server.port())
            control = fd;
    }
    QVERIFY(control >= 0);
    auto option = [&](int level, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        return ::getsockopt(control, level, name, &value, &length) == 0 ? value : -1;
    };
    QCOMPARE(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPCNT), 4);
    ftp.Disconnect();
    SERVER_OK(server);
}

// A file beyond 4 GiB: the size and the counts are 64-bit, every block of 8196 bytes is
// reported across the 2 GiB mark (a signed 32-bit count) and the 4 GiB mark (an unsigned one),
// and the store completes (a sparse file, counted not stored).
void TestFtpScripted::sizesBeyond32Bits()
{
    const std::int64_t size = (std::int64_t(1) << 32) + 12345;
    QString path = sparseFile(m_dir.filePath("huge.bin"), size);
    QVERIFY(!path.isEmpty());

    ScriptedFtpServer server;
    loginScript(server)
        .pasv()
        .expect("STOR huge.bin")
        .reply("150 Go ahead.")
        .openData()
        .readDataToEnd(false)
        .reply("226 Transfer complete.")
        .holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    ftp.AntiFreeze = nullptr;
    configure(ftp, server);
    std::int64_t last = 0, events = 0, wrongSteps = 0;
    ftp.OnWork = [&](TWorkMode, std::int64_t count) {
        wrongSteps += count != last + std::min<std::int64_t>(8196, size - last);
        last = count;
        ++events;
    };
    ftp.Connect(true, 5000);
    ftp.Put(path.toStdString(), "huge.bin");
    ftp.Disconnect();
    SERVER_OK(server);
    QCOMPARE(rec.workBegin, size);
    QCOMPARE(last, size);
    QCOMPARE(wrongSteps, std::int64_t(0));
    QCOMPARE(events, (size + 8195) / 8196);
    QCOMPARE(server.dataCount(), std::uint64_t(size));
}

// Disconnect or Quit from inside the pump in the middle of a store: the store ends by
// exception with its end event, the notification fires once, the cut-off data connection is
// reset rather than ended in order, and the client connects again.
void TestFtpScripted::endedFromThePumpDuringStore_data()
{
    QTest::addColumn<bool>("quit");
    QTest::newRow("disconnect") << false;
    QTest::newRow("quit") << true;
}

void TestFtpScripted::endedFromThePumpDuringStore()
{
    QFETCH(bool, quit);
    ScriptedFtpServer server;
    loginScript(server)
        .pasv()
        .expect("STOR a.bin")
        .reply("150 Go ahead.")
        .openData()
        .readData(8196)
        .readDataToEnd(false);
    if (quit)
        server.expect("QUIT");
    server.holdUntilClosed().acceptNext().send("220 Again.\r\n").holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.Connect(true, 5000);
    bool ended = false;
    rec.onPump = [&] {
        if (!ended && rec.work.size() >= 2) {
            ended = true;
            quit ? ftp.Quit() : ftp.Disconnect();
        }
    };
    QVERIFY_THROWS_EXCEPTION(
        EIdNotConnected, ftp.Put(file("a.bin", patternBytes(8196 * 64)).toStdString(), "a.bin"));
    QCOMPARE(rec.workEnds, 1);
    QCOMPARE(rec.disconnects, 1);
    QVERIFY(!ftp.Connected());
    rec.onPump = nullptr;
    ftp.Connect(false, 5000);
    QVERIFY(ftp.Connected());
    ftp.Disconnect();
    QCOMPARE(rec.disconnects, 2);
    SERVER_OK(server);
    QVERIFY(server.dataWasReset());
}

// An ABOR sent while nothing runs gets its reply; the next command must not take it for its own.
void TestFtpScripted::abortWhileIdleKeepsRepliesInStep()
{
    ScriptedFtpServer server;
    loginScript(server)
        .on("ABOR", "225 No transfer to abort.")
        .on("CWD /www", "250 OK.")
        .holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.Connect(true, 5000);
    ftp.Abort();
    ftp.ChangeDir("/www");
    ftp.Disconnect();
    SERVER_OK(server);
}

// Abort while the PASV reply is awaited: no STOR goes out, the store ends by exception and the
// ABOR's own reply is read before the next command.
void TestFtpScripted::abortBeforeTheStor()
{
    ScriptedFtpServer server;
    loginScript(server)
        .expect("PASV")
        .expect("ABOR")
        .reply("227 Entering Passive Mode (127,0,0,1,4,1).")
        .reply("225 ABOR command successful; data channel closed.")
        .on("CWD /next", "250 OK.")
        .holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.Connect(true, 5000);
    rec.onPump = [&] {
        if (rec.sent.back() == "PASV\r\n")
            ftp.Abort();
    };
    QVERIFY_THROWS_EXCEPTION(EIdTransferAborted,
                             ftp.Put(file("a.bin", "data").toStdString(), "a.bin"));
    rec.onPump = nullptr;
    QCOMPARE(rec.workEnds, 0);
    ftp.ChangeDir("/next");
    ftp.Disconnect();
    SERVER_OK(server);
}

// A handler in the pump disconnects and connects to another server while a store waits: the
// store ends by exception without touching the new session, which then works.
void TestFtpScripted::newSessionFromThePumpDuringStore()
{
    ScriptedFtpServer first;
    loginScript(first)
        .pasv()
        .expect("STOR a.bin")
        .reply("150 Go ahead.")
        .openData()
        .readData(8196)
        .holdUntilClosed();
    first.start();
    ScriptedFtpServer second;
    loginScript(second).on("PWD", "257 \"/second\"").holdUntilClosed();
    second.start();

    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, first);
    ftp.Connect(true, 5000);
    bool switched = false;
    rec.onPump = [&] {
        if (switched || rec.work.empty())
            return;
        switched = true;
        ftp.Disconnect();
        configure(ftp, second);
        ftp.Connect(true, 5000);
    };
    QVERIFY_THROWS_EXCEPTION(
        EIdNotConnected, ftp.Put(file("a.bin", patternBytes(8196 * 64)).toStdString(), "a.bin"));
    QVERIFY(switched);
    QCOMPARE(rec.workEnds, 1);
    QCOMPARE(rec.disconnects, 1);
    QVERIFY(ftp.Connected());
    QCOMPARE(ftp.RetrieveCurrentDir(), std::string("/second"));
    ftp.Disconnect();
    SERVER_OK(first);
    SERVER_OK(second);
}

// A pair of commands sent together (TYPE with the data connection's command, RNFR with RNTO)
// whose first or second command is refused: both replies are read, in order, the operation
// raises the refusal that matters, and the next command gets its own reply.
void TestFtpScripted::refusalInACommandPair_data()
{
    QTest::addColumn<QString>("operation"); // "store" or "rename"
    QTest::addColumn<bool>("passive");
    QTest::addColumn<QStringList>("pair");    // the two commands, as sent
    QTest::addColumn<QStringList>("replies"); // their replies; "pasv" and "port" as served
    QTest::addColumn<int>("raised");          // the code of the refusal raised
    QTest::newRow("TYPE refused, with PASV") << "store" << true << QStringList{"TYPE A", "PASV"}
                                             << QStringList{"504 No ASCII.", "pasv"} << 504;
    QTest::newRow("TYPE refused, with PORT") << "store" << false << QStringList{"TYPE A", "PORT"}
                                             << QStringList{"504 No ASCII.", "port"} << 504;
    QTest::newRow("PASV refused after TYPE")
        << "store" << true << QStringList{"TYPE A", "PASV"}
        << QStringList{"200 Type set to A.", "502 No passive mode."} << 502;
    QTest::newRow("RNFR refused, RNTO out of sequence")
        << "rename" << true << QStringList{"RNFR a.html", "RNTO b.html"}
        << QStringList{"550 No such file.", "503 RNFR first."} << 550;
    QTest::newRow("RNTO refused") << "rename" << true << QStringList{"RNFR a.html", "RNTO b.html"}
                                  << QStringList{"350 Ready for RNTO.", "553 Not allowed."} << 553;
}

void TestFtpScripted::refusalInACommandPair()
{
    QFETCH(QString, operation);
    QFETCH(bool, passive);
    QFETCH(QStringList, pair);
    QFETCH(QStringList, replies);
    QFETCH(int, raised);

    ScriptedFtpServer server;
    loginScript(server);
    for (int i = 0; i < 2; ++i) {
        if (replies[i] == "pasv") {
            server.pasv();
        } else if (replies[i] == "port") {
            server.expectPort();
        } else {
            server.on(pair[i].toStdString(), replies[i].toStdString());
        }
    }
    // Still in step: the next command gets its own reply, not one left over from the pair.
    server.on("PWD", "257 \"/site\" is the current directory.").holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.Passive = passive;
    ftp.Connect(true, 5000);
    const std::size_t before = rec.events.size();
    int code = 0;
    try {
        if (operation == "store") {
            ftp.SetTransferType(TIdFTPTransferType::ftASCII);
            ftp.Put(file("a.html", "<p>a</p>").toStdString(), "a.html");
        } else {
            ftp.Rename("a.html", "b.html");
        }
        QFAIL("the operation succeeded");
    } catch (const EIdProtocolReplyError& e) {
        code = e.ReplyErrorCode();
    }
    QCOMPARE(code, raised);
    QCOMPARE(ftp.RetrieveCurrentDir(), std::string("/site"));
    ftp.Disconnect();
    SERVER_OK(server);
    QCOMPARE(rec.workBegin, std::int64_t(-1));

    // The log shows the wire's order: both commands, then both replies.
    std::vector<std::string> order;
    for (std::size_t i = before; i < rec.events.size(); ++i)
        if (rec.events[i].rfind("sent ", 0) == 0 || rec.events[i].rfind("recv ", 0) == 0)
            order.push_back(rec.events[i]);
    QVERIFY(order.size() >= 3);
    QVERIFY2(QString::fromStdString(order[0]).startsWith("sent " + pair[0]),
             qPrintable(QString::fromStdString(order[0])));
    QVERIFY2(QString::fromStdString(order[1]).startsWith("sent " + pair[1]),
             qPrintable(QString::fromStdString(order[1])));
    QVERIFY(order[2].rfind("recv ", 0) == 0);
}

namespace {

// The sent and received lines from index from on, as "sent X" / "recv X" without line ends,
// one entry per line (a read holding two replies gives two).
QStringList wireFrom(const Recorder& rec, std::size_t from)
{
    QStringList out;
    for (std::size_t i = from; i < rec.events.size(); ++i) {
        const QString e = QString::fromStdString(rec.events[i]);
        if (!e.startsWith("sent ") && !e.startsWith("recv "))
            continue;
        for (const QString& line : e.mid(5).split("\r\n", Qt::SkipEmptyParts))
            out << e.left(5) + line;
    }
    return out;
}

// Whether every command of commands went out before the first reply to any of them came.
bool sentTogether(const QStringList& wire, const QStringList& commands)
{
    for (int i = 0; i < commands.size(); ++i)
        if (i >= wire.size() || wire[i] != "sent " + commands[i])
            return false;
    return true;
}

// Scripts the replies to commands sent together: every command is read, then the replies go
// out in one write, in order. An empty reply, and every one after it, never comes.
void scriptBatch(ScriptedFtpServer& server, const QStringList& commands, const QStringList& replies)
{
    for (const QString& command : commands)
        server.expect(command.toStdString());
    std::string answers;
    for (const QString& reply : replies) {
        if (reply.isEmpty())
            break;
        answers += reply.toStdString() + "\r\n";
    }
    if (!answers.empty())
        server.send(answers);
}

} // namespace

// The commands that follow a log-in (TYPE and SYST) go out together; each reply is judged as
// before, in order, and one that never comes ends the connect with a time-out naming its
// command.
void TestFtpScripted::loginCommandsTogether_data()
{
    QTest::addColumn<QStringList>("replies"); // to TYPE I and SYST; "" for none
    QTest::addColumn<QString>("outcome");     // "ok", "refused <code>", "time-out <command>"
    QTest::addColumn<bool>("notified");       // whether OnAfterClientLogin fired
    QTest::newRow("both accepted")
        << QStringList{"200 Type set.", "215 UNIX Type: L8"} << "ok" << true;
    QTest::newRow("SYST unknown") << QStringList{"200 Type set.", "500 What?"} << "ok" << true;
    QTest::newRow("TYPE refused") << QStringList{"504 No binary.", "215 UNIX Type: L8"}
                                  << "refused 504" << false;
    QTest::newRow("SYST refused") << QStringList{"200 Type set.", "502 Not implemented."}
                                  << "refused 502" << true;
    QTest::newRow("TYPE and SYST refused")
        << QStringList{"504 No binary.", "502 Not implemented."} << "refused 504" << false;
    QTest::newRow("TYPE never answered") << QStringList{""} << "time-out TYPE" << false;
    QTest::newRow("SYST never answered")
        << QStringList{"200 Type set.", ""} << "time-out SYST" << true;
}

void TestFtpScripted::loginCommandsTogether()
{
    QFETCH(QStringList, replies);
    QFETCH(QString, outcome);
    QFETCH(bool, notified);
    ScriptedFtpServer server;
    server.reply("220 Ready.").on("USER u", "331 Password required.").on("PASS p", "230 In.");
    scriptBatch(server, {"TYPE I", "SYST"}, replies);
    server.holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    const QString result = batchOutcome([&] {
        ftp.Connect(true, outcome.startsWith("time-out") ? 1000 : 5000);
        return QString("ok");
    });
    QCOMPARE(result, outcome);
    QCOMPARE(ftp.Connected(), outcome == "ok");
    QCOMPARE(rec.hasStatus("7 Connection established"), outcome == "ok");
    QCOMPARE(std::count(rec.events.begin(), rec.events.end(), "login"), notified ? 1 : 0);
    ftp.Disconnect();
    QCOMPARE(rec.disconnects, 1);
    SERVER_OK(server);
    const QStringList wire = wireFrom(rec, 0);
    const qsizetype in = wire.indexOf("recv 230 In.");
    QVERIFY(in >= 0);
    QVERIFY2(sentTogether(wire.mid(in + 1), {"TYPE I", "SYST"}), qPrintable(wire.join(" | ")));
}

// A directory step sent as one batch: CWD with PWD, or MKD with CWD and PWD. Every reply is
// read, in order, whatever each says, so the next command gets its own reply; a reply that
// never comes ends the session with a time-out naming its command.
void TestFtpScripted::directoryStepTogether_data()
{
    QTest::addColumn<QString>("step");        // "cwd" or "mkd"
    QTest::addColumn<QStringList>("replies"); // "" for none from there on
    QTest::addColumn<QString>("outcome");     // "dir <name>", "none", "refused <code>",
                                              // "time-out <command>"
    const QString pwd = "257 \"/www\" is the current directory.";
    const QString root = "257 \"/\" is the current directory.";
    QTest::newRow("CWD, PWD") << "cwd" << QStringList{"250 OK.", pwd} << "dir /www";
    QTest::newRow("CWD, PWD without a quoted name")
        << "cwd" << QStringList{"250 OK.", "257 /www is current."} << "dir ";
    QTest::newRow("CWD refused") << "cwd" << QStringList{"550 No such directory.", root}
                                 << "refused 550";
    QTest::newRow("CWD and PWD refused")
        << "cwd" << QStringList{"550 No such directory.", "502 No PWD."} << "refused 550";
    QTest::newRow("PWD refused") << "cwd" << QStringList{"250 OK.", "502 No PWD."} << "none";
    QTest::newRow("CWD never answered") << "cwd" << QStringList{""} << "time-out CWD";
    QTest::newRow("PWD never answered") << "cwd" << QStringList{"250 OK.", ""} << "time-out PWD";

    const QString made = "257 \"/www\" created.";
    QTest::newRow("MKD, CWD, PWD") << "mkd" << QStringList{made, "250 OK.", pwd} << "dir /www";
    QTest::newRow("MKD refused, the folder exists")
        << "mkd" << QStringList{"550 Exists.", "250 OK.", pwd} << "refused 550";
    QTest::newRow("MKD refused, no parent")
        << "mkd" << QStringList{"550 No parent.", "550 No such directory.", root} << "refused 550";
    QTest::newRow("MKD refused, all refused")
        << "mkd" << QStringList{"553 Not allowed.", "550 No.", "502 No PWD."} << "refused 553";
    QTest::newRow("CWD refused after MKD")
        << "mkd" << QStringList{made, "550 Permission denied.", root} << "none";
    QTest::newRow("PWD refused after MKD and CWD")
        << "mkd" << QStringList{made, "250 OK.", "502 No PWD."} << "none";
    QTest::newRow("MKD never answered") << "mkd" << QStringList{""} << "time-out MKD";
    QTest::newRow("CWD never answered after MKD")
        << "mkd" << QStringList{made, ""} << "time-out CWD";
    QTest::newRow("PWD never answered after MKD and CWD")
        << "mkd" << QStringList{made, "250 OK.", ""} << "time-out PWD";
}

void TestFtpScripted::directoryStepTogether()
{
    QFETCH(QString, step);
    QFETCH(QStringList, replies);
    QFETCH(QString, outcome);
    const bool timeOut = outcome.startsWith("time-out");
    const QStringList commands =
        step == "cwd" ? QStringList{"CWD /www", "PWD"} : QStringList{"MKD /www", "CWD /www", "PWD"};
    ScriptedFtpServer server;
    loginScript(server);
    scriptBatch(server, commands, replies);
    if (!timeOut)
        server.on("PWD", "257 \"/next\" is the current directory.");
    server.holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    configure(ftp, server);
    ftp.Connect(true, timeOut ? 1000 : 5000);
    const std::size_t before = rec.events.size();
    const QString result = batchOutcome([&] {
        const std::optional<std::string> here =
            step == "cwd" ? ftp.ChangeDirAndReport("/www") : ftp.MakeDirAndReport("/www");
        return here ? "dir " + QString::fromStdString(*here) : QString("none");
    });
    QCOMPARE(result, outcome);
    if (timeOut) {
        // The dialogue is out of step: the session ended.
        QVERIFY(!ftp.Connected());
        QCOMPARE(rec.disconnects, 1);
    } else {
        // In step: the next command gets its own reply, not one left over from the batch.
        QCOMPARE(ftp.RetrieveCurrentDir(), std::string("/next"));
        ftp.Disconnect();
    }
    SERVER_OK(server);
    // The log shows the wire's order: every command of the batch, then the replies.
    const QStringList wire = wireFrom(rec, before);
    QVERIFY2(sentTogether(wire, commands), qPrintable(wire.join(" | ")));
}

int runFtpScriptedTests(int argc, char** argv)
{
    TestFtpScripted test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ftpscripted.moc"
