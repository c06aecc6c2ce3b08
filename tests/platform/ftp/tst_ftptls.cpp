#include "IdTransport.h"
#include "ftp/FtpTestKit.h"
#include "ftp/ScriptedFtpServer.h"

#include <QDir>
#include <QtTest>

#include <arpa/inet.h>
#include <csignal>
#include <functional>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <thread>

using namespace IdFTPDetail;

namespace {

// A TLS server on 127.0.0.1 for a number of connections, each on a thread of its own: each
// gets "hello\r\n" after the handshake, then everything it sends is read until it ends the
// stream.
class TlsTestServer
{
public:
    struct Seen
    {
        QByteArray bytes;
        bool closeNotify = false; // the stream ended with a close_notify
        bool handshake = false;
    };

    TlsTestServer(const QString& cert, const QString& key, int maxVersion, int connections)
    {
        m_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_max_proto_version(m_ctx, maxVersion);
        SSL_CTX_use_certificate_chain_file(m_ctx, QFile::encodeName(cert).constData());
        SSL_CTX_use_PrivateKey_file(m_ctx, QFile::encodeName(key).constData(), SSL_FILETYPE_PEM);
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listener, 4);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length);
        m_port = ntohs(a.sin_port);
        m_seen.resize(std::size_t(connections));
        m_thread = std::thread([this, connections] {
            std::vector<std::thread> threads;
            for (int i = 0; i < connections; ++i) {
                pollfd p{m_listener, POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0)
                    break;
                int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                threads.emplace_back([this, fd, i] { serve(fd, m_seen[std::size_t(i)]); });
            }
            for (std::thread& t : threads)
                t.join();
        });
    }
    ~TlsTestServer()
    {
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
        SSL_CTX_free(m_ctx);
    }
    std::uint16_t port() const { return m_port; }
    const std::vector<Seen>& finish()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_seen;
    }

private:
    void serve(int fd, Seen& seen)
    {
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (SSL_accept(ssl) == 1) {
            seen.handshake = true;
            SSL_write(ssl, "hello\r\n", 7);
            char buffer[65536];
            for (;;) {
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n > 0) {
                    seen.bytes.append(buffer, n);
                    continue;
                }
                seen.closeNotify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
                break;
            }
            SSL_shutdown(ssl);
        }
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
    }

    SSL_CTX* m_ctx = nullptr;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::vector<Seen> m_seen;
};

UniqueFd connectTo(std::uint16_t port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd.get(), POLLOUT, 0};
    ::poll(&p, 1, 10000);
    return fd;
}

// Repeats step while it wants the socket, waiting for what it wants; the last result.
IoResult drive(int fd, const std::function<IoResult()>& step)
{
    for (;;) {
        IoResult r = step();
        if (r.state != IoResult::WantRead && r.state != IoResult::WantWrite)
            return r;
        pollfd p{fd, short(r.state == IoResult::WantRead ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, 10000) <= 0)
            return r;
    }
}

IoResult sendAll(TlsTransport& t, const QByteArray& bytes)
{
    qsizetype sent = 0;
    IoResult r;
    while (sent < bytes.size()) {
        r = drive(t.fd(), [&] { return t.send(bytes.constData() + sent, bytes.size() - sent); });
        if (r.state != IoResult::Ok)
            return r;
        sent += qsizetype(r.count);
    }
    return r;
}

QByteArray readLine(TlsTransport& t)
{
    QByteArray line;
    char c;
    while (!line.endsWith('\n')) {
        IoResult r = drive(t.fd(), [&] { return t.recv(&c, 1); });
        if (r.state != IoResult::Ok)
            break;
        if (r.count == 1)
            line += c;
    }
    return line;
}

} // namespace

// The TLS transport of the FTP client against a TLS server of the test, under TLS 1.2 and 1.3.
class TestFtpTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void controlThenResumedData_data();
    void controlThenResumedData();
    void refusedCertificate_data();
    void refusedCertificate();
    void storeOverExplicitTls_data();
    void storeOverExplicitTls();
    void serverWithoutTls_data();
    void serverWithoutTls();
    void storeToStrictVsftpd_data();
    void storeToStrictVsftpd();

