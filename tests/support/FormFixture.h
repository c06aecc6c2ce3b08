#pragma once

// Builds main windows for tests: a program directory of the test's own, and desktop services
// that answer from a script instead of opening modal windows.

#include "MainUnit.h"
#include "app/FormServices.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>

class TFakeServices : public TFormServices
{
public:
    // Answers for the next message boxes, in order; when the script runs out mrOk, or for a box
    // with ButtonCaptions its last button (the one Escape presses).
    std::deque<int> MessageBoxAnswers;
    std::vector<TMessageBoxRequest> MessageBoxes;

    // The open dialog: the files it returns, or a cancel when empty.
    QStringList OpenDialogResult;
    std::vector<TOpenDialog> OpenDialogCalls; // the settings at each call

    QString FolderResult; // empty: the user cancelled
    QStringList FolderTitles;
    QStringList FolderStarts; // the folder each browser started in

    QStringList StartedPrograms;
    std::vector<QStringList> StartedEnvironments; // the additions to each program's environment
    QStringList OpenedLinks;
    bool LinkHandlerExists = true;

    // Runs while a dialog is "modal"; its return value is the dialog's result.
    std::function<int(QDialog&)> OnExecDialog;
    int ExecDialogCalls = 0;

    int MessageBox(QWidget*, const TMessageBoxRequest& request) override
    {
        MessageBoxes.push_back(request);
        if (MessageBoxAnswers.empty())
            return request.ButtonCaptions.isEmpty() ? int(mrOk)
                                                    : int(request.ButtonCaptions.size()) - 1;
        const int answer = MessageBoxAnswers.front();
        MessageBoxAnswers.pop_front();
        return answer;
    }
    bool ExecuteOpenDialog(QWidget*, TOpenDialog& dialog) override
    {
        OpenDialogCalls.push_back(dialog);
        if (OpenDialogResult.isEmpty())
            return false;
        dialog.Files = OpenDialogResult;
        dialog.FileName = OpenDialogResult.front();
        return true;
    }
    QString BrowseForFolder(QWidget*, const QString& title, const QString& startDir) override
    {
        FolderTitles << title;
        FolderStarts << startDir;
        return FolderResult;
    }
    void StartProgram(const QString& program, const QStringList& environment) override
    {
        StartedPrograms << program;
        StartedEnvironments.push_back(environment);
    }
    bool OpenLink(const QString& link) override
    {
        OpenedLinks << link;
        return LinkHandlerExists;
    }
    int ExecDialog(QDialog& dialog) override
    {
        ++ExecDialogCalls;
        return OnExecDialog ? OnExecDialog(dialog) : QDialog::Rejected;
    }
};

// A site on a server at 127.0.0.1 as the user fills it into the window.
struct TSiteFields
{
    int Port = 21;
    QString User = QStringLiteral("user");
    QString Password = QStringLiteral("secret");
    QString RemoteTop = QStringLiteral("/");
    QString LocalTop;
    QString TimeOut = QStringLiteral("10");
    bool Passive = true;
    int Ftps = 0; // the index in cbFtps: 0 no TLS, 2 required
};

// A main window over a program directory that the fixture owns (or one the test names).
struct TFormFixture
{
    QTemporaryDir Dir;
    TFakeServices* Services = nullptr; // owned by Form
    std::unique_ptr<TMainForm> Form;

    explicit TFormFixture(const QStringList& arguments = {}, const QString& programDir = {})
    {
        IsConnected = false;
        IsBusy = false;
        AbortRequested = false;
        auto services = std::make_unique<TFakeServices>();
        Services = services.get();
        const QString dir = programDir.isEmpty() ? Dir.path() : programDir;
        Form = std::make_unique<TMainForm>(TStartInfo{dir + QStringLiteral("/lodrin"), arguments},
                                           std::move(services));
    }
    QString ProgramDir() const { return Form->ProgramDirectory(); }

    template <class T> T* Control(const char* name) const
    {
        return Form->findChild<T*>(QString::fromLatin1(name));
    }
    QLineEdit* Edit(const char* name) const { return Control<QLineEdit>(name); }
    QCheckBox* Check(const char* name) const { return Control<QCheckBox>(name); }
    QPushButton* Button(const char* name) const { return Control<QPushButton>(name); }

    // The site's fields, with close-after-transfer and start-on-set off, so that a run starts
    // only from a click and leaves the window open.
    void FillSite(const TSiteFields& site) const
    {
        Edit("edHostName")->setText(QStringLiteral("127.0.0.1"));
        Edit("edPort")->setText(QString::number(site.Port));
        Edit("edUserId")->setText(site.User);
        Edit("edPassword")->setText(site.Password);
        Edit("edHostHomeDir")->setText(site.RemoteTop);
        Edit("edLocalHomeDir")->setText(site.LocalTop);
        Edit("edTimeOut")->setText(site.TimeOut);
        Check("ckPassive")->setChecked(site.Passive);
        Check("ckCloseAfterTransfer")->setChecked(false);
        Check("ckStartOnSet")->setChecked(false);
        Control<QComboBox>("cbFtps")->setCurrentIndex(site.Ftps);
    }

    // Drops the paths on the window as a file manager does, with the keys held. Whether the
    // window accepted the drag (nothing is dropped otherwise).
    bool Drop(const QStringList& paths, Qt::KeyboardModifiers keys = Qt::NoModifier) const
    {
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString& path : paths)
            urls << QUrl::fromLocalFile(path);
        mime.setUrls(urls);
        const QPoint at(20, 20);
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, keys);
        QCoreApplication::sendEvent(Form.get(), &enter);
        if (!enter.isAccepted())
            return false;
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, keys);
        QCoreApplication::sendEvent(Form.get(), &drop);
        return true;
    }
};
