/*
 * Starts real FTP server programs as child processes for tests, each with a configuration written
 * into its own temporary work folder. start() calls the subclass's prepare() once to set up the
 * account and folders. It then loops: it picks a loopback port, asks command() for a configuration
 * whose greeting carries a fresh random token, launches the program, and lets greets() probe the
 * port until the server answers. If another process took the port, greets() fails, so start()
 * stops the child and tries again on a new port, up to eight times. The free helpers check whether
 * a server can run here and build its account files.
 */
#include "tests/support/ftp/RealServers.h"

#include "tests/support/ftp/TestCertificates.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace RealServers {

namespace {

// A port nobody listens on now; another process may take it before the server binds it, which
// start() notices by the greeting.
int freePort()
{
    // Binding to port 0 lets the kernel choose an unused loopback port; getsockname reads back
    // which one, and closing the probe frees it for the server to bind.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(probe);
    return ntohs(a.sin_port);
}

// Outcome of one probe: Refused means nothing listens yet and greets() retries, Answered ends the
// wait, Failed gives up.
enum class Probe
{
    Refused,
    Answered,
    Failed,
};

// Connects to 127.0.0.1:port and reads the greeting up to its last line (through TLS when
// implicit). Refused: nothing listens yet.
Probe readGreeting(int port, bool implicitTls, QByteArray& greeting)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Probe::Failed;
    // Closes fd on every return path; it is declared before ctx and ssl, so those are freed first
    // and the socket closes last.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // A three-second send and receive timeout keeps a server that accepts but never speaks from
    // blocking the probe; the read then fails and the loop ends with what it has.
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    // Refusal is told apart from other errors because only refusal means the server may still be
    // starting.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return errno == ECONNREFUSED ? Probe::Refused : Probe::Failed;

    std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> ctx(nullptr, &::SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&::SSL_free)> ssl(nullptr, &::SSL_free);
    // With implicit TLS the handshake comes before the first byte of the greeting; no verification
    // mode is set, as only the greeting text matters here.
    if (implicitTls) {
        ctx.reset(::SSL_CTX_new(::TLS_client_method()));
        ssl.reset(ctx ? ::SSL_new(ctx.get()) : nullptr);
        if (!ssl || ::SSL_set_fd(ssl.get(), fd) != 1 || ::SSL_connect(ssl.get()) != 1) {
            ::ERR_clear_error();
            return Probe::Failed;
        }
    }
    // Reads through TLS when a session exists, else from the socket; both give zero or less on
    // end, timeout or error.
    auto receive = [&](char* buffer, int size) {
        return ssl ? ::SSL_read(ssl.get(), buffer, size) : int(::recv(fd, buffer, size_t(size), 0));
    };
    greeting.clear();
    char buffer[4096];
    for (;;) {
        // The last line of a reply: three digits and a blank.
        const qsizetype lineStart = greeting.lastIndexOf('\n', greeting.size() - 2) + 1;
        if (greeting.endsWith('\n') && greeting.size() - lineStart >= 4 &&
            greeting.at(lineStart + 3) == ' ')
            break;
        const int n = receive(buffer, int(sizeof buffer));
        if (n <= 0)
            break;
        greeting.append(buffer, n);
    }
    // QUIT lets the server end the session itself; the error queue is cleared so a failed shutdown
    // leaves nothing for later OpenSSL calls on this thread.
    if (ssl) {
        ::SSL_write(ssl.get(), "QUIT\r\n", 6);
        ::SSL_shutdown(ssl.get());
        ::ERR_clear_error();
    } else {
        ::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
    }
    // Answered even when reading stopped on timeout or close; greets() judges the text.
    return Probe::Answered;
}

// The account chrooting servers switch to; null when the system has none.
const passwd* nobody()
{
    return ::getpwnam("nobody");
}

// False when user is null or chown fails, which it does without root.
bool chownTo(const QString& path, const passwd* user)
{
    return user && ::chown(QFile::encodeName(path).constData(), user->pw_uid, user->pw_gid) == 0;
}

// Lets the servers' unprivileged processes reach what lies below the work folder.
void openForReading(const QString& path)
{
    // Mode rwxr-xr-x: the temporary folder is created private to its owner, and without search
    // rights for others the servers' unprivileged processes could not reach anything inside it.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                    QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);
}

