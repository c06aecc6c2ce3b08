#include "ftp/IdTransport.h"
#include "tests/support/ftp/FtpTestKit.h"
#include "tests/support/ftp/RealServers.h"
#include "tests/support/ftp/ScriptedFtpServer.h"
#include "tests/support/ftp/TestCertificates.h"

#include <QDir>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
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

// A TCP relay on 127.0.0.1 in front of a server, for one connection: it writes down every
// byte the client sends, so a test can see what crossed the wire in clear.
class Relay
{
public:
    explicit Relay(int target) : m_target(target)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listener, 1);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~Relay()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    int port() const { return m_port; }
    // What the client sent, once the connection ended.
    QByteArray fromClient()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_fromClient;
    }

private:
    void run()
    {
        pollfd l{m_listener, POLLIN, 0};
        while (!m_stop && ::poll(&l, 1, 100) == 0) {
        }
        if (m_stop)
            return;
        UniqueFd client(::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC));
        UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(std::uint16_t(m_target));
        if (::connect(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        pollfd p[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
        char buffer[65536];
        while (!m_stop) {
            if (::poll(p, 2, 100) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (!p[i].revents)
                    continue;
                ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    return;
                if (i == 0)
                    m_fromClient.append(buffer, n);
                ::send(p[1 - i].fd, buffer, size_t(n), MSG_NOSIGNAL);
            }
        }
    }

    int m_target, m_listener = -1, m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    QByteArray m_fromClient;
};

// The client's bytes: "AUTH TLS" and then only TLS records (explicit), or TLS from the first
// byte (implicit); the password nowhere.
void checkNothingInClear(const QByteArray& wire, bool implicitTls, const QByteArray& password)
{
    const QByteArray tls = implicitTls ? wire : wire.mid(QByteArray("AUTH TLS\r\n").size());
    if (!implicitTls)
        QCOMPARE(wire.left(10), QByteArray("AUTH TLS\r\n"));
    QVERIFY(tls.size() > 5);
    QCOMPARE(int(tls.at(0)), 0x16); // a TLS handshake record
    QVERIFY(!wire.contains("USER"));
    QVERIFY(!wire.contains("PASS"));
    QVERIFY(!wire.contains(password));
}

// The client set to log in over TLS to a test server on this machine, passive.
void configureTls(TIdFTP& ftp, int port, TIdUseTLS mode, const QString& trusted,
                  const std::string& host = "localhost", const std::string& user = "user",
                  const std::string& password = "secret")
{
    ftp.Host = host;
    ftp.Port = port;
    ftp.Username = user;
    ftp.Password = password;
    ftp.Passive = true;
    ftp.UseTLS = mode;
    ftp.TrustedCertificates = trusted.toStdString();
}

} // namespace

// The TLS transport of the FTP client against a TLS server of the test, and the whole client
// over TLS against pyftpdlib, vsftpd and scripted servers.
class TestFtpTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void controlThenResumedData_data();
    void controlThenResumedData();
    void peerCheck_data();
    void peerCheck();
    void certificateTrust_data();
    void certificateTrust();
    void storeOverExplicitTls_data();
    void storeOverExplicitTls();
    void passwordNeverInClear_data();
    void passwordNeverInClear();
    void serverWithoutTls_data();
    void serverWithoutTls();
    void badHandshake_data();
    void badHandshake();
    void badDataConnection_data();
    void badDataConnection();
    void endFromPumpDuringStore_data();
    void endFromPumpDuringStore();
    void storeToStrictVsftpd_data();
    void fullHandshakeWithTheSameCertificate();
    void storeToStrictVsftpd();
    void abortAtStrictVsftpd();

