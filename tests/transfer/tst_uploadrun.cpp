// The upload run through the real window against our scripted server (exact dialogues, refusals,
// dropped connections) and a real pyftpdlib server: what is sent, what the log pane shows, what
// stays in the queue.

#include "app/Signals.h"
#include "tests/platform/text/EnforcedPermissions.h"
#include "tests/support/FormFixture.h"
#include "tests/support/ftp/FtpTestKit.h"
#include "tests/support/ftp/ScriptedFtpServer.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

namespace {

// Plays a script written as lines: "> X" expects the command X, "< X" replies X, "pasv" answers
// PASV, "data" takes the whole data connection, "read N" takes N bytes of it and "rest" the rest
// of it, "close" closes it,
// "drop" drops the control connection, "accept" takes the next control connection, "hold" waits
// for the client to close.
void Play(ScriptedFtpServer& server, const QStringList& script)
{
    for (const QString& step : script) {
        const std::string rest = step.mid(2).toStdString();
        if (step.startsWith(QLatin1String("> ")))
            server.expect(rest);
        else if (step.startsWith(QLatin1String("< ")))
            server.reply(rest);
        else if (step == QLatin1String("pasv"))
            server.pasv();
        else if (step == QLatin1String("data"))
            server.openData().readDataToEnd();
        else if (step.startsWith(QLatin1String("read ")))
            server.openData().readData(step.mid(5).toULongLong());
        else if (step == QLatin1String("rest"))
            server.readDataToEnd();
        else if (step == QLatin1String("close"))
            server.closeData();
        else if (step == QLatin1String("drop"))
            server.drop();
        else if (step == QLatin1String("accept"))
            server.acceptNext();
        else if (step == QLatin1String("hold"))
            server.holdUntilClosed();
        else
            qFatal("unknown script step %s", qPrintable(step));
    }
}

const QStringList kLogin = {"< 220 Scripted server ready.", "> USER u", "< 331 Password required.",
                            "> PASS p",  "< 230 Logged in.",       "> TYPE I",
                            "< 200 Type set to I.",         "> SYST",   "< 215 UNIX Type: L8"};

// Starts server with the log-in, then script, then a wait for the client to close.
void Serve(ScriptedFtpServer& server, const QStringList& script)
{
    Play(server, kLogin + script + QStringList{"hold"});
    server.start();
}

// An existing directory: CWD, then PWD once (sent together, answered in order).
QStringList ExistingDir(const QString& dir)
{
    const QString pwd = QStringLiteral("< 257 \"%1\" is the current directory.").arg(dir);
    return {"> CWD " + dir, "< 250 OK.", "> PWD", pwd};
}

// A refused CWD and the PWD that went with it, answered with here.
QStringList RefusedDir(const QString& dir, const QString& here = "/")
{
    return {"> CWD " + dir, "< 550 No such directory.", "> PWD",
            QStringLiteral("< 257 \"%1\" is the current directory.").arg(here)};
}

// A complete store after the directory steps.
QStringList Store(const QString& name, const QString& type = {})
{
    QStringList s;
    if (!type.isEmpty())
        s << "> TYPE " + type << "< 200 Type set.";
    s << "pasv" << "> STOR " + name << "< 150 Go ahead." << "data" << "< 226 Transfer complete.";
    return s;
}

} // namespace

Q_DECLARE_METATYPE(TIdUseTLS)

class TestUploadRun : public QObject
{
    Q_OBJECT

private slots:
    void init() { IsConnected = IsBusy = AbortRequested = false; }
    void initTestCase();

    void firstRunLogAgainstTheScriptedServer();
    void firstRunLogAgainstPyftpdlib();
    void dialogues_data();
    void dialogues();
    void typesFollowTheExtensions();
    void typedPathGoesFirst();
    void filesThatCannotBeSentAreNamed();
    void timeOutThatIsNoIntegerConnectsNothing();
    void clientConfiguredFromTheFields_data();
    void clientConfiguredFromTheFields();
    void serverWithoutTls_data();
    void serverWithoutTls();
    void disconnectAsksFirst_data();
    void disconnectAsksFirst();
    void settingsThatCannotBeSavedDoNotStopTheRun();
    void lostSessionIsNeverStale_data();
    void lostSessionIsNeverStale();
    void sessionMarkedLostIsNotReused();
    void sessionClosedBeforeTheFileIsOpenedAgain();
    void disconnectFromThePumpDuringAStore();
    void closeFromThePumpDuringAStore_data();
    void closeFromThePumpDuringAStore();
    void abortDuringTheDirectoryStepsStopsBeforeTheNextFile();
    void abortWhileConnectingEndsTheRun();
    void transferClickedInsideARunStartsNoSecondRun();
    void handlerThatThrowsDuringAStore();
    void closeAfterTransfer_data();
    void closeAfterTransfer();
    void automaticStartAnswersNewFilesOnly();
    void storesSiteByteForByteOnPyftpdlib();
    void directoryCheckedAgainAfterAFailedDirectoryStep();
    void directoryCheckedAgainAfterAReconnect();
    void directoryCheckedAgainAfterAnAbort();

private:
    struct TRun
    {
        TFormFixture Fixture;
        TMainForm& Form;
        QString Site;
        QStringList ServerLines; // filled by Finish

        explicit TRun(const QString& siteRoot, int port, const QString& host = "127.0.0.1")
            : Form(*Fixture.Form), Site(siteRoot)
        {
            Edit("edHostName")->setText(host);
            Edit("edPort")->setText(QString::number(port));
            Edit("edUserId")->setText("u");
            Edit("edPassword")->setText("p");
            Edit("edHostHomeDir")->setText("/www");
            Edit("edLocalHomeDir")->setText(siteRoot);
            Edit("edTimeOut")->setText("10");
            Check("ckPassive")->setChecked(true);
            Check("ckCloseAfterTransfer")->setChecked(false);
            Check("ckStartOnSet")->setChecked(false);
            // The scripted dialogues are plain FTP, each file stored under its own name.
            Fixture.Control<QComboBox>("cbFtps")->setCurrentIndex(0);
            Check("ckSafePublish")->setChecked(false);
        }
        QLineEdit* Edit(const char* name) { return Fixture.Control<QLineEdit>(name); }
        QCheckBox* Check(const char* name) { return Fixture.Control<QCheckBox>(name); }
        QStringList Queue() { return Form.UploadQueue().Items(); }
        void Add(const QStringList& paths) { Form.WMDropFiles(paths); }
        // As a click on Transfer: what escapes goes to the exception handler.
        void Click()
        {
            try {
                Form.UploadBtnClick();
            } catch (const std::exception& e) {
                Form.ApplicationException(e);
            }
        }
        // A click on Transfer with the mouse, once the idle refresh has enabled it; returns when
        // the run has ended.
        bool ClickTransfer()
        {
            Form.show();
            auto* transfer = Fixture.Control<QPushButton>("UploadBtn");
            if (!QTest::qWaitFor([&] { return transfer->isEnabled(); }, 5000))
                return false;
            QTest::mouseClick(transfer, Qt::LeftButton);
            return true;
        }
        QStringList Log() { return Form.LogLines(); }
        bool LogHas(const QString& text)
        {
            const QStringList lines = Log();
            return std::any_of(lines.begin(), lines.end(),
                               [&](const QString& l) { return l.contains(text); });
        }
    };

