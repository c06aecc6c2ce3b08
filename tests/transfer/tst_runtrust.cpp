// A run the user can trust, against real servers (pyftpdlib, vsftpd) with the fault proxy in
// between where a fault is needed: Abort ends the run, every wait of the client ends (by the
// time-out, Abort or Disconnect), the window stays busy until the server's final reply, a cut
// data connection is never counted as sent, a head that cannot be sent does not block the rest,
// a remote folder behind a link on the server is used, and a lost connection still ends with the
// run's summary. Abort, Disconnect and Transfer are pressed with the mouse on the real window.

#include "tests/support/FormFixture.h"
#include "tests/support/ftp/FaultProxy.h"
#include "tests/support/ftp/FtpTestKit.h"
#include "tests/support/ftp/RealServers.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

namespace {

enum class TAction
{
    None,       // the time-out ends the wait
    Abort,      // a click on 中止
    Disconnect, // a click on 切断, answered OK
};

// What the server side of a run is: where it listens, the account and the remote top.
struct TServerSide
{
    int Port = 0;
    QString User = "user";
    QString Password = "secret";
    QString Home = "/www";
};

QString SummaryLine(const QStringList& log)
{
    for (auto it = log.crbegin(); it != log.crend(); ++it)
        if (it->startsWith(QStringLiteral("転送終了: ")))
            return *it;
    return {};
}

} // namespace

Q_DECLARE_METATYPE(TAction)

class TestRunTrust : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void abortEndsTheRun();
    void everyWaitEnds_data();
    void everyWaitEnds();
    void busyUntilTheFinalReply();
    void cutDataConnectionIsNotSent_data();
    void cutDataConnectionIsNotSent();
    void summaryCountsTheBytesSent_data();
    void summaryCountsTheBytesSent();
    void headThatCannotBeSentDoesNotBlock_data();
    void headThatCannotBeSentDoesNotBlock();
    void remoteFolderBehindALink();
    void lostConnectionEndsWithTheSummary_data();
    void lostConnectionEndsWithTheSummary();

private:
    struct TRun
    {
        TFormFixture Fixture;
        TMainForm& Form;
        std::int64_t LastWork = 0;  // the last byte count the client reported
        bool Clicked = false;       // the pump's click has been made
        std::function<void()> Pump; // runs at each pass of the client's pump

        TRun(const QString& siteRoot, const TServerSide& server, const QString& timeOut = "3")
            : Form(*Fixture.Form)
        {
            Fixture.FillSite(
                {server.Port, server.User, server.Password, server.Home, siteRoot, timeOut});
            // Straight to STOR: no listing whose own 226 a withheld reply would hold back.
            Check("ckSafePublish")->setChecked(false);
            auto work = Form.IdFTP1.OnWork;
            Form.IdFTP1.OnWork = [this, work](TWorkMode mode, std::int64_t count) {
                LastWork = count;
                work(mode, count);
            };
            Form.IdAntiFreeze1.OnProcess = [this] {
                QCoreApplication::processEvents();
                if (Pump)
                    Pump();
            };
        }
        QLineEdit* Edit(const char* name) { return Fixture.Edit(name); }
        QCheckBox* Check(const char* name) { return Fixture.Check(name); }
        QPushButton* Button(const char* name) { return Fixture.Button(name); }
        QStringList Queue() { return Form.UploadQueue().Items(); }
        QStringList Log() { return Form.LogLines(); }
        bool LogHas(const QString& text)
        {
            const QStringList lines = Form.LogLines();
            return std::any_of(lines.begin(), lines.end(),
                               [&](const QString& l) { return l.contains(text); });
        }
        QString LogText() { return Form.LogLines().join('\n'); }
        // From inside the pump, once when() holds: a mouse click on the button.
        void ClickWhen(const char* button, std::function<bool()> when)
        {
            Pump = [this, button, when] {
                if (Clicked || !when())
                    return;
                Clicked = true;
                QTest::mouseClick(Button(button), Qt::LeftButton);
            };
        }
        // A click on Transfer with the mouse, once the idle refresh has enabled it; returns when
        // the run has ended.
        bool ClickTransfer()
        {
            Form.show();
            QPushButton* transfer = Button("UploadBtn");
            if (!QTest::qWaitFor([&] { return transfer->isEnabled(); }, 5000))
                return false;
            QTest::mouseClick(transfer, Qt::LeftButton);
            return true;
        }
    };

    QString MakeSite(const QList<QPair<QString, qsizetype>>& files);
    TServerSide Py(int port) const { return TServerSide{port}; }

    QTemporaryDir m_dir;
    QTemporaryDir m_pyRoot;
    PyFtpd m_pyftpd;
    int m_sites = 0;
};

