// The window against the servers personal-site hosts run (ProFTPD, pure-ftpd, vsftpd) and
// pyftpdlib, plain and over TLS: a whole site dropped and sent, a live file replaced only once
// its new content has arrived (with its mode kept), a store cut mid-way, a session the server
// closed while idle, and a log-in message in Shift_JIS.

#include "tests/support/FormFixture.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ftp/FaultProxy.h"
#include "tests/support/ftp/FtpTestKit.h"
#include "tests/support/ftp/RealServers.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <sys/stat.h>

using namespace RealServers;

namespace {

const QString kPart = QStringLiteral(".lodrin-part");

ino_t InodeOf(const QString& path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Temporary files of a safe store anywhere below dir.
QStringList PartFiles(const QString& dir)
{
    QStringList found;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(kPart))
            found << path;
    }
    return found;
}

// One of the servers, or pyftpdlib, for one test function: where the test account logs in and
// where its uploads land on disk.
struct THost
{
    std::unique_ptr<FtpServer> Server;
    std::unique_ptr<PyFtpd> Py;
    QTemporaryDir PyRoot;

    int Port() const { return Server ? Server->port() : Py->port(); }
    QString User() const { return Server ? QString::fromStdString(Server->user()) : "user"; }
    QString Password() const
    {
        return Server ? QString::fromStdString(Server->password()) : "secret";
    }
    // The account's writable folder as the server names it, without a trailing slash.
    QString RemoteBase() const
    {
        const QString dir = Server ? QString::fromStdString(Server->remoteDir()) : "/";
        return dir == "/" ? QString() : dir;
    }
    QString UploadDir() const { return Server ? Server->uploadDir() : PyRoot.path(); }
    QString Log() const { return Server ? Server->log() : QString(); }
};

// The window set up for one host: its site folder, the host's fields, plain or TLS (必須),
// passive or active, and the remote folder the site goes to.
struct TWindow
{
    TFormFixture Fixture;
    TMainForm& Form;
    QString Site;

    TWindow(const QString& site, const THost& host, int port, bool tls, bool passive,
            const QString& remoteTop)
        : Form(*Fixture.Form), Site(site)
    {
        Fixture.FillSite(
            {port, host.User(), host.Password(), remoteTop, site, "15", passive, tls ? 2 : 0});
        Form.show();
    }
    ~TWindow()
    {
        if (QTest::currentTestFailed())
            qInfo().noquote() << "--- window log\n" + LogText();
        Form.IdFTP1.Quit();
    }
    QCheckBox* Check(const char* name) { return Fixture.Check(name); }

    // Drops the paths (relative to the site; "" is the site folder) on the window as a file
    // manager does.
    void Drop(const QStringList& relative)
    {
        QStringList paths;
        for (const QString& p : relative)
            paths << (p.isEmpty() ? Site : Site + '/' + p);
        QVERIFY(Fixture.Drop(paths));
    }

    // A click on Transfer with the mouse once the idle refresh has enabled it; returns when the
    // run has ended.
    bool ClickTransfer()
    {
        auto* transfer = Fixture.Control<QPushButton>("UploadBtn");
        if (!QTest::qWaitFor(
                [&] {
                    Form.ApplicationIdle();
                    return transfer->isEnabled();
                },
                5000))
            return false;
        QTest::mouseClick(transfer, Qt::LeftButton);
        return true;
    }

