/*
 * Runs the TIdFTP client against real FTP daemons made by RealServers (vsftpd, ProFTPD, pure-ftpd)
 * and against pyftpdlib, plain and with explicit TLS, in passive and active mode. initTestCase
 * makes a test CA and a 30 MiB file that the tests share. Each test starts its server through
 * START_SERVER, which skips the test when that server is unavailable, or starts pyftpdlib itself.
 * It then runs the whole session inside failureOf, so that the first exception becomes a message
 * instead of ending the test. The checks cover files byte for byte in the server's upload
 * directory and the order of "sent"/"recv" events in the Recorder. ShowOnFailure prints the
 * dialogue and server log when a test fails, and ClientTlsLimit caps the client's TLS version for
 * one test's scope.
 */
#include "ftp/IdTransport.h"
#include "tests/support/ftp/FtpTestKit.h"
#include "tests/support/ftp/RealServers.h"

#include <QDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <openssl/ssl.h>
#include <optional>

using namespace RealServers;

namespace {

// The TLS versions the client offers, for one test.
struct ClientTlsLimit
{
    // Sets the process-wide IdFTPDetail::g_tlsMaxVersion, so it affects every client created while
    // this object lives; 0 leaves the client's default.
    explicit ClientTlsLimit(int version) { IdFTPDetail::g_tlsMaxVersion = version; }
    // Runs on any exit from the test, including an early return from QVERIFY, so the cap never
    // leaks into the next row; copying is deleted so that only one object resets the value.
    ~ClientTlsLimit() { IdFTPDetail::g_tlsMaxVersion = 0; }
    ClientTlsLimit(const ClientTlsLimit&) = delete;
    ClientTlsLimit& operator=(const ClientTlsLimit&) = delete;
};

// On a failed test, the server's logs and what went over the control connection.
struct ShowOnFailure
{
    // References only: the server and Recorder must outlive this object, so it is declared after
    // both of them in each test.
    const FtpServer& server;
    const Recorder& rec;
    // Runs at scope exit, after QVERIFY or QCOMPARE has marked the failure and returned, which is
    // the only point where currentTestFailed can be true.
    ~ShowOnFailure()
    {
        if (!QTest::currentTestFailed())
            return;
        QString dialogue;
        for (const std::string& e : rec.events)
            if (e.rfind("sent PASS", 0) != 0 && e.rfind("work ", 0) != 0)
                dialogue += QString::fromStdString(e).trimmed() + "\n";
        // The client's dialogue comes first, then the server's own log, in one message.
        qInfo().noquote() << "--- client\n" + dialogue + server.log();
    }
};

// Runs step; the client's exception as "Class: message", or empty.
template <typename Step> QString failureOf(Step step)
{
    // Only std::exception is caught; anything else propagates and fails the test.
    try {
        step();
    } catch (const std::exception& e) {
        int status = 0;
        // __cxa_demangle returns a malloc'd buffer, or null on failure, so unique_ptr frees it
        // with free; without a result the mangled name is used instead.
        std::unique_ptr<char, decltype(&std::free)> type(
            abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
        // For example "EIdProtocolReplyError: " followed by the server's reply text, which is the
        // form that loginCommandRefused compares against.
        return QString::fromUtf8(type ? type.get() : typeid(e).name()) + ": " +
               QString::fromUtf8(e.what());
    }
    // An empty string means step returned without throwing.
    return {};
}

// The server, started (or the test skipped, see REAL_SERVER_OR_SKIP).
#define START_SERVER(server, kind, options)                                                        \
    std::unique_ptr<FtpServer> server = makeServer(kind);                                          \
    QVERIFY(server);                                                                               \
    REAL_SERVER_OR_SKIP(*server)                                                                   \
    QVERIFY2(server->start(options),                                                               \
             qPrintable(server->name() + " did not start\n" + server->log()))

} // namespace

// The FTP client against real servers (vsftpd, ProFTPD, pure-ftpd), plain and over TLS,
// passive and active, with a certificate of a test CA.
class TestFtpServers : public QObject
{
    Q_OBJECT

private slots:
    // Runs once: makes the CA and the shared big file that every uploadSite row sends.
    void initTestCase();
    void uploadSite_data();
    void uploadSite();
    void manyFilesOneSession_data();
    void manyFilesOneSession();
    void loginMessageOnce();
    void commandsSentTogether_data();
    void commandsSentTogether();
    void loginAndDirectoryStepsTogether_data();
    void loginAndDirectoryStepsTogether();
    void loginCommandRefused_data();
    void loginCommandRefused();

private:
    // Holds the CA files, the big file and the small source files; it is removed when the test
    // object is destroyed.
    QTemporaryDir m_dir;
    TestCa m_ca;
    QString m_big; // a 30 MiB file
    // Kept in memory so that the uploaded copy can be compared with it without reading the local
    // file again.
    QByteArray m_bigBytes;