private:
    QTemporaryDir m_dir;
    QString m_cert, m_key;
    QString m_ca;                             // the test CA, given as TrustedCertificates
    std::map<QString, std::string> m_leafSha; // per server certificate: its leaf's SHA-256
    // A PEM file of the kind's chain and key, for pyftpdlib.
    QString serverPem(const QString& kind) const { return m_dir.filePath(kind + ".pem"); }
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

    using namespace TestCertificates;
    Key caKey = makeKey();
    Cert ca = makeCert({"Lodrin test CA", "", -1, 30, true}, caKey.get());
    m_ca = m_dir.filePath("ca.pem");
    QVERIFY(write(m_ca, pem(ca.get())));
    Key key = makeKey();
    auto serverFile = [&](const QString& kind, X509* leaf, const QByteArray& rest = {}) {
        m_leafSha[kind] = sha256(leaf);
        QVERIFY(write(serverPem(kind), pem(leaf) + rest + pem(key.get())));
    };
    Cert self = makeCert({"localhost", "DNS:localhost"}, key.get());
    serverFile("self-signed", self.get());
    Cert other =
        makeCert({"ftp.example.com", "DNS:ftp.example.com"}, key.get(), ca.get(), caKey.get());
    serverFile("other-name", other.get());
    Cert good =
        makeCert({"localhost", "DNS:localhost,IP:127.0.0.1"}, key.get(), ca.get(), caKey.get());
    serverFile("ca-signed", good.get());
    Cert expired =
        makeCert({"localhost", "DNS:localhost", -10, -1}, key.get(), ca.get(), caKey.get());
    serverFile("expired", expired.get());
    // 100 certificates: the leaf, then 99 issuers in a row up to an untrusted root.
    std::vector<Cert> chain;
    chain.push_back(makeCert({"root 99", "", -1, 30, true}, key.get()));
    for (int i = 98; i >= 1; --i)
        chain.push_back(makeCert({"intermediate " + std::to_string(i), "", -1, 30, true}, key.get(),
                                 chain.back().get(), key.get()));
    Cert leaf = makeCert({"localhost", "DNS:localhost"}, key.get(), chain.back().get(), key.get());
    QByteArray issuers;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        issuers += pem(it->get());
    serverFile("chain-of-100", leaf.get(), issuers);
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
    QVERIFY(context->hasSession());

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

// After the handshake the transport tells whether the chain leads to a trusted certificate
// and names the host; the handshake itself goes through either way.
void TestFtpTls::peerCheck_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("reason");
    QTest::newRow("trusted, named") << true << "localhost"
                                    << "";
    QTest::newRow("unknown issuer") << false << "localhost"
                                    << "self-signed certificate";
    QTest::newRow("another name") << true << "ftp.example.com"
                                  << "the certificate does not name ftp.example.com";
    QTest::newRow("an address it does not name") << true << "127.0.0.1"
                                                 << "the certificate does not name 127.0.0.1";
}

void TestFtpTls::peerCheck()
{
    QFETCH(bool, trusted);
    QFETCH(QString, host);
    QFETCH(QString, reason);
    TlsTestServer server(m_cert, m_key, TLS1_3_VERSION, 1);
    auto context = std::make_shared<TlsContext>();
    if (trusted)
        QVERIFY(context->addTrusted(m_cert.toStdString()));
    TlsTransport control(connectTo(server.port()), context, host.toStdString(),
                         TlsTransport::Role::Control);
    QCOMPARE(drive(control.fd(), [&] { return control.handshake(); }).state, IoResult::Ok);
    auto problem = control.checkPeer(host.toStdString());
    QCOMPARE(problem.has_value(), !reason.isEmpty());
    if (problem)
        QCOMPARE(QString::fromStdString(problem->Reason), reason);
    control.abandon();
    server.finish();
}