private:
    QTemporaryDir m_dir;
    QString m_cert, m_key;
};

void TestFtpTls::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The server threads write to sockets the client may have closed.
    std::signal(SIGPIPE, SIG_IGN);
    m_cert = m_dir.filePath("cert.pem");
    m_key = m_dir.filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                              "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                              "-keyout", m_key, "-out", m_cert});
    QVERIFY(openssl.waitForFinished(30000));
    QCOMPARE(openssl.exitCode(), 0);
}

// A control connection, then a data connection that resumes its session, sends a file and
// ends with a close_notify.
void TestFtpTls::controlThenResumedData_data()
{
    QTest::addColumn<int>("version");
    QTest::newRow("TLS 1.2") << int(TLS1_2_VERSION);
    QTest::newRow("TLS 1.3") << int(TLS1_3_VERSION);
}

void TestFtpTls::controlThenResumedData()
{
    QFETCH(int, version);
    TlsTestServer server(m_cert, m_key, version, 2);
    auto context = std::make_shared<TlsContext>();
    QVERIFY(context->addTrusted(m_cert.toStdString()));

    TlsTransport control(connectTo(server.port()), context, "localhost",
                         TlsTransport::Role::Control);
    IoResult r = drive(control.fd(), [&] { return control.handshake(); });
    QCOMPARE(r.state, IoResult::Ok);
    QCOMPARE(QString::fromStdString(control.protocol()),
             version == TLS1_3_VERSION ? QString("TLSv1.3") : QString("TLSv1.2"));
    QCOMPARE(readLine(control), QByteArray("hello\r\n"));
    QVERIFY(context->controlSession());

    const QByteArray bytes = patternBytes(3 << 20);
    {
        TlsTransport data(connectTo(server.port()), context, "localhost", TlsTransport::Role::Data);
        QCOMPARE(drive(data.fd(), [&] { return data.handshake(); }).state, IoResult::Ok);
        QVERIFY(data.resumed());
        QCOMPARE(sendAll(data, bytes).state, IoResult::Ok);
        QCOMPARE(drive(data.fd(), [&] { return data.finish(); }).state, IoResult::Ok);
    }
    QCOMPARE(drive(control.fd(), [&] { return control.finish(); }).state, IoResult::Ok);

    const auto& seen = server.finish();
    QCOMPARE(seen.size(), std::size_t(2));
    QVERIFY(seen[0].closeNotify);
    QVERIFY(seen[1].closeNotify);
    QVERIFY(seen[1].bytes == bytes);
}

// A certificate the trust store does not know, or one for another name, fails the handshake
// with a reason.
void TestFtpTls::refusedCertificate_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<QString>("host");
    QTest::newRow("unknown issuer") << false << "localhost";
    QTest::newRow("another name") << true << "ftp.example.com";
}

void TestFtpTls::refusedCertificate()
{
    QFETCH(bool, trusted);
    QFETCH(QString, host);
    TlsTestServer server(m_cert, m_key, TLS1_3_VERSION, 1);
    auto context = std::make_shared<TlsContext>();
    if (trusted)
        QVERIFY(context->addTrusted(m_cert.toStdString()));
    TlsTransport control(connectTo(server.port()), context, host.toStdString(),
                         TlsTransport::Role::Control);
    IoResult r = drive(control.fd(), [&] { return control.handshake(); });
    QCOMPARE(r.state, IoResult::Failed);
    QVERIFY2(QString::fromStdString(r.what).contains("certificate verify failed"), r.what.c_str());
    control.abandon();
    QVERIFY(!server.finish().front().handshake);
}

// The whole client over explicit TLS against pyftpdlib: log-in inside TLS, PBSZ and PROT, the
// data connection protected, the file stored byte for byte, passive and active.
void TestFtpTls::storeOverExplicitTls_data()
{
    QTest::addColumn<bool>("passive");
    QTest::newRow("passive") << true;
    QTest::newRow("active") << false;
}