    // Builds a server configuration from an int Tls value, with the test CA's certificate and key;
    // pureLevel and tls12Only are passed on for the servers that use them.
    ServerOptions options(int tls, int pureLevel, bool tls12Only) const
    {
        ServerOptions o;
        o.tls = Tls(tls);
        o.certFile = m_ca.certPem;
        o.keyFile = m_ca.keyPem;
        o.pureTlsLevel = pureLevel;
        o.tls12Only = tls12Only;
        return o;
    }
    // Tls::None disables TLS, Tls::Implicit selects implicit TLS, and any other value requires
    // explicit TLS; the client trusts only the test CA.
    void configure(TIdFTP& ftp, const FtpServer& server, int tls, bool passive) const
    {
        ftp.Host = "localhost";
        ftp.Port = server.port();
        ftp.Username = server.user();
        ftp.Password = server.password();
        ftp.Passive = passive;
        ftp.UseTLS = tls == int(Tls::None)       ? TIdUseTLS::utNoTLSSupport
                     : tls == int(Tls::Implicit) ? TIdUseTLS::utUseImplicitTLS
                                                 : TIdUseTLS::utUseRequireTLS;
        ftp.TrustedCertificates = m_ca.caPem.toStdString();
    }
};

void TestFtpServers::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // With SIGPIPE ignored, writing to a socket the server has closed returns an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    QVERIFY(m_ca.make(m_dir.path()));
    m_big = m_dir.filePath("big.bin");
    // (30 << 20) + 7 = 31457287 bytes, 7 bytes past a power of two, so the transfer ends on a
    // short chunk.
    m_bigBytes = patternBytes((30 << 20) + 7);
    QVERIFY(writeFile(m_big, m_bigBytes));
    // Logs where the ProFTPD and pure-ftpd binaries come from.
    qInfo().noquote() << "ProFTPD and pure-ftpd from" << cacheDir();
}

// A row per server, encryption and data connection direction. tls: a Tls value; clientMax: the
// newest TLS version the client offers (0: its default); tls12Only: the server's own limit.
void TestFtpServers::uploadSite_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("tls");
    QTest::addColumn<int>("pureLevel");
    QTest::addColumn<bool>("tls12Only");
    QTest::addColumn<int>("clientMax");
    QTest::addColumn<bool>("passive");
    const int plain = int(Tls::None), tls = int(Tls::Explicit);
    // The OpenSSL constant for TLS 1.2, used as the client's newest version.
    const int v12 = TLS1_2_VERSION;
    // 8 server and encryption combinations in both modes give 16 rows; the two client-capped rows
    // below make 18.
    for (bool passive : {true, false}) {
        const char* mode = passive ? "passive" : "active";
        QTest::addRow("vsftpd, plain, %s", mode) << "vsftpd" << plain << 0 << false << 0 << passive;
        QTest::addRow("vsftpd, TLS, %s", mode) << "vsftpd" << tls << 0 << false << 0 << passive;
        QTest::addRow("ProFTPD, plain, %s", mode)
            << "proftpd" << plain << 0 << false << 0 << passive;
        QTest::addRow("ProFTPD, TLS, %s", mode) << "proftpd" << tls << 0 << false << 0 << passive;
        QTest::addRow("ProFTPD, TLSProtocol TLSv1.2, %s", mode)
            << "proftpd" << tls << 0 << true << 0 << passive;
        QTest::addRow("pure-ftpd, plain, %s", mode)
            << "pure-ftpd" << plain << 0 << false << 0 << passive;
        QTest::addRow("pure-ftpd -Y 1, TLS, %s", mode)
            << "pure-ftpd" << tls << 1 << false << 0 << passive;
        QTest::addRow("pure-ftpd -Y 2, TLS, %s", mode)
            << "pure-ftpd" << tls << 2 << false << 0 << passive;
    }
    // Here the server allows newer TLS but the client offers at most 1.2, so the handshake must
    // settle on 1.2.
    QTest::newRow("vsftpd, TLS 1.2, passive") << "vsftpd" << tls << 0 << false << v12 << true;
    QTest::newRow("pure-ftpd -Y 2, TLS 1.2, passive")
        << "pure-ftpd" << tls << 2 << false << v12 << true;
}