// A certificate that fails verification is shown to OnVerifyCertificate before any log-in
// command; one that passes is not. Rejecting, having no handler or a handler that throws end
// the connect with no password sent.
void TestFtpTls::certificateTrust_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("decision"); // -1: no handler, 3: the handler throws
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<QString>("reason");
    const int none = -1, reject = 0, once = 1, always = 2, throws = 3;
    QTest::newRow("self-signed, no handler")
        << "self-signed"
        << "localhost" << none << false << false << "self-signed certificate";
    QTest::newRow("self-signed, cancel")
        << "self-signed"
        << "localhost" << reject << true << false << "self-signed certificate";
    QTest::newRow("self-signed, this time")
        << "self-signed"
        << "localhost" << once << true << true << "self-signed certificate";
    QTest::newRow("self-signed, always")
        << "self-signed"
        << "localhost" << always << true << true << "self-signed certificate";
    QTest::newRow("self-signed, the handler throws")
        << "self-signed"
        << "localhost" << throws << true << false << "self-signed certificate";
    QTest::newRow("another name") << "other-name"
                                  << "localhost" << once << true << true
                                  << "the certificate does not name localhost";
    QTest::newRow("signed by the trusted CA") << "ca-signed"
                                              << "localhost" << reject << false << true << "";
    QTest::newRow("signed by the trusted CA, by address")
        << "ca-signed"
        << "127.0.0.1" << reject << false << true << "";
    QTest::newRow("expired") << "expired"
                             << "localhost" << reject << true << false << "certificate has expired";
    QTest::newRow("a chain of 100 certificates") << "chain-of-100"
                                                 << "localhost" << none << false << false << "";
}

void TestFtpTls::certificateTrust()
{
    QFETCH(QString, kind);
    QFETCH(QString, host);
    QFETCH(int, decision);
    QFETCH(bool, asked);
    QFETCH(bool, connects);
    QFETCH(QString, reason);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    PyFtpd server;
    QVERIFY2(
        server.start(root.path(), "127.0.0.1", {"--tls-cert", serverPem(kind), "--tls-required"}),
        "pyftpdlib with TLS did not start");

    TIdFTP ftp;
    Recorder rec(ftp);
    configureTls(ftp, server.port(), TIdUseTLS::utUseRequireTLS, m_ca, host.toStdString());
    std::vector<TIdCertificateInfo> questions;
    if (decision >= 0)
        ftp.OnVerifyCertificate = [&](const TIdCertificateInfo& info) {
            questions.push_back(info);
            // Nothing of the log-in went out before the question.
            for (const std::string& c : rec.commands())
                if (c.rfind("USER", 0) == 0 || c.rfind("PASS", 0) == 0)
                    throw std::runtime_error("log-in before the question");
            if (decision == 3)
                throw std::runtime_error("the window went away");
            return TIdTrustDecision(decision);
        };
    if (connects) {
        ftp.Connect(true, 5000);
        QVERIFY(ftp.TlsActive());
        // The data connection resumes the session the user trusted: not asked again.
        const QByteArray bytes = patternBytes(300000);
        QString local = m_dir.filePath("trust.bin");
        QVERIFY(writeFile(local, bytes));
        ftp.Put(local.toStdString(), "trust.bin");
        ftp.Quit();
        QCOMPARE(readAll(root.filePath("trust.bin")), bytes);
    } else {
        QString message;
        try {
            ftp.Connect(true, 5000);
        } catch (const EIdTLSError& e) {
            message = QString::fromUtf8(e.what());
        }
        QVERIFY2(message.contains("not trusted") || message.contains("cannot be checked"),
                 qPrintable(message));
        QVERIFY2(message.contains(reason), qPrintable(message));
        QVERIFY(!ftp.Connected());
        for (const std::string& c : rec.commands())
            QVERIFY2(c.rfind("USER", 0) != 0 && c.rfind("PASS", 0) != 0, c.c_str());
    }
    QCOMPARE(rec.disconnects, 1);
    QCOMPARE(questions.size(), std::size_t(asked ? 1 : 0));
    if (asked) {
        const TIdCertificateInfo& info = questions.front();
        QCOMPARE(QString::fromStdString(info.Host), host);
        QCOMPARE(info.Port, server.port());
        QCOMPARE(info.Sha256, m_leafSha[kind]);
        QVERIFY2(QString::fromStdString(info.Reason).contains(reason), info.Reason.c_str());
        QVERIFY2(QString::fromStdString(info.Subject).contains("CN="), info.Subject.c_str());
        QVERIFY2(QString::fromStdString(info.Issuer).contains("O=Lodrin test"),
                 info.Issuer.c_str());
        const QRegularExpression utc("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC$");
        QVERIFY2(utc.match(QString::fromStdString(info.NotBefore)).hasMatch(),
                 info.NotBefore.c_str());
        QVERIFY2(utc.match(QString::fromStdString(info.NotAfter)).hasMatch(),
                 info.NotAfter.c_str());
        QVERIFY(info.NotBefore < info.NotAfter);
    }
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
    configureTls(ftp, server.port(), TIdUseTLS::utUseRequireTLS, m_cert);
    ftp.Passive = passive;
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

// Through a relay that sees the wire: with a TLS server, nothing of the log-in crosses it in
// clear, whether TLS is required or used when offered.
void TestFtpTls::passwordNeverInClear_data()
{
    QTest::addColumn<int>("useTls");
    QTest::newRow("required") << int(TIdUseTLS::utUseRequireTLS);
    QTest::newRow("if offered") << int(TIdUseTLS::utUseExplicitTLS);
}

void TestFtpTls::passwordNeverInClear()
{
    QFETCH(int, useTls);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    PyFtpd server;
    QVERIFY(server.start(root.path(), "127.0.0.1", {"--tls-cert", serverPem("ca-signed")}));
    Relay relay(server.port());
    TIdFTP ftp;
    Recorder rec(ftp);
    configureTls(ftp, relay.port(), TIdUseTLS(useTls), m_ca);
    ftp.Connect(true, 5000);
    QVERIFY(ftp.TlsActive());
    ftp.Quit();
    checkNothingInClear(relay.fromClient(), false, "secret");
    // The log shows what went through TLS.
    QVERIFY(rec.commands().size() > 2);
    QCOMPARE(rec.commands()[1], std::string("USER user"));
}

// A server that refuses AUTH TLS: required, the connect fails before any password goes out;
// used when offered, the session goes on in plain FTP and says so.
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
        QString message;
        try {
            ftp.Connect(true, 5000);
        } catch (const EIdTLSError& e) {
            message = QString::fromUtf8(e.what());
        }
        QCOMPARE(message, QString("The server refused AUTH TLS, and TLS is required: no password "
                                  "was sent. Its reply: 500 AUTH not understood."));
        QVERIFY(!ftp.Connected());
    } else {
        ftp.Connect(true, 5000);
        QVERIFY(ftp.Connected());
        QVERIFY(!ftp.TlsActive());
        QVERIFY(rec.hasStatus("5 The server refused AUTH TLS; going on without TLS."));
        ftp.Disconnect();
    }
    QCOMPARE(rec.disconnects, 1);
    QVERIFY(server.finish());
    bool passwordSent = false;
    for (const std::string& line : server.lines())
        passwordSent |= line.rfind("PASS", 0) == 0 || line.rfind("USER", 0) == 0;
    QCOMPARE(passwordSent, !required);
}

