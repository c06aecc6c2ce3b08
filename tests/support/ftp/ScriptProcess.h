#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// A Python helper of tests/support/ftp (pyftpd.py, faultproxy.py) as a process of its own, for the
// life of the object: started with "--stdin-watch", so it ends when the test process goes, and
// ready once it printed the port it listens on as its first line.
class ScriptProcess
{
public:
    bool start(const QString& script, const QStringList& arguments)
    {
        m_process.setProgram("/usr/bin/python3");
        m_process.setArguments(QStringList{LODRIN_TEST_SUPPORT_DIR "/ftp/" + script} + arguments +
                               QStringList{"--stdin-watch"});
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
    int port() const { return m_port; }
    // Ends the process at once; its sockets close with it.
    void kill()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    ~ScriptProcess() { kill(); }

private:
    QProcess m_process;
    int m_port = 0;
};
