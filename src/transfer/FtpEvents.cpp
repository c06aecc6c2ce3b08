// What the FTP client reports: the session state, the protocol log and the progress line.

#include "MainUnit.h"
#include "transfer/ErrorText.h"
#include "transfer/TransferRules.h"

#include <QFileInfo>

#include <chrono>

// Connects each client and log event to the form's handler. TransferClock reads steady_clock in
// milliseconds, the monotonic clock TTransferProgress expects, so a change of the wall clock never
// skews the rate.
void TMainForm::BindFtpEvents()
{
    TransferClock = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    IdFTP1.OnAfterClientLogin = [this] { IdFTP1AfterClientLogin(); };
    IdFTP1.OnDisconnected = [this] { IdFTP1Disconnected(); };
    IdFTP1.OnStatus = [this](TIdStatus status, const std::string& text) {
        IdFTP1Status(status, text);
    };
    IdFTP1.OnWorkBegin = [this](TWorkMode mode, std::int64_t countMax) {
        IdFTP1WorkBegin(mode, countMax);
    };
    IdFTP1.OnWork = [this](TWorkMode mode, std::int64_t count) { IdFTP1Work(mode, count); };
    IdFTP1.OnWorkEnd = [this](TWorkMode mode) { IdFTP1WorkEnd(mode); };
    IdFTP1.OnVerifyCertificate = [this](const TIdCertificateInfo& certificate) {
        return IdFTP1VerifyCertificate(certificate);
    };
    IdLogEvent1.OnReceived = [this](const std::string& text, const std::string& data) {
        IdLogEvent1Received(text, data);
    };
    IdLogEvent1.OnSent = [this](const std::string& text, const std::string& data) {
        IdLogEvent1Sent(text, data);
    };
}

void TMainForm::IdFTP1AfterClientLogin()
{
    // The connected state becomes true only after log-in; UploadBtnClick disconnects a socket the
    // client holds while this is false and opens a new session.
    IsConnected = true;
    // The log-in reply is in the protocol log already, decoded as every reply is.
    NotePublishLogin();
    lbConnection->setText(IdFTP1.TlsActive() ? QStringLiteral("接続 (TLS)")
                                             : QStringLiteral("接続"));
    LeaveBusyState();
}

void TMainForm::IdFTP1Disconnected()
{
    // Cleared here so that the next Transfer opens a fresh session instead of using this one.
    IsConnected = false;
    lbConnection->setText(QStringLiteral("未接続"));
    LeaveBusyState();
}

void TMainForm::IdFTP1Status(TIdStatus status, const std::string& text)
{
    AddLog(JapaneseStatusText(status, text));
}

void TMainForm::IdLogEvent1Received(const std::string&, const std::string& data)
{
    // Sent and received bytes both pass through ProtocolLogText, which masks a PASS argument and
    // decodes each line.
    AddLog(ProtocolLogText(data));
}

void TMainForm::IdLogEvent1Sent(const std::string&, const std::string& data)
{
    AddLog(ProtocolLogText(data));
}

void TMainForm::IdFTP1WorkBegin(TWorkMode, std::int64_t countMax)
{
    // IsBusy keeps FormPaint's automatic start from starting a run until LeaveBusyState.
    IsBusy = true;
    AbortBtn->setEnabled(true);
    NotePublishStoreBegins();
    Progress.Begin(countMax, TransferClock());
}

void TMainForm::IdFTP1Work(TWorkMode mode, std::int64_t count)
{
    AddProgressLog(Progress.Work(mode, count, TransferClock()));
    // An Abort asked for before this transfer began stops it too; the run then ends.
    if (AbortRequested)
        IdFTP1.Abort();
}

void TMainForm::IdFTP1WorkEnd(TWorkMode)
{
    Progress.End();
    LeaveBusyState();
    // Outside a run, Upload is enabled only when the typed path is an existing file and a remote
    // directory is set; during a run the button is left as it is.
    if (!m_running)
        UploadBtn->setEnabled(QFileInfo(cbUploadFile->currentText()).isFile() &&
                              !edUploadDir->text().isEmpty());
}
