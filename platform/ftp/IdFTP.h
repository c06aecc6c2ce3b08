#pragma once

#include "IdAntiFreeze.h"
#include "IdException.h"
#include "IdLogEvent.h"
#include "IdReply.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace IdFTPDetail {
struct SockAddr;
class TlsTransport;
} // namespace IdFTPDetail

enum class TIdFTPTransferType
{
    ftASCII,
    ftBinary
};

enum class TIdFtpProxyType
{
    fpcmNone,
    fpcmUserSite,
    fpcmSite,
    fpcmOpen,
    fpcmUserPass,
    fpcmTransparent
};

// Status codes of OnStatus; the numbers are part of the contract.
enum TIdStatus
{
    hsResolving = 0,
    hsConnecting,
    hsConnected,
    hsDisconnecting,
    hsDisconnected,
    hsStatusText,
    ftpTransfer,
    ftpReady,
    ftpAborted
};

enum class TWorkMode
{
    wmRead = 0,
    wmWrite = 1
};

// FTP over TLS (RFC 4217).
enum class TIdUseTLS
{
    utNoTLSSupport,   // plain FTP
    utUseImplicitTLS, // TLS from the first byte
    utUseRequireTLS,  // "AUTH TLS" after the greeting; a refusal ends the connect
    utUseExplicitTLS  // "AUTH TLS" after the greeting; a refusal goes on in plain FTP
};

// A server certificate that failed verification (chain or host name), as the user is shown it.
struct TIdCertificateInfo
{
    std::string Host;    // the host name the connection was made to (the name typed)
    int Port = 0;        // the port of the control connection
    std::string Subject; // one-line distinguished names, OpenSSL's RFC 2253 form
    std::string Issuer;
    std::string NotBefore; // validity, "YYYY-MM-DD HH:MM:SS UTC"
    std::string NotAfter;
    std::string Sha256; // SHA-256 of the leaf certificate's DER, upper-case hex in pairs
                        // joined by ":" ("AB:CD:...")
    std::string Reason; // why verification failed, in English (OpenSSL's text, or
                        // "the certificate does not name <host>")
};

// What the user decided about a certificate that failed verification.
enum class TIdTrustDecision
{
    tdReject,     // end the connect
    tdTrustOnce,  // go on, for this connection only
    tdTrustAlways // go on; the caller remembers it
};

struct TIdFtpProxySettings
{
    TIdFtpProxyType ProxyType = TIdFtpProxyType::fpcmNone;
    std::string Host;
    int Port = 0;
    std::string UserName, Password;
};

// A blocking FTP client for storing files. Every operation blocks until the server has answered
// and fails by raising an EIdException (or EFOpenError for a local file). While it waits it runs
// AntiFreeze's pump; a handler run from the pump or from any event may call Abort, Disconnect
// or Quit on this client, and after the running operation has ended the client is ready for
// the next Connect. An exception escaping a handler (an event, the Intercept's events, the
// pump) during an operation ends it once the replies still due are read, and the operation
// then raises that exception; the session stays in step. The client must outlive the
// handlers' calls into it. A reply line longer than IdMaxLineLength always fails the operation.
// Connect's time-out bounds every wait of the session: the greeting, each reply (a reply that
// does not come ends the session, whose dialogue is then out of step), the data connection's
// set-up and progress (no byte taken by the server for that long) and a store's final reply;
// each raises EIdReadTimeout naming the wait. The control connection sends TCP keep-alive
// probes after 60 s of silence.
class TIdFTP
{
public:
    std::string Host;
    int Port = 21;
    std::string Username, Password;
    // Passive (PASV, EPSV over IPv6) or active (PORT, EPRT over IPv6) data connections.
    bool Passive = false;
    // Chunk size of control reads, and block size of the data sent by Put.
    int RecvBufferSize = 8196, SendBufferSize = 8196;
    TIdLogEvent* Intercept = nullptr;
    TIdAntiFreeze* AntiFreeze = nullptr;
    TIdFtpProxySettings ProxySettings;
    // TLS for the next Connect. With TLS the log-in runs inside it, then "PBSZ 0" and "PROT P"
    // protect every data connection, each offering to resume the control connection's TLS
    // session, for as many stores as the session makes. A data connection the server does not
    // resume must show the control connection's very certificate, or the store fails.
    // TLS covers the hop the control connection makes: to the server, or with a proxy mode
    // to the proxy, which speaks to the server on its own terms.
    TIdUseTLS UseTLS = TIdUseTLS::utNoTLSSupport;
    // (A TLS connection sets SIGPIPE to be ignored for the process: OpenSSL writes with write().)
    // A PEM file of certificates trusted besides the system's trust store; empty for none.
    std::string TrustedCertificates;