// A site into folders that do not exist yet (made level by level), with a 30 MiB file, an
// empty file and a Japanese name, byte for byte on the server's disk.
void TestFtpServers::uploadSite()
{
    QFETCH(QString, kind);
    QFETCH(int, tls);
    QFETCH(int, pureLevel);
    QFETCH(bool, tls12Only);
    QFETCH(int, clientMax);
    QFETCH(bool, passive);
    // Declares server; it may skip the row or fail it before anything below runs.
    START_SERVER(server, kind, options(tls, pureLevel, tls12Only));
    // The cap is set before the client is created, and it stays in effect until the end of the
    // test.
    ClientTlsLimit limit(clientMax);
    TIdFTP ftp;
    Recorder rec(ftp);
    // Declared after rec and the server, so it is destroyed first, while both references are still
    // valid.
    ShowOnFailure show{*server, rec};
    configure(ftp, *server, tls, passive);

    const QString index = m_dir.filePath("index.html");
    // Has CRLF line ends and UTF-8 text, which must arrive unchanged in binary mode.
    const QByteArray indexBytes = "<!DOCTYPE html>\r\n<title>トップ</title>\r\n";
    QVERIFY(writeFile(index, indexBytes));
    const QString empty = m_dir.filePath("empty.txt");
    QVERIFY(writeFile(empty, {}));
    const QString japanese = m_dir.filePath("japanese.html");
    // 70001 bytes of the shared pattern, uploaded under a non-ASCII name that contains a blank.
    const QByteArray japaneseBytes = patternBytes(70001);
    QVERIFY(writeFile(japanese, japaneseBytes));
    const std::string japaneseName = "日記 2024年.html";

    // base is empty when the remote dir is "/", so that base + "/site" gives "/site" instead of
    // "//site".
    const std::string base = server->remoteDir() == "/" ? "" : server->remoteDir();
    std::string pwd;
    // The first exception stops the remaining steps; pwd keeps whatever was read before the
    // failure.
    const QString failure = failureOf([&] {
        ftp.Connect(true, 10000);
        ftp.ChangeDir(server->remoteDir());
        std::string dir = base;
        // Each level gets its own MKD, from the outermost folder inwards, because a folder is made
        // only when its parent exists.
        for (const char* level : {"site", "photos", "2024"}) {
            dir += "/";
            dir += level;
            ftp.MakeDir(dir);
        }
        ftp.ChangeDir(base + "/site");
        ftp.Put(index.toStdString(), "index.html");
        ftp.ChangeDir(base + "/site/photos/2024");
        pwd = ftp.RetrieveCurrentDir();
        ftp.Put(m_big.toStdString(), "big.bin");
        ftp.Put(empty.toStdString(), "empty.txt");
        ftp.Put(japanese.toStdString(), japaneseName);
        ftp.Quit();
    });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(pwd, base + "/site/photos/2024");
    // TLS 1.3 is expected only when neither the server (tls12Only) nor the client (clientMax) caps
    // the version at 1.2.
    if (tls != int(Tls::None)) {
        const bool v13 = !tls12Only && clientMax == 0;
        QVERIFY(rec.hasStatus(v13 ? "5 TLS: TLSv1.3" : "5 TLS: TLSv1.2"));
    }

    // The local directory that holds what the server stores under remoteDir, so the paths match
    // the ones used above.
    const QDir up(server->uploadDir());
    QCOMPARE(readAll(up.filePath("site/index.html")), indexBytes);
    QVERIFY(readAll(up.filePath("site/photos/2024/big.bin")) == m_bigBytes);
    QVERIFY(QFileInfo::exists(up.filePath("site/photos/2024/empty.txt")));
    QCOMPARE(QFileInfo(up.filePath("site/photos/2024/empty.txt")).size(), 0);
    // The name arrives as the same UTF-8 bytes.
    const QStringList names = QDir(up.filePath("site/photos/2024")).entryList(QDir::Files);
    QVERIFY2(names.contains(QString::fromStdString(japaneseName)), qPrintable(names.join(", ")));
    QVERIFY(readAll(up.filePath("site/photos/2024/" + QString::fromStdString(japaneseName))) ==
            japaneseBytes);
}