void TestRunTrust::initTestCase()
{
    QVERIFY(m_dir.isValid() && m_pyRoot.isValid());
    QVERIFY(m_pyftpd.start(m_pyRoot.path()));
}

void TestRunTrust::init()
{
    IsConnected = IsBusy = AbortRequested = false;
    QDir(m_pyRoot.filePath("www")).removeRecursively();
    QDir(m_pyRoot.path()).mkpath("www");
}

QString TestRunTrust::MakeSite(const QList<QPair<QString, qsizetype>>& files)
{
    const QString top = m_dir.filePath(QStringLiteral("site%1").arg(++m_sites));
    QList<QPair<QString, QByteArray>> contents;
    for (const auto& [name, size] : files)
        contents.append({name, patternBytes(size)});
    writeTree(top, contents);
    return top;
}

// 中止 during the first of three files ends the run: nothing more is stored, the message says
// so, and the aborted file stays at the head of the queue with the others after it in order.
void TestRunTrust::abortEndsTheRun()
{
    const QString site = MakeSite({{"big.bin", 4 << 20}, {"a.html", 100}, {"b.html", 100}});
    FaultProxy proxy;
    QVERIFY(proxy.start(m_pyftpd.port(), {"--rate", "1000000"}));
    TRun run(site, Py(proxy.port()));
    const QStringList files = {site + "/big.bin", site + "/a.html", site + "/b.html"};
    run.Form.WMDropFiles(files);
    run.ClickWhen("AbortBtn", [&] { return run.LastWork > 0; });
    QVERIFY(run.ClickTransfer());
    QVERIFY(run.Clicked);
    QCOMPARE(run.Queue(), files);
    QCOMPARE(run.Fixture.Control<QLabel>("lbWaitNum")->text(), QStringLiteral("3"));
    QVERIFY2(!run.LogHas("STOR a.html") && !run.LogHas("STOR b.html"), qPrintable(run.LogText()));
    QVERIFY(!QFile::exists(m_pyRoot.filePath("www/a.html")));
    QVERIFY(!QFile::exists(m_pyRoot.filePath("www/b.html")));
    QCOMPARE(run.Fixture.Services->MessageBoxes.size(), size_t(1));
    QCOMPARE(run.Fixture.Services->MessageBoxes.front().Text,
             QStringLiteral("転送を中止しました。"));
    QVERIFY2(SummaryLine(run.Log()).startsWith("転送終了: 送信 0 件、"), qPrintable(run.LogText()));
    QVERIFY(!IsBusy);
    run.Form.IdFTP1.Quit();
}

