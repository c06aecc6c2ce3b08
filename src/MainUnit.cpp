#include "MainUnit.h"

#include "app/Appearance.h"
#include "app/FileDrops.h"
#include "app/LogPane.h"
#include "app/Messages.h"

#include <QAbstractEventDispatcher>
#include <QCloseEvent>
#include <QCompleter>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>

bool IsConnected = false;
bool IsBusy = false;
bool AbortRequested = false;

TMainForm::TMainForm(TStartInfo start, std::unique_ptr<TFormServices> services, QWidget* parent)
    : QWidget(parent), m_start(std::move(start)), m_services(std::move(services))
{
    setupUi(this);
    m_queue = std::make_unique<TUploadQueue>(cbUploadFile);

    // The window and the upload box (a font of its own) in the proportional Japanese face.
    setFont(UiFont());
    cbUploadFile->setFont(UiFont());
    for (QGroupBox* group : {GroupBox1, GroupBox2})
        group->setStyleSheet(GroupFrameStyleSheet());
    // Files dropped on any control reach WMDropFiles.
    new TFileDropRouter(this);
    // Completion in the upload box compares paths as the file system does.
    if (QCompleter* completer = cbUploadFile->completer())
        completer->setCaseSensitivity(NativePathStyle() == PathStyle::Posix ? Qt::CaseSensitive
                                                                            : Qt::CaseInsensitive);
    edPassword->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    for (QLabel* label : findChildren<QLabel*>())
        label->adjustSize();
    setFixedSize(473, 409);
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);

    m_log = new TLogPane(reLog, this);
    m_paintTimer.setSingleShot(true);
    connect(&m_paintTimer, &QTimer::timeout, this, [this] {
        QEvent request(QEvent::UpdateRequest);
        QCoreApplication::sendEvent(this, &request);
    });

    IdFTP1.Intercept = &IdLogEvent1;
    IdFTP1.AntiFreeze = &IdAntiFreeze1;
    IdFTP1.RecvBufferSize = 8196;
    IdFTP1.SendBufferSize = 8196;
    IdAntiFreeze1.IdleTimeOut = 50;
    IdAntiFreeze1.OnlyWhenIdle = false;
    IdAntiFreeze1.OnProcess = [] { QCoreApplication::processEvents(); };
    IdLogEvent1.Active = true;
    IdLogEvent1.LogTime = false;
    IdLogEvent1.ReplaceCRLF = false;

    OpenDialog1.Title = QStringLiteral("アップロードするファイル");
    OpenDialog1.Filter = QStringLiteral("HTMLﾌｧｲﾙ(*.htm*)|*.htm*|全てのファイル(*.*)|*.*");
    OpenDialog1.Options = TOpenDialog::ofHideReadOnly | TOpenDialog::ofAllowMultiSelect;

    BindHandlers();
    Guarded([this] { FormCreate(); });
}

TMainForm::~TMainForm()
{
    disconnect(m_idleConnection);
}

void TMainForm::BindHandlers()
{
    connect(CloseBtn, &QPushButton::clicked, this,
            [this] { Guarded([this] { CloseBtnClick(); }); });
    connect(NewWindowBtn, &QPushButton::clicked, this,
            [this] { Guarded([this] { NewWindowBtnClick(); }); });
    connect(AboutBtn, &QPushButton::clicked, this,
            [this] { Guarded([this] { AboutBtnClick(); }); });

    // The mapping follows the current file (typed, or picked from the list) and both tops.
    const auto mapping = [this] { Guarded([this] { cbUploadFileChange(); }); };
    connect(cbUploadFile, &QComboBox::editTextChanged, this, mapping);
    connect(cbUploadFile, &QComboBox::activated, this, mapping);
    connect(edLocalHomeDir, &QLineEdit::textChanged, this, mapping);
    connect(edHostHomeDir, &QLineEdit::textChanged, this, mapping);
    connect(RefBtn, &QPushButton::clicked, this, [this] { Guarded([this] { RefBtnClick(); }); });
    connect(ClearBtn, &QPushButton::clicked, this,
            [this] { Guarded([this] { ClearBtnClick(); }); });
    connect(refUpLoadFileBtn, &QPushButton::clicked, this,
            [this] { Guarded([this] { refUpLoadFileBtnClick(); }); });
    connect(DisconnectBtn, &QPushButton::clicked, this,
            [this] { Guarded([this] { DisconnectBtnClick(); }); });
    connect(UploadBtn, &QPushButton::clicked, this,
            [this] { Guarded([this] { UploadBtnClick(); }); });
    connect(AbortBtn, &QPushButton::clicked, this,
            [this] { Guarded([this] { AbortBtnClick(); }); });
    BindFtpEvents();
    connect(SaveBtn, &QPushButton::clicked, this, [this] { Guarded([this] { SaveBtnClick(); }); });
    connect(NewBtn, &QPushButton::clicked, this, [this] { Guarded([this] { NewBtnClick(); }); });
    connect(DeleteBtn, &QPushButton::clicked, this,
            [this] { Guarded([this] { DeleteBtnClick(); }); });
    // Picking an entry, with the mouse or the arrow keys, applies it.
    BindProfileBox();
}

