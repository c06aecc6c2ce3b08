/*
 * Turns SIGTERM and SIGINT into a call on the event loop through a self-pipe. The handler writes a
 * byte to one end of a non-blocking socket pair. A QSocketNotifier on the other end drains it and
 * then calls Terminate on the window if it still exists.
 */
#include "app/Signals.h"

#include "MainUnit.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalFds[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe work here: the event loop does the rest.
    [[maybe_unused]] ssize_t n = ::write(g_signalFds[0], &byte, 1);
}

} // namespace

void CloseOnTerminationSignals(TMainForm* window)
{
    // The pair is created once and kept for later calls; when creation fails, no handlers are
    // installed.
    if (g_signalFds[0] < 0) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalFds) != 0)
            return;
    }
    auto* notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window,
                     [target = QPointer<TMainForm>(window)] {
                         char buffer[64];
                         // Draining every pending byte makes several queued signals cost one
                         // Terminate; the non-blocking read returns -1 once the socket is empty.
                         while (::read(g_signalFds[1], buffer, sizeof buffer) > 0) {
                         }
                         if (target)
                             target->Terminate();
                     });
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by the signal resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}
