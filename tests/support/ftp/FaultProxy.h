#pragma once

#include "tests/support/ftp/ScriptProcess.h"

#include <QString>
#include <QStringList>

// faultproxy.py between the client and a server on 127.0.0.1, for the life of the object: it
// forwards the control connection and the passive data connections and injects the faults
// given as its options, such as {"--stall-data", "30000"}, {"--rate", "150000"} or
// {"--withhold-reply", "226"} (see the script for the list). It runs as a process of its own,
// so it makes progress whatever the client under test is doing.
class FaultProxy
{
public:
    bool start(int serverPort, const QStringList& faults = {})
    {
        return m_process.start("faultproxy.py",
                               QStringList{"--server-port", QString::number(serverPort)} + faults);
    }
    // The port the client connects to instead of the server's.
    int port() const { return m_process.port(); }
    // Ends the proxy at once; every connection through it closes.
    void kill() { m_process.kill(); }

private:
    ScriptProcess m_process;
};
