/*
 * Implements the desktop side of the form services with Qt widgets: message boxes, an open dialog
 * built from a pipe-separated filter, a folder picker, a detached program start and link opening.
 * MakeOpenDialog turns a TOpenDialog description into a QFileDialog, and ExecuteOpenDialog writes
 * the picked files back into that description. MessageBox maps standard buttons to mr result
 * codes, or, with custom captions, returns the index of the pressed button.
 */
#include "app/FormServices.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScreen>
#include <QTreeView>
#include <QUrl>

#include <algorithm>
#include <vector>

QStringList QtNameFilters(const QString& filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList result;
    // Parts come in description|patterns pairs. For example, "Text(*.txt)|*.txt|All(*.*)|*.*"
    // gives "Text(*.txt) (*.txt)" and "All(*.*) (*)". A trailing odd part is dropped by the i + 1
    // bound.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& p : patterns) {
            // In Qt, "*.*" matches only names containing a dot, while "*" matches every file.
            if (p == QLatin1String("*.*"))
                p = QStringLiteral("*");
        }
        result << QStringLiteral("%1 (%2)").arg(parts[i], patterns.join(QLatin1Char(' ')));
    }
    return result;
}

namespace {

// Qt's own provider names a folder with a text its Japanese catalogue lacks; the dialog's
// catalogue has one.
class TJapaneseTypeProvider : public QFileIconProvider
{
public:
    QString type(const QFileInfo& info) const override
    {
        // Only folders take the dialog catalogue's text; files keep the base provider's type.
        if (info.isDir())
            return QCoreApplication::translate("QFileDialog", "Folder");
        return QFileIconProvider::type(info);
    }
};

// Holding the provider in a QObject parented to the dialog deletes the provider along with the
// dialog.
struct TTypeProviderHolder : QObject
{
    using QObject::QObject;
    TJapaneseTypeProvider Provider;
};

} // namespace

std::unique_ptr<QFileDialog> MakeOpenDialog(QWidget* owner, const TOpenDialog& dialog)
{
    auto fd = std::make_unique<QFileDialog>(owner, dialog.Title);
    // Without a native dialog the details below are ours; the desktop's own dialog sets its own.
    fd->setOption(QFileDialog::HideNameFilterDetails);
    // Multi-select lets selectedFiles return several paths; otherwise exactly one existing file is
    // picked.
    fd->setFileMode((dialog.Options & TOpenDialog::ofAllowMultiSelect) ? QFileDialog::ExistingFiles
                                                                       : QFileDialog::ExistingFile);
    fd->setNameFilters(QtNameFilters(dialog.Filter));
    // A set file name takes precedence, and InitialDir is then not applied.
    if (!dialog.FileName.isEmpty())
        fd->selectFile(dialog.FileName);
    else if (!dialog.InitialDir.isEmpty())
        fd->setDirectory(dialog.InitialDir);
    // The dialog does not own its provider: a child made after the dialog's model goes after it.
    auto* holder = new TTypeProviderHolder(fd.get());
    fd->setIconProvider(&holder->Provider);
    // When no child has this name, the header is left as Qt made it.
    if (auto* view = fd->findChild<QTreeView*>(QStringLiteral("treeView"))) {
        // Qt sizes these columns from English samples ("mp3Folder"), too narrow for Japanese
        // types and dates.
        QHeaderView* header = view->header();
        header->setStretchLastSection(false);
        // Column 0, the name, takes the spare width; the other columns fit their contents.
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    // The dialog is at least 760 by 460, or larger if its size hint asks for more.
    fd->resize(fd->sizeHint().expandedTo(QSize(760, 460)));
    return fd;
}

int TDesktopServices::MessageBox(QWidget* owner, const TMessageBoxRequest& request)
{
    // Only Warning shows an icon. With CenterOnScreen the box gets no parent and is placed on the
    // primary screen below.
    QMessageBox box(request.Icon == TMsgIcon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon,
                    request.Caption, request.Text, QMessageBox::NoButton,
                    request.CenterOnScreen ? nullptr : owner);
    std::vector<QPushButton*> own;
    for (const QString& caption : request.ButtonCaptions)
        own.push_back(box.addButton(caption, QMessageBox::ActionRole));
    if (!own.empty()) {
        // The last custom button is both default and escape, so Enter and Esc both choose it.
        box.setDefaultButton(own.back());
        box.setEscapeButton(own.back());
    } else {
        switch (request.Buttons) {
        case TMsgButtons::Ok:
            box.setStandardButtons(QMessageBox::Ok);
            break;
        case TMsgButtons::OkCancel:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            break;
        case TMsgButtons::YesNo:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
        }
    }
    if (request.CenterOnScreen) {
        box.adjustSize();
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            box.move(screen->availableGeometry().center() - box.rect().center());
    }
    const int result = box.exec();
    if (!own.empty()) {
        const auto pressed = std::find(own.begin(), own.end(), box.clickedButton());
        // The result is the index of the pressed button, or the last index when none matched. With
        // three captions and Esc pressed, the result is 2.
        return pressed == own.end() ? int(own.size()) - 1 : int(pressed - own.begin());
    }
    // Ok, Yes and No map to their mr codes; any other result gives mrCancel.
    switch (result) {
    case QMessageBox::Ok:
        return mrOk;
    case QMessageBox::Yes:
        return mrYes;
    case QMessageBox::No:
        return mrNo;
    default:
        return mrCancel;
    }
}

bool TDesktopServices::ExecuteOpenDialog(QWidget* owner, TOpenDialog& dialog)
{
    const std::unique_ptr<QFileDialog> fd = MakeOpenDialog(owner, dialog);
    // On cancel, dialog.Files and dialog.FileName keep their previous values.
    if (fd->exec() != QDialog::Accepted)
        return false;
    dialog.Files = fd->selectedFiles();
    // FileName is the first pick, or an empty string when the list is empty.
    dialog.FileName = dialog.Files.value(0);
    return true;
}

QString TDesktopServices::BrowseForFolder(QWidget* owner, const QString& title,
                                          const QString& startDir)
{
    const QString dir = QFileDialog::getExistingDirectory(
        owner, title, startDir.isEmpty() ? QDir::homePath() : startDir);
    // A cancelled pick returns an empty string.
    if (dir.isEmpty())
        return {};
    // cleanPath removes doubled separators, "." and ".." parts, and a trailing separator.
    QString clean = QDir::cleanPath(dir);
    return clean;
}

void TDesktopServices::StartProgram(const QString& program, const QStringList& environment)
{
    QProcess process;
    process.setProgram(program);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : environment) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        // Only the first '=' splits an entry, so "A=b=c" sets A to "b=c". An entry without '=', or
        // one starting with it, is skipped. Inserted entries override inherited ones.
        if (eq > 0)
            env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    process.setProcessEnvironment(env);
    // The program runs detached and outlives the QProcess object here.
    process.startDetached();
}

bool TDesktopServices::OpenLink(const QString& link)
{
    // StrictMode parsing marks a malformed link invalid rather than repairing it.
    return QDesktopServices::openUrl(QUrl(link, QUrl::StrictMode));
}

int TDesktopServices::ExecDialog(QDialog& dialog)
{
    // The return value is the dialog's result code, such as QDialog::Accepted.
    return dialog.exec();
}
