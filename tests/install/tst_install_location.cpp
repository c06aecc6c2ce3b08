// Where the settings files live: beside a portable copy, in the user's configuration directory
// for an installed one.

#include "app/SettingsLocation.h"
#include "tests/support/FormFixture.h"
#include "tests/support/TestFiles.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Sets an environment variable for one scope, restoring the former value.
class TScopedEnv
{
public:
    // The former state is read before qputenv overwrites it. m_had is needed because qgetenv gives
    // empty bytes both for an unset variable and for one set to empty, and the destructor must
    // tell the two apart. The value is encoded with QFile::encodeName because every use passes a
    // path or an empty string.
    TScopedEnv(const char* name, const QString& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        qputenv(name, QFile::encodeName(value));
    }
    // A variable that was set, even to empty, gets its old bytes back; one that was unset is
    // removed again, so later slots see the environment as it was.
    ~TScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; every use here passes a
    // string literal.
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};


} // namespace

class TestSettingsLocation : public QObject
{
    Q_OBJECT

private slots:
    void installedCopy_data();
    void installedCopy();
    void userDirectory_data();
    void userDirectory();

    void portableCopyKeepsItsPathsUnchanged();
    void linkedIntoUsrIsInstalled();
    void stagedCopyLinkedOutsideIsPortable();
    void userDirectoryIsCreatedPrivate();
    void existingUserDirectoryKeepsItsMode();
    void installedWindowReadsAndWritesTheUserFiles();
};

// Without a root, /usr, /opt and /bin and any directory below them count as installed. Only whole
// leading components match, so /usrlocal, /optional, /binaries and /home/u/usr/bin are portable.
// With an absolute root other than /, a directory below the root is judged by the rest of its
// path: /tmp/stage/usr/bin under /tmp/stage is judged as /usr/bin. A directory installed on its
// own stays installed whatever the root, even when it equals the root.
void TestSettingsLocation::installedCopy_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("stagingRoot"); // empty: unset
    QTest::addColumn<bool>("installed");

    QTest::newRow("/usr/bin") << "/usr/bin"
                              << "" << true;
    QTest::newRow("/usr/local/bin") << "/usr/local/bin"
                                    << "" << true;
    QTest::newRow("/usr/lib/lodrin") << "/usr/lib/lodrin"
                                     << "" << true;
    QTest::newRow("/usr itself") << "/usr"
                                 << "" << true;
    QTest::newRow("/opt/lodrin/bin") << "/opt/lodrin/bin"
                                     << "" << true;
    QTest::newRow("/opt itself") << "/opt"
                                 << "" << true;
    QTest::newRow("/bin") << "/bin"
                          << "" << true;
    QTest::newRow("a copy in /tmp/x") << "/tmp/x"
                                      << "" << false;
    QTest::newRow("home build folder") << "/home/u/lodrin/build/src"
                                       << "" << false;
    QTest::newRow("usr below home") << "/home/u/usr/bin"
                                    << "" << false;
    QTest::newRow("/usrlocal is not /usr") << "/usrlocal/bin"
                                           << "" << false;
    QTest::newRow("/optional is not /opt") << "/optional"
                                           << "" << false;
    QTest::newRow("/binaries is not /bin") << "/binaries"
                                           << "" << false;
    QTest::newRow("/srv") << "/srv/lodrin"
                          << "" << false;
    QTest::newRow("the root") << ""
                              << "" << false;

    QTest::newRow("staged /usr/bin") << "/tmp/stage/usr/bin"
                                     << "/tmp/stage" << true;
    QTest::newRow("staged /opt") << "/tmp/stage/opt/lodrin"
                                 << "/tmp/stage" << true;
    QTest::newRow("staged root with slash") << "/tmp/stage/usr/bin"
                                            << "/tmp/stage/" << true;
    QTest::newRow("staged elsewhere") << "/tmp/stage/home/bin"
                                      << "/tmp/stage" << false;
    QTest::newRow("the staging root itself") << "/tmp/stage"
                                             << "/tmp/stage" << false;
    QTest::newRow("other root") << "/tmp/stage/usr/bin"
                                << "/tmp/other" << false;
    // /tmp/stagex is not below /tmp/stage: the root must end at a path separator, as with
    // /usrlocal and /usr.
    QTest::newRow("prefix of a name") << "/tmp/stagex/usr/bin"
                                      << "/tmp/stage" << false;
    QTest::newRow("outside the root: as usual") << "/usr/bin"
                                                << "/tmp/stage" << true;
    QTest::newRow("installed within the root") << "/usr/bin"
                                               << "/usr" << true;
    QTest::newRow("installed at the root") << "/usr/bin"
                                           << "/usr/bin" << true;
    QTest::newRow("relative root ignored") << "stage/usr/bin"
                                           << "stage" << false;
    QTest::newRow("root / ignored") << "/tmp/x"
                                    << "/" << false;
}