// A server that breaks the handshake: a clear error within the connect time-out, the
// connection closed with its notification, nothing of the log-in sent.
void TestFtpTls::badHandshake_data()
{
    QTest::addColumn<bool>("implicitTls");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("message");
    QTest::newRow("234, then garbage") << false << "garbage"
                                       << "The TLS handshake failed: ";
    QTest::newRow("234, then closed mid-handshake") << false << "close"
                                                    << "The TLS handshake failed: ";
    QTest::newRow("234, then silence")
        << false << "silence"
        << "The TLS handshake did not end within the connect time-out.";
    QTest::newRow("implicit, a plain greeting") << true << "garbage"
                                                << "The TLS handshake failed: ";
    QTest::newRow("implicit, closed mid-handshake") << true << "close"
                                                    << "The TLS handshake failed: ";
    QTest::newRow("implicit, silence")
        << true << "silence"
        << "The TLS handshake did not end within the connect time-out.";
}

void TestFtpTls::badHandshake()
{
    QFETCH(bool, implicitTls);
    QFETCH(QString, how);
    QFETCH(QString, message);
    ScriptedFtpServer server;
    if (!implicitTls)
        server.reply("220 Ready.").on("AUTH TLS", "234 Go ahead.");
    if (how == "garbage")
        server.send(implicitTls ? "220 Ready in plain text.\r\n"
                                : std::string(3000, 'x') + "\r\n500 Not TLS at all.\r\n");
    else if (how == "close")
        server.readRaw().drop();
    server.holdUntilClosed();
    server.start();
    TIdFTP ftp;
    Recorder rec(ftp);
    ftp.Host = "localhost";
    ftp.Port = server.port();
    ftp.Username = "u";
    ftp.Password = "p";
    ftp.UseTLS = implicitTls ? TIdUseTLS::utUseImplicitTLS : TIdUseTLS::utUseExplicitTLS;
    QElapsedTimer timer;
    timer.start();
    QString text;
    try {
        ftp.Connect(true, 1500);
    } catch (const EIdTLSError& e) {
        text = QString::fromUtf8(e.what());
    }
    QVERIFY2(text.startsWith(message), qPrintable(text));
    // Bounded by the connect time-out, with room for a slow machine.
    QVERIFY2(timer.elapsed() < 1500 + 5000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!ftp.Connected());
    QCOMPARE(rec.disconnects, 1);
    QVERIFY(server.finish());
    for (const std::string& line : server.lines())
        QVERIFY2(line.rfind("USER", 0) != 0 && line.rfind("PASS", 0) != 0, line.c_str());
}

