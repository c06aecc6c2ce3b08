/*
 * Finds and vets the directory that holds the instances' sockets, and derives the identity that
 * tells copies of the program apart by their settings file. ChannelDirectory builds on
 * ChosenDirectory's pick and refuses a directory it cannot rely on. SettingsIdentity stands alone
 * and needs no directory.
 */
#include "InstanceChannel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace lodrin::instance {

namespace {

QString ChosenDirectory()
{
    const QByteArray overridden = qgetenv("LODRIN_INSTANCE_DIR");
    if (!overridden.isEmpty())
        return QFile::decodeName(overridden);
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // A relative or empty XDG_RUNTIME_DIR is ignored; only an absolute path is used.
    if (runtime.startsWith('/'))
        return QFile::decodeName(runtime) + QStringLiteral("/lodrin");
    return QStringLiteral("/tmp/lodrin-%1").arg(::geteuid());
}

} // namespace

QString ChannelDirectory()
{
    const QString directory = ChosenDirectory();
    const QByteArray native = QFile::encodeName(directory);
    // EEXIST is not a failure: the checks below decide whether an entry that already exists can be
    // used.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    // lstat: in /tmp anyone may have put a link or a directory of their own under our name.
    struct stat status;
    if (::lstat(native.constData(), &status) != 0)
        return QString();
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return QString();
    return directory;
}

QByteArray SettingsIdentity(const QString& path)
{
    const QFileInfo file(path);
    QString identity = file.canonicalFilePath();
    // An empty canonical path means the file does not exist yet, so its directory is resolved
    // instead and the file name appended.
    if (identity.isEmpty()) {
        const QString dir = QFileInfo(file.absolutePath()).canonicalFilePath();
        identity = dir.isEmpty() ? QDir::cleanPath(file.absoluteFilePath())
                                 : dir + QLatin1Char('/') + file.fileName();
    }
    return QFile::encodeName(identity);
}

} // namespace lodrin::instance