void TMainForm::InstallApplicationHandlers()
{
    m_idleConnection =
        connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
                [this] { Guarded([this] { ApplicationIdle(); }); });
    m_handlersInstalled = true;
}

void TMainForm::HandleEscapedException(const std::exception& e)
{
    if (m_handlersInstalled) {
        ApplicationException(e);
        return;
    }
    TMessageBoxRequest request;
    request.Text = QString::fromUtf8(e.what());
    request.Caption = QStringLiteral("Lodrin ");
    m_services->MessageBox(this, request);
}

void TMainForm::AddLog(const QString& text)
{
    if (m_log)
        m_log->Append(text);
}

void TMainForm::AddProgressLog(const QString& text)
{
    if (m_log)
        m_log->SetProgress(text);
}

QStringList TMainForm::LogLines() const
{
    m_log->Flush();
    return reLog->toPlainText().split(QLatin1Char('\n'));
}

bool TMainForm::event(QEvent* e)
{
    if (Dispatch(e))
        return true;
    // Qt paints a window's widgets on the update request of its top-level widget: the window has
    // painted when it has been handled.
    if (e->type() != QEvent::UpdateRequest)
        return QWidget::event(e);
    // A run changes the labels and the busy state for every file and the log for every block:
    // painting all of that would cost more than the transfer, so a run paints at most every
    // kRunPaintIntervalMs. The request is handled when the interval is over.
    if (m_running && m_lastPaint.isValid() && m_lastPaint.elapsed() < kRunPaintIntervalMs) {
        if (!m_paintTimer.isActive())
            m_paintTimer.start(int(kRunPaintIntervalMs - m_lastPaint.elapsed()));
        return true;
    }
    m_paintTimer.stop();
    const bool handled = QWidget::event(e);
    m_lastPaint.start();
    Guarded([this] { FormPaint(); });
    return handled;
}

bool TMainForm::Dispatch(QEvent* e)
{
    if (e->type() == TCopyDataEvent::EventType()) {
        auto* message = static_cast<TCopyDataEvent*>(e);
        message->Result = 0;
        Guarded([&] { message->Result = WMCopyData(message->Data) ? 1 : 0; });
        return true;
    }
    if (e->type() == TDropFilesEvent::EventType()) {
        auto* message = static_cast<TDropFilesEvent*>(e);
        Guarded([&] { WMDropFiles(message->Paths, message->Modifiers); });
        return true;
    }
    return false;
}

void TMainForm::closeEvent(QCloseEvent* e)
{
    // A close during a run would drop the queue and leave a partial file on the server: the
    // user confirms first. A termination signal does not ask.
    // The run's own close after its last file (the queue then empty) does not ask either.
    if (m_running && UploadQueue().Count() > 0 && !m_closed && !m_terminating) {
        TMessageBoxRequest request;
        request.Text = QStringLiteral("転送中です。転送を中止して終了しますか？");
        request.Caption = QStringLiteral("Lodrin ");
        request.Buttons = TMsgButtons::YesNo;
        request.Icon = TMsgIcon::Warning;
        if (m_services->MessageBox(this, request) != mrYes) {
            e->ignore();
            return;
        }
    }
    bool closed = false;
    Guarded([&] {
        FormClose();
        closed = true;
    });
    if (closed) {
        m_closed = true;
        e->accept();
    } else
        e->ignore();
}

void TMainForm::keyPressEvent(QKeyEvent* e)
{
    // Keys that no control took: Enter is the default button's, Esc the cancel button's.
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (e->modifiers() == Qt::NoModifier || e->modifiers() == Qt::KeypadModifier) {
            if (UploadBtn->isEnabled())
                UploadBtn->click();
            e->accept();
            return;
        }
        break;
    case Qt::Key_Escape:
        if (e->modifiers() == Qt::NoModifier) {
            CloseBtn->click();
            e->accept();
            return;
        }
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(e);
}

// Drops on the window's own area; TFileDropRouter takes those over its controls. Only local files
// and folders count: other drags mean nothing to the window.
void TMainForm::dragEnterEvent(QDragEnterEvent* e)
{
    if (!DroppedFiles(e->mimeData()).isEmpty())
        e->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* e)
{
    const QStringList paths = DroppedFiles(e->mimeData());
    if (paths.isEmpty())
        return;
    e->acceptProposedAction();
    TDropFilesEvent message(paths, e->modifiers());
    Dispatch(&message);
}