    QString MakeSite(const QStringList& files, qsizetype size = 100);

    QTemporaryDir m_dir;
    PyFtpd m_pyftpd;
    QTemporaryDir m_pyRoot;
    int m_sites = 0;
};

#define SERVER_OK(server)                                                                          \
    do {                                                                                           \
        const bool ok_ = (server).finish();                                                        \
        if (!ok_) {                                                                                \
            for (const std::string& e : (server).errors())                                         \
                qWarning("server: %s", e.c_str());                                                 \
        }                                                                                          \
        QVERIFY(ok_);                                                                              \
    } while (0)

void TestUploadRun::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_pyRoot.isValid());
    QVERIFY(m_pyftpd.start(m_pyRoot.path()));
}

// A local site of its own for each test: files given relative to its top, filled with a
// pattern of the given size.
QString TestUploadRun::MakeSite(const QStringList& files, qsizetype size)
{
    const QString top = m_dir.filePath(QStringLiteral("site%1").arg(++m_sites));
    for (const QString& file : files) {
        const QString path = top + '/' + file;
        QDir().mkpath(QFileInfo(path).path());
        if (!writeFile(path, patternBytes(size)))
            qFatal("cannot write %s", qPrintable(path));
    }
    return top;
}

namespace {

// The log lines of a first run, each a pattern matched against one line in turn.
QStringList FirstRunPatterns(const QString& greeting)
{
    return {
        "^localhost に接続します$",
        "^ホスト名 localhost を解決しています$",
        "^127\\.0\\.0\\.1 に接続しています$",
        "^接続しました$",
        "^" + greeting,
        "^USER u$",
        "^331 ",
        "^PASS \\*+$",
        "^230 ",
        // What follows the log-in goes out together, and CWD with PWD: the log shows the
        // commands, then their replies.
        "^TYPE I$",
        "^SYST$",
        "^200 ",
        "^215 ",
        "^ログインしました$",
        "^CWD /www/blog$",
        "^PWD$",
        "^250 ",
        "^257 \"/www/blog\"",
        "^転送を開始します$",
        // TYPE goes out with PASV: the log shows both commands, then both replies.
        "^TYPE A$",
        "^PASV$",
        "^200 ",
        "^227 ",
        "^STOR a\\.html$",
        "^1(25|50) ",
        "^Upload Speed \\?$",
        "^226 ",
        "^転送終了: 送信 1 件、未送信 0 件、100 バイト、",
    };
}

void CompareLog(QStringList lines, const QStringList& patterns)
{
    // Resolving localhost may give ::1 first; that attempt is refused and the next address used.
    lines.removeAll(QStringLiteral("::1 に接続しています"));
    QCOMPARE(lines.size(), patterns.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QRegularExpression re(patterns[i]);
        if (!re.match(lines[i]).hasMatch())
            QFAIL(qPrintable(QStringLiteral("line %1: \"%2\" does not match \"%3\"")
                                 .arg(i)
                                 .arg(lines[i], patterns[i])));
    }
}

} // namespace

void TestUploadRun::firstRunLogAgainstTheScriptedServer()
{
    const QString site = MakeSite({"blog/a.html"});
    ScriptedFtpServer server;
    Serve(server, ExistingDir("/www/blog") + Store("a.html", "A"));
    TRun run(site, server.port(), "localhost");
    run.Add({site + "/blog/a.html"});
    run.Click();
    CompareLog(run.Log(), FirstRunPatterns("220 Scripted server ready\\.$"));
    QVERIFY(run.Queue().isEmpty());
    QVERIFY(IsConnected);
    QCOMPARE(run.Fixture.Control<QLabel>("lbConnection")->text(), QStringLiteral("接続"));
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
    QCOMPARE(QByteArray::fromStdString(server.data()), patternBytes(100));
    // The password went out as typed; only the pane masks it.
    QVERIFY(std::count(server.lines().begin(), server.lines().end(), "PASS p\r\n") == 1);
}

void TestUploadRun::firstRunLogAgainstPyftpdlib()
{
    const QString site = MakeSite({"blog/a.html"});
    QDir(m_pyRoot.path()).mkpath("www/blog");
    TRun run(site, m_pyftpd.port(), "localhost");
    run.Edit("edUserId")->setText("user");
    run.Edit("edPassword")->setText("secret");
    run.Add({site + "/blog/a.html"});
    run.Click();
    QStringList patterns = FirstRunPatterns("220 ");
    patterns.replace(5, "^USER user$");
    CompareLog(run.Log(), patterns);
    QVERIFY(!run.LogHas("secret"));
    QCOMPARE(readAll(m_pyRoot.filePath("www/blog/a.html")), patternBytes(100));
    run.Form.IdFTP1.Quit();
    QVERIFY(!IsConnected);
}

