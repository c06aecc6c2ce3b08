#pragma once

// TMainForm is one class defined across src/: each subsystem file holds one group of its members.
//   MainUnit.cpp                 construction, handler binding, event routing (Dispatch), Guarded's
//                                exception hand-over, close box, keys, drag and drop, AddLog
//   app/StartAndClose.cpp        FormCreate, FormClose, Terminate, CloseBtnClick
//   app/NewWindow.cpp            NewWindowBtnClick, PlaceAsNewWindow
//   app/ControlState.cpp         ApplicationIdle, EnterBusyState, LeaveBusyState,
//                                ApplicationException, ErrorContext
//   AboutDialog.cpp              AboutBtnClick (and the dialog, TAboutDlg)
//   settings/CurrentSettings.cpp the settings file paths, Load/SaveCurrentSettings,
//                                LoadProfileList
//   settings/Profiles.cpp        SaveBtnClick, NewBtnClick, DeleteBtnClick, cbProfileNameClick,
//                                ApplyProfile, SearchProfile, ProfileSearchStep, BindProfileBox
//   queue/Intake.cpp             QueueCommandLineFiles, QueueArgumentPath, WMCopyData,
//                                WMDropFiles, AddDirectoryTree, refUpLoadFileBtnClick,
//                                ClearBtnClick
//   queue/DirectoryMapping.cpp   cbUploadFileChange, RefBtnClick, BrowseForFolder
//   queue/ChangedOnly.cpp        the record of what was published (scan, run, entries)
//   transfer/UploadRun.cpp       UploadBtnClick and the run's steps, AbortBtnClick,
//                                DisconnectBtnClick, FormPaint, TransferTypeFor
//   transfer/SafePublish.cpp     PublishFile, PublishSafely
//   transfer/FtpEvents.cpp       BindFtpEvents and the FTP client's events (IdFTP1...,
//                                IdLogEvent1...)
//   transfer/CertificateTrust.cpp  IdFTP1VerifyCertificate, TrustFilePath

#include "app/FormServices.h"
#include "app/Screen.h"
#include "ftp/IdFTP.h"
#include "queue/UploadQueue.h"
#include "transfer/ErrorText.h"
#include "transfer/TransferRules.h"
#include "ui_MainUnit.h"

#include <QElapsedTimer>
#include <QHash>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

class TLogPane;
struct TProfileFields;
struct TChangedOnlyScan;
struct TPublishRun;
struct TPublishSite;

// The session flags: process-wide, false at start, never saved.
extern bool IsConnected;    // the control connection is logged in
extern bool IsBusy;         // a transfer step is in progress
extern bool AbortRequested; // the user asked to stop

// What a full start hands to the main window.
struct TStartInfo
{
    QString ExecutablePath; // the executable's full path; its directory is the program directory
    QStringList Arguments;  // the command line without the program itself
};

class TMainForm : public QWidget, private Ui::TMainForm
{
    Q_OBJECT
public:
    TMainForm(TStartInfo start, std::unique_ptr<TFormServices> services, QWidget* parent = nullptr);
    ~TMainForm() override;

    // Start-up and close.
    void FormCreate();
    void FormClose();
    void CloseBtnClick();
    void NewWindowBtnClick();
    // A window started by the New window button of another moves where that one asked.
    void PlaceAsNewWindow();
    void AboutBtnClick();
    // Closes the window after one attempt to save, whatever it gave (SIGTERM, SIGINT).
    void Terminate();

    // Control state and the log pane.
    void ApplicationIdle();
    void ApplicationException(const std::exception& e);
    // The host and port of the control connection (the proxy's when one is used), for messages.
    TErrorContext ErrorContext() const;
    void AddLog(const QString& text);
    // The running transfer's progress: one line, updated in place (see TLogPane::SetProgress).
    void AddProgressLog(const QString& text);
    void EnterBusyState();
    void LeaveBusyState();

    // The settings file and the extension list file.
    QString SettingsFilePath() const;
    QString TextExtFilePath() const;
    void LoadProfileList();
    void LoadCurrentSettings();
    void SaveCurrentSettings();

    // The profiles.
    void SaveBtnClick();
    void NewBtnClick();
    void DeleteBtnClick();
    void cbProfileNameClick();
    void SearchProfile();
    void ProfileSearchStep(); // SearchProfile when asked for and no remote directory is known