    // Asked during Connect, after the control connection's TLS handshake and before any log-in
    // command, when the server's certificate does not lead to the system's trust store or
    // TrustedCertificates, or does not name the host connected to: Host, or ProxySettings.Host
    // when the connection goes to a proxy. tdTrustOnce and tdTrustAlways go on; tdReject, no
    // handler, or an exception escaping it end the connect with EIdTLSError (disconnected with
    // the usual notification, no password sent).
    std::function<TIdTrustDecision(const TIdCertificateInfo& info)> OnVerifyCertificate;

    std::function<void(TIdStatus status, const std::string& text)> OnStatus;
    // Put's data transfer: OnWorkBegin with the file's size, OnWork with the bytes the server
    // has taken so far (written less what the socket still holds), block by block, OnWorkEnd
    // after the final reply (also on failure): the transfer is under way until then.
    std::function<void(TWorkMode mode, std::int64_t countMax)> OnWorkBegin;
    std::function<void(TWorkMode mode, std::int64_t count)> OnWork;
    std::function<void(TWorkMode mode)> OnWorkEnd;
    // Fired by Login once the log-in and its TYPE command are accepted, before SYST's reply is
    // read (SYST went out with TYPE).
    std::function<void()> OnAfterClientLogin;
    // Fired once each time an open control connection ends, whoever ended it: Disconnect, Quit,
    // a failed Connect, or the client finding it closed or broken (the operation then raises).
    std::function<void()> OnDisconnected;

    TIdFTP();
    ~TIdFTP();
    TIdFTP(const TIdFTP&) = delete;
    TIdFTP& operator=(const TIdFTP&) = delete;