    // Turns safe publishing off as the user does: the Option tab, then the check box.
    void UncheckSafePublish()
    {
        auto* pages = Fixture.Control<QTabWidget>("pcSession");
        QTabBar* tabs = pages->tabBar();
        int option = -1;
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->tabText(i) == QStringLiteral("オプション"))
                option = i;
        QVERIFY(option >= 0);
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(option).center());
        QCOMPARE(pages->currentIndex(), option);
        QCheckBox* safe = Check("ckSafePublish");
        QVERIFY(safe->isVisible());
        QVERIFY(safe->isChecked());
        QTest::mouseClick(safe, Qt::LeftButton, {}, QPoint(8, safe->height() / 2));
        QVERIFY(!safe->isChecked());
    }

    QStringList Queued()
    {
        QStringList items = Form.UploadQueue().Items();
        for (QString& item : items)
            item.remove(0, Site.size() + 1);
        items.sort();
        return items;
    }
    int CountLines(const QString& part) const
    {
        int n = 0;
        for (const QString& line : Form.LogLines())
            n += line.contains(part);
        return n;
    }
    int CountStarting(const QString& prefix) const
    {
        int n = 0;
        for (const QString& line : Form.LogLines())
            n += line.startsWith(prefix);
        return n;
    }
    QString LogText() const { return Form.LogLines().join('\n'); }
};

// On a failed test, the server's logs (a window prints its own log).
struct TShowOnFailure
{
    const THost& Host;
    ~TShowOnFailure()
    {
        if (QTest::currentTestFailed())
            qInfo().noquote() << Host.Log();
    }
};

// Whether a TCP connection from this machine to 127.0.0.1:port waits in CLOSE_WAIT: the server
// ended it and our side has not closed it yet.
bool ServerClosedConnectionTo(int port)
{
    QFile tcp("/proc/net/tcp");
    if (!tcp.open(QIODevice::ReadOnly))
        return false;
    const QByteArray remote =
        "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : tcp.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields.at(2) == remote && fields.at(3) == "08")
            return true;
    }
    return false;
}

} // namespace

class TestRealHosts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { IsConnected = IsBusy = AbortRequested = false; }

    void siteUploadsByteForByte_data();
    void siteUploadsByteForByte();
    void fiftyFilesInOneTlsSession_data();
    void fiftyFilesInOneTlsSession();
    void liveFileIsReplacedWithItsMode_data();
    void liveFileIsReplacedWithItsMode();
    void cutStoreLeavesTheLiveFile_data();
    void cutStoreLeavesTheLiveFile();
    void sessionClosedWhileIdleIsReopened();
    void loginMessageShowsOnceDecoded();

private:
    // Starts the host (kind "pyftpdlib" or a RealServers kind); false with the test failed or
    // skipped when it cannot run.
    bool StartHost(THost& host, const QString& kind, bool tls, int pureLevel = 1,
                   bool tls12Only = false, const QByteArray& extraConfig = {});
    QString MakeSite(const QList<QPair<QString, QByteArray>>& files);

    QTemporaryDir m_dir;
    TestCa m_ca;
    QByteArray m_bigBytes;
    int m_sites = 0;
};

void TestRealHosts::initTestCase()
{
    QVERIFY(m_dir.isValid());
    std::signal(SIGPIPE, SIG_IGN);
    QVERIFY(m_ca.make(m_dir.path()));
    // The client trusts the test CA as it would a public one.
    qputenv("SSL_CERT_FILE", QFile::encodeName(m_ca.caPem));
    m_bigBytes = patternBytes((30 << 20) + 7);
}

bool TestRealHosts::StartHost(THost& host, const QString& kind, bool tls, int pureLevel,
                              bool tls12Only, const QByteArray& extraConfig)
{
    if (kind == "pyftpdlib") {
        host.Py = std::make_unique<PyFtpd>();
        const QStringList extra =
            tls ? QStringList{"--tls-cert", m_ca.bothPem, "--tls-required"} : QStringList{};
        [&] { QVERIFY2(host.Py->start(host.PyRoot.path(), "127.0.0.1", extra), "no pyftpdlib"); }();
        return !QTest::currentTestFailed();
    }
    host.Server = makeServer(kind);
    bool startable = false;
    [&] {
        QVERIFY(host.Server);
        REAL_SERVER_OR_SKIP(*host.Server)
        ServerOptions o;
        o.tls = tls ? Tls::Explicit : Tls::None;
        o.certFile = m_ca.certPem;
        o.keyFile = m_ca.keyPem;
        o.pureTlsLevel = pureLevel;
        o.tls12Only = tls12Only;
        o.extraConfig = extraConfig;
        QVERIFY2(host.Server->start(o),
                 qPrintable(host.Server->name() + " did not start\n" + host.Server->log()));
        startable = true;
    }();
    return startable;
}