// A SHA-512 crypt(3) hash of password, or empty.
QByteArray cryptHash(const std::string& password)
{
    // openssl passwd -6 uses a random salt, so each call gives a different hash. A missing tool, a
    // run over ten seconds or a non-zero exit yields an empty result, which callers treat as
    // failure.
    QProcess openssl;
    openssl.start("openssl", {"passwd", "-6", QString::fromStdString(password)});
    if (!openssl.waitForFinished(10000) || openssl.exitCode() != 0)
        return {};
    return openssl.readAllStandardOutput().trimmed();
}

QByteArray readAllOf(const QString& path)
{
    QFile file(path);
    // Empty when the file cannot be opened.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Whether program starts (its libraries are there): it runs with an argument that only
// prints something.
QString runsHere(const QString& program, const QString& printOnly)
{
    if (!QFileInfo(program).isExecutable())
        return program + " is missing (scripts/setup unpacks it)";
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, {printOnly});
    if (!p.waitForFinished(10000))
        return program + " does not run";
    // The dynamic loader prints "error while loading" when a shared library cannot be found;
    // output is merged so that message is seen whichever channel carries it, and a crash also
    // counts as not running.
    if (p.exitStatus() != QProcess::NormalExit || p.readAll().contains("error while loading"))
        return program + " does not run: a library is missing (scripts/setup installs them)";
    return {};
}

// Why a server that chroots and switches to nobody cannot run here: not root, no user nobody,
// a file scripts/setup unpacks missing (or not executable when it is run), or its program
// does not run.
QString missingChrootServer(const QString& name, const QString& unpacked, bool run,
                            const QString& program, const QString& printOnly)
{
    if (::geteuid() != 0)
        return name + " needs root here (for its chroot and user switch)";
    if (!nobody())
        return "the user nobody is missing";
    // With run false the file only has to exist, as for a module the server loads; with run true
    // it is executed itself.
    const QFileInfo file(unpacked);
    if (!file.exists() || (run && !file.isExecutable()))
        return unpacked + " is missing (scripts/setup unpacks it)";
    return runsHere(program, printOnly);
}

} // namespace

QString cacheDir()
{
    // The environment variable wins, even for root.
    const QByteArray set = qgetenv("LODRIN_TEST_SERVERS");
    if (!set.isEmpty())
        return QFile::decodeName(set);
    if (::geteuid() == 0)
        return "/var/cache/lodrin-test-servers";
    QString cache = QFile::decodeName(qgetenv("XDG_CACHE_HOME"));
    if (cache.isEmpty())
        cache = QDir::homePath() + "/.cache";
    return cache + "/lodrin-test-servers";
}

bool serversRequired()
{
    // Only the exact value "1" counts; an unset variable or any other value lets tests skip.
    return qgetenv("LODRIN_REQUIRE_SERVERS") == "1";
}

// The paths and the fingerprint are set before any file is written, so they are filled even when
// make returns false; the && chain stops at the first failed write.
bool TestCa::make(const QString& dir)
{
    using namespace TestCertificates;
    Key caKey = makeKey();
    Cert ca = makeCert({"Lodrin test CA", "", -1, 30, true}, caKey.get());
    Key key = makeKey();
    Cert leaf =
        makeCert({"localhost", "DNS:localhost,IP:127.0.0.1"}, key.get(), ca.get(), caKey.get());
    caPem = dir + "/test-ca.pem";
    certPem = dir + "/server-cert.pem";
    keyPem = dir + "/server-key.pem";
    bothPem = dir + "/server-both.pem";
    leafSha256 = sha256(leaf.get());
    // server-both.pem holds the key first, then the certificate.
    return write(caPem, pem(ca.get())) && write(certPem, pem(leaf.get())) &&
           write(keyPem, pem(key.get())) && write(bothPem, pem(key.get()) + pem(leaf.get()));
}

FtpServer::FtpServer() = default;

FtpServer::~FtpServer()
{
    // Ends a still-running server before the process object and the work folder go away.
    stop();
}

bool FtpServer::writeWork(const QString& name, const QByteArray& text) const
{
    return TestCertificates::write(m_work.filePath(name), text);
}