// Each wait of the client against a server that stops answering: the greeting, a reply, the data
// connection's progress and the reply after the data. The time-out ends it with a line naming
// what timed out; 中止 and 切断 end it too, long before that time-out. The file stays queued and
// the run ends with its summary.
void TestRunTrust::everyWaitEnds_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<int>("size");
    QTest::addColumn<TAction>("action");
    QTest::addColumn<QString>("when"); // greeting: "connected"; data: "started", "all"
    QTest::addColumn<QString>("line"); // the time-out's line, for TAction::None

    const QStringList greeting = {"--withhold-reply", "220"};
    // From the CWD on: the PWD that goes with it is not answered either.
    const QStringList reply = {"--withhold-reply", "250", "--withhold-reply", "257"};
    const QStringList stall = {"--stall-data", "100000"};
    const QStringList final = {"--withhold-reply", "226"};
    QTest::newRow("greeting, time-out")
        << greeting << 100 << TAction::None << ""
        << "タイムアウト: サーバーが接続の挨拶 (220) を返しません (2 秒)";
    QTest::newRow("greeting, 中止") << greeting << 100 << TAction::Abort << "connected"
                                    << "";
    QTest::newRow("greeting, 切断") << greeting << 100 << TAction::Disconnect << "connected"
                                    << "";
    QTest::newRow("CWD reply, time-out") << reply << 100 << TAction::None << ""
                                         << "タイムアウト: サーバーが CWD に応答しません (2 秒)";
    QTest::newRow("stalled data, time-out")
        << stall << (8 << 20) << TAction::None << ""
        << "タイムアウト: サーバーがデータを受け取りません (2 秒)";
    QTest::newRow("stalled data, 中止") << stall << (8 << 20) << TAction::Abort << "started"
                                        << "";
    QTest::newRow("stalled data, 切断") << stall << (8 << 20) << TAction::Disconnect << "started"
                                        << "";
    QTest::newRow("226 withheld, time-out")
        << final << 100000 << TAction::None << ""
        << "タイムアウト: サーバーが転送の完了を知らせません (2 秒)";
    QTest::newRow("226 withheld, 中止") << final << 100000 << TAction::Abort << "all"
                                        << "";
    QTest::newRow("226 withheld, 切断") << final << 100000 << TAction::Disconnect << "all"
                                        << "";
}

void TestRunTrust::everyWaitEnds()
{
    QFETCH(QStringList, faults);
    QFETCH(int, size);
    QFETCH(TAction, action);
    QFETCH(QString, when);
    QFETCH(QString, line);
    const QString site = MakeSite({{"a.bin", size}});
    FaultProxy proxy;
    QVERIFY(proxy.start(m_pyftpd.port(), faults));
    // With a click, a time-out far away: the click must be what ends the wait.
    TRun run(site, Py(proxy.port()), action == TAction::None ? "2" : "60");
    run.Form.WMDropFiles({site + "/a.bin"});
    if (action != TAction::None) {
        run.ClickWhen(action == TAction::Abort ? "AbortBtn" : "DisconnectBtn", [&] {
            if (when == "connected")
                return run.LogHas("接続しました");
            if (when == "started")
                return run.LastWork > 0;
            return run.LastWork == size;
        });
    }
    QVERIFY(run.ClickTransfer());
    const QStringList log = run.Log();
    if (action == TAction::None) {
        QVERIFY2(run.LogHas(line), qPrintable(run.LogText()));
    } else {
        QVERIFY(run.Clicked);
        QVERIFY2(!run.LogHas("タイムアウト"), qPrintable(run.LogText()));
    }
    if (action == TAction::Disconnect)
        QVERIFY(!run.Form.IdFTP1.Connected());
    QCOMPARE(run.Queue(), QStringList{site + "/a.bin"});
    QVERIFY2(SummaryLine(log).startsWith("転送終了: 送信 0 件、"), qPrintable(run.LogText()));
    QVERIFY(!IsBusy);
    QVERIFY(run.Button("UploadBtn")->isEnabled());
    run.Form.IdFTP1.Disconnect();
}