void TestFtpTls::storeOverExplicitTls()
{
    QFETCH(bool, passive);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QString both = m_dir.filePath("both.pem");
    if (!QFile::exists(both))
        QVERIFY(writeFile(both, readAll(m_cert) + readAll(m_key)));
    PyFtpd server;
    QVERIFY2(server.start(root.path(), "127.0.0.1", {"--tls-cert", both, "--tls-required"}),
             "pyftpdlib with TLS did not start");

    TIdFTP ftp;
    Recorder rec(ftp);
    ftp.Host = "localhost";
    ftp.Port = server.port();
    ftp.Username = "user";
    ftp.Password = "secret";
    ftp.Passive = passive;
    ftp.UseTLS = TIdUseTLS::utUseRequireTLS;
    ftp.TrustedCertificates = m_cert.toStdString();
    ftp.Connect(true, 5000);
    QVERIFY(ftp.TlsActive());
    const QByteArray bytes = patternBytes((2 << 20) + 3);
    QString local = m_dir.filePath("tls.bin");
    QVERIFY(writeFile(local, bytes));
    ftp.Put(local.toStdString(), "tls.bin");
    ftp.Quit();
    QCOMPARE(readAll(root.filePath("tls.bin")), bytes);
    QStringList commands;
    for (const std::string& c : rec.commands())
        commands << QString::fromStdString(c.substr(0, c.find(' ')));
    QCOMPARE(commands.mid(0, 6), QStringList({"AUTH", "USER", "PASS", "PBSZ", "PROT", "TYPE"}));
    QCOMPARE(rec.disconnects, 1);
}

// A server without TLS: required, the connect fails before any password goes out; offered
// only, the session goes on in plain FTP and says so.
void TestFtpTls::serverWithoutTls_data()
{
    QTest::addColumn<bool>("required");
    QTest::newRow("required") << true;
    QTest::newRow("if offered") << false;
}

void TestFtpTls::serverWithoutTls()
{
    QFETCH(bool, required);
    ScriptedFtpServer server;
    server.reply("220 Ready.").on("AUTH TLS", "500 AUTH not understood.");
    if (!required)
        server.on("USER u", "331 Password required.")
            .on("PASS p", "230 Logged in.")
            .on("TYPE I", "200 Type set.")
            .on("SYST", "215 UNIX");
    server.holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    ftp.Host = "127.0.0.1";
    ftp.Port = server.port();
    ftp.Username = "u";
    ftp.Password = "p";
    ftp.UseTLS = required ? TIdUseTLS::utUseRequireTLS : TIdUseTLS::utUseExplicitTLS;
    if (required) {
        QVERIFY_THROWS_EXCEPTION(EIdTLSError, ftp.Connect(true, 5000));
        QVERIFY(!ftp.Connected());
    } else {
        ftp.Connect(true, 5000);
        QVERIFY(ftp.Connected());
        QVERIFY(!ftp.TlsActive());
        QVERIFY(rec.hasStatus("5 The server does not offer TLS; going on in plain FTP."));
        ftp.Disconnect();
    }
    QCOMPARE(rec.disconnects, 1);
    QVERIFY(server.finish());
    bool passwordSent = false;
    for (const std::string& line : server.lines())
        passwordSent |= line.rfind("PASS", 0) == 0;
    QCOMPARE(passwordSent, !required);
}

// vsftpd refuses a data connection that does not resume the control connection's TLS session,
// and records an upload as complete only when it ends with a close_notify. It needs root (for
// its chroot) and is skipped without it.
void TestFtpTls::storeToStrictVsftpd_data()
{
    QTest::addColumn<bool>("passive");
    QTest::newRow("passive") << true;
    QTest::newRow("active") << false;
}