// A server that never resumes (pure-ftpd under TLS 1.3 does not) but shows the control
// connection's very certificate on every data connection: each store goes through.
void TestFtpTls::fullHandshakeWithTheSameCertificate()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    PyFtpd server;
    QVERIFY(server.start(root.path(), "127.0.0.1",
                         {"--tls-cert", serverPem("ca-signed"), "--tls-required",
                          "--tls-no-resume"}));
    TIdFTP ftp;
    Recorder rec(ftp);
    configureTls(ftp, server.port(), TIdUseTLS::utUseRequireTLS, m_ca);
    ftp.Connect(true, 5000);
    const QByteArray bytes = patternBytes(100000);
    const QString local = m_dir.filePath("full.bin");
    QVERIFY(writeFile(local, bytes));
    for (const char* name : {"full1.bin", "full2.bin", "full3.bin"})
        ftp.Put(local.toStdString(), name);
    ftp.Quit();
    for (const char* name : {"full1.bin", "full2.bin", "full3.bin"})
        QCOMPARE(readAll(root.filePath(name)), bytes);
}

// A data connection that goes wrong: Put raises, and the session is as it should be: in step
// while the control connection lives, closed with one notification when it died.
void TestFtpTls::badDataConnection_data()
{
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<bool>("killServer");
    QTest::addColumn<QString>("message");
    QTest::newRow("no resumption, another certificate")
        << QStringList{"--tls-data-cert", serverPem("other-name")} << false
        << "The data connection did not resume the TLS session of the control connection, and "
           "its certificate is not the control connection's.";
    QTest::newRow("a TLS alert during the store")
        << QStringList{"--cut-data", "65536", "--cut-how", "alert"} << false << "";
    QTest::newRow("a reset during the store")
        << QStringList{"--cut-data", "65536", "--cut-how", "reset"} << false << "";
    QTest::newRow("the stream ends without close_notify")
        << QStringList{"--cut-data", "65536", "--cut-how", "close"} << false << "";
    QTest::newRow("the control connection dies") << QStringList{} << true << "";
}