// One file, blog/a.html below /www, through dialogues that refuse, answer oddly or cut off.
// stored: whether the server got the file and the run counts it sent; queued: whether it is in
// the queue after the run.
void TestUploadRun::dialogues_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<int>("abortAtBlock");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("logged");

    const QString dir = "/www/blog";
    const QStringList typeA = {"> TYPE A", "< 200 Type set."};
    QTest::newRow("existing directory")
        << QStringList(ExistingDir(dir) + Store("a.html", "A")) << 0 << true << "送信 1 件";
    QTest::newRow("refused CWD, then MKD")
        << QStringList(RefusedDir(dir) +
                       QStringList{"> MKD /www/blog", "< 257 \"/www/blog\" made.",
                                   "> CWD /www/blog", "< 250 OK.", "> PWD", "< 257 \"/www/blog\""} +
                       Store("a.html", "A"))
        << 0 << true << "送信 1 件";
    QTest::newRow("MKD refused for two levels, then made level by level")
        << QStringList(RefusedDir(dir) +
                       QStringList{"> MKD /www/blog", "< 550 No parent.", "> CWD /www/blog",
                                   "< 550 No such directory.", "> PWD", "< 257 \"/\"", "> CWD /www",
                                   "< 550 No such directory.", "> MKD /www", "< 257 \"/www\" made.",
                                   "> MKD /www/blog", "< 257 \"/www/blog\" made.",
                                   "> CWD /www/blog", "< 250 OK.", "> PWD", "< 257 \"/www/blog\""} +
                       Store("a.html", "A"))
        << 0 << true << "送信 1 件";
    QTest::newRow("directory that cannot be made")
        << QStringList(RefusedDir(dir) + QStringList{"> MKD /www/blog", "< 550 Permission denied.",
                                                     "> CWD /www/blog", "< 550 No such directory.",
                                                     "> PWD", "< 257 \"/\"", "> CWD /www",
                                                     "< 250 OK."})
        << 0 << false << "転送先ディレクトリ /www/blog を作成または移動できなかった";
    QTest::newRow("PWD with a trailing slash")
        << QStringList(QStringList{"> CWD /www/blog", "< 250 OK.", "> PWD",
                                   "< 257 \"/www/blog/\""} +
                       Store("a.html", "A"))
        << 0 << true << "送信 1 件";
    QTest::newRow("refused STOR")
        << QStringList(ExistingDir(dir) + typeA +
                       QStringList{"pasv", "> STOR a.html", "< 553 Not allowed."})
        << 0 << false << "a.html を転送できませんでした: Not allowed.";
    QTest::newRow("426 then 451 after ABOR")
        << QStringList(ExistingDir(dir) + typeA +
                       QStringList{"pasv", "> STOR a.html", "< 150 Go ahead.", "read 8196",
                                   "> ABOR", "< 426 Transfer aborted.",
                                   "< 451 Abort command successful.", "rest"})
        << 1 << false << "を転送できませんでした";
    QTest::newRow("426 then 226 after ABOR")
        << QStringList(ExistingDir(dir) + typeA +
                       QStringList{"pasv", "> STOR a.html", "< 150 Go ahead.", "read 8196",
                                   "> ABOR", "< 426 Transfer aborted.", "< 226 ABOR OK.",
                                   "rest"})
        << 1 << false << "を転送できませんでした";
    QTest::newRow("early 226")
        << QStringList(ExistingDir(dir) + typeA +
                       QStringList{"pasv", "> STOR a.html", "< 150 Go ahead.", "read 8196",
                                   "< 226 Transfer complete.", "close"})
        << 0 << false << "を転送できませんでした";
}

void TestUploadRun::dialogues()
{
    QFETCH(QStringList, script);
    QFETCH(int, abortAtBlock);
    QFETCH(bool, stored);
    QFETCH(QString, logged);

    // Big enough that an early reply or an abort comes long before the last byte.
    const qsizetype size = abortAtBlock > 0 || QString(QTest::currentDataTag()) == "early 226"
                               ? 64 * 1024 * 1024
                               : 100;
    const QString site = MakeSite({"blog/a.html"}, size);
    ScriptedFtpServer server;
    Serve(server, script);
    TRun run(site, server.port());
    // The handler outlives this block: the count lives as long as the run.
    int blocks = 0;
    if (abortAtBlock > 0) {
        auto work = run.Form.IdFTP1.OnWork;
        run.Form.IdFTP1.OnWork = [&, work](TWorkMode mode, std::int64_t count) {
            work(mode, count);
            if (++blocks == abortAtBlock)
                run.Form.AbortBtnClick();
        };
    }
    run.Add({site + "/blog/a.html"});
    run.Click();
    QVERIFY2(run.LogHas(logged), qPrintable(run.Log().join('\n')));
    QCOMPARE(run.Queue().isEmpty(), stored);
    QVERIFY(run.Form.IdFTP1.Connected());
    QVERIFY(IsConnected);
    QVERIFY(!IsBusy);
    QVERIFY(!run.Form.Running());
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
    if (stored)
        QCOMPARE(QByteArray::fromStdString(server.data()), patternBytes(size));
    if (abortAtBlock > 0) {
        // The progress line of the block comes first, then the ABOR.
        const QStringList log = run.Log();
        const qsizetype abor = log.indexOf("ABOR");
        QVERIFY(abor > 0);
        QVERIFY(log[abor - 1].startsWith("Upload Speed "));
    }
}

// Three files in the first connection: the log-in announces I, the first file A, the second
// nothing, the third I.
void TestUploadRun::typesFollowTheExtensions()
{
    const QString site = MakeSite({"a.html", "b.html", "c.jpg"});
    ScriptedFtpServer server;
    // The directory is reached once: the next files in it go straight to their stores.
    Serve(server,
          ExistingDir("/www") + Store("a.html", "A") + Store("b.html") + Store("c.jpg", "I"));
    TRun run(site, server.port());
    run.Add({site + "/a.html", site + "/b.html", site + "/c.jpg"});
    run.Click();
    QVERIFY(run.Queue().isEmpty());
    QVERIFY(run.LogHas("転送終了: 送信 3 件、未送信 0 件、300 バイト"));
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
}

void TestUploadRun::typedPathGoesFirst()
{
    const QString site = MakeSite({"a.html", "typed.html"});
    ScriptedFtpServer server;
    Serve(server,
          ExistingDir("/www") + Store("typed.html", "A") + Store("a.html"));
    TRun run(site, server.port());
    run.Add({site + "/a.html"});
    run.Fixture.Control<QComboBox>("cbUploadFile")->setEditText(site + "/typed.html");
    run.Click();
    QVERIFY(run.Queue().isEmpty());
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
}