// Fifty small files over one TLS session (one log-in, fifty data connections), each resuming
// the control connection's session where the server requires it.
void TestFtpServers::manyFilesOneSession_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("pureLevel");
    QTest::addColumn<bool>("tls12Only");
    QTest::addColumn<bool>("passive");
    QTest::newRow("vsftpd, TLS 1.3, passive") << "vsftpd" << 0 << false << true;
    QTest::newRow("ProFTPD, TLS 1.3, passive") << "proftpd" << 0 << false << true;
    QTest::newRow("ProFTPD, TLS 1.3, active") << "proftpd" << 0 << false << false;
    QTest::newRow("ProFTPD, TLSProtocol TLSv1.2, passive") << "proftpd" << 0 << true << true;
    QTest::newRow("pure-ftpd -Y 1, TLS 1.3, passive") << "pure-ftpd" << 1 << false << true;
    QTest::newRow("pure-ftpd -Y 2, TLS 1.3, active") << "pure-ftpd" << 2 << false << false;
}

void TestFtpServers::manyFilesOneSession()
{
    QFETCH(QString, kind);
    QFETCH(int, pureLevel);
    QFETCH(bool, tls12Only);
    QFETCH(bool, passive);
    const int tls = int(Tls::Explicit);
    START_SERVER(server, kind, options(tls, pureLevel, tls12Only));
    TIdFTP ftp;
    Recorder rec(ftp);
    ShowOnFailure show{*server, rec};
    configure(ftp, *server, tls, passive);

    // Fifty uploads mean fifty TLS data connections under one control connection.
    constexpr int count = 50;
    std::vector<QByteArray> contents;
    for (int i = 0; i < count; ++i) {
        // Each file differs in size and content; for i = 3, 1291 pattern bytes minus the first 3
        // plus "3" give 1289 bytes.
        contents.push_back(patternBytes(1000 + 97 * i).mid(i) + QByteArray::number(i));
        QVERIFY(writeFile(m_dir.filePath(QString("small%1.html").arg(i)), contents.back()));
    }
    // stored counts the successful uploads, so a failure message says how far the run got.
    int stored = 0;
    bool refused = false;
    const QString failure = failureOf([&] {
        ftp.Connect(true, 10000);
        ftp.ChangeDir(server->remoteDir());
        // A store the server refuses, after the data connection's handshake has begun: the
        // session goes on in step.
        try {
            // The refused store comes first, so the fifty uploads after it show that the session
            // recovered.
            ftp.Put(m_dir.filePath("small0.html").toStdString(), "no-such-folder/page.html");
        } catch (const EIdProtocolReplyError&) {
            refused = true;
        }
        for (; stored < count; ++stored)
            ftp.Put(m_dir.filePath(QString("small%1.html").arg(stored)).toStdString(),
                    QString("page%1.html").arg(stored).toStdString());
        ftp.Quit();
    });
    QVERIFY2(
        failure.isEmpty(),
        qPrintable(QString("%1 of %2 files stored, then %3").arg(stored).arg(count).arg(failure)));
    QVERIFY(refused);
    // tls12Only caps only the server here; with no cap the run must reach TLS 1.3.
    QVERIFY(rec.hasStatus(tls12Only ? "5 TLS: TLSv1.2" : "5 TLS: TLSv1.3"));
    // One disconnect means all fifty files and the refused store went through one control
    // connection.
    QCOMPARE(rec.disconnects, 1);
    for (int i = 0; i < count; ++i)
        QVERIFY2(readAll(server->uploadDir() + QString("/page%1.html").arg(i)) ==
                     contents[std::size_t(i)],
                 qPrintable(QString::number(i)));
}