QString TestRealHosts::MakeSite(const QList<QPair<QString, QByteArray>>& files)
{
    const QString top = m_dir.filePath(QStringLiteral("site%1").arg(++m_sites));
    writeTree(top, files);
    return top;
}

#define START_HOST(host, ...)                                                                      \
    THost host;                                                                                    \
    if (!StartHost(host, __VA_ARGS__))                                                             \
        return;

void TestRealHosts::siteUploadsByteForByte_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("pureLevel");
    QTest::addColumn<bool>("tls12Only");
    QTest::addColumn<bool>("passive");
    for (bool passive : {true, false}) {
        const char* mode = passive ? "passive" : "active";
        for (const char* kind : {"proftpd", "pure-ftpd", "vsftpd", "pyftpdlib"}) {
            QTest::addRow("%s, plain, %s", kind, mode) << kind << false << 1 << false << passive;
            QTest::addRow("%s, TLS, %s", kind, mode) << kind << true << 2 << false << passive;
        }
    }
    QTest::newRow("proftpd, TLSProtocol TLSv1.2, passive")
        << "proftpd" << true << 1 << true << true;
    QTest::newRow("pure-ftpd -Y 1, TLS, passive") << "pure-ftpd" << true << 1 << false << true;
}

// The site folder dropped on the window and sent into remote folders that do not exist yet: a
// page, a 30 MiB file, an empty file and a Japanese name arrive byte for byte.
void TestRealHosts::siteUploadsByteForByte()
{
    QFETCH(QString, kind);
    QFETCH(bool, tls);
    QFETCH(int, pureLevel);
    QFETCH(bool, tls12Only);
    QFETCH(bool, passive);
    START_HOST(host, kind, tls, pureLevel, tls12Only);
    TShowOnFailure show{host};

    // Pages go in text mode: lines end in LF as on this machine, so they arrive as they are.
    const QByteArray index = "<!DOCTYPE html>\n<title>トップ</title>\n";
    QByteArray diary;
    for (int i = 0; i < 3000; ++i)
        diary += "<p>" + QByteArray::number(i) + " 日記の行</p>\n";
    const QString site = MakeSite({{"index.html", index},
                                   {"photos/2024/big.bin", m_bigBytes},
                                   {"photos/2024/empty.txt", {}},
                                   {"日記 2024年.html", diary}});
    TWindow window(site, host, host.Port(), tls, passive, host.RemoteBase() + "/www/site");
    window.Drop({""});
    QCOMPARE(window.Queued().size(), 4);
    QVERIFY(window.ClickTransfer());

    QVERIFY2(window.CountLines(QStringLiteral("送信 4 件、未送信 0 件")) == 1,
             qPrintable(window.LogText().right(2000)));
    QVERIFY(window.Queued().isEmpty());
    if (tls)
        QVERIFY(window.CountLines(tls12Only ? "TLSv1.2" : "TLSv1.3") >= 1);
    const QDir up(host.UploadDir() + "/www/site");
    QCOMPARE(readAll(up.filePath("index.html")), index);
    QVERIFY(readAll(up.filePath("photos/2024/big.bin")) == m_bigBytes);
    QVERIFY(QFileInfo(up.filePath("photos/2024/empty.txt")).isFile());
    QCOMPARE(QFileInfo(up.filePath("photos/2024/empty.txt")).size(), 0);
    QVERIFY(readAll(up.filePath(QStringLiteral("日記 2024年.html"))) == diary);
    QVERIFY2(PartFiles(host.UploadDir()).isEmpty(),
             qPrintable(PartFiles(host.UploadDir()).join(' ')));
}

