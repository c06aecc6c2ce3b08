// FTP over TLS in the window: the question about a certificate that failed verification and its
// trust file, and runs against pyftpdlib's TLS server with a certificate made by the test.

#include "settings/TrustFile.h"
#include "tests/support/FormFixture.h"
#include "tests/support/ftp/FtpTestKit.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

#include <csignal>

namespace {

// Sets an environment variable for a scope and puts the old value back.
struct TScopedEnv
{
    // Old is read before the constructor body overwrites the variable, and Had tells an unset
    // variable from one set to an empty value, which qgetenv alone cannot do, so the destructor
    // can restore either state exactly.
    QByteArray Name, Old;
    bool Had;
    TScopedEnv(const char* name, const QString& value)
        : Name(name), Old(qgetenv(name)), Had(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, QFile::encodeName(value));
    }
    // Destructors of several TScopedEnv objects run in reverse order of construction, so nested
    // scopes that set the same variable unwind correctly.
    ~TScopedEnv()
    {
        if (Had)
            qputenv(Name.constData(), Old);
        else
            qunsetenv(Name.constData());
    }
};

// Builds a fingerprint in the colon-separated form the trust file uses: the pair repeated 32
// times, so Fp("AB") gives "AB:AB:…:AB", 32 × 2 + 31 = 95 characters, the same length initTestCase
// checks for the real certificate.
QString Fp(const char* pair)
{
    QStringList pairs;
    for (int i = 0; i < 32; ++i)
        pairs << QString::fromLatin1(pair);
    return pairs.join(QLatin1Char(':'));
}

// kSeen is the fingerprint every fake certificate carries, and kOld is a different one that stands
// for an earlier remembered certificate, so a file holding kOld makes the seen certificate count
// as changed.
const QString kSeen = Fp("5E");
const QString kOld = Fp("01");

// Fills every field the question box is expected to show, so question() can check that subject,
// issuer, both validity dates, fingerprint and reason all reach the text.
TIdCertificateInfo Certificate(const std::string& host, int port, const std::string& reason)
{
    TIdCertificateInfo c;
    c.Host = host;
    c.Port = port;
    c.Subject = "CN=ftp.example.jp";
    c.Issuer = "CN=Example Test CA";
    c.NotBefore = "2026-01-01 00:00:00 UTC";
    c.NotAfter = "2027-01-01 00:00:00 UTC";
    c.Sha256 = kSeen.toStdString();
    c.Reason = reason;
    return c;
}

// Each test checks that this log line appears exactly when the connection is refused over trust,
// and that it is absent otherwise.
const QString kCancelLine =
    QStringLiteral("サーバーの証明書が信頼されなかったため、接続を中止しました。");
const QString kChanged = QStringLiteral("前に信頼したときの証明書から変わっています");

} // namespace

// Registering the enum lets QTest carry it as a data column in question_data.
Q_DECLARE_METATYPE(TIdTrustDecision)

class TestUploadTls : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls init before every test function and every data row, so flags left set by an
    // earlier run cannot leak into the next one's checks.
    void init() { IsConnected = IsBusy = AbortRequested = false; }
    void initTestCase();

    void question_data();
    void question();
    void trustFileThatCannotBeWrittenStillConnects();
    void trustFileOfAnInstalledCopy();

    void trustedServerShowsTlsSession();
    void brokenTlsStreamKeepsTheFileQueued();
    void trustFlowAgainstPyftpdlib_data();
    void trustFlowAgainstPyftpdlib();