// A file deleted before its turn and one outside the local top leave the queue for good, each
// with its line; the run goes on with the next file.
void TestUploadRun::filesThatCannotBeSentAreNamed()
{
    const QString site = MakeSite({"gone.html", "b.html"});
    const QString outside = MakeSite({"elsewhere.html"});
    ScriptedFtpServer server;
    Serve(server, ExistingDir("/www") + Store("b.html", "A"));
    TRun run(site, server.port());
    run.Add({site + "/gone.html", outside + "/elsewhere.html", site + "/b.html"});
    QVERIFY(QFile::remove(site + "/gone.html"));
    run.Click();
    QVERIFY(run.LogHas(site + "/gone.html は存在しないため、転送しませんでした。"));
    QVERIFY(run.LogHas(outside +
                       "/elsewhere.html はローカルPCのトップディレクトリの外にあるため"));
    QVERIFY(run.LogHas("転送終了: 送信 1 件、未送信 2 件、100 バイト"));
    QVERIFY(run.Queue().isEmpty());
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
}

void TestUploadRun::timeOutThatIsNoIntegerConnectsNothing()
{
    const QString site = MakeSite({"a.html"});
    ScriptedFtpServer server; // never started: a connection attempt would fail differently
    TRun run(site, 21);
    run.Edit("edTimeOut")->setText("abc");
    run.Add({site + "/a.html"});
    run.Click();
    const QStringList log = run.Log();
    QCOMPARE(log,
             (QStringList{"127.0.0.1 に接続します", "タイムアウト 'abc' は整数ではありません"}));
    QVERIFY(!IsBusy);
    QCOMPARE(run.Queue(), QStringList{site + "/a.html"});
    // The values were saved before the run ended.
    QVERIFY(readAll(run.Fixture.ProgramDir() + "/Lodrin.ini").contains("abc"));
}

// Every run configures the client from the fields, before anything can fail.
void TestUploadRun::clientConfiguredFromTheFields_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("proxyPort");
    QTest::addColumn<int>("proxyIndex");
    QTest::addColumn<int>("expectedPort");
    QTest::addColumn<int>("expectedProxyPort");
    QTest::addColumn<int>("expectedProxyType");
    QTest::addColumn<int>("ftps");
    QTest::addColumn<TIdUseTLS>("expectedTls");
    QTest::newRow("empty port is 21")
        << "" << "x" << -1 << 21 << 0 << 0 << 0 << TIdUseTLS::utNoTLSSupport;
    QTest::newRow("blanks before digits")
        << " 2121" << "8080" << 0 << 2121 << 8080 << 0 << 1 << TIdUseTLS::utUseExplicitTLS;
    QTest::newRow("hexadecimal")
        << "$15" << "0x1F90" << 3 << 21 << 8080 << 3 << 2 << TIdUseTLS::utUseRequireTLS;
    // Refused before any connection; the client holds no port.
    QTest::newRow("not a number")
        << "21a" << "" << 5 << 0 << 0 << 5 << 3 << TIdUseTLS::utUseImplicitTLS;
    QTest::newRow("no encryption choice: TLS if offered")
        << "21" << "" << 0 << 21 << 0 << 0 << -1 << TIdUseTLS::utUseExplicitTLS;
}

void TestUploadRun::clientConfiguredFromTheFields()
{
    QFETCH(QString, port);
    QFETCH(QString, proxyPort);
    QFETCH(int, proxyIndex);
    QFETCH(int, expectedPort);
    QFETCH(int, expectedProxyPort);
    QFETCH(int, expectedProxyType);
    QFETCH(int, ftps);
    QFETCH(TIdUseTLS, expectedTls);
    TRun run(MakeSite({}), 21, "ftp.example.jp");
    run.Form.IdFTP1.UseTLS = TIdUseTLS(99); // a run sets it whatever it was
    run.Fixture.Control<QComboBox>("cbFtps")->setCurrentIndex(ftps);
    run.Edit("edPort")->setText(port);
    run.Edit("edProxyPort")->setText(proxyPort);
    run.Edit("edProxyServer")->setText("proxy.example.jp");
    run.Edit("edProxyUserName")->setText("pu");
    run.Edit("edProxyPassword")->setText("pp");
    run.Fixture.Control<QComboBox>("cbProxyType")->setCurrentIndex(proxyIndex);
    run.Edit("edTimeOut")->setText("never"); // the run ends before it connects
    run.Click();
    const TIdFTP& ftp = run.Form.IdFTP1;
    QCOMPARE(ftp.Host, std::string("ftp.example.jp"));
    QCOMPARE(ftp.Port, expectedPort);
    QCOMPARE(ftp.Username, std::string("u"));
    QCOMPARE(ftp.Password, std::string("p"));
    QVERIFY(ftp.Passive);
    QCOMPARE(ftp.ProxySettings.Port, expectedProxyPort);
    QCOMPARE(int(ftp.ProxySettings.ProxyType), expectedProxyType);
    QCOMPARE(ftp.ProxySettings.Host, std::string("proxy.example.jp"));
    QCOMPARE(ftp.ProxySettings.UserName, std::string("pu"));
    QCOMPARE(ftp.ProxySettings.Password, std::string("pp"));
    QCOMPARE(ftp.UseTLS, expectedTls);
    QVERIFY(!ftp.Connected());
}

// A server that refuses AUTH TLS: "使用可能なら使う" goes on in plain FTP; "必須" ends the
// connect before the log-in, the file stays queued and the window shows no session.
void TestUploadRun::serverWithoutTls_data()
{
    QTest::addColumn<int>("ftps");
    QTest::newRow("if offered") << 1;
    QTest::newRow("required") << 2;
}

void TestUploadRun::serverWithoutTls()
{
    QFETCH(int, ftps);
    const bool required = ftps == 2;
    const QString site = MakeSite({"a.html"});
    ScriptedFtpServer server;
    QStringList script{"< 220 Scripted server ready.", "> AUTH TLS", "< 500 Unknown command."};
    if (required)
        script << "hold";
    else
        script << kLogin.mid(1) + ExistingDir("/www") + Store("a.html", "A") + QStringList{"hold"};
    Play(server, script);
    server.start();
    TRun run(site, server.port());
    run.Fixture.Control<QComboBox>("cbFtps")->setCurrentIndex(ftps);
    run.Add({site + "/a.html"});
    run.Click();
    auto* label = run.Fixture.Control<QLabel>("lbConnection");
    if (required) {
        QCOMPARE(run.Queue(), QStringList{site + "/a.html"});
        QVERIFY(!IsConnected);
        QCOMPARE(label->text(), QStringLiteral("未接続"));
        QVERIFY(run.LogHas("AUTH TLS"));
        QVERIFY(!run.LogHas("USER"));
    } else {
        QVERIFY2(run.Queue().isEmpty(), qPrintable(run.Log().join('\n')));
        QVERIFY(IsConnected);
        QCOMPARE(label->text(), QStringLiteral("接続"));
        run.Form.IdFTP1.Disconnect();
    }
    SERVER_OK(server);
    for (const std::string& line : server.lines())
        QVERIFY2(line.rfind("PASS", 0) != 0 || !required, line.c_str());
}