// A store over a slow link: the client's socket takes the whole file at once, but the window
// stays busy, with 中止 enabled and 転送 disabled, until the server's 226; the rate it shows is
// the link's, not the speed of writing into the socket.
void TestRunTrust::busyUntilTheFinalReply()
{
    const int rate = 150000;
    const qsizetype size = 600 * 1024;
    const QString site = MakeSite({{"slow.bin", size}});
    FaultProxy proxy;
    QVERIFY(proxy.start(m_pyftpd.port(), {"--rate", QString::number(rate)}));
    TRun run(site, Py(proxy.port()), "10");
    run.Form.WMDropFiles({site + "/slow.bin"});
    bool storSent = false;
    bool got226 = false;
    int samples = 0;
    QStringList idle;
    std::int64_t maxRate = 0;
    auto sent = run.Form.IdLogEvent1.OnSent;
    run.Form.IdLogEvent1.OnSent = [&, sent](const std::string& text, const std::string& data) {
        if (data.rfind("STOR ", 0) == 0)
            storSent = true;
        sent(text, data);
    };
    auto received = run.Form.IdLogEvent1.OnReceived;
    run.Form.IdLogEvent1.OnReceived = [&, received](const std::string& text,
                                                    const std::string& data) {
        if (storSent && data.rfind("226", 0) == 0)
            got226 = true;
        received(text, data);
    };
    run.Pump = [&] {
        maxRate = std::max(maxRate, run.Form.Progress.TransferRate);
        if (!storSent || got226 || run.LastWork == 0)
            return;
        ++samples;
        if (!run.Button("AbortBtn")->isEnabled() || run.Button("UploadBtn")->isEnabled() ||
            run.Fixture.Control<QLabel>("lbTransaction")->text() != QStringLiteral("転送中"))
            idle << QStringLiteral("at %1 of %2 bytes").arg(run.LastWork).arg(size);
    };
    QVERIFY(run.ClickTransfer());
    QVERIFY(got226);
    QVERIFY(samples > 0);
    QVERIFY2(idle.isEmpty(), qPrintable("idle while the file was in flight " + idle.join(", ")));
    QCOMPARE(readAll(m_pyRoot.filePath("www/slow.bin")), patternBytes(size));
    // A loose bound: the link's rate is rate / 1024 KB/s.
    QVERIFY2(maxRate > 0 && maxRate < 3 * rate / 1024,
             qPrintable(QStringLiteral("%1 KB/s shown").arg(maxRate)));
    const QStringList log = run.Log();
    const qsizetype last = log.lastIndexOf(QRegularExpression("^Upload Speed .*"));
    QVERIFY(last >= 0);
    const QRegularExpressionMatch m =
        QRegularExpression("^Upload Speed ([0-9.,]+) KB/s").match(log.at(last));
    if (m.hasMatch())
        QVERIFY2(QString(m.captured(1)).remove(',').toDouble() < 3.0 * rate / 1024,
                 qPrintable(log.at(last)));
    QVERIFY(SummaryLine(log).startsWith("転送終了: 送信 1 件、未送信 0 件"));
    run.Form.IdFTP1.Quit();
}

// The proxy passes 5,000 bytes of each data connection, then ends the server's side cleanly and
// resets the client's: the server may well answer 226, but neither file counts as sent, both
// stay queued, and close-after-transfer does not close the window.
void TestRunTrust::cutDataConnectionIsNotSent_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("pyftpdlib") << "pyftpdlib";
    QTest::newRow("vsftpd") << "vsftpd";
}

void TestRunTrust::cutDataConnectionIsNotSent()
{
    QFETCH(QString, server);
    TServerSide side = Py(m_pyftpd.port());
    QString uploadDir = m_pyRoot.filePath("www");
    std::unique_ptr<RealServers::FtpServer> real;
    if (server == "vsftpd") {
        real = RealServers::makeServer("vsftpd");
        REAL_SERVER_OR_SKIP(*real);
        QVERIFY2(real->start({}), qPrintable(real->log()));
        side = TServerSide{real->port(), QString::fromStdString(real->user()),
                           QString::fromStdString(real->password()),
                           QString::fromStdString(real->remoteDir())};
        uploadDir = real->uploadDir();
    }
    const QString site = MakeSite({{"s20k.bin", 20000}, {"s200k.bin", 200000}});
    FaultProxy proxy;
    QVERIFY(proxy.start(side.Port, {"--cut-data", "5000"}));
    side.Port = proxy.port();
    TRun run(site, side);
    run.Check("ckCloseAfterTransfer")->setChecked(true);
    const QStringList files = {site + "/s20k.bin", site + "/s200k.bin"};
    run.Form.WMDropFiles(files);
    QVERIFY(run.ClickTransfer());
    QVERIFY2(run.LogHas(site + "/s20k.bin を転送できませんでした"), qPrintable(run.LogText()));
    QVERIFY2(SummaryLine(run.Log()).startsWith("転送終了: 送信 0 件、"), qPrintable(run.LogText()));
    QCOMPARE(run.Queue(), files);
    QVERIFY(run.Form.isVisible());
    // Whatever the server holds, it is not the whole file.
    QVERIFY(readAll(uploadDir + "/s20k.bin") != patternBytes(20000));
    run.Form.IdFTP1.Disconnect();
}

