/*
 * Hands requests from later starts to the main window: each payload becomes a copy-data event sent
 * synchronously, whose non-zero Result tells the sender it was accepted, and a raise request
 * restores and fronts the window.
 */
#include "app/HandOff.h"

#include "MainUnit.h"
#include "app/Messages.h"

#include <QCoreApplication>
#include <QGuiApplication>

using lodrin::instance::TInstanceServer;

std::unique_ptr<TInstanceServer> ServeHandOffs(TMainForm& form)
{
    auto server = std::make_unique<TInstanceServer>();
    server->SetHandler([&form](const QByteArray& data) {
        TCopyDataEvent message(data);
        QCoreApplication::sendEvent(&form, &message);
        return message.Result != 0;
    });
    server->SetRaiseHandler([&form] {
        if (form.isMinimized())
            form.showNormal();
        form.raise();
        form.activateWindow();
    });
    server->SetIdentity(lodrin::instance::SettingsIdentity(form.SettingsFilePath()));
    if (!server->Listen())
        return nullptr;
    // The server is the connection's context object, so Qt drops the connection when the server is
    // destroyed and the captured raw pointer is not used afterwards.
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, server.get(),
                     [s = server.get()](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationActive)
                             s->Touch();
                     });
    server->Touch();
    return server;
}