void TestFtpTls::badDataConnection()
{
    QFETCH(QStringList, serverArgs);
    QFETCH(bool, killServer);
    QFETCH(QString, message);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    PyFtpd server;
    QVERIFY(server.start(root.path(), "127.0.0.1",
                         QStringList{"--tls-cert", serverPem("ca-signed"), "--tls-required"} +
                             serverArgs));
    TIdFTP ftp;
    Recorder rec(ftp);
    configureTls(ftp, server.port(), TIdUseTLS::utUseRequireTLS, m_ca);
    if (killServer)
        rec.onWork = [&](std::int64_t) { server.kill(); };
    ftp.Connect(true, 5000);
    QString local = m_dir.filePath("bad.bin");
    QVERIFY(writeFile(local, patternBytes(8 << 20)));
    QString text = "no exception";
    try {
        ftp.Put(local.toStdString(), "bad.bin");
    } catch (const EIdException& e) {
        text = QString::fromUtf8(e.what());
    }
    QVERIFY2(text != "no exception", "Put reported a broken store as stored");
    // The server's 426 may come before the client's send fails, or after.
    const QString cut = "^(The TLS data connection failed: .+\\.|Transfer aborted)$";
    if (!message.isEmpty())
        QCOMPARE(text, message);
    else if (!killServer)
        QVERIFY2(QRegularExpression(cut).match(text).hasMatch(), qPrintable(text));
    else
        QCOMPARE(text, QString("Connection Closed Gracefully."));
    QCOMPARE(rec.workEnds, killServer || message.isEmpty() ? 1 : 0);
    if (killServer) {
        QVERIFY(!ftp.Connected());
        QCOMPARE(rec.disconnects, 1);
        return;
    }
    // In step: the next command reads its own reply.
    QVERIFY(ftp.Connected());
    QCOMPARE(ftp.RetrieveCurrentDir(), std::string("/"));
    QCOMPARE(rec.disconnects, 0);
    ftp.Quit();
    QCOMPARE(rec.disconnects, 1);
}

// Abort, Disconnect and Quit from the pump during a TLS store: Put raises, and after Abort the
// session goes on in step; after the others it is closed once and a new one stores.
void TestFtpTls::endFromPumpDuringStore_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("Abort") << "Abort";
    QTest::newRow("Disconnect") << "Disconnect";
    QTest::newRow("Quit") << "Quit";
}

void TestFtpTls::endFromPumpDuringStore()
{
    QFETCH(QString, action);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    PyFtpd server;
    QVERIFY(server.start(root.path(), "127.0.0.1",
                         {"--tls-cert", serverPem("ca-signed"), "--tls-required"}));
    TIdFTP ftp;
    Recorder rec(ftp);
    configureTls(ftp, server.port(), TIdUseTLS::utUseRequireTLS, m_ca);
    ftp.Connect(true, 5000);
    const QByteArray bytes = patternBytes(16 << 20);
    QString local = m_dir.filePath("pump.bin");
    QVERIFY(writeFile(local, bytes));
    bool done = false;
    rec.onPump = [&] {
        if (done || rec.work.empty())
            return;
        done = true;
        if (action == "Abort")
            ftp.Abort();
        else if (action == "Disconnect")
            ftp.Disconnect();
        else
            ftp.Quit();
    };
    bool raised = false;
    try {
        ftp.Put(local.toStdString(), "pump.bin");
    } catch (const EIdException&) {
        raised = true;
    }
    rec.onPump = nullptr;
    QVERIFY(done);
    QVERIFY(raised);
    if (action == "Abort") {
        QVERIFY(ftp.Connected());
        QCOMPARE(ftp.RetrieveCurrentDir(), std::string("/"));
        QCOMPARE(rec.disconnects, 0);
    } else {
        QVERIFY(!ftp.Connected());
        QCOMPARE(rec.disconnects, 1);
        ftp.Connect(true, 5000);
    }
    ftp.Put(local.toStdString(), "pump.bin");
    ftp.Quit();
    QCOMPARE(readAll(root.filePath("pump.bin")), bytes);
}

// vsftpd refuses a data connection that does not resume the control connection's TLS session
// and records an upload as complete only when it ends with a close_notify; logins and data
// are forced over TLS (for the anonymous user, as a local account would need one on the
// machine). Under TLS 1.2 and 1.3, explicit and implicit, passive and active, through a relay
// that shows nothing of the log-in in clear. It needs root (for its chroot) and the ftp user,
// and is skipped without them.
void TestFtpTls::storeToStrictVsftpd_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("passive");
    QTest::addColumn<bool>("implicitTls");
    QTest::newRow("TLS 1.2, passive") << int(TLS1_2_VERSION) << true << false;
    QTest::newRow("TLS 1.2, active") << int(TLS1_2_VERSION) << false << false;
    QTest::newRow("TLS 1.3, passive") << int(TLS1_3_VERSION) << true << false;
    QTest::newRow("TLS 1.3, active") << int(TLS1_3_VERSION) << false << false;
    QTest::newRow("implicit, TLS 1.3, passive") << int(TLS1_3_VERSION) << true << true;
    QTest::newRow("implicit, TLS 1.2, active") << int(TLS1_2_VERSION) << false << true;
}