// Disconnect asks first; Cancel keeps the session, OK closes it without a command.
void TestUploadRun::disconnectAsksFirst_data()
{
    QTest::addColumn<int>("answer");
    QTest::newRow("cancel") << int(mrCancel);
    QTest::newRow("ok") << int(mrOk);
}

void TestUploadRun::disconnectAsksFirst()
{
    QFETCH(int, answer);
    const QString site = MakeSite({"a.html"});
    ScriptedFtpServer server;
    Serve(server, ExistingDir("/www") + Store("a.html", "A"));
    TRun run(site, server.port());
    run.Add({site + "/a.html"});
    run.Click();
    QVERIFY(IsConnected);
    run.Fixture.Services->MessageBoxAnswers = {answer};
    run.Form.DisconnectBtnClick();
    const TMessageBoxRequest& box = run.Fixture.Services->MessageBoxes.back();
    QCOMPARE(box.Text, QStringLiteral("接続を切りますか？"));
    QCOMPARE(box.Caption, QStringLiteral("Lodrin "));
    QCOMPARE(box.Buttons, TMsgButtons::OkCancel);
    QCOMPARE(box.Icon, TMsgIcon::Warning);
    const bool ok = answer == mrOk;
    QCOMPARE(IsConnected, !ok);
    QCOMPARE(run.Form.IdFTP1.Connected(), !ok);
    QCOMPARE(run.Fixture.Control<QLabel>("lbConnection")->text(),
             ok ? QStringLiteral("未接続") : QStringLiteral("接続"));
    const QStringList log = run.Log();
    QCOMPARE(log.mid(log.size() - 2) == (QStringList{"切断しています", "切断しました"}), ok);
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
    QVERIFY(std::none_of(server.lines().begin(), server.lines().end(),
                         [](const std::string& l) { return l == "QUIT\r\n"; }));
}

// A settings file that cannot be written is reported, and the files still go out.
void TestUploadRun::settingsThatCannotBeSavedDoNotStopTheRun()
{
    const QString site = MakeSite({"a.html"});
    ScriptedFtpServer server;
    Serve(server, ExistingDir("/www") + Store("a.html", "A"));
    TRun run(site, server.port());
    run.Add({site + "/a.html"});
    const QByteArray dir = QFile::encodeName(run.Fixture.ProgramDir());
    QCOMPARE(::chmod(dir.constData(), 0555), 0);
    {
        EnforcedPermissions permissions;
        if (!permissions.Active()) {
            ::chmod(dir.constData(), 0700);
            QSKIP("cannot drop the capabilities that override file permissions");
        }
        run.Click();
    }
    ::chmod(dir.constData(), 0700);
    QVERIFY2(run.LogHas("に書き込めません"), qPrintable(run.Log().join('\n')));
    QVERIFY(run.Queue().isEmpty());
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
}

// The server drops the control connection before, during or after the data transfer, or
// between two files: the session is marked lost at once, the file goes back to the queue, and
// the next run connects afresh.
void TestUploadRun::lostSessionIsNeverStale_data()
{
    QTest::addColumn<QStringList>("cut");
    const QStringList dir = ExistingDir("/www");
    const QStringList typeA = {"> TYPE A", "< 200 Type set."};
    QTest::newRow("before the data transfer")
        << QStringList(dir + typeA + QStringList{"pasv", "> STOR a.html", "drop"});
    QTest::newRow("during the data transfer")
        << QStringList(dir + typeA +
                       QStringList{"pasv", "> STOR a.html", "< 150 Go ahead.", "read 8196",
                                   "drop"});
    QTest::newRow("after the data transfer")
        << QStringList(dir + typeA +
                       QStringList{"pasv", "> STOR a.html", "< 150 Go ahead.", "data", "drop"});
}

// The server closes the session while the file's directory is reached, before anything of the
// file went out: the run opens a new session once by itself and stores the file.
void TestUploadRun::sessionClosedBeforeTheFileIsOpenedAgain()
{
    const QString site = MakeSite({"a.html"});
    ScriptedFtpServer server;
    Serve(server, QStringList{"> CWD /www", "< 250 OK.", "> PWD", "drop", "accept"} + kLogin +
                      ExistingDir("/www") + Store("a.html", "A"));
    TRun run(site, server.port());
    run.Add({site + "/a.html"});
    run.Click();
    QVERIFY2(run.Queue().isEmpty(), qPrintable(run.Log().join('\n')));
    QVERIFY(run.LogHas("サーバーが接続を閉じていたため、接続し直します。"));
    QVERIFY(run.LogHas("転送終了: 送信 1 件、未送信 0 件"));
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
    QCOMPARE(QByteArray::fromStdString(server.data()), patternBytes(100));
}

void TestUploadRun::lostSessionIsNeverStale()
{
    QFETCH(QStringList, cut);
    const QString site = MakeSite({"a.html"}, 1024 * 1024);
    ScriptedFtpServer server;
    // The type last set outlives the session: the new log-in announces it, so a.html needs no
    // TYPE of its own unless the first session never got as far as setting it.
    QStringList login = kLogin;
    const bool typeSet = cut.contains("> TYPE A");
    if (typeSet)
        login.replace(login.indexOf("> TYPE I"), "> TYPE A");
    Serve(server, cut + QStringList{"accept"} + login + ExistingDir("/www") +
                      Store("a.html", typeSet ? "" : "A"));
    TRun run(site, server.port());
    run.Add({site + "/a.html"});
    run.Click();
    QVERIFY(!IsConnected);
    QVERIFY(!run.Form.IdFTP1.Connected());
    QCOMPARE(run.Fixture.Control<QLabel>("lbConnection")->text(), QStringLiteral("未接続"));
    QCOMPARE(run.Queue(), QStringList{site + "/a.html"});
    QVERIFY(!IsBusy);

    run.Click();
    QVERIFY2(run.Queue().isEmpty(), qPrintable(run.Log().join('\n')));
    QVERIFY(IsConnected);
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
    QCOMPARE(QByteArray::fromStdString(server.data()).right(1024 * 1024),
             patternBytes(1024 * 1024));
}