private:
    // A window set up to send one file of its own site to the TLS server.
    struct TTlsRun
    {
        TFormFixture Fixture;
        TMainForm& Form;
        QString Site;
        QString File;

        // Fills in the connection fields and drops the site's one file onto the window, so the
        // upload queue holds exactly File before the first Click.
        TTlsRun(const QString& site, const QString& host, int port)
            : Form(*Fixture.Form), Site(site), File(site + "/a.bin")
        {
            Edit("edHostName")->setText(host);
            Edit("edPort")->setText(QString::number(port));
            Edit("edUserId")->setText("user");
            Edit("edPassword")->setText("secret");
            Edit("edHostHomeDir")->setText("/www");
            Edit("edLocalHomeDir")->setText(site);
            Edit("edTimeOut")->setText("10");
            Fixture.Control<QCheckBox>("ckPassive")->setChecked(true);
            Fixture.Control<QCheckBox>("ckCloseAfterTransfer")->setChecked(false);
            Fixture.Control<QComboBox>("cbFtps")->setCurrentIndex(2);
            Form.WMDropFiles({File});
        }
        QLineEdit* Edit(const char* name) { return Fixture.Control<QLineEdit>(name); }
        QString Label() { return Fixture.Control<QLabel>("lbConnection")->text(); }
        // Exceptions from the upload are handed to the form's own handler, the way the application
        // would, so a failed connection shows up in the log and label instead of aborting the
        // test.
        void Click()
        {
            try {
                Form.UploadBtnClick();
            } catch (const std::exception& e) {
                Form.ApplicationException(e);
            }
        }
        // The trust file sits in the fixture's program directory, the same path question() checks
        // against TrustFilePath().
        QString TrustFile() { return Fixture.ProgramDir() + "/TrustedCertificates.txt"; }
    };

    // The counter m_sites gives each call a fresh directory (site1, site2, …), so runs never share
    // or overwrite each other's files.
    QString MakeSite(qsizetype size = 1000);

    QTemporaryDir m_dir;
    QString m_cert;        // PEM certificate for CN=localhost, self-signed
    QString m_both;        // certificate and key, for pyftpdlib
    QString m_fingerprint; // its SHA-256 as the trust file holds it
    QTemporaryDir m_root;
    PyFtpd m_server;
    int m_sites = 0;
};

void TestUploadTls::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_root.isValid());
    // The broken-stream test kills the server mid-transfer, and writing to a socket whose peer has
    // closed raises SIGPIPE, which by default would end the whole test process.
    std::signal(SIGPIPE, SIG_IGN);
    m_cert = m_dir.filePath("cert.pem");
    const QString key = m_dir.filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                              "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                              "-keyout", key, "-out", m_cert});
    QVERIFY(openssl.waitForFinished(30000));
    QCOMPARE(openssl.exitCode(), 0);
    openssl.start("openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", m_cert});
    QVERIFY(openssl.waitForFinished(30000));
    const QString out = QString::fromLatin1(openssl.readAllStandardOutput()).trimmed();
    // OpenSSL prints a label, "=", then colon-separated hex pairs; keeping only the part after "="
    // and upper-casing it gives the same form as the trust file, 32 pairs = 95 characters.
    m_fingerprint = out.mid(out.indexOf('=') + 1).toUpper();
    QCOMPARE(m_fingerprint.size(), 95);
    m_both = m_dir.filePath("both.pem");
    // The key and certificate are concatenated so that the one file passed to the server carries
    // both.
    QVERIFY(writeFile(m_both, readAll(m_cert) + readAll(key)));
    QVERIFY(QDir(m_root.path()).mkpath("www"));
    // The shared server requires TLS and serves m_root, so an upload lands in m_root/www where the
    // window's host home directory points.
    QVERIFY2(m_server.start(m_root.path(), "127.0.0.1", {"--tls-cert", m_both, "--tls-required"}),
             "pyftpdlib with TLS did not start");
}

QString TestUploadTls::MakeSite(qsizetype size)
{
    const QString top = m_dir.filePath(QStringLiteral("site%1").arg(++m_sites));
    QDir().mkpath(top);
    // qFatal ends the run, since no later check would mean anything without the site file.
    if (!writeFile(top + "/a.bin", patternBytes(size)))
        qFatal("cannot write the site");
    return top;
}

