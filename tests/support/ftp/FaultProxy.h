#pragma once

#include <QProcess>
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
        m_process.setProgram("/usr/bin/python3");
        m_process.setArguments(QStringList{LODRIN_TEST_SUPPORT_DIR "/ftp/faultproxy.py",
                                           "--server-port", QString::number(serverPort),
                                           "--stdin-watch"} +
                               faults);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(10000))
                return false;
        }
        m_port = m_process.readLine().trimmed().toInt();
        return m_port > 0;
    }
    // The port the client connects to instead of the server's.
    int port() const { return m_port; }
    // Ends the proxy at once; every connection through it closes.
    void kill()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    ~FaultProxy() { kill(); }

private:
    QProcess m_process;
    int m_port = 0;
};
