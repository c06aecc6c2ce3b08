// Start-up and close of the main window.

#include "MainUnit.h"
#include "transfer/ErrorText.h"

#include <utility>

QString ProgramDirectoryOf(const QString& executablePath, PathStyle style)
{
    const QChar separator = QLatin1Char(PathDelimiter(style));
    QString dir = executablePath.left(executablePath.lastIndexOf(separator) + 1);
    if (dir.endsWith(separator))
        dir.chop(1);
    return dir;
}

void TMainForm::FormCreate()
{
    m_programDirectory = ProgramDirectoryOf(m_start.ExecutablePath);
    m_defaultCursor = Screen().Cursor();
    // A settings file that cannot be read is reported, but must not leave the window without its
    // drop target, idle refresh and command-line files.
    Guarded([this] {
        LoadProfileList();
        LoadCurrentSettings();
    });
    PlaceAsNewWindow();
    Guarded([this] { cbProfileNameClick(); });
    setAcceptDrops(true);
    InstallApplicationHandlers();
    QueueCommandLineFiles();
    cbUploadFileChange();
    ProfileSearchStep();
}

void TMainForm::FormClose()
{
    // Closing never traps the user: the first close whose save fails keeps the window open with
    // the message logged, the next one offers to end without saving, and a termination signal
    // ends the program after one attempt.
    try {
        SaveCurrentSettings();
        m_closeSaveFailed = false;
    } catch (const std::exception& e) {
        const bool failedBefore = std::exchange(m_closeSaveFailed, true);
        if (m_terminating) {
            AddLog(QString::fromUtf8(e.what()));
        } else if (!failedBefore) {
            throw;
        } else {
            TMessageBoxRequest request;
            request.Text = QStringLiteral("設定を保存できませんでした。保存せずに終了しますか？");
            request.Caption = QStringLiteral("Lodrin ");
            request.Buttons = TMsgButtons::YesNo;
            request.Icon = TMsgIcon::Warning;
            if (m_services->MessageBox(this, request) != mrYes)
                throw;
        }
    }
    try {
        if (IsBusy)
            IdFTP1.Abort();
        IdFTP1.Quit();
    } catch (const std::exception& e) {
        if (!m_terminating)
            throw;
        AddLog(JapaneseErrorText(e, ErrorContext()));
    }
}

void TMainForm::Terminate()
{
    m_terminating = true;
    close();
}

void TMainForm::CloseBtnClick()
{
    close();
}