// A log-in message in Shift_JIS (ProFTPD's DisplayLogin): the client passes its bytes on once,
// as the 230 reply they belong to, and no later reply repeats them.
void TestFtpServers::loginMessageOnce()
{
    // The server is made without START_SERVER because its welcome file must be written into
    // workDir before start.
    std::unique_ptr<FtpServer> server = makeServer("proftpd");
    REAL_SERVER_OR_SKIP(*server)
    const QByteArray welcome = QByteArray::fromHex("82e682a482b182bb") + " (Shift_JIS)";
    // The message file in the server's work directory, ending in a newline.
    QVERIFY(writeFile(server->workDir() + "/welcome.msg", welcome + "\n"));
    ServerOptions o = options(int(Tls::None), 0, false);
    // The extra directive makes ProFTPD send the file at login; encodeName converts the path into
    // the local file-name encoding.
    o.extraConfig = "DisplayLogin " + QFile::encodeName(server->workDir()) + "/welcome.msg\n";
    QVERIFY2(server->start(o), qPrintable(server->log()));
    TIdFTP ftp;
    Recorder rec(ftp);
    ShowOnFailure show{*server, rec};
    configure(ftp, *server, int(Tls::None), true);
    const QString failure = failureOf([&] {
        ftp.Connect(true, 10000);
        ftp.Quit();
    });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    int shown = 0;
    std::string received;
    // received is the concatenated text of every "recv " event (prefix of 5 characters removed);
    // shown counts the events that contain the message.
    for (const std::string& e : rec.events)
        if (e.rfind("recv ", 0) == 0) {
            received += e.substr(5);
            shown += e.find(welcome.toStdString()) != std::string::npos;
        }
    QCOMPARE(shown, 1);
    // "230-" opens a multi-line reply, so the message must arrive as the first line of the login
    // reply.
    QVERIFY(received.find("230-" + welcome.toStdString()) != std::string::npos);
}

// Commands the client sends without waiting for the reply before: TYPE with the data
// connection's command, RNFR with RNTO. Each server must answer them in order, refusals
// included, and the session must stay in step after a refused first or second command.
void TestFtpServers::commandsSentTogether_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("tls");
    QTest::addColumn<bool>("passive");
    const int plain = int(Tls::None), tls = int(Tls::Explicit);
    // Four servers times three rows make 12 rows; active mode is not combined with TLS here.
    for (const char* kind : {"pyftpdlib", "vsftpd", "proftpd", "pure-ftpd"}) {
        QTest::addRow("%s, plain, passive", kind) << kind << plain << true;
        QTest::addRow("%s, plain, active", kind) << kind << plain << false;
        QTest::addRow("%s, TLS, passive", kind) << kind << tls << true;
    }
}

