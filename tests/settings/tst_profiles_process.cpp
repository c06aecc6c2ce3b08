// The real executable in a process of its own: the profile search at start-up, and a termination
// signal that ends it even when the values cannot be saved.

#include "ini/IniFile.h"
#include "tests/support/InstanceProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestProfilesProcess : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void searchAtStartSelectsTheMatchingProfile();
    void terminationEndsItWhenSavingFails();

private:
    // Starts a copy of the executable whose program directory is m_program, and waits until its
    // window serves hand-offs, which it does once start-up has run.
    bool Start(QProcess& process, const QStringList& arguments);
    // Sends SIGTERM and waits for the process to end; its exit code, or -1 when it did not end.
    int Terminate(QProcess& process);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_program;
    QString m_channel;
};

void TestProfilesProcess::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_program = m_dir->filePath("program");
    m_channel = MakeInstanceChannel(m_dir->path());
    QVERIFY(!m_channel.isEmpty());
    QVERIFY(QDir().mkpath(m_program));
    QVERIFY(QFile::copy(QStringLiteral(LODRIN_EXECUTABLE), m_program + "/lodrin"));
}

bool TestProfilesProcess::Start(QProcess& process, const QStringList& arguments)
{
    process.setProcessEnvironment(InstanceEnvironment(m_channel));
    process.start(m_program + "/lodrin", arguments);
    return process.waitForStarted() && WaitForInstance(process, m_channel);
}

int TestProfilesProcess::Terminate(QProcess& process)
{
    process.terminate();
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

void TestProfilesProcess::searchAtStartSelectsTheMatchingProfile()
{
    // Three profiles with different local tops; the file lies below the second one's. Beta sorts
    // before CURRENT and Gamma, so the search stopped at it only if its remote directory was
    // found.
    const QString sites = m_dir->filePath("sites");
    for (const char* site : {"alpha", "beta/docs", "gamma"})
        QVERIFY(QDir().mkpath(sites + "/" + site));
    const QString page = sites + "/beta/docs/index.html";
    QFile file(page);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    QString ini = "[CURRENT]\r\nSEARCH_PROFILE=1\r\nPROFILE=Alpha\r\n"
                  "[Alpha]\r\nHOST=alpha.example.jp\r\nDIR=/alpha\r\nLOCDIR=%1/alpha\r\n"
                  "[Beta]\r\nHOST=beta.example.jp\r\nDIR=/www/beta\r\nLOCDIR=%1/beta\r\n"
                  "[Gamma]\r\nHOST=gamma.example.jp\r\nDIR=/gamma\r\nLOCDIR=%1/gamma\r\n";
    const QString iniPath = m_program + "/Lodrin.ini";
    QFile settings(iniPath);
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write(QFile::encodeName(ini.arg(sites)));
    settings.close();

    QProcess process;
    QVERIFY(Start(process, {page}));
    QCOMPARE(Terminate(process), 0);

    // The close wrote what the window showed.
    const TIniFile saved(QFile::encodeName(iniPath).toStdString());
    QCOMPARE(saved.ReadString("CURRENT", "PROFILE", ""), std::string("Beta"));
    QCOMPARE(saved.ReadString("CURRENT", "HOST", ""), std::string("beta.example.jp"));
    QCOMPARE(saved.ReadString("CURRENT", "DIR", ""), std::string("/www/beta"));
    QCOMPARE(QString::fromStdString(saved.ReadString("CURRENT", "LOCDIR", "")), sites + "/beta");
}

void TestProfilesProcess::terminationEndsItWhenSavingFails()
{
    // A directory in the settings file's place: no save can succeed, whoever runs the test.
    QVERIFY(QDir(m_program).mkdir("Lodrin.ini"));
    QProcess process;
    QVERIFY(Start(process, {}));
    QCOMPARE(Terminate(process), 0);
}

QTEST_GUILESS_MAIN(TestProfilesProcess)
#include "tst_profiles_process.moc"