void TestSettingsLocation::installedCopy()
{
    QFETCH(QString, directory);
    QFETCH(QString, stagingRoot);
    QFETCH(bool, installed);
    // The environment starts empty rather than from the process, so the test's own variables
    // cannot change the outcome; an empty cell inserts nothing, and so means the variable is
    // absent.
    QProcessEnvironment env;
    if (!stagingRoot.isEmpty())
        env.insert(QStringLiteral("LODRIN_STAGING_ROOT"), stagingRoot);
    QCOMPARE(IsInstalledCopy(directory, env), installed);
}

// An absolute, non-empty XDG_CONFIG_HOME wins, with its trailing slash dropped; otherwise HOME
// plus /.config is used. The name lodrin is appended either way. HOME=/ gives /.config/lodrin,
// with no doubled slash.
void TestSettingsLocation::userDirectory_data()
{
    QTest::addColumn<QStringList>("variables"); // name=value pairs
    QTest::addColumn<QString>("expected");

    QTest::newRow("XDG_CONFIG_HOME")
        << QStringList{"HOME=/home/u", "XDG_CONFIG_HOME=/data/conf"} << "/data/conf/lodrin";
    QTest::newRow("trailing slash")
        << QStringList{"HOME=/home/u", "XDG_CONFIG_HOME=/data/conf/"} << "/data/conf/lodrin";
    QTest::newRow("unset") << QStringList{"HOME=/home/u"} << "/home/u/.config/lodrin";
    QTest::newRow("empty") << QStringList{"HOME=/home/u", "XDG_CONFIG_HOME="}
                           << "/home/u/.config/lodrin";
    QTest::newRow("relative: ignored")
        << QStringList{"HOME=/home/u", "XDG_CONFIG_HOME=conf"} << "/home/u/.config/lodrin";
    QTest::newRow("root's home") << QStringList{"HOME=/root"} << "/root/.config/lodrin";
    QTest::newRow("home is /") << QStringList{"HOME=/"} << "/.config/lodrin";
}

void TestSettingsLocation::userDirectory()
{
    QFETCH(QStringList, variables);
    QFETCH(QString, expected);
    QProcessEnvironment env;
    // section(0, 0) is the text before the first '=' and section(1) everything after it, so
    // "XDG_CONFIG_HOME=" inserts the variable with an empty value, which is the "empty" row.
    // std::as_const keeps the range-for from detaching the list.
    for (const QString& variable : std::as_const(variables))
        env.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    QCOMPARE(UserSettingsDirectory(env), expected);
}

void TestSettingsLocation::portableCopyKeepsItsPathsUnchanged()
{
    QTemporaryDir dir;
    // XDG_CONFIG_HOME points into the temporary directory, so the check at the end of this block
    // can show that a portable copy never creates the user directory.
    const TScopedEnv config("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")));
    const QString program = dir.filePath(QStringLiteral("program"));
    QVERIFY(QDir().mkdir(program));
    QCOMPARE(SettingsFilePathFor(program, QStringLiteral("Lodrin.ini")),
             program + QStringLiteral("/Lodrin.ini"));
    // A link to the folder stays as given: the files lie in the same place either way.
    const QString link = dir.filePath(QStringLiteral("link"));
    QVERIFY(QFile::link(program, link));
    QCOMPARE(SettingsFilePathFor(link, QStringLiteral("TextExt.txt")),
             link + QStringLiteral("/TextExt.txt"));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("config"))));

    // The fixture's form follows the same rule, keeping both of its files directly in f.Dir.
    TFormFixture f;
    QCOMPARE(f.Form->SettingsFilePath(), f.Dir.path() + QStringLiteral("/Lodrin.ini"));
    QCOMPARE(f.Form->TextExtFilePath(), f.Dir.path() + QStringLiteral("/TextExt.txt"));
}

void TestSettingsLocation::linkedIntoUsrIsInstalled()
{
    // A program directory that is a link to /usr/bin is judged by where it leads.
    QTemporaryDir dir;
    const TScopedEnv config("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")));
    const QString link = dir.filePath(QStringLiteral("bin"));
    QVERIFY(QFile::link(QStringLiteral("/usr/bin"), link));
    // The expected path lies under the XDG_CONFIG_HOME set above, so the user directory is made in
    // the temporary directory and not in the real one.
    QCOMPARE(SettingsFilePathFor(link, QStringLiteral("Lodrin.ini")),
             dir.filePath(QStringLiteral("config/lodrin/Lodrin.ini")));
}

// stage/usr/bin is below the root and counts as installed. stage/usr/share/lodrin is a link to a
// folder outside both the root and the system trees, so it is judged by its target and is
// portable. Its file path is still built from the link as given, not from the target.
void TestSettingsLocation::stagedCopyLinkedOutsideIsPortable()
{
    QTemporaryDir dir;
    const TScopedEnv root("LODRIN_STAGING_ROOT", dir.filePath(QStringLiteral("stage")));
    const TScopedEnv config("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("stage/usr/bin"))));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("stage/usr/share"))));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("portable"))));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("portable")),
                        dir.filePath(QStringLiteral("stage/usr/share/lodrin"))));

    QCOMPARE(SettingsFilePathFor(dir.filePath(QStringLiteral("stage/usr/bin")),
                                 QStringLiteral("Lodrin.ini")),
             dir.filePath(QStringLiteral("config/lodrin/Lodrin.ini")));
    const QString linked = dir.filePath(QStringLiteral("stage/usr/share/lodrin"));
    QCOMPARE(SettingsFilePathFor(linked, QStringLiteral("Lodrin.ini")),
             linked + QStringLiteral("/Lodrin.ini"));
}