    // Opens the control connection to Host:Port, or to the proxy when a proxy mode is set and
    // ProxySettings.Host is not empty, within timeoutMs (0 or negative: 120 s) for resolving
    // and connecting, reads the 220 greeting and, with autoLogin, runs Login. With TLS it runs
    // the handshake first (implicit) or after "AUTH TLS" (explicit; under utUseExplicitTLS a
    // refusal goes on in plain FTP with a status saying so), each handshake bounded by the same
    // time-out, and checks the certificate (see OnVerifyCertificate). On a failure after the
    // TCP connection was made it disconnects (with its notification) and then raises.
    void Connect(bool autoLogin = true, int timeoutMs = 0);
    // The log-in dialogue of the proxy mode, then, sent together once it is accepted: with TLS
    // "PBSZ 0" and "PROT P" (200 each), "TYPE" with the current type (200) and "SYST" (200,
    // 215 or 500 accepted). Their replies are judged in order as they come; OnAfterClientLogin
    // fires once TYPE's is accepted, then the status "Connection established" follows SYST's.
    // Disconnects and raises on any failure, the first refusal in that order raised.
    void Login();
    // "CWD dir", accepting 200 or 250.
    void ChangeDir(const std::string& dir);
    // "CWD dir" (200 or 250) and "PWD" (257), sent together; both replies are always read, in
    // order. Returns the quoted name of PWD's first line ("" when none), or nothing when PWD
    // was refused (the session is in dir all the same). A refused CWD raises its reply
    // (EIdProtocolReplyError) once PWD's has been read and passed over: the session stays in
    // step and in the directory it was in.
    std::optional<std::string> ChangeDirAndReport(const std::string& dir);
    // "PWD", accepting 257; returns the quoted name of the reply's first line ("" when none).
    std::string RetrieveCurrentDir();
    // "MKD dir", accepting 257.
    void MakeDir(const std::string& dir);
    // "MKD dir" (257), "CWD dir" and "PWD", sent together, for a new folder whose parent
    // exists; the three replies are always read, in order. A refused MKD raises its reply
    // (EIdProtocolReplyError) once the other two have been read and passed over; the session's
    // directory is then unknown (the CWD may have been taken). A folder made returns what
    // ChangeDirAndReport would, except that a refused CWD returns nothing too: an exception
    // always means the folder was not made.
    std::optional<std::string> MakeDirAndReport(const std::string& dir);
    // "RNFR from" (350) and "RNTO to" (250, 200 accepted), sent together: renames, replacing an
    // existing to where the server allows it. A refused RNFR raises its reply once the RNTO's
    // (a refusal) has been read; a refused RNTO raises its own.
    void Rename(const std::string& from, const std::string& to);
    // "DELE name", accepting 250 or 200.
    void Delete(const std::string& name);
    // "SITE CHMOD <mode in octal> name", accepting 200 or 250.
    void SiteChmod(int mode, const std::string& name);
    // The entries of the current directory, over a data connection as Put's: "MLSD" where the
    // log-in's FEAT offered MLST, else "LIST". A listing the server refuses with 450 or 550 (an
    // empty directory, on some servers) is empty; other refusals, time-outs and broken
    // connections raise as Put's do.
    std::vector<TIdListEntry> List();
    // "MLST name" (250): the name's facts, as one entry of an MLSD listing; nothing when the
    // reply holds no fact line.
    std::optional<TIdListEntry> Mlst(const std::string& name);
    // What the server offers: its answer to "FEAT", asked once per session when first needed
    // (here or by List), followed by "OPTS UTF8 ON" where it offers UTF8. Empty when it offers
    // nothing or no session is open.
    const TIdFeatures& Features();
    // Whether the control connection still stands, looked at without waiting: anything the
    // server sent unasked is read, and a 421 or the end of the connection ends the session
    // (with its notification). False when no session is open. Must not be called while an
    // operation runs.
    bool CheckConnection();
    // The type of the next transfers; starts as ftBinary and outlives sessions (the log-in
    // announces it).
    TIdFTPTransferType TransferType() const { return m_transferType; }
    // Sets the type of the next transfers; sends nothing. A data connection (Put, List) whose
    // session has another type sends "TYPE A" or "TYPE I" together with its PASV, EPSV, PORT
    // or EPRT (the second command before the first reply) and reads both replies; a TYPE refused
    // (not 200) fails that operation with EIdProtocolReplyError, and the next one asks again.
    void SetTransferType(TIdFTPTransferType type);
    // Stores the local file under remoteName with "STOR" (never appending) over a passive or
    // active data connection, in blocks of at most SendBufferSize bytes. Returns the bytes sent,
    // and only when the file was stored: every byte taken by the server, the data connection
    // ended in order by both sides, and then a final 225, 226 or 250. Every other ending raises,
    // with the replies still due read first while the control connection lives, so the session
    // stays in step:
    // - EFOpenError when the file cannot be opened, EReadError when reading it fails;
    // - EIdTransferAborted after Abort, and after a final 426 or 450 (these two also with the
    //   status "Transfer aborted");
    // - EIdProtocolReplyError when STOR or the final reply is refused;
    // - EIdTransferIncomplete when the final reply came before the whole file was sent;
    // - EIdTLSError when the TLS handshake of the data connection failed, or neither resumed
    //   the control connection's session nor showed its certificate, or the TLS data
    //   connection broke;
    // - EIdReadTimeout when a wait ran past the time-out (the store winds down as after Abort;
    //   a reply that does not come ends the session);
    // - the socket and connection errors of any operation.
    std::int64_t Put(const std::string& localPath, const std::string& remoteName);
    // Sends "ABOR" when connected without awaiting its reply, and closes the data connection so
    // that a running Put ends; Put then reads the replies to STOR and ABOR.
    void Abort();
    // Sends "QUIT" when connected without awaiting its reply, then Disconnect.
    void Quit();
    // Closes an open connection without a command: "Disconnecting.", OnDisconnected,
    // "Disconnected.". Does nothing when no connection is open; cancels a Connect under way.
    void Disconnect();
    // Whether a control connection is open.
    bool Connected() const;
    // Whether the open control connection runs over TLS.
    bool TlsActive() const;
    // The text lines of the reply that ended the last log-in, codes stripped.
    const std::vector<std::string>& LoginMsgLines() const { return m_loginMsg; }

private:
    struct Session;
    using SessionPtr = std::shared_ptr<Session>;
    using Clock = std::chrono::steady_clock;