    // The upload queue and the remote directory mapping.
    void QueueCommandLineFiles();
    // Queues a path from the command line or a second start: a folder is walked as a dropped
    // one, a file that cannot be queued gets a log line naming it. Whether anything was added.
    bool QueueArgumentPath(const QString& path);
    bool WMCopyData(const QByteArray& data);
    // Shift held during the drop queues every file of a folder, changed or not.
    void WMDropFiles(const QStringList& paths, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void AddDirectoryTree(const QString& directory);
    void refUpLoadFileBtnClick();
    void ClearBtnClick();
    void cbUploadFileChange();
    void RefBtnClick();
    QString BrowseForFolder(const QString& title);
    TUploadQueue& UploadQueue() { return *m_queue; }

    // The record of what was published (src/queue/ChangedOnly.cpp). The site the fields name:
    // host, port, user and remote top directory.
    TPublishSite PublishSiteOfFields() const;
    QString PublishRecordPath(const TPublishSite& site) const;
    TChangedOnlyScan BeginChangedOnlyScan();
    void EndChangedOnlyScan(TChangedOnlyScan& scan);
    // An upload run: loads records as files are stored, saves them when it ends.
    void BeginPublishRecord();
    void EndPublishRecord();
    // The session logged in: the site its stores go to.
    void NotePublishLogin();
    // A data transfer begins: the current file's stamp now, and its entry forgotten until the
    // store is known to have succeeded.
    void NotePublishStoreBegins();
    // file was stored in remoteDir.
    void RecordPublished(const QString& file, const QString& remoteDir);

    // The upload run and the session.
    void UploadBtnClick();
    void AbortBtnClick();
    void DisconnectBtnClick();
    void FormPaint();
    TIdFTPTransferType TransferTypeFor(const QString& path) const;

    // What the FTP client reports.
    void IdFTP1AfterClientLogin();
    void IdFTP1Disconnected();
    void IdFTP1Status(TIdStatus status, const std::string& text);
    void IdFTP1WorkBegin(TWorkMode mode, std::int64_t countMax);
    void IdFTP1Work(TWorkMode mode, std::int64_t count);
    void IdFTP1WorkEnd(TWorkMode mode);
    void IdLogEvent1Received(const std::string& text, const std::string& data);
    void IdLogEvent1Sent(const std::string& text, const std::string& data);
    // A server certificate that failed verification: trusted when the trust file remembers it
    // for the host and port, else the user decides.
    TIdTrustDecision IdFTP1VerifyCertificate(const TIdCertificateInfo& certificate);
    // The file of the certificates trusted always, beside the settings file.
    QString TrustFilePath() const;
    // The progress fields of the running data transfer, and the clock they are read from
    // (milliseconds, monotonic; tests set their own).
    TTransferProgress Progress;
    std::function<std::int64_t()> TransferClock;
    // Whether an upload run is under way.
    bool Running() const { return m_running; }

    // The directory that holds the settings files (no trailing separator).
    const QString& ProgramDirectory() const { return m_programDirectory; }
    TCursor DefaultCursor() const { return m_defaultCursor; }
    // The log pane's lines, oldest first, after bringing the view up to date.
    QStringList LogLines() const;

    TIdFTP IdFTP1;
    TIdAntiFreeze IdAntiFreeze1;
    TIdLogEvent IdLogEvent1;
    TOpenDialog OpenDialog1;

protected:
    bool event(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    bool Dispatch(QEvent* e);
    void BindHandlers();
    void InstallApplicationHandlers();
    void BindFtpEvents();
    void BindProfileBox();
    // Puts a profile's values into the fields; the profile becomes the one applied last.
    void ApplyProfile(const TProfileFields& profile);
    // After the fields took a profile: the mapping, or while connected the disconnect question.
    void ProfileApplied();

    // The upload run's steps and its count of what it did.
    struct TRunTally
    {
        int Sent = 0;
        int NotSent = 0;
        std::int64_t Bytes = 0;
        QStringList SetAside; // not stored, to be queued again when the run ends
    };
    void ConfigureFtpClient();
    void OpenSession();
    bool SessionStillOpen();
    void WorkOffQueue(TRunTally& tally);
    bool ReachRemoteDirectory(const QString& dir);
    void MakeDirectoryLevels(const QString& dir);
    std::int64_t PublishFile(const QString& file, const QString& dir);
    std::int64_t PublishSafely(const std::string& local, const std::string& name,
                               const QString& dir);
    void ShowAborted();
    void PutBackSetAside(TRunTally& tally);

    // What the run has learnt of the open session. It holds only while nothing could have
    // changed it: a new session, a failed step and the end of the session forget it.
    struct TSessionMemory
    {
        QString Directory; // the directory the session stands in, reached and checked
        // The names and modes (-1: unknown) of the directories listed, by directory.
        QHash<QString, QHash<QString, int>> Listings;
        int NewFileMode = -2; // the mode the server gives a new file; -2 not asked, -1 unknown
        bool RenameOverRefused = false; // files are then stored under their own name
        bool ChmodRefused = false;
    };
    TSessionMemory m_session;
    bool m_storing = false; // a file's store (or its directory's listing) is under way

    // Runs a handler; an exception escaping it goes to ApplicationException once the handlers are
    // installed, to a message box before that.
    template <class F> void Guarded(F&& f)
    {
        try {
            f();
        } catch (const std::exception& e) {
            HandleEscapedException(e);
        }
    }
    void HandleEscapedException(const std::exception& e);

    TStartInfo m_start;
    std::unique_ptr<TFormServices> m_services;
    std::unique_ptr<TUploadQueue> m_queue;
    TLogPane* m_log = nullptr;
    QString m_programDirectory;
    QString m_appliedProfile; // the profile whose values the fields were last given, or saved
    TCursor m_defaultCursor = crDefault;
    bool m_handlersInstalled = false;
    bool m_closeSaveFailed = false; // the last close could not save the values
    bool m_terminating = false;
    QMetaObject::Connection m_idleConnection;
    static constexpr qint64 kRunPaintIntervalMs = 40;
    QElapsedTimer m_lastPaint;
    QTimer m_paintTimer;             // a paint held back during a run
    bool m_running = false;          // an upload run is under way
    bool m_closed = false;           // the window was closed (a run then ends at its next step)
    std::uint64_t m_appendsSeen = 0; // the queue's appends when a run last began or ended
    bool m_queueEverything = false;  // a drop with Shift held: no file is left out
    std::shared_ptr<TPublishRun> m_publish;    // during an upload run
    std::shared_ptr<TPublishSite> m_loginSite; // the site of the logged-in session
    // Ends the run's record, however the run ends.
    struct TPublishRunEnd
    {
        TMainForm* Form;
        ~TPublishRunEnd() { Form->EndPublishRecord(); }
    };
};

// The program directory for an executable: the directory part of its path (up to and including
// the last separator) with that trailing separator removed.
QString ProgramDirectoryOf(const QString& executablePath, PathStyle style = NativePathStyle());
