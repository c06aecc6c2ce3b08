// The process entry: hand the arguments to the running window, or start a full instance.

#include "MainUnit.h"
#include "Version.h"
#include "app/Appearance.h"
#include "app/HandOff.h"
#include "app/SettingsLocation.h"
#include "app/Signals.h"
#include "queue/RemoteDirectory.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>

using lodrin::instance::HandOff;
using lodrin::instance::THandOffResult;

int main(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    // A start with arguments while a window runs hands them over and ends without a window.
    // They go out as a full start of this process would queue them: absolute, cleaned, a file:
    // URL as its path; the running window's working directory is another.
    if (!arguments.isEmpty()) {
        const QString workingDirectory = QDir::currentPath();
        QStringList paths;
        for (const QString& argument : std::as_const(arguments))
            paths << NormalizeArgument(argument, workingDirectory);
        // Only a window of a copy that uses the same settings file takes them: another copy
        // would upload them to its own server.
        const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        const QByteArray identity = lodrin::instance::SettingsIdentity(
            SettingsFilePathFor(ProgramDirectoryOf(executable), QStringLiteral("Lodrin.ini")));
        if (HandOff(paths, workingDirectory, identity) == THandOffResult::Accepted)
            return 1;
    }

    // The arguments are files to queue, never Qt's options: "lodrin -platform x.html" queues
    // x.html. Qt sees only the program's name (QT_QPA_PLATFORM and the like still work).
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    SetUpJapaneseUi();
    QApplication::setApplicationName(QString::fromUtf8(kProductName));
    QApplication::setApplicationVersion(QString::fromUtf8(kProductVersion));
    QApplication::setOrganizationName(QString::fromUtf8(kCompanyName));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/lodrin/lodrin.ico")));
    QApplication::setDesktopFileName(QStringLiteral("lodrin"));
    try {
        TMainForm form(TStartInfo{QCoreApplication::applicationFilePath(), arguments},
                       std::make_unique<TDesktopServices>());

        // Signals first: once the socket exists, a SIGTERM must find the handler in place.
        CloseOnTerminationSignals(&form);
        const auto server = ServeHandOffs(form);
        form.show();
        QApplication::exec();
    } catch (const std::exception& e) {
        // The window, and the services it owned, are gone: the message goes through services of
        // its own.
        TMessageBoxRequest request;
        request.Text = QString::fromUtf8(e.what());
        request.Caption = QStringLiteral("Lodrin ");
        request.Icon = TMsgIcon::Warning;
        request.CenterOnScreen = true;
        TDesktopServices().MessageBox(nullptr, request);
    }
    return 0;
}