// The window's answer to the client, as a table: the trust file before, the user's answer, and
// what is decided, asked and remembered.
void TestUploadTls::question_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("reason");
    // A null QString means no trust file is written, while an empty one would still be written as
    // an empty file; the same holds for "after".
    QTest::addColumn<QString>("before"); // the trust file; null: none
    QTest::addColumn<int>("answer");     // the button pressed; -1: the box is closed
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("changed"); // the question says the certificate changed
    QTest::addColumn<TIdTrustDecision>("decision");
    QTest::addColumn<QString>("after"); // null: no file

    const QString self = "self-signed certificate";
    const QString name = "the certificate does not name 127.0.0.1";
    // A hand-written file with a comment and another site's entry, used to check that saving an
    // entry keeps the rest of the file exactly as it was.
    const QString mine = "# kept by hand\nother.example.jp:21 " + kOld + "\n";
    const QString none;
    using D = TIdTrustDecision;

    QTest::newRow("unknown self-signed: always")
        << "ftp.example.jp" << self << none << 0 << true << false << D::tdTrustAlways
        << "ftp.example.jp:21 " + kSeen + "\n";
    QTest::newRow("unknown self-signed: this time")
        << "ftp.example.jp" << self << none << 1 << true << false << D::tdTrustOnce << none;
    QTest::newRow("unknown self-signed: cancel")
        << "ftp.example.jp" << self << none << 2 << true << false << D::tdReject << none;
    QTest::newRow("unknown self-signed: box closed")
        << "ftp.example.jp" << self << none << -1 << true << false << D::tdReject << none;
    QTest::newRow("always: added to a file of other sites, kept as it was")
        << "ftp.example.jp" << self << mine << 0 << true << false << D::tdTrustAlways
        << mine + "ftp.example.jp:21 " + kSeen + "\n";
    QTest::newRow("remembered: not asked")
        << "ftp.example.jp" << self << "ftp.example.jp:21 " + kSeen + "\n"
        << -1 << false << false << D::tdTrustAlways << "ftp.example.jp:21 " + kSeen + "\n";
    // The host typed in mixed case still matches the lower-case entry, and the file is left with
    // the lower-case key.
    QTest::newRow("remembered, host typed in capitals: not asked")
        << "FTP.Example.JP" << self << "ftp.example.jp:21 " + kSeen + "\n"
        << -1 << false << false << D::tdTrustAlways << "ftp.example.jp:21 " + kSeen + "\n";
    // The changed entry is replaced where it stands, between the other lines and the "# end"
    // comment, instead of being appended at the end.
    QTest::newRow("changed: asked again, always replaces the entry")
        << "ftp.example.jp" << self << mine + "ftp.example.jp:21 " + kOld + "\n# end\n"
        << 0 << true << true << D::tdTrustAlways
        << mine + "ftp.example.jp:21 " + kSeen + "\n# end\n";
    QTest::newRow("changed: this time keeps the old entry")
        << "ftp.example.jp" << self << "ftp.example.jp:21 " + kOld + "\n"
        << 1 << true << true << D::tdTrustOnce << "ftp.example.jp:21 " + kOld + "\n";
    QTest::newRow("changed: cancel")
        << "ftp.example.jp" << self << "ftp.example.jp:21 " + kOld + "\n"
        << 2 << true << true << D::tdReject << "ftp.example.jp:21 " + kOld + "\n";
    // Entries are keyed by host and port together, so a fingerprint remembered for port 990 does
    // not cover a connection on 21.
    QTest::newRow("remembered for another port: asked")
        << "ftp.example.jp" << self << "ftp.example.jp:990 " + kSeen + "\n"
        << 1 << true << false << D::tdTrustOnce << "ftp.example.jp:990 " + kSeen + "\n";
    QTest::newRow("valid for another name: asked")
        << "127.0.0.1" << name << none << 0 << true << false << D::tdTrustAlways
        << "127.0.0.1:21 " + kSeen + "\n";
    // An IPv6 address is written inside brackets so that the colon before the port cannot be read
    // as part of the address.
    QTest::newRow("IPv6 address: in brackets") << "::1" << self << none << 0 << true << false
                                               << D::tdTrustAlways << "[::1]:21 " + kSeen + "\n";
}

