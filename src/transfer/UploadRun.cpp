// The upload run: Transfer, Abort and the automatic start.

#include "ErrorText.h"
#include "IntConv.h"
#include "MainUnit.h"
#include "NumberFields.h"
#include "TransferRules.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <climits>

namespace {

// Clears a flag when the scope ends, however it ends.
struct TFlagScope
{
    bool& Flag;
    explicit TFlagScope(bool& flag) : Flag(flag) { Flag = true; }
    ~TFlagScope() { Flag = false; }
    TFlagScope(const TFlagScope&) = delete;
    TFlagScope& operator=(const TFlagScope&) = delete;
};

TIdFtpProxyType ProxyTypeForIndex(int index)
{
    switch (index) {
    case 1:
        return TIdFtpProxyType::fpcmUserSite;
    case 2:
        return TIdFtpProxyType::fpcmSite;
    case 3:
        return TIdFtpProxyType::fpcmOpen;
    case 4:
        return TIdFtpProxyType::fpcmUserPass;
    case 5:
        return TIdFtpProxyType::fpcmTransparent;
    default:
        return TIdFtpProxyType::fpcmNone;
    }
}

// The items of the encryption choice, in order. No selection (a stored index out of range) gets
// what a settings file without the choice gets: TLS when the server offers it.
TIdUseTLS UseTlsForIndex(int index)
{
    switch (index) {
    case 0:
        return TIdUseTLS::utNoTLSSupport;
    case 2:
        return TIdUseTLS::utUseRequireTLS;
    case 3:
        return TIdUseTLS::utUseImplicitTLS;
    default:
        return TIdUseTLS::utUseExplicitTLS;
    }
}

std::string LocalBytes(const QString& text)
{
    return QFile::encodeName(text).toStdString();
}

} // namespace

TIdFTPTransferType TMainForm::TransferTypeFor(const QString& path) const
{
    return TransferTypeForExtensions(path, mmTextExt->toPlainText().split(QLatin1Char('\n')));
}

void TMainForm::ConfigureFtpClient()
{
    // Every field goes into the client first; a port the window cannot use is refused after,
    // before any connection.
    const QString proxyPortText = edProxyPort->text();
    const std::optional<int> proxyPort = FieldPort(proxyPortText);
    const TIdFtpProxyType proxyType = ProxyTypeForIndex(cbProxyType->currentIndex());
    IdFTP1.ProxySettings.ProxyType = proxyType;
    IdFTP1.ProxySettings.Host = edProxyServer->text().toStdString();
    IdFTP1.ProxySettings.Port = proxyPort.value_or(0);
    IdFTP1.ProxySettings.UserName = edProxyUserName->text().toStdString();
    IdFTP1.ProxySettings.Password = edProxyPassword->text().toStdString();
    const QString portText = edPort->text();
    // An empty port is FTP's own.
    const std::optional<int> port = portText.trimmed().isEmpty() ? 21 : FieldPort(portText);
    IdFTP1.Host = edHostName->text().toStdString();
    IdFTP1.Port = port.value_or(0);
    IdFTP1.Username = edUserId->text().toStdString();
    IdFTP1.Password = edPassword->text().toStdString();
    IdFTP1.Passive = ckPassive->isChecked();
    IdFTP1.UseTLS = UseTlsForIndex(cbFtps->currentIndex());
    if (!port)
        throw EConvertError(
            PortFieldError(QStringLiteral("リモートポート"), portText).toStdString());
    const bool viaProxy =
        proxyType != TIdFtpProxyType::fpcmNone && !IdFTP1.ProxySettings.Host.empty();
    if (viaProxy && !proxyPort)
        throw EConvertError(
            PortFieldError(QStringLiteral("プロキシポート"), proxyPortText).toStdString());
}

void TMainForm::UploadBtnClick()
{
    // A click or a paint handled inside a run's pump must not start a second run.
    if (m_running)
        return;
    TFlagScope running(m_running);
    m_appendsSeen = UploadQueue().Appends();
    // Whatever ends the run, the window returns to waiting.
    struct TWaitingAtEnd
    {
        TMainForm* Form;
        ~TWaitingAtEnd() { Form->LeaveBusyState(); }
    } waitingAtEnd{this};

    EnterBusyState();
    // Settings that cannot be written must not keep the files from going out: the failure is
    // logged and the run goes on with the values in the fields.
    try {
        SaveCurrentSettings();
    } catch (const std::exception& e) {
        AddLog(QString::fromUtf8(e.what()));
    }
    ConfigureFtpClient();
    // A session the window counts as lost is not used again, whatever the client still holds.
    if (!IsConnected && IdFTP1.Connected())
        IdFTP1.Disconnect();
    if (!IsConnected || !IdFTP1.Connected()) {
        AddLog(QStringLiteral("%1 に接続します").arg(edHostName->text()));
        // A negative time-out means nothing; it counts as 0, the client's own default.
        const std::optional<int> timeOut = FieldInteger(edTimeOut->text());
        if (!timeOut)
            throw EConvertError(
                IntegerFieldError(QStringLiteral("タイムアウト"), edTimeOut->text()).toStdString());
        const long long seconds = std::max(0, *timeOut);
        IdFTP1.Connect(true, int(std::min<long long>(seconds * 1000, INT_MAX)));
    }
    AbortRequested = false;

    TUploadQueue& queue = UploadQueue();
    const QString typed = cbUploadFile->currentText();
    if (!typed.isEmpty() && !queue.Contains(typed)) {
        queue.InsertHead(typed);
        queue.Select(0);
        cbUploadFileChange();
    }

    TRunTally tally;
    QElapsedTimer clock;
    clock.start();
    // Files not stored go back to the queue when the run ends, however it ends.
    struct TPutBack
    {
        TMainForm* Form;
        TRunTally& Tally;
        ~TPutBack() { Form->PutBackSetAside(Tally); }
    } putBack{this, tally};
    WorkOffQueue(tally);
    PutBackSetAside(tally);
    // Files that arrived during the run were worked off by it; what is left waits for Transfer.
    m_appendsSeen = queue.Appends();

    queue.Select(-1);
    cbUploadFileChange();
    AddLog(RunSummaryText(tally.Sent, tally.NotSent, tally.Bytes, clock.elapsed()));

    if (queue.Count() == 0 && ckCloseAfterTransfer->isChecked() && !m_closed) {
        IdFTP1.Quit();
        close();
    }
}