void TestFtpTls::storeToStrictVsftpd()
{
    QFETCH(int, version);
    QFETCH(bool, passive);
    QFETCH(bool, implicitTls);
    RealServers::Vsftpd vsftpd;
    REAL_SERVER_OR_SKIP(vsftpd)
    RealServers::ServerOptions options;
    options.tls = implicitTls ? RealServers::Tls::Implicit : RealServers::Tls::Explicit;
    options.certFile = m_cert;
    options.keyFile = m_key;
    QVERIFY2(vsftpd.start(options), qPrintable(vsftpd.log()));
    Relay relay(vsftpd.port());
    struct Version
    {
        Version(int v) { g_tlsMaxVersion = v; }
        ~Version() { g_tlsMaxVersion = 0; }
    } limit(version);

    TIdFTP ftp;
    Recorder rec(ftp);
    configureTls(ftp, relay.port(),
                 implicitTls ? TIdUseTLS::utUseImplicitTLS : TIdUseTLS::utUseRequireTLS, m_cert,
                 "localhost", "anonymous", "x");
    ftp.Passive = passive;
    ftp.Connect(true, 5000);
    QVERIFY(ftp.TlsActive());
    QVERIFY(rec.hasStatus(version == TLS1_3_VERSION ? "5 TLS: TLSv1.3" : "5 TLS: TLSv1.2"));
    ftp.ChangeDir(vsftpd.remoteDir());
    const QByteArray bytes = patternBytes((4 << 20) + 5);
    QString local = m_dir.filePath("strict.bin");
    QVERIFY(writeFile(local, bytes));
    // Under TLS 1.3 a ticket serves one resumption: each store resumes with the ticket the one
    // before brought.
    for (const char* name : {"strict.bin", "strict2.bin", "strict3.bin"})
        ftp.Put(local.toStdString(), name);
    ftp.Quit();
    for (const char* name : {"strict.bin", "strict2.bin", "strict3.bin"})
        QCOMPARE(readAll(vsftpd.uploadDir() + "/" + name), bytes);
    checkNothingInClear(relay.fromClient(), implicitTls, "anonymous");
}

// Abort during a TLS store to vsftpd: the data connection is cut, vsftpd answers the store and
// the ABOR, and the session goes on in step.
void TestFtpTls::abortAtStrictVsftpd()
{
    RealServers::Vsftpd vsftpd;
    REAL_SERVER_OR_SKIP(vsftpd)
    RealServers::ServerOptions options;
    options.tls = RealServers::Tls::Explicit;
    options.certFile = m_cert;
    options.keyFile = m_key;
    QVERIFY2(vsftpd.start(options), qPrintable(vsftpd.log()));
    TIdFTP ftp;
    Recorder rec(ftp);
    configureTls(ftp, vsftpd.port(), TIdUseTLS::utUseRequireTLS, m_cert, "localhost", "anonymous",
                 "");
    ftp.Connect(true, 5000);
    ftp.ChangeDir(vsftpd.remoteDir());
    const QByteArray bytes = patternBytes(32 << 20);
    QString local = m_dir.filePath("abort.bin");
    QVERIFY(writeFile(local, bytes));
    rec.onWork = [&](std::int64_t) { ftp.Abort(); };
    QVERIFY_THROWS_EXCEPTION(EIdTransferAborted, ftp.Put(local.toStdString(), "abort.bin"));
    rec.onWork = nullptr;
    QVERIFY(ftp.Connected());
    QCOMPARE(ftp.RetrieveCurrentDir(), vsftpd.remoteDir());
    // Another name, so what is read below cannot be the remains of the aborted store.
    ftp.Put(local.toStdString(), "after-abort.bin");
    ftp.Quit();
    QCOMPARE(readAll(vsftpd.uploadDir() + "/after-abort.bin"), bytes);
    QCOMPARE(rec.disconnects, 1);
}

int runFtpTlsTests(int argc, char** argv)
{
    TestFtpTls test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ftptls.moc"
