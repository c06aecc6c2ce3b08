// The upload run: Transfer, Abort, Disconnect and the automatic start.

#include "MainUnit.h"
#include "text/IntConv.h"
#include "transfer/ErrorText.h"
#include "transfer/NumberFields.h"
#include "transfer/TransferRules.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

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
        ~TWaitingAtEnd()
        {
            Form->m_running = false;
            Form->LeaveBusyState();
        }
    } waitingAtEnd{this};

    AbortRequested = false;
    EnterBusyState();
    // The values are saved while the connection is being made: the first pass of the client's
    // pump saves them, so that writing them out safely (each file and its folder synced to disk)
    // does not hold back the first command. The run saves them before it ends, however it ends.
    // Settings that cannot be written must not keep the files from going out: the failure is
    // logged and the run goes on with the values in the fields.
    const auto saveDue = std::make_shared<bool>(true);
    const auto saveValues = [this, saveDue] {
        if (!std::exchange(*saveDue, false) || m_closed)
            return;
        try {
            SaveCurrentSettings();
        } catch (const std::exception& e) {
            AddLog(QString::fromUtf8(e.what()));
        }
    };
    QMetaObject::invokeMethod(this, saveValues, Qt::QueuedConnection);
    struct TSavedByTheEnd
    {
        std::function<void()> Save;
        ~TSavedByTheEnd() { Save(); }
    } savedByTheEnd{saveValues};
    ConfigureFtpClient();

    TUploadQueue& queue = UploadQueue();

    BeginPublishRecord();
    const TPublishRunEnd publishRunEnd{this};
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
    bool ended = false; // the run ended on a failure of its own, not of one file
    try {
        // A session the window counts as lost is not used again, whatever the client still holds.
        if (!IsConnected && IdFTP1.Connected())
            IdFTP1.Disconnect();
        if (!IsConnected || !IdFTP1.Connected())
            OpenSession();
        if (m_closed)
            return;
        if (AbortRequested) {
            ShowAborted();
        } else {
            const QString typed = cbUploadFile->currentText();
            if (!typed.isEmpty() && !queue.Contains(typed)) {
                queue.InsertHead(typed);
                queue.Select(0);
                cbUploadFileChange();
            }
            WorkOffQueue(tally);
        }
    } catch (const EConvertError& e) {
        // A field the run cannot use: refused before any connection, nothing ran.
        AddLog(JapaneseErrorText(e, ErrorContext()));
        return;
    } catch (const std::exception& e) {
        if (m_closed)
            return;
        if (AbortRequested)
            ShowAborted();
        else
            AddLog(JapaneseErrorText(e, ErrorContext()));
        ended = true;
    }
    if (m_closed)
        return;
    PutBackSetAside(tally);
    // Files that arrived during the run were worked off by it; what is left waits for Transfer.
    m_appendsSeen = queue.Appends();

    queue.Select(-1);
    cbUploadFileChange();
    AddLog(RunSummaryText(tally.Sent, tally.NotSent, tally.Bytes, clock.elapsed()));

    if (!ended && queue.Count() == 0 && ckCloseAfterTransfer->isChecked() && !m_closed) {
        IdFTP1.Quit();
        close();
    }
}

void TMainForm::OpenSession()
{
    m_session = {};
    AddLog(QStringLiteral("%1 に接続します").arg(edHostName->text()));
    // A time-out that is no number is refused before any connection.
    const std::optional<int> timeOut = FieldInteger(edTimeOut->text());
    if (!timeOut)
        throw EConvertError(
            IntegerFieldError(QStringLiteral("タイムアウト"), edTimeOut->text()).toStdString());
    // A negative time-out means nothing; it counts as 0, the client's own default.
    const long long seconds = std::max(0, *timeOut);
    IdFTP1.Connect(true, int(std::min<long long>(seconds * 1000, INT_MAX)));
}

// Whether the session can take the next file. A session the server closed while it was idle (an
// idle time-out) is opened again once; a session that cannot be reopened ends the run.
bool TMainForm::SessionStillOpen()
{
    if (IdFTP1.CheckConnection())
        return true;
    if (m_closed || AbortRequested)
        return false;
    AddLog(QStringLiteral("サーバーが接続を閉じていたため、接続し直します。"));
    OpenSession();
    return IdFTP1.Connected() && !m_closed;
}