void TestRealHosts::fiftyFilesInOneTlsSession_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("pureLevel");
    QTest::addColumn<bool>("tls12Only");
    QTest::addColumn<bool>("passive");
    QTest::newRow("ProFTPD, TLS 1.3, passive") << "proftpd" << 1 << false << true;
    QTest::newRow("ProFTPD, TLS 1.3, active") << "proftpd" << 1 << false << false;
    QTest::newRow("ProFTPD, TLSProtocol TLSv1.2, passive") << "proftpd" << 1 << true << true;
    QTest::newRow("pure-ftpd -Y 2, TLS 1.3, passive") << "pure-ftpd" << 2 << false << true;
    QTest::newRow("pure-ftpd -Y 2, TLS 1.3, active") << "pure-ftpd" << 2 << false << false;
    QTest::newRow("vsftpd, TLS 1.3, passive") << "vsftpd" << 1 << false << true;
}

// Fifty pages in one run over one TLS session: one log-in, every data connection accepted, with
// servers that hand out session tickets only at log-in or never resume at all.
void TestRealHosts::fiftyFilesInOneTlsSession()
{
    QFETCH(QString, kind);
    QFETCH(int, pureLevel);
    QFETCH(bool, tls12Only);
    QFETCH(bool, passive);
    START_HOST(host, kind, true, pureLevel, tls12Only);
    TShowOnFailure show{host};

    constexpr int count = 50;
    QList<QPair<QString, QByteArray>> files;
    for (int i = 0; i < count; ++i)
        files.append({QString("pages/page%1.html").arg(i, 2, 10, QChar('0')),
                      QByteArray("<p>page ").repeated(20 + 7 * i) + QByteArray::number(i) + "\n"});
    const QString site = MakeSite(files);
    TWindow window(site, host, host.Port(), true, passive, host.RemoteBase() + "/many");
    window.Drop({""});
    QCOMPARE(window.Queued().size(), count);
    // The pane keeps the last lines only: log-ins and the TLS version are counted as they come.
    int logins = 0;
    QStringList versions;
    TIdFTP& ftp = window.Form.IdFTP1;
    ftp.OnAfterClientLogin = [&, shown = ftp.OnAfterClientLogin] {
        ++logins;
        shown();
    };
    ftp.OnStatus = [&, shown = ftp.OnStatus](TIdStatus status, const std::string& text) {
        if (text.rfind("TLS: TLSv", 0) == 0)
            versions << QString::fromStdString(text);
        shown(status, text);
    };
    QVERIFY(window.ClickTransfer());

    QVERIFY2(window.CountLines(QStringLiteral("送信 50 件、未送信 0 件")) == 1,
             qPrintable(window.LogText().right(3000)));
    QCOMPARE(logins, 1);
    QCOMPARE(versions, QStringList{tls12Only ? "TLS: TLSv1.2" : "TLS: TLSv1.3"});
    for (const auto& [name, bytes] : files)
        QVERIFY2(readAll(host.UploadDir() + "/many/" + name) == bytes, qPrintable(name));
    QVERIFY(PartFiles(host.UploadDir()).isEmpty());
}

void TestRealHosts::liveFileIsReplacedWithItsMode_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("safe"); // the Option tab's check box left on
    for (const char* kind : {"proftpd", "pure-ftpd", "vsftpd", "pyftpdlib"})
        for (bool tls : {false, true}) {
            QTest::addRow("%s, %s, safe publish", kind, tls ? "TLS" : "plain")
                << kind << tls << true;
        }
    for (const char* kind : {"proftpd", "pure-ftpd", "vsftpd"})
        QTest::addRow("%s, plain, safe publish off", kind) << kind << false << false;
}