void TestUploadTls::question()
{
    QFETCH(QString, host);
    QFETCH(QString, reason);
    QFETCH(QString, before);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, changed);
    QFETCH(TIdTrustDecision, decision);
    QFETCH(QString, after);
    TFormFixture f;
    const QString path = f.ProgramDir() + "/TrustedCertificates.txt";
    // Checks the path first, so the file written next is the one the form will actually read.
    QCOMPARE(f.Form->TrustFilePath(), path);
    if (!before.isNull())
        QVERIFY(writeFile(path, before.toUtf8()));
    // For answer -1 no answers are queued, which the table treats as the box being closed; the
    // expected decision in that case is reject.
    if (answer >= 0)
        f.Services->MessageBoxAnswers = {answer};

    // The verification callback is called directly with a fake certificate on port 21, so no
    // network is involved in this test.
    const TIdTrustDecision decided =
        f.Form->IdFTP1VerifyCertificate(Certificate(host.toStdString(), 21, reason.toStdString()));
    QCOMPARE(decided, decision);
    // Exactly one box when the question is asked and none when the remembered entry matches.
    QCOMPARE(f.Services->MessageBoxes.size(), std::size_t(asked ? 1 : 0));
    if (asked) {
        const TMessageBoxRequest& box = f.Services->MessageBoxes[0];
        QCOMPARE(box.Caption, QStringLiteral("Lodrin "));
        QCOMPARE(box.Icon, TMsgIcon::Warning);
        QCOMPARE(box.ButtonCaptions,
                 (QStringList{"常に信頼する", "今回だけ信頼する", "キャンセル"}));
        // The reason in Japanese.
        const QString why = reason.startsWith("self-signed")
                                ? "理由: 自己署名の証明書です"
                                : "理由: 証明書に 127.0.0.1 の名前がありません";
        for (const QString& shown :
             {QString("CN=ftp.example.jp"), QString("CN=Example Test CA"),
              QString("2026-01-01 00:00:00 UTC"), QString("2027-01-01 00:00:00 UTC"), kSeen, why})
            QVERIFY2(box.Text.contains(shown), qPrintable(shown + " not in:\n" + box.Text));
        // The changed notice and the old fingerprint appear only when the file held a different
        // fingerprint for the same host and port.
        QCOMPARE(box.Text.contains(kChanged), changed);
        QCOMPARE(box.Text.contains(kOld), changed);
    }
    // Only "always" writes the file; "this time" and cancel leave it absent or unchanged.
    if (after.isNull())
        QVERIFY(!QFile::exists(path));
    else
        QCOMPARE(QString::fromUtf8(readAll(path)), after);
    QCOMPARE(f.Form->LogLines().contains(kCancelLine), decision == TIdTrustDecision::tdReject);
}

// A trust file that cannot be written costs the next question, not this connection.
void TestUploadTls::trustFileThatCannotBeWrittenStillConnects()
{
    TFormFixture f;
    // A directory with the trust file's name makes saving fail, yet the answer still decides the
    // connection and only a log line reports the failure.
    QVERIFY(QDir(f.ProgramDir()).mkdir("TrustedCertificates.txt"));
    f.Services->MessageBoxAnswers = {0};
    QCOMPARE(f.Form->IdFTP1VerifyCertificate(Certificate("h", 21, "self-signed certificate")),
             TIdTrustDecision::tdTrustAlways);
    QVERIFY(f.Form->LogLines().contains(
        QStringLiteral("証明書を %1 に記憶できませんでした。").arg(f.Form->TrustFilePath())));
}

// An installed copy keeps the trust file with its settings in the user's directory.
void TestUploadTls::trustFileOfAnInstalledCopy()
{
    QTemporaryDir dir;
    // Both variables are restored when the test ends, because the destructors run at scope exit.
    const TScopedEnv root("LODRIN_STAGING_ROOT", dir.filePath("stage"));
    const TScopedEnv config("XDG_CONFIG_HOME", dir.filePath("config"));
    QVERIFY(QDir().mkpath(dir.filePath("stage/usr/bin")));
    // The program directory lies under the staging root, which the assertions below show makes the
    // form keep its trust file under XDG_CONFIG_HOME/lodrin instead of next to the program.
    TFormFixture f({}, dir.filePath("stage/usr/bin"));
    const QString expected = dir.filePath("config/lodrin/TrustedCertificates.txt");
    QCOMPARE(f.Form->TrustFilePath(), expected);
    f.Services->MessageBoxAnswers = {0};
    f.Form->IdFTP1VerifyCertificate(Certificate("h", 21, "self-signed certificate"));
    QCOMPARE(QString::fromUtf8(readAll(expected)), "h:21 " + kSeen + "\n");
    // The program directory itself must stay untouched.
    QVERIFY(!QFile::exists(dir.filePath("stage/usr/bin/TrustedCertificates.txt")));
}

