#pragma once

// The real executable as separate processes: a hand-off channel directory of the test's own,
// the environment that points instances at it, and waiting for an instance to listen.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTest>

// A channel directory below parent (mode 0700, as the program requires); empty on failure.
inline QString MakeInstanceChannel(const QString& parent)
{
    const QString channel = parent + QStringLiteral("/channel");
    if (!QDir().mkpath(channel) ||
        !QFile::setPermissions(channel, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner))
        return {};
    return channel;
}

// The environment of a child instance: offscreen, with its hand-off channel in channel.
inline QProcessEnvironment InstanceEnvironment(const QString& channel)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("LODRIN_INSTANCE_DIR"), channel);
    return env;
}

// Waits until the full instance started as process listens in channel; false when it ended
// first or did not listen within 20 s.
inline bool WaitForInstance(QProcess& process, const QString& channel)
{
    const QString socket = channel + QLatin1Char('/') + QString::number(process.processId());
    return QTest::qWaitFor(
               [&] { return QFileInfo::exists(socket) || process.state() == QProcess::NotRunning; },
               20000) &&
           QFileInfo::exists(socket);
}