// A live CGI script, 0755 on the server's disk, sent again with new content: safe publishing
// stores it beside the live one and renames it over, so the file is another one with the new
// content and the old mode; turned off, the live file itself is overwritten. No temporary file
// remains either way.
void TestRealHosts::liveFileIsReplacedWithItsMode()
{
    QFETCH(QString, kind);
    QFETCH(bool, tls);
    QFETCH(bool, safe);
    START_HOST(host, kind, tls, 2);
    TShowOnFailure show{host};

    const QByteArray before = "#!/bin/sh\necho old\n";
    const QByteArray after = "#!/bin/sh\necho new, and longer than before\n";
    const QString site = MakeSite({{"cgi-bin/count.cgi", before}, {"index.html", "top"}});
    const QString top = host.RemoteBase() + "/pub";
    const QString live = host.UploadDir() + "/pub/cgi-bin/count.cgi";
    {
        TWindow first(site, host, host.Port(), tls, true, top);
        first.Drop({""});
        QVERIFY(first.ClickTransfer());
        QCOMPARE(readAll(live), before);
    }
    QVERIFY(QFile::setPermissions(live, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::ExeOther));
    QCOMPARE(ModeOf(live), mode_t(0755));
    const ino_t liveInode = InodeOf(live);
    QVERIFY(writeFile(site + "/cgi-bin/count.cgi", after));

    TWindow window(site, host, host.Port(), tls, true, top);
    if (!safe)
        window.UncheckSafePublish();
    window.Drop({"cgi-bin/count.cgi"});
    QVERIFY(window.ClickTransfer());

    QVERIFY2(window.CountLines(QStringLiteral("送信 1 件、未送信 0 件")) == 1,
             qPrintable(window.LogText().right(3000)));
    QCOMPARE(readAll(live), after);
    QCOMPARE(QString::number(ModeOf(live), 8), QString("755"));
    QVERIFY2(PartFiles(host.UploadDir()).isEmpty(),
             qPrintable(PartFiles(host.UploadDir()).join(' ')));
    const bool renamed = window.CountStarting("RNFR ") > 0;
    if (!safe) {
        QVERIFY(!renamed);
        QCOMPARE(window.CountLines(kPart), 0);
        QCOMPARE(InodeOf(live), liveInode);
    } else if (renamed) {
        QVERIFY(InodeOf(live) != liveInode);
    } else {
        // The server refused what a safe store needs, or did not tell the live file's mode:
        // the live file itself was overwritten, which keeps its mode.
        QCOMPARE(InodeOf(live), liveInode);
        qWarning().noquote() << kind << "took no safe store; the live file was overwritten";
    }
}

void TestRealHosts::cutStoreLeavesTheLiveFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("fault");
    for (const char* kind : {"proftpd", "pure-ftpd", "vsftpd"}) {
        QTest::addRow("%s, data connection reset", kind)
            << kind << QStringList{"--reset-data", "200000"};
        QTest::addRow("%s, data connection cut", kind)
            << kind << QStringList{"--cut-data", "200000"};
    }
}

// A store that breaks off mid-way, through a proxy that resets or cuts the data connection after
// some bytes: the live page keeps its content and mode, the file stays queued for the next run,
// and the temporary file is gone.
void TestRealHosts::cutStoreLeavesTheLiveFile()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, fault);
    START_HOST(host, kind, false);
    TShowOnFailure show{host};

    // A page: text, stored in text mode, so lines end in LF to arrive as they are.
    QByteArray before, after;
    for (int i = 0; i < 200; ++i)
        before += "<p>old " + QByteArray::number(i) + "</p>\n";
    for (int i = 0; i < 40000; ++i)
        after += "<p>new line " + QByteArray::number(i) + "</p>\n";
    const QString site = MakeSite({{"index.html", before}});
    const QString top = host.RemoteBase() + "/pub";
    const QString live = host.UploadDir() + "/pub/index.html";
    {
        TWindow first(site, host, host.Port(), false, true, top);
        first.Drop({""});
        QVERIFY(first.ClickTransfer());
        QCOMPARE(readAll(live), before);
    }
    QVERIFY(QFile::setPermissions(live, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::ExeOther));
    QVERIFY(writeFile(site + "/index.html", after));

    FaultProxy proxy;
    QVERIFY(proxy.start(host.Port(), fault));
    TWindow window(site, host, proxy.port(), false, true, top);
    window.Drop({"index.html"});
    QVERIFY(window.ClickTransfer());

    QVERIFY2(window.CountLines(QStringLiteral("送信 0 件、未送信 1 件")) == 1,
             qPrintable(window.LogText().right(3000)));
    QCOMPARE(window.Queued(), QStringList{"index.html"});
    QVERIFY(readAll(live) == before);
    QCOMPARE(QString::number(ModeOf(live), 8), QString("755"));
    // The temporary file is removed where the session lived on; a server that kept a partial
    // one (the control connection died with the data connection) is worth a line, no failure.
    const QStringList parts = PartFiles(host.UploadDir());
    if (window.Form.IdFTP1.Connected())
        QVERIFY2(parts.isEmpty(), qPrintable(parts.join(' ')));
    else if (!parts.isEmpty())
        qWarning().noquote() << kind << "kept the temporary file of the broken store:" << parts;
}