bool FtpServer::start(const ServerOptions& options)
{
    // prepare() runs only once per object, so restarts reuse the account; a failed prepare leaves
    // m_prepared false and is tried again on the next start.
    if (!m_prepared) {
        if (!m_work.isValid())
            return false;
        openForReading(m_work.path());
        if (!prepare(options))
            return false;
        m_prepared = true;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int port = freePort();
        // A fixed prefix plus 64 random bits in hex, new on each attempt, so a server left over
        // from an earlier attempt cannot answer with a matching greeting.
        const QByteArray token =
            "lodrin-test-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        const QStringList line = command(options, port, token);
        // An empty command means the configuration could not be written; another port would not
        // help, so start gives up.
        if (line.isEmpty())
            return false;
        // As a host's server would run: file names and messages in UTF-8.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LC_ALL", "C.UTF-8");
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // Append keeps every attempt's output in one log, which log() prints first.
        m_process.setStandardOutputFile(m_work.filePath("output.log"), QIODevice::Append);
        m_process.start(line.first(), line.mid(1));
        // A program that cannot be launched at all fails start without another attempt.
        if (!m_process.waitForStarted(10000))
            return false;
        // Set before greets(), which probes m_port.
        m_port = port;
        if (greets(options, token))
            return true;
        // The child is stopped before the next attempt so two servers never run from one object.
        stop();
    }
    return false;
}

bool FtpServer::greets(const ServerOptions& options, const QByteArray& token)
{
    // For up to fifteen seconds, each Refused probe waits 20 ms on the child: this is both the
    // retry delay and the way to notice a server that exited, for example because its port was
    // taken.
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        QByteArray greeting;
        switch (readGreeting(m_port, options.tls == Tls::Implicit, greeting)) {
        case Probe::Answered:
            // Another process's server on the port greets without our token.
            return greeting.startsWith("220") && greeting.contains(token) &&
                   m_process.state() == QProcess::Running;
        // A socket, timeout or TLS error other than refusal is not retried.
        case Probe::Failed:
            return false;
        case Probe::Refused:
            // Not listening yet; a server that could not bind ends.
            if (m_process.waitForFinished(20))
                return false;
            break;
        }
    }
    return false;
}