void TestFtpServers::commandsSentTogether()
{
    QFETCH(QString, kind);
    QFETCH(int, tls);
    QFETCH(bool, passive);
    // pyftpdlib is no RealServers kind: it runs from the tests' own launcher.
    std::unique_ptr<FtpServer> server;
    PyFtpd py;
    QTemporaryDir pyRoot;
    int port = 0;
    std::string user = "user", password = "secret", remoteDir = "/";
    QString uploadDir;
    if (kind == "pyftpdlib") {
        QVERIFY(pyRoot.isValid());
        QStringList extra;
        // bothPem is given as the server's certificate, and --tls-required makes TLS mandatory to
        // match utUseRequireTLS.
        if (tls != int(Tls::None))
            extra << "--tls-cert" << m_ca.bothPem << "--tls-required";
        QVERIFY2(py.start(pyRoot.path(), "127.0.0.1", extra), "pyftpdlib did not start");
        port = py.port();
        uploadDir = pyRoot.path();
    } else {
        // START_SERVER's QVERIFY or skip returns from the whole test function, even inside this
        // branch.
        START_SERVER(started, kind, options(tls, 1, false));
        server = std::move(started);
        port = server->port();
        user = server->user();
        password = server->password();
        remoteDir = server->remoteDir();
        uploadDir = server->uploadDir();
    }
    TIdFTP ftp;
    Recorder rec(ftp);
    // Heap-allocated only for a real server, because ShowOnFailure binds a reference to an
    // FtpServer and pyftpdlib runs as a PyFtpd instead.
    std::unique_ptr<ShowOnFailure> show;
    if (server)
        show = std::make_unique<ShowOnFailure>(ShowOnFailure{*server, rec});
    ftp.Host = "localhost";
    ftp.Port = port;
    ftp.Username = user;
    ftp.Password = password;
    ftp.Passive = passive;
    ftp.UseTLS = tls == int(Tls::None) ? TIdUseTLS::utNoTLSSupport : TIdUseTLS::utUseRequireTLS;
    ftp.TrustedCertificates = m_ca.caPem.toStdString();

    const QString text = m_dir.filePath("text.html");
    const QByteArray textBytes = "<p>one</p>\n<p>two</p>\n";
    QVERIFY(writeFile(text, textBytes));
    const QString binary = m_dir.filePath("image.bin");
    const QByteArray binaryBytes = patternBytes(100000);
    QVERIFY(writeFile(binary, binaryBytes));

    QString renameFromMissing, renameToMissingFolder;
    std::string pwdAfterRefusals;
    const QString failure = failureOf([&] {
        ftp.Connect(true, 10000);
        ftp.ChangeDir(remoteDir);
        ftp.SetTransferType(TIdFTPTransferType::ftASCII);
        ftp.Put(text.toStdString(), "text.html");
        ftp.SetTransferType(TIdFTPTransferType::ftBinary);
        ftp.Put(binary.toStdString(), "image.bin");
        // The part file is renamed over the image.bin uploaded just before, so the rename must
        // replace an existing file.
        ftp.Put(binary.toStdString(), ".image.bin.part");
        ftp.Rename(".image.bin.part", "image.bin");
        // RNFR refused: its RNTO is refused too, and both replies are read.
        renameFromMissing = failureOf([&] { ftp.Rename("missing.bin", "other.bin"); });
        // RNTO refused.
        ftp.Put(text.toStdString(), "moved.html");
        // The target folder does not exist, so RNFR is accepted and RNTO refused.
        renameToMissingFolder =
            failureOf([&] { ftp.Rename("moved.html", "no such folder/moved.html"); });
        // After two failed renames the PWD answer must still be remoteDir, so each refusal's
        // replies were read in order.
        pwdAfterRefusals = ftp.RetrieveCurrentDir();
        ftp.Quit();
    });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY2(renameFromMissing.startsWith("EIdProtocolReplyError"), qPrintable(renameFromMissing));
    QVERIFY2(renameToMissingFolder.startsWith("EIdProtocolReplyError"),
             qPrintable(renameToMissingFolder));
    QCOMPARE(pwdAfterRefusals, remoteDir);

    // TYPE went out with the data connection's command and RNTO with RNFR: no reply came
    // between the two in the log, and each pair's replies follow both commands.
    const QString dataCommand = passive ? "PASV" : "PORT ";
    const auto loggedIn = std::find(rec.events.begin(), rec.events.end(), "login");
    QVERIFY(loggedIn != rec.events.end());
    int pairs = 0;
    // Each sent TYPE or RNFR must be followed directly by the partner command's "sent" event, with
    // no "recv" event in between.
    for (auto e = loggedIn; e + 1 != rec.events.end(); ++e) {
        const QString line = QString::fromStdString(*e);
        const bool type = line.startsWith("sent TYPE ");
        if (!type && !line.startsWith("sent RNFR "))
            continue;
        const QString next = QString::fromStdString(*(e + 1));
        QVERIFY2(next.startsWith("sent " + (type ? dataCommand : QString("RNTO "))),
                 qPrintable(line.trimmed() + " then " + next.trimmed()));
        ++pairs;
    }
    // TYPE A, TYPE I, and three renames.
    QCOMPARE(pairs, 5);

    const QDir up(uploadDir);
    // Sent in ASCII mode; the text has only LF line ends, and the server's copy must be byte for
    // byte the same.
    QCOMPARE(readAll(up.filePath("text.html")), textBytes);
    QVERIFY(readAll(up.filePath("image.bin")) == binaryBytes);
    // The rename left no part file behind.
    QVERIFY(!QFileInfo::exists(up.filePath(".image.bin.part")));
    QVERIFY(QFileInfo::exists(up.filePath("moved.html")));
}

namespace {

// Whether lines occur in events one right after the other, as "sent <line>\r\n".
bool sentInARow(const std::vector<std::string>& events, const QStringList& lines)
{
    // A sliding window over events; i + lines.size() <= events.size() keeps every index in range,
    // and an empty list of lines matches at i = 0.
    for (std::size_t i = 0; i + std::size_t(lines.size()) <= events.size(); ++i) {
        bool all = true;
        for (qsizetype j = 0; j < lines.size() && all; ++j)
            all = events[i + std::size_t(j)] == "sent " + lines[j].toStdString() + "\r\n";
        if (all)
            return true;
    }
    return false;
}

} // namespace

