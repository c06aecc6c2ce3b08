#pragma once

// Real FTP servers for the tests: vsftpd (installed), ProFTPD with mod_tls and pure-ftpd
// (unpacked by scripts/setup into a cache folder, since Debian installs only one FTP server at
// a time). Each runs in the foreground with a configuration of its own on 127.0.0.1, with a
// test account whose uploads land in a temporary folder the test reads, for the life of the
// object.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace RealServers {

// Where scripts/setup unpacked ProFTPD and pure-ftpd: $LODRIN_TEST_SERVERS, else
// /var/cache/lodrin-test-servers for root, else $XDG_CACHE_HOME/lodrin-test-servers.
QString cacheDir();

// Whether a server that cannot run here fails the test instead of skipping it
// (LODRIN_REQUIRE_SERVERS=1, which CI sets: setup installs them all there).
bool serversRequired();

// A test CA and a certificate for localhost and 127.0.0.1 signed by it, as files.
struct TestCa
{
    // Makes the key and certificates in dir; false when a file could not be written.
    bool make(const QString& dir);
    QString caPem;          // the CA certificate: what the client trusts
    QString certPem;        // the server's certificate
    QString keyPem;         // its key
    QString bothPem;        // key and certificate in one file
    std::string leafSha256; // of the server's certificate, "AB:CD:..."
};

enum class Tls
{
    None,
    Explicit, // AUTH TLS
    Implicit, // TLS from the first byte (vsftpd only)
};

struct ServerOptions
{
    Tls tls = Tls::None;
    QString certFile, keyFile; // the server's certificate and key (PEM)
    bool tls12Only = false;    // the server offers TLS 1.2 and nothing newer (ProFTPD)
    int pureTlsLevel = 1;      // pure-ftpd's -Y with TLS: 1 optional, 2 required for log-ins
    QByteArray extraConfig;    // lines added to the configuration file (vsftpd, ProFTPD)
};

class FtpServer
{
public:
    virtual ~FtpServer();
    virtual QString name() const = 0;
    // Why the server cannot run here, or empty when it can.
    virtual QString missing() const = 0;
    // Starts the server and returns once it greets on port() with its own 220; a port another
    // process took meanwhile makes it start again on another. False when it would not start:
    // log() tells why.
    bool start(const ServerOptions& options);
    void stop();
    int port() const { return m_port; }
    std::string user() const { return m_user; }
    std::string password() const { return m_password; }
    // The writable folder for the test account as the server names it, and on disk.
    std::string remoteDir() const { return m_remoteDir; }
    QString uploadDir() const { return m_uploadDir; }
    // A folder for the test's own files (a DisplayLogin file, say); the server can read it.
    QString workDir() const { return m_work.path(); }
    // The server's output and log files, for a failing test to print.
    QString log() const;

protected:
    FtpServer();
    // Once before the first start: the account and its folders.
    virtual bool prepare(const ServerOptions& options) = 0;
    // The configuration for a start on port, whose greeting names token; program and arguments.
    virtual QStringList command(const ServerOptions& options, int port,
                                const QByteArray& token) = 0;
    virtual QStringList logFiles() const { return {}; }
    bool writeWork(const QString& name, const QByteArray& text) const;
    // The test account of a server that chroots it and runs as nobody: user, password, a home
    // folder nobody owns as the upload folder. Returns the password's crypt hash, empty when
    // something failed.
    QByteArray prepareChrootAccount();

    QTemporaryDir m_work;
    std::string m_user, m_password, m_remoteDir = "/";
    QString m_uploadDir;

private:
    bool greets(const ServerOptions& options, const QByteArray& token);

    QProcess m_process;
    QByteArray m_output;
    bool m_prepared = false;
    int m_port = 0;
};

// vsftpd 3 as root with the anonymous user, who may upload, make folders and replace files in
// /up; plain or TLS (explicit, or implicit), logins and data forced over TLS, data
// connections required to resume the control connection's session.
class Vsftpd : public FtpServer
{
public:
    QString name() const override { return "vsftpd"; }
    QString missing() const override;

protected:
    bool prepare(const ServerOptions& options) override;
    QStringList command(const ServerOptions& options, int port, const QByteArray& token) override;
};

// ProFTPD 1.3 with a user of an AuthUserFile, chrooted to its home; mod_tls with its default
// protocols (or TLSv1.2 only), TLSRequired on and session reuse required on data connections
// as by default.
class Proftpd : public FtpServer
{
public:
    QString name() const override { return "ProFTPD"; }
    QString missing() const override;

protected:
    bool prepare(const ServerOptions& options) override;
    QStringList command(const ServerOptions& options, int port, const QByteArray& token) override;
    QStringList logFiles() const override;
};

// pure-ftpd 1.0 with a virtual user of a pure-pw database, chrooted; TLS with -Y 1 or -Y 2.
class PureFtpd : public FtpServer
{
public:
    QString name() const override { return "pure-ftpd"; }
    QString missing() const override;

protected:
    bool prepare(const ServerOptions& options) override;
    QStringList command(const ServerOptions& options, int port, const QByteArray& token) override;
};

// "vsftpd", "proftpd" or "pure-ftpd".
std::unique_ptr<FtpServer> makeServer(const QString& kind);

} // namespace RealServers

// In a Qt Test function: skips it, with a line that says so, when the server cannot run here,
// or fails it where every server is required.
#define REAL_SERVER_OR_SKIP(server)                                                                \
    if (const QString why_ = (server).missing(); !why_.isEmpty()) {                                \
        if (RealServers::serversRequired())                                                        \
            QFAIL(qPrintable((server).name() + " cannot run here: " + why_));                      \
        qWarning().noquote() << "NOT TESTED against" << (server).name() + ":" << why_;             \
        QSKIP(qPrintable(why_));                                                                   \
    }