void FtpServer::stop()
{
    // Nothing to do when the server was never started or already ended.
    if (m_process.state() == QProcess::NotRunning)
        return;
    // terminate() sends SIGTERM and allows five seconds; a server still running then gets SIGKILL.
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QByteArray FtpServer::prepareChrootAccount()
{
    m_user = "lodrin";
    m_password = "test-secret";
    // The remote folder is "/" because the chroot puts the user in the home folder; that home lies
    // in the work folder and belongs to nobody, so the server writes uploads there as nobody.
    m_remoteDir = "/";
    m_uploadDir = m_work.filePath("home");
    if (!QDir(m_work.path()).mkpath("home") || !chownTo(m_uploadDir, nobody()))
        return {};
    return cryptHash(m_password);
}

QString FtpServer::log() const
{
    QString text;
    // output.log comes first, then each subclass file under a "--- name" header; a file that
    // cannot be opened is left out.
    for (const QString& name : QStringList{"output.log"} + logFiles()) {
        QFile file(m_work.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += "--- " + name + "\n" + QString::fromUtf8(file.readAll());
    }
    return text;
}

// vsftpd

QString Vsftpd::missing() const
{
    // The checks run in order, so the message names the first unmet need: the binary, then root,
    // then the ftp user.
    if (!QFileInfo("/usr/sbin/vsftpd").isExecutable())
        return "/usr/sbin/vsftpd is missing (scripts/setup installs it)";
    if (::geteuid() != 0)
        return "vsftpd needs root here (for its chroot)";
    if (!::getpwnam("ftp"))
        return "vsftpd's user ftp is missing";
    return {};
}

bool Vsftpd::prepare(const ServerOptions&)
{
    QDir work(m_work.path());
    // root/up is the anonymous upload folder; empty serves as secure_chroot_dir.
    if (!work.mkpath("root/up") || !work.mkpath("empty"))
        return false;
    m_user = "anonymous";
    m_password = "x";
    m_remoteDir = "/up";
    m_uploadDir = m_work.filePath("root/up");
    // The anonymous user owns up/; the root above it must not be writable for it.
    const passwd* ftpUser = ::getpwnam("ftp");
    if (!ftpUser ||
        ::chown(QFile::encodeName(m_uploadDir).constData(), ftpUser->pw_uid, gid_t(-1)) != 0)
        return false;
    // r-x for owner and others and no write for anyone, so the anonymous root itself stays
    // read-only while up/ below it is writable.
    QFile::setPermissions(m_work.filePath("root"), QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                                       QFileDevice::ReadOther |
                                                       QFileDevice::ExeOther);
    return true;
}

QStringList Vsftpd::command(const ServerOptions& options, int port, const QByteArray& token)
{
    // Written anew on each attempt: fixed settings for a foreground anonymous server on loopback,
    // then the port, the token as banner and the anonymous root. TLS lines follow only when tls is
    // not None, and extraConfig comes last.
    QByteArray text = "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nbackground=NO\n"
                      "anonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
                      "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                      "anon_other_write_enable=YES\nanon_umask=022\nno_anon_password=YES\n"
                      "pasv_enable=YES\nport_enable=YES\nseccomp_sandbox=NO\nxferlog_enable=NO\n";
    text += "secure_chroot_dir=" + QFile::encodeName(m_work.filePath("empty")) + "\n";
    text += "listen_port=" + QByteArray::number(port) + "\n";
    text += "ftpd_banner=" + token + "\n";
    text += "anon_root=" + QFile::encodeName(m_work.filePath("root")) + "\n";
    if (options.tls != Tls::None) {
        text += "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
                "force_anon_data_ssl=YES\nrequire_ssl_reuse=YES\nstrict_ssl_read_eof=YES\n"
                "ssl_ciphers=HIGH\n";
        text += "rsa_cert_file=" + QFile::encodeName(options.certFile) + "\n";
        text += "rsa_private_key_file=" + QFile::encodeName(options.keyFile) + "\n";
        if (options.tls == Tls::Implicit)
            text += "implicit_ssl=YES\n";
    }
    text += options.extraConfig;
    if (!writeWork("vsftpd.conf", text))
        return {};
    return {"/usr/sbin/vsftpd", m_work.filePath("vsftpd.conf")};
}

// ProFTPD

QString Proftpd::missing() const
{
    // mod_tls.so only has to exist; "proftpd -v" checks that the binary loads.
    return missingChrootServer(name(), cacheDir() + "/usr/lib/proftpd/mod_tls.so", false,
                               cacheDir() + "/usr/sbin/proftpd", "-v");
}

bool Proftpd::prepare(const ServerOptions&)
{
    const QByteArray hash = prepareChrootAccount();
    if (hash.isEmpty())
        return false;
    // prepareChrootAccount already failed when nobody() was null, since chownTo returns false
    // then, so user is not null here.
    const passwd* user = nobody();
    const QByteArray uid = QByteArray::number(user->pw_uid), gid = QByteArray::number(user->pw_gid);
    const group* g = ::getgrgid(user->pw_gid);
    // Falls back to "nogroup" when nobody's gid has no group entry.
    const QByteArray groupName = g ? QByteArray(g->gr_name) : QByteArray("nogroup");
    // ProFTPD refuses an AuthUserFile others may read.
    const bool written =
        writeWork("passwd", QByteArray(m_user.c_str()) + ":" + hash + ":" + uid + ":" + gid +
                                "::" + QFile::encodeName(m_uploadDir) + ":/bin/sh\n") &&
        writeWork("group", groupName + ":x:" + gid + ":\n");
    // The mode is narrowed after writing, and success depends only on the writes.
    QFile::setPermissions(m_work.filePath("passwd"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return written;
}

QStringList Proftpd::command(const ServerOptions& options, int port, const QByteArray& token)
{
    // Relies on nobody() existing, as prepare() already required.
    const passwd* user = nobody();
    const group* g = ::getgrgid(user->pw_gid);
    const QByteArray work = QFile::encodeName(m_work.path());
    QByteArray text = "ServerType standalone\nServerName \"Lodrin test\"\n"
                      "DefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\n"
                      "UseReverseDNS off\nControlsEngine off\nWtmpLog off\nTransferLog none\n"
                      "DelayTable none\nRequireValidShell off\nDefaultRoot ~\n"
                      "AllowOverwrite on\nUmask 022\nMaxInstances 30\n"
                      "AuthOrder mod_auth_file.c\n";
    text += "Port " + QByteArray::number(port) + "\n";
    // ServerIdent puts the token in the 220 greeting that greets() looks for.
    text += "ServerIdent on \"" + token + "\"\n";
    text += "User " + QByteArray(user->pw_name) + "\n";
    text += "Group " + QByteArray(g ? g->gr_name : "nogroup") + "\n";
    text += "PidFile " + work + "/proftpd.pid\n";
    text += "ScoreboardFile " + work + "/proftpd.scoreboard\n";
    text += "SystemLog " + work + "/proftpd.log\n";
    text += "AuthUserFile " + work + "/passwd\n";
    text += "AuthGroupFile " + work + "/group\n";
    // Points at the unpacked modules so that "LoadModule mod_tls.c" finds mod_tls.so.
    text += "ModulePath " + QFile::encodeName(cacheDir()) + "/usr/lib/proftpd\n";
    if (options.tls != Tls::None) {
        text += "LoadModule mod_tls.c\nTLSEngine on\nTLSRequired on\nTLSVerifyClient off\n";
        text += "TLSLog " + work + "/tls.log\n";
        text += "TLSECCertificateFile " + QFile::encodeName(options.certFile) + "\n";
        text += "TLSECCertificateKeyFile " + QFile::encodeName(options.keyFile) + "\n";
        // tls12Only is honoured only here; the other servers ignore it.
        if (options.tls12Only)
            text += "TLSProtocol TLSv1.2\n";
        if (options.tls == Tls::Implicit)
            text += "TLSOptions UseImplicitSSL\n";
    }
    text += options.extraConfig;
    if (!writeWork("proftpd.conf", text))
        return {};
    // -n keeps proftpd in the foreground so the QProcess stays its parent; -c names the
    // configuration.
    return {cacheDir() + "/usr/sbin/proftpd", "-n", "-c", m_work.filePath("proftpd.conf")};
}

QStringList Proftpd::logFiles() const
{
    return {"proftpd.log", "tls.log"};
}

// pure-ftpd

QString PureFtpd::missing() const
{
    return missingChrootServer(name(), cacheDir() + "/usr/bin/pure-pw", true,
                               cacheDir() + "/usr/sbin/pure-ftpd", "--help");
}

bool PureFtpd::prepare(const ServerOptions&)
{
    // pure-pw's own hash (argon2id) costs seconds at each log-in; a SHA-512 crypt hash, which
    // pure-ftpd also takes, keeps them quick.
    const QByteArray hash = prepareChrootAccount();
    // One line in pure-pw's text format: user, hash, uid, gid, an empty field, then home, followed
    // by empty fields. The "/./" after the home folder marks where pure-ftpd chroots the user.
    if (hash.isEmpty() ||
        !writeWork("pureftpd.passwd", QByteArray(m_user.c_str()) + ":" + hash + ":" +
                                          QByteArray::number(nobody()->pw_uid) + ":" +
                                          QByteArray::number(nobody()->pw_gid) + "::" +
                                          QFile::encodeName(m_uploadDir) + "/./::::::::::::\n"))
        return false;
    // pure-pw mkdb turns the text file into the puredb database that -l points at.
    QProcess pw;
    pw.setProcessChannelMode(QProcess::MergedChannels);
    pw.start(cacheDir() + "/usr/bin/pure-pw",
             {"mkdb", m_work.filePath("pureftpd.pdb"), "-f", m_work.filePath("pureftpd.passwd")});
    // Success needs a zero exit within ten seconds and the database file on disk.
    return pw.waitForFinished(10000) && pw.exitCode() == 0 &&
           QFile::exists(m_work.filePath("pureftpd.pdb"));
}

QStringList PureFtpd::command(const ServerOptions& options, int port, const QByteArray& token)
{
    // pure-ftpd logs only to syslog; its greeting carries a line of the fortunes file.
    if (!writeWork("fortunes", token + "\n"))
        return {};
    QStringList args{"-S", "127.0.0.1," + QString::number(port),
                     "-l", "puredb:" + m_work.filePath("pureftpd.pdb"),
                     "-E", "-A",
                     "-H", "-4",
                     "-F", m_work.filePath("fortunes")};
    if (options.tls != Tls::None) {
        // Key and certificate are joined into one PEM in the work folder for -2, key first; -Y
        // takes its level from pureTlsLevel.
        if (!writeWork("pure-ftpd.pem", readAllOf(options.keyFile) + readAllOf(options.certFile)))
            return {};
        args << "-Y" << QString::number(options.pureTlsLevel) << "-2"
             << m_work.filePath("pure-ftpd.pem");
    }
    return QStringList{cacheDir() + "/usr/sbin/pure-ftpd"} + args;
}

std::unique_ptr<FtpServer> makeServer(const QString& kind)
{
    // Names are matched case-sensitively; any other kind gives null.
    if (kind == "vsftpd")
        return std::make_unique<Vsftpd>();
    if (kind == "proftpd")
        return std::make_unique<Proftpd>();
    if (kind == "pure-ftpd")
        return std::make_unique<PureFtpd>();
    return nullptr;
}

} // namespace RealServers