// The commands after a log-in (PBSZ and PROT under TLS, TYPE, SYST) and the checked directory
// steps (CWD with PWD; MKD with CWD and PWD) go out together. Each server answers them in
// order: into an existing folder, a missing one, a new one, one that exists already and one
// whose parent is missing, each followed by a command that must get its own answer.
void TestFtpServers::loginAndDirectoryStepsTogether_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("tls");
    for (const char* kind : {"pyftpdlib", "vsftpd", "proftpd", "pure-ftpd"}) {
        QTest::addRow("%s, plain", kind) << kind << int(Tls::None);
        QTest::addRow("%s, TLS", kind) << kind << int(Tls::Explicit);
    }
}

void TestFtpServers::loginAndDirectoryStepsTogether()
{
    QFETCH(QString, kind);
    QFETCH(int, tls);
    std::unique_ptr<FtpServer> server;
    PyFtpd py;
    QTemporaryDir pyRoot;
    int port = 0;
    std::string user = "user", password = "secret", remoteDir = "/";
    QString uploadDir;
    if (kind == "pyftpdlib") {
        QVERIFY(pyRoot.isValid());
        QStringList extra;
        if (tls != int(Tls::None))
            extra << "--tls-cert" << m_ca.bothPem << "--tls-required";
        QVERIFY2(py.start(pyRoot.path(), "127.0.0.1", extra), "pyftpdlib did not start");
        port = py.port();
        uploadDir = pyRoot.path();
    } else {
        START_SERVER(started, kind, options(tls, 1, false));
        server = std::move(started);
        port = server->port();
        user = server->user();
        password = server->password();
        remoteDir = server->remoteDir();
        uploadDir = server->uploadDir();
    }
    TIdFTP ftp;
    Recorder rec(ftp);
    std::unique_ptr<ShowOnFailure> show;
    if (server)
        show = std::make_unique<ShowOnFailure>(ShowOnFailure{*server, rec});
    ftp.Host = "localhost";
    ftp.Port = port;
    ftp.Username = user;
    ftp.Password = password;
    ftp.Passive = true;
    ftp.UseTLS = tls == int(Tls::None) ? TIdUseTLS::utNoTLSSupport : TIdUseTLS::utUseRequireTLS;
    ftp.TrustedCertificates = m_ca.caPem.toStdString();
    const QString page = m_dir.filePath("page.html");
    const QByteArray pageBytes = "<p>in the new folder</p>\n";
    QVERIFY(writeFile(page, pageBytes));

    // Empty for the root, so base + "/new" is "/new" and not "//new".
    const std::string base = remoteDir == "/" ? "" : remoteDir;
    const std::string made = base + "/new";
    // These stay empty when the call throws before assigning; value_or("(nothing)") makes that
    // visible in the comparison.
    std::optional<std::string> existing, entered;
    QString missing, exists, noParent;
    std::string afterMissing, afterExists, afterNoParent;
    const QString failure = failureOf([&] {
        ftp.Connect(true, 10000);
        // ChangeDirAndReport sends CWD and PWD together and returns the directory that PWD
        // reported.
        existing = ftp.ChangeDirAndReport(remoteDir);
        missing = failureOf([&] { ftp.ChangeDirAndReport(base + "/missing"); });
        afterMissing = ftp.RetrieveCurrentDir();
        // MakeDirAndReport sends MKD, CWD and PWD together and returns the reported directory; the
        // Put below lands in it.
        entered = ftp.MakeDirAndReport(made);
        ftp.Put(page.toStdString(), "page.html");
        ftp.ChangeDir(remoteDir);
        exists = failureOf([&] { ftp.MakeDirAndReport(made); });
        afterExists = ftp.RetrieveCurrentDir();
        // Both MKD and CWD are refused because "no" is missing, so the session stays in made.
        noParent = failureOf([&] { ftp.MakeDirAndReport(base + "/no/parent"); });
        afterNoParent = ftp.RetrieveCurrentDir();
        ftp.Quit();
    });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(existing.value_or("(nothing)"), remoteDir);
    QVERIFY2(missing.startsWith("EIdProtocolReplyError"), qPrintable(missing));
    QCOMPARE(afterMissing, remoteDir);
    QCOMPARE(entered.value_or("(nothing)"), made);
    QCOMPARE(readAll(uploadDir + "/new/page.html"), pageBytes);
    QVERIFY2(exists.startsWith("EIdProtocolReplyError"), qPrintable(exists));
    // The MKD was refused, the CWD that went with it taken.
    QCOMPARE(afterExists, made);
    QVERIFY2(noParent.startsWith("EIdProtocolReplyError"), qPrintable(noParent));
    QCOMPARE(afterNoParent, made);
    // No folder may appear when its parent is missing.
    QVERIFY(!QFileInfo::exists(uploadDir + "/no"));

    // What went together, with no reply in between.
    QStringList login = {"TYPE I", "SYST"};
    if (tls != int(Tls::None))
        login = QStringList{"PBSZ 0", "PROT P"} + login;
    QVERIFY(sentInARow(rec.events, login));
    const QString r = QString::fromStdString(remoteDir), m = QString::fromStdString(made);
    QVERIFY(sentInARow(rec.events, {"CWD " + r, "PWD"}));
    QVERIFY(sentInARow(rec.events, {"CWD " + QString::fromStdString(base) + "/missing", "PWD"}));
    QVERIFY(sentInARow(rec.events, {"MKD " + m, "CWD " + m, "PWD"}));
    QVERIFY(sentInARow(rec.events, {"MKD " + QString::fromStdString(base) + "/no/parent",
                                    "CWD " + QString::fromStdString(base) + "/no/parent", "PWD"}));
}