    SessionPtr m_session;
    TIdFTPTransferType m_transferType = TIdFTPTransferType::ftBinary;
    std::vector<std::string> m_loginMsg;
    std::optional<TIdFeatures> m_features; // the session's answer to FEAT, once asked
    Clock::time_point m_lastPump;

    SessionPtr openSession() const;
    void status(const SessionPtr& s, TIdStatus code, const std::string& text);
    void check(const SessionPtr& s);
    void checkStep(const SessionPtr& s);
    void pump(const SessionPtr& s);
    void pumpIfDue(const SessionPtr& s);
    int sliceMs() const;
    int waitFor(const SessionPtr& s, int fd, short events, int controlFd = -1,
                const Clock::time_point* deadline = nullptr);

    std::vector<IdFTPDetail::SockAddr> resolveHost(const SessionPtr& s, const std::string& host,
                                                   int port, Clock::time_point deadline);
    void connectControl(const SessionPtr& s, int timeoutMs);
    void startTls(const SessionPtr& s, int timeoutMs);
    std::string protectData(const SessionPtr& s);
    IdFTPDetail::TlsTransport& dataTls(const SessionPtr& s);
    void login(const SessionPtr& s);
    void shutDown(const SessionPtr& s, bool byUs);
    [[noreturn]] void controlLost(const SessionPtr& s, int err, const std::string& tlsReason = {});

    void sendLine(const SessionPtr& s, const std::string& line);
    void flush(const SessionPtr& s);
    bool receiveSome(const SessionPtr& s);
    std::optional<TIdReply> takeReply(const SessionPtr& s);
    TIdReply readReply(const SessionPtr& s,
                       EIdReadTimeout::TWait wait = EIdReadTimeout::TWait::Reply,
                       const std::string& command = {});
    [[noreturn]] void timedOut(const SessionPtr& s, EIdReadTimeout::TWait wait,
                               const std::string& command = {});
    Clock::time_point deadlineOf(const SessionPtr& s) const;
    void abortData(const SessionPtr& s);
    void drainAborReplies(const SessionPtr& s);
    TIdReply sendCmd(const SessionPtr& s, const std::string& command,
                     std::initializer_list<int> expected);
    void sendTogether(const SessionPtr& s, const std::vector<std::string>& commands);
    TIdReply readReplyTo(const SessionPtr& s, const std::string& command);
    std::vector<TIdReply> sendBatch(const SessionPtr& s, const std::vector<std::string>& commands);
    std::pair<TIdReply, TIdReply> sendPair(const SessionPtr& s, const std::string& first,
                                           const std::string& second);
    static std::string typeCommand(TIdFTPTransferType type);
    TIdReply sendDataCommand(const SessionPtr& s, const std::string& command,
                             std::initializer_list<int> expected);

    // How the data of a store went out.
    struct SendOutcome
    {
        std::int64_t bytes = 0; // bytes of the file written to the data connection
        int error = 0;          // errno of a failure of the data connection or of the file
        bool readError = false; // error came from reading the file
        bool complete = false;  // every byte went out and the data connection ended in order
        bool tls = false;       // error came from the TLS data connection
        std::string what;       // the TLS layer's reason, when it gave one
    };

    std::int64_t put(const SessionPtr& s, const std::string& localPath,
                     const std::string& remoteName);
    void features(const SessionPtr& s);
    std::vector<TIdListEntry> list(const SessionPtr& s);
    void openDataConnection(const SessionPtr& s);
    void openPassiveData(const SessionPtr& s, bool v6);
    void openActiveData(const SessionPtr& s, bool v6);
    std::optional<TIdReply> startTransfer(const SessionPtr& s, const std::string& command,
                                          std::initializer_list<int> preliminary);
    int acceptDataConnection(const SessionPtr& s, std::optional<TIdReply>& early);
    SendOutcome sendData(const SessionPtr& s, int file, std::optional<TIdReply>& early);
    bool endData(const SessionPtr& s);
    void dataTimedOut(const SessionPtr& s, EIdReadTimeout::TWait wait);
    void readFinalReplies(const SessionPtr& s, std::optional<TIdReply>& final);
    void throwStoreFailure(const SessionPtr& s, const std::string& localPath, const TIdReply& final,
                           const SendOutcome& sending, const std::string& tlsFailure);
    [[noreturn]] void raiseStopped(const SessionPtr& s);
};