void TestFtpTls::storeToStrictVsftpd()
{
    QFETCH(bool, passive);
    if (!QFile::exists("/usr/sbin/vsftpd") || ::geteuid() != 0 ||
        !QDir("/var/run/vsftpd/empty").exists())
        QSKIP("vsftpd as root is not available here");
    QTemporaryDir work;
    QVERIFY(work.isValid());
    // The anonymous user uploads into up/, which it owns; the root above it must not be
    // writable for it.
    QDir(work.path()).mkpath("root/up");
    const passwd* ftpUser = ::getpwnam("ftp");
    if (!ftpUser)
        QSKIP("no ftp user here");
    QCOMPARE(::chown(QFile::encodeName(work.filePath("root/up")).constData(), ftpUser->pw_uid,
                     gid_t(-1)),
             0);
    QFile::setPermissions(work.filePath("root"), QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                                     QFileDevice::ReadOther |
                                                     QFileDevice::ExeOther);
    // A free port: taken, read, released.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &length);
    const int port = ntohs(a.sin_port);
    ::close(probe);
    const QString conf = work.filePath("vsftpd.conf");
    QByteArray text = "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nbackground=NO\n"
                      "anonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
                      "anon_upload_enable=YES\nno_anon_password=YES\n"
                      "secure_chroot_dir=/var/run/vsftpd/empty\npasv_enable=YES\n"
                      "port_enable=YES\nssl_enable=YES\nallow_anon_ssl=YES\n"
                      "force_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
                      "require_ssl_reuse=YES\nstrict_ssl_read_eof=YES\nssl_ciphers=HIGH\n"
                      "seccomp_sandbox=NO\nxferlog_enable=NO\n";
    text += "listen_port=" + QByteArray::number(port) + "\n";
    text += "anon_root=" + QFile::encodeName(work.filePath("root")) + "\n";
    text += "rsa_cert_file=" + QFile::encodeName(m_cert) + "\n";
    text += "rsa_private_key_file=" + QFile::encodeName(m_key) + "\n";
    QVERIFY(writeFile(conf, text));
    QProcess vsftpd;
    vsftpd.setProcessChannelMode(QProcess::ForwardedChannels);
    vsftpd.start("/usr/sbin/vsftpd", {conf});
    QVERIFY(vsftpd.waitForStarted(5000));
    struct Stop
    {
        QProcess& p;
        ~Stop()
        {
            p.kill();
            p.waitForFinished(5000);
        }
    } stop{vsftpd};

    TIdFTP ftp;
    Recorder rec(ftp);
    ftp.Host = "localhost";
    ftp.Port = port;
    ftp.Username = "anonymous";
    ftp.Password = "x";
    ftp.Passive = passive;
    ftp.UseTLS = TIdUseTLS::utUseRequireTLS;
    ftp.TrustedCertificates = m_cert.toStdString();
    // vsftpd listens a moment after it started; nothing tells when.
    for (int attempt = 0;; ++attempt) {
        try {
            ftp.Connect(true, 5000);
            break;
        } catch (const EIdSocketError&) {
            QVERIFY(attempt < 100);
            QTest::qWait(50);
        }
    }
    QVERIFY(ftp.TlsActive());
    ftp.ChangeDir("/up");
    const QByteArray bytes = patternBytes((4 << 20) + 5);
    QString local = m_dir.filePath("strict.bin");
    QVERIFY(writeFile(local, bytes));
    ftp.Put(local.toStdString(), "strict.bin");
    // Under TLS 1.3 a ticket serves one resumption: the second store resumes with the ticket
    // the first data connection brought.
    ftp.Put(local.toStdString(), "strict2.bin");
    ftp.Put(local.toStdString(), "strict3.bin");
    ftp.Quit();
    QCOMPARE(readAll(work.filePath("root/up/strict.bin")), bytes);
    QCOMPARE(readAll(work.filePath("root/up/strict2.bin")), bytes);
    QCOMPARE(readAll(work.filePath("root/up/strict3.bin")), bytes);
}

int runFtpTlsTests(int argc, char** argv)
{
    TestFtpTls test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ftptls.moc"
