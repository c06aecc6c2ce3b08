// The one decision on where the settings files live.

#include "app/SettingsLocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool IsAtOrBelow(const QString& path, const QString& directory)
{
    // The separator check keeps "/usrlocal" from counting as below "/usr", while "/usr/bin"
    // counts.
    return path == directory || path.startsWith(directory + QLatin1Char('/'));
}

// Creates each missing level of directory with mode 0700; an existing level keeps its mode.
void MakePrivatePath(const QString& directory)
{
    const QByteArray path = QFile::encodeName(directory);
    // The search starts at index 1 so a leading '/' gives no empty level; "/a/b" creates "/a" and
    // then "/a/b".
    for (qsizetype slash = path.indexOf('/', 1);; slash = path.indexOf('/', slash + 1)) {
        const QByteArray level = slash < 0 ? path : path.left(slash);
        // An empty directory gives an empty level, which is skipped.
        if (!level.isEmpty())
            ::mkdir(level.constData(),
                    0700); // EEXIST and other failures show when the file is used
        if (slash < 0)
            break;
    }
}

} // namespace

bool IsInstalledCopy(const QString& realProgramDirectory, const QProcessEnvironment& environment)
{
    const auto inSystemDirectory = [](const QString& directory) {
        for (const char* system : {"/usr", "/opt", "/bin"}) {
            if (IsAtOrBelow(directory, QLatin1String(system)))
                return true;
        }
        return false;
    };
    if (inSystemDirectory(realProgramDirectory))
        return true;
    // The staging root can only make a staged copy count as installed, never a real one portable.
    const QString root = QDir::cleanPath(environment.value(QStringLiteral("LODRIN_STAGING_ROOT")));
    // The root must be absolute and not "/" itself; the rest is judged as a system path. With root
    // "/tmp/stage", "/tmp/stage/usr/bin" leaves "/usr/bin" and counts as installed, while
    // "/tmp/stage" alone leaves "" and does not.
    return root.startsWith(QLatin1Char('/')) && root != QStringLiteral("/") &&
           IsAtOrBelow(realProgramDirectory, root) &&
           inSystemDirectory(realProgramDirectory.mid(root.size()));
}

QString UserSettingsDirectory(const QProcessEnvironment& environment)
{
    const QString config = environment.value(QStringLiteral("XDG_CONFIG_HOME"));
    // An empty or relative XDG_CONFIG_HOME falls through to HOME.
    if (config.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(config + QStringLiteral("/lodrin"));
    return QDir::cleanPath(environment.value(QStringLiteral("HOME")) +
                           QStringLiteral("/.config/lodrin"));
}

QString SettingsFilePathFor(const QString& programDirectory, const QString& fileName)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // canonicalFilePath returns an empty string for a path that does not exist, so the check below
    // falls back to the directory as given.
    const QString real =
        QFileInfo(programDirectory.isEmpty() ? QStringLiteral("/") : programDirectory)
            .canonicalFilePath();
    if (!IsInstalledCopy(real.isEmpty() ? programDirectory : real, environment))
        return programDirectory + QLatin1Char('/') + fileName;

    // With HOME empty the directory would resolve to "/.config/lodrin"; the account's home from
    // the password database is used instead.
    if (environment.value(QStringLiteral("HOME")).isEmpty()) {
        if (const passwd* account = ::getpwuid(::getuid()))
            environment.insert(QStringLiteral("HOME"), QFile::decodeName(account->pw_dir));
    }
    const QString directory = UserSettingsDirectory(environment);
    MakePrivatePath(directory);
    return directory + QLatin1Char('/') + fileName;
}