void TestSettingsLocation::userDirectoryIsCreatedPrivate()
{
    QTemporaryDir dir;
    // XDG_CONFIG_HOME is set to empty, which the "empty" row shows is ignored, so HOME decides the
    // directory.
    const TScopedEnv config("XDG_CONFIG_HOME", QString());
    const TScopedEnv home("HOME", dir.filePath(QStringLiteral("home")));
    // Only home exists beforehand; both .config and .config/lodrin are left for
    // SettingsFilePathFor to create.
    QVERIFY(QDir().mkdir(dir.filePath(QStringLiteral("home"))));

    const QString path =
        SettingsFilePathFor(QStringLiteral("/usr/bin"), QStringLiteral("Lodrin.ini"));
    QCOMPARE(path, dir.filePath(QStringLiteral("home/.config/lodrin/Lodrin.ini")));
    QCOMPARE(ModeOf(dir.filePath(QStringLiteral("home/.config"))), mode_t(0700));
    QCOMPARE(ModeOf(dir.filePath(QStringLiteral("home/.config/lodrin"))), mode_t(0700));
    // Only the directories are made; the settings file itself is not created by asking for its
    // path.
    QVERIFY(!QFileInfo::exists(path));
}

// /opt/lodrin counts as installed, so the call looks up the user directory. A directory that
// already exists keeps mode 0750 and is not tightened to 0700; only this side effect is checked,
// and the returned path is ignored.
void TestSettingsLocation::existingUserDirectoryKeepsItsMode()
{
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("config"));
    const TScopedEnv variable("XDG_CONFIG_HOME", config);
    QVERIFY(QDir().mkpath(config + QStringLiteral("/lodrin")));
    QVERIFY(::chmod(QFile::encodeName(config + QStringLiteral("/lodrin")).constData(), 0750) == 0);
    SettingsFilePathFor(QStringLiteral("/opt/lodrin"), QStringLiteral("TextExt.txt"));
    QCOMPARE(ModeOf(config + QStringLiteral("/lodrin")), mode_t(0750));
}

// The staging root makes stage/usr/bin an installed copy, so the form reads the files prepared in
// the user directory. It then writes its changes back there and leaves the program directory
// without files.
void TestSettingsLocation::installedWindowReadsAndWritesTheUserFiles()
{
    QTemporaryDir dir;
    const QString stage = dir.filePath(QStringLiteral("stage"));
    const QString program = stage + QStringLiteral("/usr/bin");
    const QString user = dir.filePath(QStringLiteral("config/lodrin"));
    const TScopedEnv root("LODRIN_STAGING_ROOT", stage);
    const TScopedEnv config("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")));
    QVERIFY(QDir().mkpath(program));
    QVERIFY(QDir().mkpath(user));
    {
        // The enclosing block closes both QFiles, so their bytes reach the disk before the fixture
        // reads them.
        QFile ini(user + QStringLiteral("/Lodrin.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[CURRENT]\r\nHOST=ftp.example.jp\r\n[site]\r\nHOST=x\r\n");
        QFile ext(user + QStringLiteral("/TextExt.txt"));
        QVERIFY(ext.open(QIODevice::WriteOnly));
        ext.write(".html\r\n.cgi\r\n");
    }

    TFormFixture f({}, program);
    // The host shown comes from the CURRENT section, while the other section appears as a profile
    // name.
    QCOMPARE(f.Control<QLineEdit>("edHostName")->text(), QStringLiteral("ftp.example.jp"));
    QVERIFY(f.Control<QComboBox>("cbProfileName")->findText(QStringLiteral("site")) >= 0);
    QVERIFY(f.Control<QPlainTextEdit>("mmTextExt")->toPlainText().contains(QStringLiteral(".cgi")));

    f.Control<QLineEdit>("edHostName")->setText(QStringLiteral("ftp.example.org"));
    f.Form->SaveCurrentSettings();
    QFile ini(user + QStringLiteral("/Lodrin.ini"));
    QVERIFY(ini.open(QIODevice::ReadOnly));
    QVERIFY(ini.readAll().contains("HOST=ftp.example.org"));
    // No file was written beside the program; the save went only to the user directory.
    QVERIFY(QDir(program).entryList(QDir::Files).isEmpty());
}

int main(int argc, char** argv)
{
    // Must come before the QApplication is constructed, because the platform plugin is chosen
    // then; offscreen lets widgets exist without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestSettingsLocation test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_install_location.moc"