// A session the window has marked lost (a socket error reached the exception handler) is closed
// and a new one opened, though the client still held the old one.
void TestUploadRun::sessionMarkedLostIsNotReused()
{
    const QString site = MakeSite({"a.html", "b.html"});
    QStringList second = kLogin;
    second.replace(second.indexOf("> TYPE I"), "> TYPE A");
    ScriptedFtpServer server;
    Serve(server, ExistingDir("/www") + Store("a.html", "A") + QStringList{"accept"} + second +
                      ExistingDir("/www") + Store("b.html"));
    TRun run(site, server.port());
    run.Add({site + "/a.html"});
    run.Click();
    QVERIFY(IsConnected);
    run.Form.ApplicationException(EIdSocketError("Socket Error # 104: Connection reset by peer."));
    QVERIFY(!IsConnected);
    run.Add({site + "/b.html"});
    run.Click();
    QVERIFY(run.Queue().isEmpty());
    QVERIFY(IsConnected);
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
}

// Disconnect answered OK from inside the client's pump during a store: the store fails, the file
// goes back to the queue with the one after it, and the session is marked closed.
void TestUploadRun::disconnectFromThePumpDuringAStore()
{
    const QString site = MakeSite({"a.html", "b.html"}, 32 * 1024 * 1024);
    ScriptedFtpServer server;
    Play(server, kLogin + ExistingDir("/www") +
                     QStringList{"> TYPE A", "< 200 Type set.", "pasv", "> STOR a.html",
                                 "< 150 Go ahead.", "read 8196", "hold"});
    server.start();
    TRun run(site, server.port());
    run.Add({site + "/a.html", site + "/b.html"});
    bool asked = false;
    run.Form.IdAntiFreeze1.OnProcess = [&] {
        QCoreApplication::processEvents();
        if (IsBusy && !asked && run.Form.Progress.TransferSize > 0) {
            asked = true;
            run.Fixture.Services->MessageBoxAnswers = {mrOk};
            run.Form.DisconnectBtnClick();
        }
    };
    run.Click();
    QVERIFY(asked);
    QCOMPARE(run.Fixture.Services->MessageBoxes.front().Text, QStringLiteral("接続を切りますか？"));
    QVERIFY(!IsConnected);
    QVERIFY(!IsBusy);
    QCOMPARE(run.Queue(), (QStringList{site + "/a.html", site + "/b.html"}));
    SERVER_OK(server);
    // No QUIT: Disconnect closes without a command.
    QVERIFY(std::none_of(server.lines().begin(), server.lines().end(),
                         [](const std::string& l) { return l == "QUIT\r\n"; }));
}

// The window closed from inside the pump during a store, by its close box or by SIGTERM: values
// saved, ABOR, QUIT, and nothing more goes out; the run ends without touching the next file.
void TestUploadRun::closeFromThePumpDuringAStore_data()
{
    QTest::addColumn<bool>("bySignal");
    QTest::newRow("close box") << false;
    QTest::newRow("SIGTERM") << true;
}

void TestUploadRun::closeFromThePumpDuringAStore()
{
    QFETCH(bool, bySignal);
    const QString site = MakeSite({"a.html", "b.html"}, 32 * 1024 * 1024);
    ScriptedFtpServer server;
    Play(server, kLogin + ExistingDir("/www") +
                     QStringList{"> TYPE A", "< 200 Type set.", "pasv", "> STOR a.html",
                                 "< 150 Go ahead.", "read 8196", "hold"});
    server.start();
    TRun run(site, server.port());
    run.Form.show();
    CloseOnTerminationSignals(&run.Form);
    run.Add({site + "/a.html", site + "/b.html"});
    bool closed = false;
    run.Form.IdAntiFreeze1.OnProcess = [&] {
        QCoreApplication::processEvents();
        if (IsBusy && !closed && run.Form.Progress.TransferSize > 0) {
            closed = true;
            if (bySignal) {
                ::raise(SIGTERM); // handled at the next pump, as a signal from outside would be
            } else {
                run.Fixture.Services->MessageBoxAnswers = {mrYes};
                run.Form.close();
            }
        }
    };
    run.Click();
    QVERIFY(closed);
    // The close box asks first (answered Yes); a signal does not.
    QCOMPARE(run.Fixture.Services->MessageBoxes.size(), std::size_t(bySignal ? 0 : 1));
    QVERIFY(!run.Form.isVisible());
    QVERIFY(!run.Form.IdFTP1.Connected());
    SERVER_OK(server);
    std::vector<std::string> lines = server.lines();
    const auto stor = std::find(lines.begin(), lines.end(), "STOR a.html\r\n");
    QVERIFY(stor != lines.end());
    QCOMPARE(std::vector<std::string>(stor + 1, lines.end()),
             (std::vector<std::string>{"ABOR\r\n", "QUIT\r\n"}));
    QVERIFY(readAll(run.Fixture.ProgramDir() + "/Lodrin.ini").contains("HOST=127.0.0.1"));
}

// Abort pressed while a file's directory steps run, and that file's directory check fails: the
// run stops before the next file with its message, and the next file stays queued.
void TestUploadRun::abortDuringTheDirectoryStepsStopsBeforeTheNextFile()
{
    const QString site = MakeSite({"a.html", "b.html"});
    ScriptedFtpServer server;
    // Abort stops the directory steps too: nothing is sent after the refused CWD and the PWD
    // that went with it.
    Play(server, kLogin + RefusedDir("/www") + QStringList{"hold"});
    server.start();
    TRun run(site, server.port());
    run.Add({site + "/a.html", site + "/b.html"});
    auto sent = run.Form.IdLogEvent1.OnSent;
    run.Form.IdLogEvent1.OnSent = [&, sent](const std::string& text, const std::string& data) {
        if (data.rfind("CWD ", 0) == 0)
            run.Form.AbortBtnClick();
        sent(text, data);
    };
    run.Click();
    QCOMPARE(run.Fixture.Services->MessageBoxes.size(), size_t(1));
    const TMessageBoxRequest& box = run.Fixture.Services->MessageBoxes.front();
    QCOMPARE(box.Text, QStringLiteral("転送を中止しました。"));
    QCOMPARE(box.Buttons, TMsgButtons::Ok);
    QVERIFY(box.CenterOnScreen);
    // The file whose directory failed is set aside and put back; the next was never started.
    QCOMPARE(run.Queue(), (QStringList{site + "/a.html", site + "/b.html"}));
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
}