// A command after the log-in refused (pyftpdlib told to refuse it): the connect ends with that
// command's refusal, whichever place it has in the batch; OnAfterClientLogin fires only once
// TYPE is accepted.
void TestFtpServers::loginCommandRefused_data()
{
    QTest::addColumn<int>("tls");
    QTest::addColumn<QString>("verb");
    // PBSZ and PROT are sent only under TLS, so plain rows can refuse only TYPE or SYST: 4 TLS
    // rows and 2 plain rows.
    for (const char* verb : {"PBSZ", "PROT", "TYPE", "SYST"})
        QTest::addRow("TLS, %s refused", verb) << int(Tls::Explicit) << verb;
    for (const char* verb : {"TYPE", "SYST"})
        QTest::addRow("plain, %s refused", verb) << int(Tls::None) << verb;
}

void TestFtpServers::loginCommandRefused()
{
    QFETCH(int, tls);
    QFETCH(QString, verb);
    PyFtpd py;
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // --refuse makes the test server reject that one verb, with a reply whose text names it.
    QStringList extra{"--refuse", verb};
    if (tls != int(Tls::None))
        extra << "--tls-cert" << m_ca.bothPem << "--tls-required";
    QVERIFY2(py.start(root.path(), "127.0.0.1", extra), "pyftpdlib did not start");
    TIdFTP ftp;
    Recorder rec(ftp);
    ftp.Host = "localhost";
    ftp.Port = py.port();
    ftp.Username = "user";
    ftp.Password = "secret";
    ftp.UseTLS = tls == int(Tls::None) ? TIdUseTLS::utNoTLSSupport : TIdUseTLS::utUseRequireTLS;
    ftp.TrustedCertificates = m_ca.caPem.toStdString();
    const QString failure = failureOf([&] { ftp.Connect(true, 10000); });
    // The connect must fail with the refused verb's own reply, CRLF included, whichever place that
    // verb has in the batch.
    QCOMPARE(failure, "EIdProtocolReplyError: The test server refuses " + verb + ".\r\n");
    QVERIFY(!ftp.Connected());
    QVERIFY(!rec.hasStatus("7 Connection established"));
    QCOMPARE(rec.disconnects, 1);
    // In the batch order PBSZ, PROT, TYPE, SYST, only a refused SYST comes after an accepted TYPE,
    // so only that row records one "login" event.
    QCOMPARE(std::count(rec.events.begin(), rec.events.end(), "login"), verb == "SYST" ? 1 : 0);
}

// Provides main with a QCoreApplication and no GUI, then runs this test object.
QTEST_GUILESS_MAIN(TestFtpServers)
#include "tst_ftpservers.moc"
