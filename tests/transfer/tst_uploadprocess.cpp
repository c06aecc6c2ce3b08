// The real executable as a user starts it: with the files of a site and the start-on-arguments
// and close-after-transfer options it uploads them and ends by itself; a running window that
// receives a file by hand-off starts the run on its next paint.

#include "tests/support/InstanceProcess.h"
#include "tests/support/ftp/FtpTestKit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

class TestUploadProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void startWithFilesUploadsThemAndEnds();
    void handOffStartsTheRunOnTheNextPaint();

private:
    // A copy of the executable in a directory of its own, with a settings file that points at
    // the test server, the local site and the remote directory.
    QString Install(const QString& site, const QString& remoteTop);
    static int Finish(QProcess& process);

    QTemporaryDir m_root; // the server's files
    PyFtpd m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_channel;
};

void TestUploadProcess::initTestCase()
{
    QVERIFY(m_root.isValid());
    QVERIFY(m_server.start(m_root.path()));
}

void TestUploadProcess::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_channel = MakeInstanceChannel(m_dir->path());
    QVERIFY(!m_channel.isEmpty());
}

QString TestUploadProcess::Install(const QString& site, const QString& remoteTop)
{
    const QString dir = m_dir->filePath(QStringLiteral("program"));
    QDir().mkpath(dir);
    const QString exe = dir + QStringLiteral("/lodrin");
    if (!QFile::copy(QStringLiteral(LODRIN_EXECUTABLE), exe))
        return {};
    const QByteArray ini = "[CURRENT]\r\n"
                           "HOST=127.0.0.1\r\n"
                           "PORT=" +
                           QByteArray::number(m_server.port()) +
                           "\r\n"
                           "UID=user\r\n"
                           "SAVEPWD=1\r\n"
                           "PWD=secret\r\n"
                           "PASSIVE=1\r\n"
                           "DIR=" +
                           remoteTop.toUtf8() +
                           "\r\n"
                           "LOCDIR=" +
                           site.toUtf8() +
                           "\r\n"
                           "TIMEOUT=10\r\n"
                           "START_ON_SET=1\r\n"
                           "CLOSE_AFTER_TRANSFER=1\r\n";
    if (!writeFile(dir + QStringLiteral("/Lodrin.ini"), ini))
        return {};
    return exe;
}

// Waits for the process to end by itself; its exit code, or -1 when it had to be killed.
int TestUploadProcess::Finish(QProcess& process)
{
    if (process.state() != QProcess::NotRunning && !process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

void TestUploadProcess::startWithFilesUploadsThemAndEnds()
{
    // Folders two levels deeper than anything on the server, a binary file of a few MB, an empty
    // file, and a name with blanks and Japanese characters.
    const QString site = m_dir->filePath(QStringLiteral("site"));
    const QList<QPair<QString, QByteArray>> files = {
        {"index.html", "<html>top</html>\n"},
        {"blog/2024/entry.html", "<p>entry</p>\n"},
        {"img/photo.jpg", patternBytes(4 * 1024 * 1024 + 3)},
        {"empty.css", QByteArray()},
        {"日記/my first page.html", "日本語のページ\n"},
    };
    QStringList arguments;
    for (const auto& [name, bytes] : files) {
        const QString path = site + QLatin1Char('/') + name;
        QDir().mkpath(QFileInfo(path).path());
        QVERIFY(writeFile(path, bytes));
        arguments << path;
    }
    QVERIFY(QDir(m_root.path()).mkpath(QStringLiteral("first")));

    QProcess lodrin;
    lodrin.setProcessEnvironment(InstanceEnvironment(m_channel));
    lodrin.setProcessChannelMode(QProcess::ForwardedChannels);
    lodrin.start(Install(site, QStringLiteral("/first/site")), arguments);
    QVERIFY(lodrin.waitForStarted());
    QCOMPARE(Finish(lodrin), 0);
    for (const auto& [name, bytes] : files)
        QCOMPARE(readAll(m_root.path() + QStringLiteral("/first/site/") + name), bytes);
}

void TestUploadProcess::handOffStartsTheRunOnTheNextPaint()
{
    const QString site = m_dir->filePath(QStringLiteral("site"));
    const QString page = site + QStringLiteral("/news/today.html");
    QDir().mkpath(QFileInfo(page).path());
    QVERIFY(writeFile(page, "<p>today</p>\n"));
    const QString exe = Install(site, QStringLiteral("/second"));

    QProcess window;
    window.setProcessEnvironment(InstanceEnvironment(m_channel));
    window.setProcessChannelMode(QProcess::ForwardedChannels);
    window.start(exe, {});
    QVERIFY(window.waitForStarted());
    QVERIFY(WaitForInstance(window, m_channel));
    // Nothing queued: the window waits.
    QCOMPARE(window.state(), QProcess::Running);

    QProcess sender;
    sender.setProcessEnvironment(InstanceEnvironment(m_channel));
    sender.start(exe, {page});
    QVERIFY(sender.waitForStarted());
    QCOMPARE(Finish(sender), 1);

    // The window uploads the handed-over file and, its queue empty, closes by itself.
    QCOMPARE(Finish(window), 0);
    QCOMPARE(readAll(m_root.path() + QStringLiteral("/second/news/today.html")),
             QByteArray("<p>today</p>\n"));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TestUploadProcess test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_uploadprocess.moc"