// Abort while the session is being opened ends the connect and the run: nothing is sent, the
// file stays queued, and the user is told.
void TestUploadRun::abortWhileConnectingEndsTheRun()
{
    const QString site = MakeSite({"a.html"});
    ScriptedFtpServer server;
    Play(server, kLogin.mid(0, 7) + QStringList{"hold"});
    server.start();
    TRun run(site, server.port());
    run.Add({site + "/a.html"});
    run.Form.IdFTP1.OnAfterClientLogin = [&] {
        run.Form.AbortBtnClick();
        run.Form.IdFTP1AfterClientLogin();
    };
    run.Click();
    QCOMPARE(run.Queue(), QStringList{site + "/a.html"});
    QVERIFY(!run.Form.IdFTP1.Connected());
    QCOMPARE(run.Fixture.Services->MessageBoxes.size(), size_t(1));
    QCOMPARE(run.Fixture.Services->MessageBoxes.front().Text, QStringLiteral("転送を中止しました。"));
    QVERIFY(run.LogHas("転送終了: 送信 0 件"));
    SERVER_OK(server);
}

// A click on Transfer (or a paint with the automatic start on) handled inside a run's pump,
// also between two files when the busy state is off, starts nothing.
void TestUploadRun::transferClickedInsideARunStartsNoSecondRun()
{
    const QString site = MakeSite({"a.html", "b.html"}, 256 * 1024);
    ScriptedFtpServer server;
    Serve(server, ExistingDir("/www") + Store("a.html", "A") + Store("b.html"));
    TRun run(site, server.port());
    run.Check("ckStartOnSet")->setChecked(true);
    run.Add({site + "/a.html", site + "/b.html"});
    int clicks = 0;
    run.Form.IdAntiFreeze1.OnProcess = [&] {
        ++clicks;
        run.Form.UploadBtnClick();
        run.Form.FormPaint();
        QCoreApplication::processEvents();
    };
    run.Click();
    QVERIFY(clicks > 2);
    QVERIFY(run.Queue().isEmpty());
    QCOMPARE(run.Log().filter(QRegularExpression("^127\\.0\\.0\\.1 に接続します$")).size(), 1);
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
}

// An exception thrown by a handler inside a store: the store counts as failed, and the next
// command reads its own reply.
void TestUploadRun::handlerThatThrowsDuringAStore()
{
    const QString site = MakeSite({"a.html", "b.html"}, 64 * 1024);
    ScriptedFtpServer server;
    Serve(server, ExistingDir("/www") +
                      QStringList{"> TYPE A", "< 200 Type set.", "pasv", "> STOR a.html",
                                  "< 150 Go ahead.", "data", "< 226 Transfer complete."} +
                      ExistingDir("/www") + Store("b.html"));
    TRun run(site, server.port());
    run.Add({site + "/a.html", site + "/b.html"});
    auto work = run.Form.IdFTP1.OnWork;
    bool thrown = false;
    run.Form.IdFTP1.OnWork = [&, work](TWorkMode mode, std::int64_t count) {
        work(mode, count);
        if (!thrown) {
            thrown = true;
            throw EIdException("handler failed");
        }
    };
    run.Click();
    QVERIFY(thrown);
    QVERIFY(run.LogHas("a.html を転送できませんでした: エラーが起きました: handler failed"));
    QVERIFY(run.LogHas("転送終了: 送信 1 件、未送信 1 件"));
    QCOMPARE(run.Queue(), QStringList{site + "/a.html"});
    QVERIFY(run.Form.IdFTP1.Connected());
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
}

// Close after the transfer: only when the run emptied the queue.
void TestUploadRun::closeAfterTransfer_data()
{
    QTest::addColumn<QString>("storReply");
    QTest::addColumn<bool>("closes");
    QTest::newRow("everything sent") << "< 150 Go ahead." << true;
    QTest::newRow("a file refused") << "< 553 Not allowed." << false;
}

void TestUploadRun::closeAfterTransfer()
{
    QFETCH(QString, storReply);
    QFETCH(bool, closes);
    const QString site = MakeSite({"a.html"});
    ScriptedFtpServer server;
    QStringList script = kLogin + ExistingDir("/www") +
                         QStringList{"> TYPE A", "< 200 Type set.", "pasv", "> STOR a.html",
                                     storReply};
    if (closes)
        script << "data" << "< 226 Transfer complete." << "> QUIT";
    Play(server, script + QStringList{"hold"});
    server.start();
    TRun run(site, server.port());
    run.Check("ckCloseAfterTransfer")->setChecked(true);
    run.Form.show();
    run.Add({site + "/a.html"});
    run.Click();
    QCOMPARE(run.Form.isVisible(), !closes);
    QCOMPARE(run.Form.IdFTP1.Connected(), !closes);
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
}

// The automatic start runs on a paint when files arrived since the last run began; files a run
// leaves behind (refused) wait for Transfer instead of being retried at every paint.
void TestUploadRun::automaticStartAnswersNewFilesOnly()
{
    const QString site = MakeSite({"a.html", "b.html"});
    ScriptedFtpServer server;
    Serve(server, ExistingDir("/www") +
                      QStringList{"> TYPE A", "< 200 Type set.", "pasv", "> STOR a.html",
                                  "< 553 Not allowed."} +
                      ExistingDir("/www") + Store("a.html") + Store("b.html"));
    TRun run(site, server.port());
    run.Check("ckStartOnSet")->setChecked(true);
    run.Form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&run.Form));
    // Transfer disabled (no password): painting starts nothing, with files queued or not.
    run.Edit("edPassword")->clear();
    run.Form.repaint();
    run.Add({site + "/a.html"});
    run.Form.repaint();
    QCoreApplication::processEvents();
    QVERIFY(run.Log().isEmpty() || run.Log() == QStringList{""});
    run.Edit("edPassword")->setText("p");
    run.Form.update();
    QTRY_VERIFY(run.LogHas("転送終了: 送信 0 件、未送信 1 件"));
    QCOMPARE(run.Queue(), QStringList{site + "/a.html"});

    // More paints do not retry the refused file.
    run.Form.repaint();
    QCoreApplication::processEvents();
    QCOMPARE(run.Log().filter("転送終了").size(), 1);

    // A new file arms the start again, and the run works off the whole queue from its head.
    run.Add({site + "/b.html"});
    run.Form.update();
    QTRY_VERIFY(run.Log().filter("転送終了").size() == 2);
    QVERIFY(run.Queue().isEmpty());
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
}