// The file changes while it is sent: the summary counts what went out, which is what the server
// holds, not the size the file had when it was queued.
void TestRunTrust::summaryCountsTheBytesSent_data()
{
    QTest::addColumn<qsizetype>("newSize");
    QTest::newRow("truncated") << qsizetype(300000);
    QTest::newRow("grown") << qsizetype(3 << 20);
}

void TestRunTrust::summaryCountsTheBytesSent()
{
    QFETCH(qsizetype, newSize);
    const qsizetype size = 2 << 20;
    const QString site = MakeSite({{"changing.bin", size}});
    FaultProxy proxy;
    QVERIFY(proxy.start(m_pyftpd.port(), {"--rate", "2000000"}));
    TRun run(site, Py(proxy.port()), "10");
    run.Form.WMDropFiles({site + "/changing.bin"});
    bool changed = false;
    run.Pump = [&] {
        if (changed || run.LastWork == 0)
            return;
        changed = true;
        QFile file(site + "/changing.bin");
        if (newSize < size) {
            QVERIFY(file.resize(newSize));
        } else {
            QVERIFY(file.open(QIODevice::Append));
            file.write(QByteArray(newSize - size, 'x'));
        }
    };
    QVERIFY(run.ClickTransfer());
    QVERIFY(changed);
    const qsizetype stored = QFileInfo(m_pyRoot.filePath("www/changing.bin")).size();
    const QString summary = SummaryLine(run.Log());
    QVERIFY2(summary.startsWith("転送終了: 送信 1 件、"), qPrintable(run.LogText()));
    QVERIFY2(summary.contains(QStringLiteral("、%1 バイト、").arg(stored)),
             qPrintable(summary + QStringLiteral(" (the server holds %1 bytes)").arg(stored)));
    run.Form.IdFTP1.Quit();
}

// A head of the queue that no longer exists, or that lies outside the local top, gets its
// not-sent line; the run goes on with the file after it, whether started by the automatic start
// (a second start hands both over) or by a click on 転送, which the head does not disable.
void TestRunTrust::headThatCannotBeSentDoesNotBlock_data()
{
    QTest::addColumn<bool>("missing"); // else outside the top
    QTest::addColumn<bool>("automatic");
    QTest::newRow("missing, automatic start") << true << true;
    QTest::newRow("missing, 転送 clicked") << true << false;
    QTest::newRow("outside, automatic start") << false << true;
    QTest::newRow("outside, 転送 clicked") << false << false;
}

void TestRunTrust::headThatCannotBeSentDoesNotBlock()
{
    QFETCH(bool, missing);
    QFETCH(bool, automatic);
    const QString site = MakeSite({{"small.html", 100}, {"gone.html", 100}});
    const QString elsewhere = MakeSite({{"outside.html", 100}});
    const QString head = missing ? site + "/gone.html" : elsewhere + "/outside.html";
    TRun run(site, Py(m_pyftpd.port()));
    run.Check("ckStartOnSet")->setChecked(automatic);
    run.Form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&run.Form));
    run.Form.WMCopyData(QFile::encodeName(head) + '\0');
    if (missing)
        QVERIFY(QFile::remove(head));
    run.Form.WMCopyData(QFile::encodeName(site + "/small.html") + '\0');
    if (automatic) {
        run.Form.update();
        QTRY_VERIFY2_WITH_TIMEOUT(!SummaryLine(run.Log()).isEmpty(), qPrintable(run.LogText()),
                                  20000);
    } else {
        QVERIFY(run.ClickTransfer());
    }
    const QString reason =
        missing ? " は存在しないため、転送しませんでした。"
                : " はローカルPCのトップディレクトリの外にあるため、転送しませんでした。";
    QVERIFY2(run.Log().contains(head + reason), qPrintable(run.LogText()));
    QCOMPARE(readAll(m_pyRoot.filePath("www/small.html")), patternBytes(100));
    QVERIFY(SummaryLine(run.Log()).startsWith("転送終了: 送信 1 件、未送信 1 件"));
    QVERIFY(run.Queue().isEmpty());
    run.Form.IdFTP1.Quit();
}