// A certificate the system trusts: no question, the session protected and shown as such, the
// file stored byte for byte over a protected data connection.
void TestUploadTls::trustedServerShowsTlsSession()
{
    // Pointing SSL_CERT_FILE at the self-signed certificate makes OpenSSL's default verification
    // trust it, so no question should be asked.
    const TScopedEnv trust("SSL_CERT_FILE", m_cert);
    // 200000 bytes is large enough to take more than one buffer over the protected data
    // connection, and the stored copy is compared byte for byte.
    const QString site = MakeSite(200000);
    TTlsRun run(site, "localhost", m_server.port());
    run.Click();
    QVERIFY2(run.Form.UploadQueue().Count() == 0, qPrintable(run.Form.LogLines().join('\n')));
    QCOMPARE(readAll(m_root.filePath("www/a.bin")), patternBytes(200000));
    QVERIFY(IsConnected);
    QVERIFY(run.Form.IdFTP1.TlsActive());
    QCOMPARE(run.Label(), QStringLiteral("接続 (TLS)"));
    QVERIFY(run.Fixture.Services->MessageBoxes.empty());
    // The password typed in the constructor must never reach the log.
    QVERIFY(!run.Form.LogLines().join('\n').contains("secret"));
    run.Form.IdFTP1.Quit();
    QVERIFY(!IsConnected);
    QCOMPARE(run.Label(), QStringLiteral("未接続"));

    // The same window in plain FTP against a server that insists on TLS: no session.
    run.Fixture.Control<QComboBox>("cbFtps")->setCurrentIndex(0);
    // The first run emptied the queue, so the file is dropped again before the plain FTP attempt.
    run.Form.WMDropFiles({run.File});
    run.Click();
    QCOMPARE(run.Form.UploadQueue().Items(), QStringList{run.File});
    QVERIFY(!IsConnected);
    QCOMPARE(run.Label(), QStringLiteral("未接続"));
}

// The server goes away in the middle of a store over TLS: the file stays queued, the session is
// shown closed, and the next run connects again.
void TestUploadTls::brokenTlsStreamKeepsTheFileQueued()
{
    const TScopedEnv trust("SSL_CERT_FILE", m_cert);
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkpath("www"));
    PyFtpd server;
    QVERIFY(server.start(root.path(), "127.0.0.1", {"--tls-cert", m_both, "--tls-required"}));
    // 64 MiB keeps the store running long enough for the kill below to land while the transfer is
    // in progress.
    const QString site = MakeSite(64 * 1024 * 1024);
    TTlsRun run(site, "localhost", server.port());
    bool killed = false;
    // The hook runs while the transfer is in progress; it kills the server once, and only after
    // the transfer size is known and the form is busy, so the failure hits the data stream
    // mid-store rather than the connection or log-in.
    run.Form.IdAntiFreeze1.OnProcess = [&] {
        QCoreApplication::processEvents();
        if (!killed && run.Form.Progress.TransferSize > 0 && IsBusy) {
            killed = true;
            server.kill();
        }
    };
    run.Click();
    QVERIFY(killed);
    QCOMPARE(run.Form.UploadQueue().Items(), QStringList{run.File});
    QVERIFY(!IsConnected);
    QCOMPARE(run.Label(), QStringLiteral("未接続"));
    QVERIFY(!IsBusy);
    const QStringList log = run.Form.LogLines();
    QVERIFY2(
        std::any_of(log.begin(), log.end(), [](const QString& l) { return l.contains("a.bin"); }),
        qPrintable(log.join('\n')));

    // Replaces the killing hook before the retry, because the old one refers to this test's own
    // server.
    run.Form.IdAntiFreeze1.OnProcess = [] { QCoreApplication::processEvents(); };
    run.Form.IdFTP1.Port = 0;
    // The retry goes to the shared server, which is still running, to show the window can connect
    // and upload after the broken session.
    run.Edit("edPort")->setText(QString::number(m_server.port()));
    run.Click();
    QVERIFY2(run.Form.UploadQueue().Count() == 0, qPrintable(run.Form.LogLines().join('\n')));
    QCOMPARE(run.Label(), QStringLiteral("接続 (TLS)"));
    run.Form.IdFTP1.Quit();
}