// ProFTPD ends a session idle for two seconds; a file handed over after that is sent in a
// session opened again by itself, and the log says so.
void TestRealHosts::sessionClosedWhileIdleIsReopened()
{
    START_HOST(host, "proftpd", false, 1, false, "TimeoutIdle 2\n");
    TShowOnFailure show{host};
    const QString site = MakeSite({{"a.html", "first"}, {"b.html", "second"}});
    TWindow window(site, host, host.Port(), false, true, host.RemoteBase() + "/pub");
    window.Drop({"a.html"});
    QVERIFY(window.ClickTransfer());
    QCOMPARE(readAll(host.UploadDir() + "/pub/a.html"), QByteArray("first"));
    QVERIFY(window.Form.IdFTP1.Connected());

    QTRY_VERIFY_WITH_TIMEOUT(ServerClosedConnectionTo(host.Port()), 20000);
    window.Drop({"b.html"});
    QVERIFY(window.ClickTransfer());
    QCOMPARE(readAll(host.UploadDir() + "/pub/b.html"), QByteArray("second"));
    QCOMPARE(window.CountLines(QStringLiteral("サーバーが接続を閉じていたため、接続し直します。")),
             1);
    QCOMPARE(window.CountLines(QStringLiteral("送信 1 件、未送信 0 件")), 2);
    QVERIFY(window.Queued().isEmpty());
    QCOMPARE(window.CountStarting("USER "), 2);
}

// A DisplayLogin in Shift_JIS: the log pane shows the 230 lines once, decoded, and no copy of
// them follows TYPE's reply.
void TestRealHosts::loginMessageShowsOnceDecoded()
{
    THost host;
    host.Server = makeServer("proftpd");
    REAL_SERVER_OR_SKIP(*host.Server)
    const QByteArray welcome = QByteArray::fromHex("82e682a482b182bb") + " (Shift_JIS)";
    QVERIFY(writeFile(host.Server->workDir() + "/welcome.msg", welcome + "\n"));
    ServerOptions o;
    o.extraConfig = "DisplayLogin " + QFile::encodeName(host.Server->workDir()) + "/welcome.msg\n";
    QVERIFY2(host.Server->start(o), qPrintable(host.Server->log()));
    TShowOnFailure show{host};

    const QString site = MakeSite({{"a.html", "a"}});
    TWindow window(site, host, host.Port(), false, true, "/pub");
    window.Drop({"a.html"});
    QVERIFY(window.ClickTransfer());
    QVERIFY(window.CountLines(QStringLiteral("送信 1 件、未送信 0 件")) == 1);

    const QString decoded = QStringLiteral("ようこそ (Shift_JIS)");
    QVERIFY2(window.CountLines(decoded) == 1, qPrintable(window.LogText()));
    QCOMPARE(window.CountLines("(Shift_JIS)"), 1);
    QVERIFY(window.LogText().contains("230-" + decoded) ||
            window.LogText().contains("230-" + decoded.left(4)));
    const QStringList log = window.Form.LogLines();
    const qsizetype type = log.indexOf(QRegularExpression("^200 .*"));
    QVERIFY(type >= 0);
    for (qsizetype i = type; i < log.size(); ++i)
        QVERIFY2(!log.at(i).contains(QChar(0xFFFD)) && !log.at(i).contains("Shift_JIS"),
                 qPrintable(log.at(i)));
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    TestRealHosts test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_realhosts.moc"
