// The control-state rules: the idle refresh, the busy and waiting states, and the handler for
// exceptions that escape an event handler.

#include "MainUnit.h"
#include "transfer/ErrorText.h"

#include <QFileInfo>

void TMainForm::ApplicationIdle()
{
    Screen().SetCursor(IsBusy ? crHourGlass : m_defaultCursor);
    // A connect under way can be ended too: a server may accept and never greet.
    DisconnectBtn->setEnabled(IsConnected || m_running);
    AbortBtn->setEnabled(IsBusy);
    pcSession->setEnabled(!IsBusy);

    // Cheapest tests first; the file system is asked only when everything else holds.
    const bool canUpload =
        !IsBusy && !edHostName->text().isEmpty() && !edUserId->text().isEmpty() &&
        !edPassword->text().isEmpty() && !edHostHomeDir->text().isEmpty() &&
        QFileInfo(edLocalHomeDir->text()).isDir() &&
        // A queued head that can no longer be sent still starts a run, which names it in the
        // log and goes on with the rest.
        (UploadQueue().Count() > 0 ||
         (QFileInfo(cbUploadFile->currentText()).isFile() && !edUploadDir->text().isEmpty()));
    UploadBtn->setEnabled(canUpload);
}

void TMainForm::EnterBusyState()
{
    IsBusy = true;
    UploadBtn->setEnabled(false);
    AbortBtn->setEnabled(true);
    // At once, not at the next idle refresh: a run can be ended by 切断 from its first wait on.
    DisconnectBtn->setEnabled(true);
    // As the idle refresh sets it (enabled only when not busy), at once: a key or click the pump
    // delivers before the next refresh must not reach a settings page during a file's step.
    pcSession->setEnabled(false);
    lbTransaction->setText(QStringLiteral("転送中"));
}

void TMainForm::LeaveBusyState()
{
    Screen().SetCursor(m_defaultCursor);
    IsBusy = false;
    // Between the files of a run the controls keep their busy state until the run ends: flipped
    // for every file they would flicker, repaint the whole settings page twice a file, and lose
    // a click on 中止 that came between two files.
    if (m_running)
        return;
    UploadBtn->setEnabled(true);
    AbortBtn->setEnabled(false);
    pcSession->setEnabled(true);
    lbTransaction->setText(QStringLiteral("転送待ち"));
}

TErrorContext TMainForm::ErrorContext() const
{
    const bool viaProxy = IdFTP1.ProxySettings.ProxyType != TIdFtpProxyType::fpcmNone &&
                          !IdFTP1.ProxySettings.Host.empty();
    const TIdFtpProxySettings& proxy = IdFTP1.ProxySettings;
    return viaProxy ? TErrorContext{QString::fromStdString(proxy.Host), proxy.Port}
                    : TErrorContext{QString::fromStdString(IdFTP1.Host), IdFTP1.Port};
}

void TMainForm::ApplicationException(const std::exception& e)
{
    // A socket error means the session is lost, as the client's disconnection tells.
    if (dynamic_cast<const EIdSocketError*>(&e)) {
        IsConnected = false;
        lbConnection->setText(QStringLiteral("未接続"));
    }
    AddLog(JapaneseErrorText(e, ErrorContext()));
    LeaveBusyState();
}