// A small site with folders two levels deeper than anything on the server, a binary file of a
// few MB, an empty file and a name with blanks and Japanese characters, byte for byte.
void TestUploadRun::storesSiteByteForByteOnPyftpdlib()
{
    const QString site = m_dir.filePath("bigsite");
    const QList<QPair<QString, QByteArray>> files = {
        {"index.html", "<html>top</html>\n"},
        {"blog/2024/12/entry.html", "<p>entry</p>\n"},
        {"img/photo.jpg", patternBytes(3 * 1024 * 1024 + 17)},
        {"empty.txt", QByteArray()},
        {"日記/my page 1.html", "日本語\n"},
    };
    for (const auto& [name, bytes] : files) {
        QDir().mkpath(QFileInfo(site + '/' + name).path());
        QVERIFY(writeFile(site + '/' + name, bytes));
    }
    QDir(m_pyRoot.path()).mkpath("pub");
    TRun run(site, m_pyftpd.port());
    run.Edit("edUserId")->setText("user");
    run.Edit("edPassword")->setText("secret");
    run.Edit("edHostHomeDir")->setText("pub/site");
    run.Add({site});
    QCOMPARE(run.Queue().size(), files.size());
    run.Click();
    QVERIFY2(run.Queue().isEmpty(), qPrintable(run.Log().join('\n')));
    for (const auto& [name, bytes] : files)
        QCOMPARE(readAll(m_pyRoot.path() + "/pub/site/" + name), bytes);
    run.Form.IdFTP1.Quit();
}

// Within a session a directory once reached is not checked again for the next file, but
// anything that may have moved the session elsewhere makes the next file reach its directory
// again: here a directory step that failed half-way (after a CWD to the parent).
void TestUploadRun::directoryCheckedAgainAfterAFailedDirectoryStep()
{
    const QString site = MakeSite({"a/x.html", "b/y.html", "a/z.html"});
    ScriptedFtpServer server;
    Serve(server, ExistingDir("/www/a") + Store("x.html", "A") + RefusedDir("/www/b", "/www/a") +
                      QStringList{"> MKD /www/b", "< 550 Permission denied.", "> CWD /www/b",
                                  "< 550 No such directory.", "> PWD", "< 257 \"/www/a\"",
                                  "> CWD /www", "< 250 OK."} +
                      ExistingDir("/www/a") + Store("z.html"));
    TRun run(site, server.port());
    run.Add({site + "/a/x.html", site + "/b/y.html", site + "/a/z.html"});
    QVERIFY(run.ClickTransfer());
    QVERIFY2(run.LogHas("転送終了: 送信 2 件、未送信 1 件"), qPrintable(run.Log().join('\n')));
    QCOMPARE(run.Queue(), QStringList{site + "/b/y.html"});
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
}

// The server ends the session between two files of one directory (an idle time-out): the new
// session reaches the directory again before the second file.
void TestUploadRun::directoryCheckedAgainAfterAReconnect()
{
    const QString site = MakeSite({"a.html", "b.html"});
    QStringList first = ExistingDir("/www") + Store("a.html", "A");
    // The closing reply comes with the 226, so the run finds the session closed before b.html.
    first.last() = "< 226 Transfer complete.\r\n421 Idle time-out, closing the session.";
    QStringList login = kLogin;
    login.replace(login.indexOf("> TYPE I"), "> TYPE A");
    ScriptedFtpServer server;
    Play(server, kLogin + first + QStringList{"drop", "accept"} + login + ExistingDir("/www") +
                     Store("b.html") + QStringList{"hold"});
    server.start();
    TRun run(site, server.port());
    run.Add({site + "/a.html", site + "/b.html"});
    QVERIFY(run.ClickTransfer());
    QVERIFY2(run.LogHas("サーバーが接続を閉じていたため、接続し直します。"),
             qPrintable(run.Log().join('\n')));
    QVERIFY(run.LogHas("転送終了: 送信 2 件、未送信 0 件"));
    QVERIFY(run.Queue().isEmpty());
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
}

// Abort during the store of the second file of a directory: the next run, in the same session,
// reaches the directory again before it stores that file.
void TestUploadRun::directoryCheckedAgainAfterAnAbort()
{
    const QString site = MakeSite({"a.html"});
    QVERIFY(writeFile(site + "/b.html", patternBytes(64 * 1024 * 1024)));
    ScriptedFtpServer server;
    Serve(server, ExistingDir("/www") + Store("a.html", "A") +
                      QStringList{"pasv", "> STOR b.html", "< 150 Go ahead.", "read 8196", "> ABOR",
                                  "< 426 Transfer aborted.", "< 226 ABOR OK.", "rest"} +
                      ExistingDir("/www") + Store("b.html"));
    TRun run(site, server.port());
    int begins = 0;
    bool clicked = false;
    auto workBegin = run.Form.IdFTP1.OnWorkBegin;
    run.Form.IdFTP1.OnWorkBegin = [&, workBegin](TWorkMode mode, std::int64_t size) {
        workBegin(mode, size);
        ++begins;
    };
    // From the pump, once b.html's store is under way: a mouse click on Abort.
    run.Form.IdAntiFreeze1.OnProcess = [&] {
        QCoreApplication::processEvents();
        auto* abort = run.Fixture.Control<QPushButton>("AbortBtn");
        if (clicked || begins < 2 || !abort->isEnabled() || run.Form.Progress.TransferSize == 0)
            return;
        clicked = true;
        QTest::mouseClick(abort, Qt::LeftButton);
    };
    run.Add({site + "/a.html", site + "/b.html"});
    QVERIFY(run.ClickTransfer());
    QVERIFY(clicked);
    QCOMPARE(run.Queue(), QStringList{site + "/b.html"});
    QVERIFY(run.Form.IdFTP1.Connected());

    QVERIFY(run.ClickTransfer());
    QVERIFY2(run.Queue().isEmpty(), qPrintable(run.Log().join('\n')));
    QVERIFY(run.LogHas("転送終了: 送信 1 件、未送信 0 件"));
    run.Form.IdFTP1.Disconnect();
    SERVER_OK(server);
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    TestUploadRun test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_uploadrun.moc"