void TMainForm::PutBackSetAside(TRunTally& tally)
{
    TUploadQueue& queue = UploadQueue();
    for (auto it = tally.SetAside.crbegin(); it != tally.SetAside.crend(); ++it) {
        if (!queue.Contains(*it))
            queue.InsertHead(*it);
    }
    tally.SetAside.clear();
}

void TMainForm::WorkOffQueue(TRunTally& tally)
{
    TUploadQueue& queue = UploadQueue();
    while (queue.Count() > 0) {
        const QString file = queue.At(0);
        queue.Select(0);
        cbUploadFileChange();
        IdAntiFreeze1.DoProcess();
        if (m_closed)
            return;
        if (AbortRequested) {
            TMessageBoxRequest request;
            request.Text = QStringLiteral("転送を中止しました。");
            request.Caption = QStringLiteral("Lodrin ");
            request.CenterOnScreen = true;
            m_services->MessageBox(this, request);
            return;
        }
        // Handlers that ran in the pump may have changed the queue: start over at its head.
        if (queue.Count() == 0 || queue.At(0) != file || cbUploadFile->currentText() != file)
            continue;
        EnterBusyState();

        const QFileInfo info(file);
        if (!info.isFile() || edUploadDir->text().isEmpty()) {
            AddLog(NotSentText(info.isFile() ? TNotSentReason::OutsideTop : TNotSentReason::Missing,
                               file));
            queue.Remove(file);
            ++tally.NotSent;
            continue;
        }
        const QString dir = NormalizeRemoteDirectory(edUploadDir->text());
        edUploadDir->setText(dir);

        if (!ReachRemoteDirectory(dir)) {
            if (m_closed)
                return;
            AddLog(NotSentText(TNotSentReason::DirectoryFailed, file, dir));
            if (queue.Remove(file))
                tally.SetAside << file;
            ++tally.NotSent;
            continue;
        }

        const std::int64_t size = info.size();
        try {
            IdFTP1.SetTransferType(TransferTypeFor(file));
            IdFTP1.Put(LocalBytes(file), LocalBytes(info.fileName()));
            ++tally.Sent;
            tally.Bytes += size;
            queue.Remove(file);
        } catch (const std::exception& e) {
            AddLog(NotSentText(TNotSentReason::StoreFailed, file,
                               JapaneseErrorText(e, ErrorContext())));
            if (queue.Remove(file))
                tally.SetAside << file;
            ++tally.NotSent;
        }
        if (m_closed)
            return;
    }
}

bool TMainForm::ReachRemoteDirectory(const QString& dir)
{
    const std::string target = dir.toStdString();
    const auto here = [this] { return QString::fromStdString(IdFTP1.RetrieveCurrentDir()); };
    try {
        IdFTP1.ChangeDir(target);
    } catch (const std::exception&) {
        // A missing directory is made below.
    }
    try {
        if (!SameRemoteDirectory(here(), dir)) {
            try {
                IdFTP1.MakeDir(target);
            } catch (const EIdProtocolReplyError&) {
                // Its parent is missing too: make the missing levels from the top down.
                MakeDirectoryLevels(dir);
            }
            IdFTP1.ChangeDir(target);
        }
    } catch (const std::exception&) {
        // The check below decides.
    }
    if (m_closed)
        return false;
    // A failure here (the session is gone) ends the run: the file stays queued.
    return SameRemoteDirectory(here(), dir);
}

void TMainForm::MakeDirectoryLevels(const QString& dir)
{
    // Only a missing parent is worth another try: find the first missing level from the top,
    // then make it and every level below it.
    const QStringList levels = RemoteDirectoryLevels(dir);
    qsizetype first = levels.size() - 1;
    for (qsizetype i = 0; i + 1 < levels.size(); ++i) {
        try {
            IdFTP1.ChangeDir(levels[i].toStdString());
        } catch (const EIdProtocolReplyError&) {
            first = i;
            break;
        }
    }
    if (first == levels.size() - 1)
        throw EIdException("The server refused to make " + dir.toStdString() + ".");
    for (qsizetype i = first; i < levels.size(); ++i)
        IdFTP1.MakeDir(levels[i].toStdString());
}

void TMainForm::AbortBtnClick()
{
    AbortRequested = true;
}

void TMainForm::FormPaint()
{
    ApplicationIdle();
    if (!IsBusy && !m_running && ckStartOnSet->isChecked() && UploadQueue().Count() > 0 &&
        UploadBtn->isEnabled() && UploadQueue().Appends() != m_appendsSeen)
        UploadBtnClick();
}