void TMainForm::ShowAborted()
{
    TMessageBoxRequest request;
    request.Text = QStringLiteral("転送を中止しました。");
    request.Caption = QStringLiteral("Lodrin ");
    request.CenterOnScreen = true;
    m_services->MessageBox(this, request);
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
            ShowAborted();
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

        // Nothing of this file has gone out yet: a session the server has closed meanwhile is
        // opened again, once for this file.
        if (!SessionStillOpen())
            return;
        bool reached = ReachRemoteDirectory(dir);
        if (!reached && !IdFTP1.Connected() && !m_closed && !AbortRequested && SessionStillOpen())
            reached = ReachRemoteDirectory(dir);
        if (m_closed)
            return;
        if (!reached) {
            AddLog(NotSentText(TNotSentReason::DirectoryFailed, file, dir));
            if (queue.Remove(file))
                tally.SetAside << file;
            ++tally.NotSent;
            if (AbortRequested) {
                ShowAborted();
                return;
            }
            // Without a session the rest stays queued, for the next Transfer.
            if (!IdFTP1.Connected())
                return;
            continue;
        }

        try {
            tally.Bytes += PublishFile(file, dir);
            ++tally.Sent;
            RecordPublished(file, dir);
            queue.Remove(file);
        } catch (const std::exception& e) {
            m_session.Directory.clear();
            if (queue.Remove(file))
                tally.SetAside << file;
            if (m_closed)
                return;
            AddLog(NotSentText(TNotSentReason::StoreFailed, file,
                               JapaneseErrorText(e, ErrorContext())));
            ++tally.NotSent;
            // Abort ends the run: the file and everything after it stay queued, in order.
            if (AbortRequested) {
                ShowAborted();
                return;
            }
            if (!IdFTP1.Connected())
                return;
        }
        if (m_closed)
            return;
    }
}

// Reaches the file's remote directory, making what is missing. A successful CWD is enough: PWD
// may name another path when the directory is a link on the server, which is noted in the log.
// Within one session a directory reached is not checked again for the next file. PWD goes with
// its CWD, and a new folder's CWD and PWD with its MKD: no reply changes what is sent next.
bool TMainForm::ReachRemoteDirectory(const QString& dir)
{
    if (!m_session.Directory.isEmpty() && m_session.Directory == dir && IdFTP1.Connected())
        return true;
    m_session.Directory.clear();
    const std::string target = dir.toStdString();
    std::optional<std::string> here;
    bool changed = false;
    try {
        here = IdFTP1.ChangeDirAndReport(target);
        changed = true;
    } catch (const EIdReadTimeout&) {
        // A server that stopped answering is no missing directory: the run ends with the line
        // that names the wait.
        throw;
    } catch (const std::exception&) {
        // A missing directory is made below.
    }
    if (!changed && !AbortRequested) {
        try {
            try {
                here = IdFTP1.MakeDirAndReport(target);
            } catch (const EIdProtocolReplyError&) {
                // Its parent is missing too: make the missing levels from the top down.
                MakeDirectoryLevels(dir);
                here = IdFTP1.ChangeDirAndReport(target);
            }
            changed = true;
        } catch (const EIdReadTimeout&) {
            throw;
        } catch (const std::exception&) {
            // The check below decides.
        }
    }
    // A folder made but not entered, or a PWD refused, reaches nothing.
    if (m_closed || !changed || AbortRequested || !IdFTP1.Connected() || !here)
        return false;
    const QString reported = QString::fromStdString(*here);
    if (!SameRemoteDirectory(reported, dir))
        AddLog(QStringLiteral("%1 はサーバー上では %2 です。").arg(dir, reported));
    m_session.Directory = dir;
    return true;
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
    if (!m_running)
        return;
    // At once, whatever the client waits for: a stalled transfer makes no more progress events,
    // and a server that never greets never answers.
    if (!IsConnected)
        IdFTP1.Disconnect();
    else if (m_storing)
        IdFTP1.Abort();
}

void TMainForm::FormPaint()
{
    ApplicationIdle();
    if (!IsBusy && !m_running && ckStartOnSet->isChecked() && UploadQueue().Count() > 0 &&
        UploadBtn->isEnabled() && UploadQueue().Appends() != m_appendsSeen)
        UploadBtnClick();
}

// 切断: the user's own end of the session, asked first.
void TMainForm::DisconnectBtnClick()
{
    TMessageBoxRequest request;
    request.Text = QStringLiteral("接続を切りますか？");
    request.Caption = QStringLiteral("Lodrin ");
    request.Buttons = TMsgButtons::OkCancel;
    request.Icon = TMsgIcon::Warning;
    if (m_services->MessageBox(this, request) == mrOk)
        IdFTP1.Disconnect();
}