// The remote top reached through a link on vsftpd: CWD succeeds, PWD names the folder the link
// points to. The file is stored there and the other name is noted in the log.
void TestRunTrust::remoteFolderBehindALink()
{
    auto server = RealServers::makeServer("vsftpd");
    REAL_SERVER_OR_SKIP(*server);
    QVERIFY2(server->start({}), qPrintable(server->log()));
    const QString real = server->uploadDir() + "/e6real";
    QVERIFY(QDir().mkpath(real));
    const passwd* ftpUser = ::getpwnam("ftp");
    QVERIFY(ftpUser &&
            ::chown(QFile::encodeName(real).constData(), ftpUser->pw_uid, gid_t(-1)) == 0);
    QVERIFY(QFile::link("e6real", server->uploadDir() + "/e6link"));
    const QString remote = QString::fromStdString(server->remoteDir());
    const QString site = MakeSite({{"index.html", 300}});
    TRun run(site, TServerSide{server->port(), QString::fromStdString(server->user()),
                               QString::fromStdString(server->password()), remote + "/e6link"});
    run.Form.WMDropFiles({site + "/index.html"});
    QVERIFY(run.ClickTransfer());
    QCOMPARE(readAll(real + "/index.html"), patternBytes(300));
    QVERIFY2(run.Log().contains(
                 QStringLiteral("%1/e6link はサーバー上では %1/e6real です。").arg(remote)),
             qPrintable(run.LogText()));
    QVERIFY(!run.LogHas("MKD"));
    QVERIFY(SummaryLine(run.Log()).startsWith("転送終了: 送信 1 件、未送信 0 件"));
    QVERIFY(run.Queue().isEmpty());
    run.Form.IdFTP1.Quit();
}

// The connection lost during the first of three files, by the server going away or by a click
// on 切断: the run ends with its summary, every file stays queued in order, and the count says so.
void TestRunTrust::lostConnectionEndsWithTheSummary_data()
{
    QTest::addColumn<bool>("serverGone"); // else 切断 clicked
    QTest::newRow("server gone") << true;
    QTest::newRow("切断 clicked") << false;
}

void TestRunTrust::lostConnectionEndsWithTheSummary()
{
    QFETCH(bool, serverGone);
    const QString site = MakeSite({{"big.bin", 4 << 20}, {"a.html", 100}, {"b.html", 100}});
    FaultProxy proxy;
    QVERIFY(proxy.start(m_pyftpd.port(), {"--rate", "1000000"}));
    TRun run(site, Py(proxy.port()));
    const QStringList files = {site + "/big.bin", site + "/a.html", site + "/b.html"};
    run.Form.WMDropFiles(files);
    if (serverGone) {
        run.Pump = [&] {
            if (!run.Clicked && run.LastWork > 0) {
                run.Clicked = true;
                proxy.kill();
            }
        };
    } else {
        run.ClickWhen("DisconnectBtn", [&] { return run.LastWork > 0; });
    }
    QVERIFY(run.ClickTransfer());
    QVERIFY(run.Clicked);
    QVERIFY(!run.Form.IdFTP1.Connected());
    QVERIFY2(run.LogHas(site + "/big.bin を転送できませんでした"), qPrintable(run.LogText()));
    QVERIFY2(SummaryLine(run.Log()).startsWith("転送終了: 送信 0 件、"), qPrintable(run.LogText()));
    QCOMPARE(run.Queue(), files);
    QCOMPARE(run.Fixture.Control<QLabel>("lbWaitNum")->text(), QStringLiteral("3"));
    QVERIFY(!QFile::exists(m_pyRoot.filePath("www/a.html")));
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    TestRunTrust test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_runtrust.moc"