// The trust flow through the client against pyftpdlib with a self-signed certificate.
void TestUploadTls::trustFlowAgainstPyftpdlib_data()
{
    QTest::addColumn<bool>("systemTrusts"); // the certificate is in the system's trust store
    QTest::addColumn<QString>("host");
    // "same" writes the real certificate's fingerprint, "other" writes kOld for the same key, and
    // "none" writes no file; the lambda entry below builds each of these.
    QTest::addColumn<QString>("remembered"); // "none", "same" or "other"
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("rememberedAfter");

    QTest::newRow("unknown self-signed: always") << false << "localhost"
                                                 << "none" << 0 << true << true << "same";
    QTest::newRow("unknown self-signed: this time") << false << "localhost"
                                                    << "none" << 1 << true << true << "none";
    QTest::newRow("unknown self-signed: cancel") << false << "localhost"
                                                 << "none" << 2 << true << false << "none";
    QTest::newRow("remembered: not asked") << false << "localhost"
                                           << "same" << -1 << false << true << "same";
    QTest::newRow("changed: asked again") << false << "localhost"
                                          << "other" << 1 << true << true << "other";
    QTest::newRow("valid for another name: asked") << true << "127.0.0.1"
                                                   << "none" << 1 << true << true << "none";
}

void TestUploadTls::trustFlowAgainstPyftpdlib()
{
    QFETCH(bool, systemTrusts);
    QFETCH(QString, host);
    QFETCH(QString, remembered);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, stored);
    QFETCH(QString, rememberedAfter);
    // An empty trust store, or one that holds the test's certificate.
    const TScopedEnv trust("SSL_CERT_FILE", systemTrusts ? m_cert : m_dir.filePath("none.pem"));
    // A directory that does not exist, together with a missing none.pem, leaves OpenSSL with no
    // trusted certificates, so only the trust file or the answer can let the connection through.
    const TScopedEnv noDir("SSL_CERT_DIR", m_dir.filePath("no-such-dir"));
    // Removes the upload of an earlier row, so a refused connection cannot pass the stored check
    // on an old file.
    QFile::remove(m_root.filePath("www/a.bin"));

    const QString site = MakeSite();
    TTlsRun run(site, host, m_server.port());
    // The key matches the form the trust file uses, host:port, with the server's real port, so the
    // remembered entry lines up with the connection.
    const QString key = host + ":" + QString::number(m_server.port());
    const auto entry = [&](const QString& which) {
        return which == "same"    ? key + " " + m_fingerprint + "\n"
               : which == "other" ? key + " " + kOld + "\n"
                                  : QString();
    };
    if (remembered != "none")
        QVERIFY(writeFile(run.TrustFile(), entry(remembered).toUtf8()));
    if (answer >= 0)
        run.Fixture.Services->MessageBoxAnswers = {answer};
    run.Click();

    const QStringList log = run.Form.LogLines();
    QCOMPARE(run.Fixture.Services->MessageBoxes.size(), std::size_t(asked ? 1 : 0));
    if (asked) {
        const QString text = run.Fixture.Services->MessageBoxes[0].Text;
        QVERIFY2(text.contains(m_fingerprint), qPrintable(text));
        QVERIFY(text.contains("CN=localhost"));
        QCOMPARE(text.contains(kChanged), remembered == "other");
    }
    QCOMPARE(readAll(m_root.filePath("www/a.bin")), stored ? patternBytes(1000) : QByteArray());
    // A refused connection leaves the one dropped file in the queue, while a successful upload
    // empties it.
    QCOMPARE(run.Form.UploadQueue().Count(), stored ? 0 : 1);
    QCOMPARE(IsConnected, stored);
    QCOMPARE(run.Label(), stored ? QStringLiteral("接続 (TLS)") : QStringLiteral("未接続"));
    QCOMPARE(log.contains(kCancelLine), !stored);
    if (!stored) {
        // The log-in never started: no user name, no password.
        QVERIFY2(std::none_of(
                     log.begin(), log.end(),
                     [](const QString& l) { return l.startsWith("USER") || l.startsWith("PASS"); }),
                 qPrintable(log.join('\n')));
    }
    // "this time" on an unknown certificate leaves no file, and on a changed one it keeps the old
    // entry unchanged.
    if (rememberedAfter == "none")
        QVERIFY(!QFile::exists(run.TrustFile()));
    else
        QCOMPARE(QString::fromUtf8(readAll(run.TrustFile())), entry(rememberedAfter));
    // Closes the session so the next row starts from a disconnected window.
    if (IsConnected)
        run.Form.IdFTP1.Quit();
}

int main(int argc, char** argv)
{
    // The offscreen platform is set before QApplication is built, so the tests run without a
    // display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Closing a form window between tests must not end the application that QTest is still
    // running.
    QApplication::setQuitOnLastWindowClosed(false);
    TestUploadTls test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_uploadtls.moc"
