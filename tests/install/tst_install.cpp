// The program as `cmake --install` lays it out, run from there: the layout, the desktop entry and
// Open With through its Exec line, and where an installed or a portable copy keeps its settings.

#include "app/HandOff.h"
#include "tests/support/FormFixture.h"
#include "tests/support/InstanceProcess.h"
#include "tests/support/TestFiles.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

// Installs the build once into a staged root in initTestCase(), then runs every test against that
// one tree, while init() and cleanup() give each test function and each data row its own scratch
// directory and instance channel.
class TestInstall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void layout_data();
    void layout();
    void icons_data();
    void icons();
    void manPageStatesArgumentsHandOffExitCodesAndFiles();
    void desktopEntryValidates();
    void desktopEntry();

    void installedCopyKeepsSettingsInTheUserDirectory_data();
    void installedCopyKeepsSettingsInTheUserDirectory();
    void portableCopyKeepsSettingsBesideIt();

    void openWithHandsEveryFileToTheRunningWindow();
    void openWithAndNoWindowOpensOneWithTheFiles();

private:
    // Maps an absolute install path into the staging root: mid(1) drops the leading slash so
    // filePath joins below m_stage, e.g. "/usr/bin" becomes <stage>/usr/bin; a path without that
    // slash would lose its first character.
    QString Staged(const QString& path) const { return m_stage.filePath(path.mid(1)); }
    QString DesktopValue(const QString& key) const;
    // The installed entry's Exec line with %F expanded to files, the program found as a
    // launcher finds it (on a PATH that holds the installed bin directory).
    QStringList OpenWithCommand(const QStringList& files) const;
    QProcessEnvironment Environment() const;
    int Terminate(QProcess& process) const;
    QStringList MakeFiles(const QStringList& names) const;

    // The DESTDIR install, made once and kept for the whole run, so every test reads the same
    // staged tree.
    QTemporaryDir m_stage;
    // Scratch directory recreated by init() and deleted by cleanup(); the home, config, site and
    // tools folders the tests use are all made inside it.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Channel made inside m_dir by init(); the hand-off test lists it as a directory to count
    // sockets.
    QString m_channel;
};

void TestInstall::initTestCase()
{
    // A failure here fails initTestCase, and QTest then runs none of the test functions.
    QVERIFY(m_stage.isValid());
    QProcess install;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // cmake --install prefixes every destination with DESTDIR, so the /usr prefix lands in
    // m_stage/usr and nothing is written to the real system.
    env.insert(QStringLiteral("DESTDIR"), m_stage.path());
    install.setProcessEnvironment(env);
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(LODRIN_CMAKE),
                  {QStringLiteral("--install"), QStringLiteral(LODRIN_BINARY_DIR),
                   QStringLiteral("--prefix"), QStringLiteral("/usr")});
    // The output is merged into one channel so that a failed install shows its messages, stdout
    // and stderr alike, in the failure text.
    QVERIFY(install.waitForFinished(60000));
    QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0,
             install.readAll().constData());
}

void TestInstall::init()
{
    // A fresh directory per test function and per data row, so settings written by one run can't
    // satisfy another's checks.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_channel = MakeInstanceChannel(m_dir->path());
    QVERIFY(!m_channel.isEmpty());
}

void TestInstall::cleanup()
{
    // The hand-off test sets this variable in this process with qputenv; it is cleared here so no
    // later test inherits it.
    qunsetenv("LODRIN_INSTANCE_DIR");
    m_dir.reset();
}

void TestInstall::layout_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("executable");
    QTest::newRow("program") << "/usr/bin/lodrin" << true;
    QTest::newRow("desktop entry") << "/usr/share/applications/lodrin.desktop" << false;
    QTest::newRow("manual page") << "/usr/share/man/man1/lodrin.1.gz" << false;
    QTest::newRow("copyright") << "/usr/share/doc/lodrin/copyright" << false;
    QTest::newRow("scalable icon") << "/usr/share/icons/hicolor/scalable/apps/lodrin.svg" << false;
}

void TestInstall::layout()
{
    QFETCH(QString, path);
    QFETCH(bool, executable);
    const QFileInfo file(Staged(path));
    QVERIFY2(file.isFile(), qPrintable(path));
    // Compared both ways: the program must be executable and every data file must not be.
    QCOMPARE(file.isExecutable(), executable);
    // Nothing else lands in bin/: no settings file, no library.
    QCOMPARE(QDir(Staged(QStringLiteral("/usr/bin"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("lodrin")});
}

void TestInstall::icons_data()
{
    QTest::addColumn<int>("size");
    // Rows are named like "48x48"; each size is checked on its own row.
    for (int size : {16, 32, 48, 128, 256})
        QTest::addRow("%dx%d", size, size) << size;
}

void TestInstall::icons()
{
    QFETCH(int, size);
    const QString path =
        Staged(QStringLiteral("/usr/share/icons/hicolor/%1x%1/apps/lodrin.png").arg(size));
    const QImage icon(path);
    QVERIFY2(!icon.isNull(), qPrintable(path));
    QCOMPARE(icon.size(), QSize(size, size));
    // The artwork: the 32 x 32 program icon's blue ground at its middle left edge.
    const QImage art(QStringLiteral(":/lodrin/lodrin.png"));
    // Pixel (3, 16) of the 32 x 32 artwork is scaled to each size as (size*3/32, size/2), e.g. 48
    // gives (4, 24) after integer division and 16 gives (1, 8); a summed channel difference under
    // 60 leaves room for the blur that resizing adds.
    const QColor expected = art.pixelColor(3, 16);
    const QColor seen = icon.pixelColor(size * 3 / 32, size / 2);
    QVERIFY2(qAbs(seen.red() - expected.red()) + qAbs(seen.green() - expected.green()) +
                     qAbs(seen.blue() - expected.blue()) <
                 60,
             qPrintable(seen.name() + QStringLiteral(" vs ") + expected.name()));
}

void TestInstall::manPageStatesArgumentsHandOffExitCodesAndFiles()
{
    QProcess gzip;
    // gzip -dc writes the decompressed page to stdout, so the staged file is read without being
    // changed.
    gzip.start(QStringLiteral("gzip"),
               {QStringLiteral("-dc"), Staged(QStringLiteral("/usr/share/man/man1/lodrin.1.gz"))});
    QVERIFY(gzip.waitForFinished(10000));
    QCOMPARE(gzip.exitCode(), 0);
    const QString page = QString::fromUtf8(gzip.readAllStandardOutput());
    // Each string must appear somewhere in the page; order and section placement are not checked.
    for (const char* text :
         {".TH LODRIN 1", ".SH SYNOPSIS", "FILE", ".SH HAND-OFF", ".SH EXIT STATUS", "Lodrin.ini",
          "TextExt.txt", "TrustedCertificates.txt", "~/.config/lodrin/", "XDG_CONFIG_HOME",
          "the executable's directory"})
        QVERIFY2(page.contains(QLatin1String(text)), text);
    QVERIFY(!page.contains(QLatin1Char('@'))); // every placeholder was filled
}

void TestInstall::desktopEntryValidates()
{
    const QString validator =
        QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    // A missing validator fails the test instead of skipping it.
    QVERIFY2(!validator.isEmpty(), "desktop-file-validate (desktop-file-utils) is missing");
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(validator, {Staged(QStringLiteral("/usr/share/applications/lodrin.desktop"))});
    QVERIFY(validate.waitForFinished(10000));
    const QByteArray output = validate.readAll();
    // Warnings count as failure too: the validator must exit 0 and print nothing.
    QVERIFY2(validate.exitCode() == 0 && output.isEmpty(), output.constData());
}

// Reads the staged entry afresh on each call and returns the value of the first line that starts
// with "key="; the '=' in the prefix keeps "Name" from matching "Name[ja]=". An unreadable file, a
// missing key and an empty value all give an empty string.
QString TestInstall::DesktopValue(const QString& key) const
{
    QFile file(Staged(QStringLiteral("/usr/share/applications/lodrin.desktop")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString prefix = key + QLatin1Char('=');
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    }
    return {};
}

void TestInstall::desktopEntry()
{
    // OpenWithCommand depends on this exact form: one program field and one %F field.
    QCOMPARE(DesktopValue(QStringLiteral("Exec")), QStringLiteral("lodrin %F"));
    QCOMPARE(DesktopValue(QStringLiteral("Icon")), QStringLiteral("lodrin"));
    QCOMPARE(DesktopValue(QStringLiteral("Name")), QStringLiteral("Lodrin"));
    QCOMPARE(DesktopValue(QStringLiteral("Name[ja]")), QStringLiteral("Lodrin"));
    QVERIFY(!DesktopValue(QStringLiteral("Comment")).isEmpty());
    QCOMPARE(DesktopValue(QStringLiteral("Comment[ja]")),
             QStringLiteral("ホームページアップロード用簡易FTPクライアント"));
    // The MimeType value ends with ';', so the split leaves an empty last entry; the contains
    // checks below are unaffected by it.
    const QStringList types = DesktopValue(QStringLiteral("MimeType")).split(QLatin1Char(';'));
    for (const char* type : {"text/html", "application/xhtml+xml", "text/css", "image/png",
                             "image/jpeg", "image/gif", "image/svg+xml"})
        QVERIFY2(types.contains(QLatin1String(type)), type);
    // General types, and the parents of a general type (JSON is a kind of JavaScript, XML a
    // kind of text): where no other program lists a type, the desktop makes Lodrin its default.
    for (const char* type :
         {"text/plain", "application/json", "application/xml", "text/xml", "application/javascript",
          "text/javascript", "application/octet-stream"})
        QVERIFY2(!types.contains(QLatin1String(type)), type);
}

// Starts from InstanceEnvironment(m_channel) and points the staging root, HOME and XDG_CONFIG_HOME
// into the test's directory, so every settings path a child can choose lies under m_dir.
QProcessEnvironment TestInstall::Environment() const
{
    QProcessEnvironment env = InstanceEnvironment(m_channel);
    env.insert(QStringLiteral("LODRIN_STAGING_ROOT"), m_stage.path());
    env.insert(QStringLiteral("HOME"), m_dir->filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir->filePath(QStringLiteral("config")));
    return env;
}

// Returns the exit code of a normal exit, -1 if the process was still running after 20 s and had
// to be killed, or -2 after a crash; callers compare with 0, so both failure values fail the test.
int TestInstall::Terminate(QProcess& process) const
{
    process.terminate(); // SIGTERM closes the window the normal way, saving the settings
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

// Creates empty files below m_dir/site, making folders such as "css" or "画像" first; a file that
// can't be opened is left out of the result, which is why callers check its size.
QStringList TestInstall::MakeFiles(const QStringList& names) const
{
    QStringList paths;
    for (const QString& name : names) {
        const QString path = m_dir->filePath(QStringLiteral("site/") + name);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            paths << path;
    }
    return paths;
}

// With Exec "lodrin %F" and three files: "lodrin" is looked up only in the staged /usr/bin and
// becomes its full path, and %F expands to the three paths as separate entries, giving four
// entries. Names with spaces stay whole because each file is added as its own entry and never
// split. An unfound program gives an empty first entry.
QStringList TestInstall::OpenWithCommand(const QStringList& files) const
{
    QStringList command;
    for (const QString& field :
         DesktopValue(QStringLiteral("Exec")).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (field == QStringLiteral("%F"))
            command << files;
        else if (command.isEmpty())
            command << QStandardPaths::findExecutable(field, {Staged(QStringLiteral("/usr/bin"))});
        else
            command << field;
    }
    return command;
}

void TestInstall::installedCopyKeepsSettingsInTheUserDirectory_data()
{
    QTest::addColumn<bool>("xdgConfigHome");
    QTest::addColumn<QString>("expected"); // below the test's directory
    // The expected paths are relative to m_dir.
    QTest::newRow("XDG_CONFIG_HOME") << true << "config/lodrin";
    QTest::newRow("unset: ~/.config") << false << "home/.config/lodrin";
}

void TestInstall::installedCopyKeepsSettingsInTheUserDirectory()
{
    QFETCH(bool, xdgConfigHome);
    QFETCH(QString, expected);
    // HOME must exist for the fallback row, where the settings go to HOME/.config.
    QVERIFY(QDir().mkdir(m_dir->filePath(QStringLiteral("home"))));
    QProcessEnvironment env = Environment();
    // Without XDG_CONFIG_HOME the ~/.config fallback is exercised.
    if (!xdgConfigHome)
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));

    QProcess window;
    window.setProcessEnvironment(env);
    window.start(Staged(QStringLiteral("/usr/bin/lodrin")), {});
    QVERIFY(window.waitForStarted());
    QVERIFY(WaitForInstance(window, m_channel));
    QCOMPARE(Terminate(window), 0);

    const QString directory = m_dir->filePath(expected);
    QVERIFY2(QFileInfo(directory + QStringLiteral("/Lodrin.ini")).isFile(), qPrintable(directory));
    QVERIFY(QFileInfo(directory + QStringLiteral("/TextExt.txt")).isFile());
    // The settings directory and file must be readable only by their owner.
    QCOMPARE(ModeOf(directory), mode_t(0700));
    QCOMPARE(ModeOf(directory + QStringLiteral("/Lodrin.ini")), mode_t(0600));
    // The run wrote nothing beside the installed program.
    QCOMPARE(QDir(Staged(QStringLiteral("/usr/bin"))).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("lodrin")});
}

void TestInstall::portableCopyKeepsSettingsBesideIt()
{
    // The copy lives outside the staged tree, away from any /usr/bin path.
    const QString folder = m_dir->filePath(QStringLiteral("tools/lodrin"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(
        QFile::copy(Staged(QStringLiteral("/usr/bin/lodrin")), folder + QStringLiteral("/lodrin")));

    QProcess window;
    window.setProcessEnvironment(Environment());
    window.start(folder + QStringLiteral("/lodrin"), {});
    QVERIFY(window.waitForStarted());
    QVERIFY(WaitForInstance(window, m_channel));
    QCOMPARE(Terminate(window), 0);

    QVERIFY(QFileInfo(folder + QStringLiteral("/Lodrin.ini")).isFile());
    QVERIFY(QFileInfo(folder + QStringLiteral("/TextExt.txt")).isFile());
    // Neither user settings location is created, though HOME and XDG_CONFIG_HOME both point into
    // m_dir.
    QVERIFY(!QFileInfo::exists(m_dir->filePath(QStringLiteral("config"))));
    QVERIFY(!QFileInfo::exists(m_dir->filePath(QStringLiteral("home/.config"))));
}

void TestInstall::openWithHandsEveryFileToTheRunningWindow()
{
    // The running window is this process's own, so its queue can be read afterwards. It is the
    // installed program's window: a start hands its files only to a window of the same settings.
    const QProcessEnvironment environment = Environment();
    // The in-process window gets the same four values the launcher gets; these are set in this
    // process's environment because the window runs here rather than as a child.
    const QStringList names{QStringLiteral("LODRIN_INSTANCE_DIR"),
                            QStringLiteral("LODRIN_STAGING_ROOT"), QStringLiteral("HOME"),
                            QStringLiteral("XDG_CONFIG_HOME")};
    QList<QByteArray> previous;
    for (const QString& name : names) {
        // qgetenv gives a null array for an unset variable, so the restore can unset it again
        // instead of leaving it set to empty.
        previous << qgetenv(qPrintable(name));
        qputenv(qPrintable(name), QFile::encodeName(environment.value(name)));
    }
    // Runs on every exit from this function, including an early return from a failed QVERIFY or
    // QCOMPARE.
    const auto restore = qScopeGuard([&] {
        for (qsizetype i = 0; i < names.size(); ++i) {
            if (previous[i].isNull())
                qunsetenv(qPrintable(names[i]));
            else
                qputenv(qPrintable(names[i]), previous[i]);
        }
    });
    TFormFixture window({}, Staged(QStringLiteral("/usr/bin")));
    const auto server = ServeHandOffs(*window.Form);
    QVERIFY(server && server->IsListening());

    const QStringList files =
        MakeFiles({QStringLiteral("index.html"), QStringLiteral("css/site style.css"),
                   QStringLiteral("画像/ロゴ.png")});
    QCOMPARE(files.size(), 3);
    const QStringList command = OpenWithCommand(files);
    // The program plus the three files.
    QCOMPARE(command.size(), 4);
    QCOMPARE(command.first(), Staged(QStringLiteral("/usr/bin/lodrin")));

    QProcess launcher;
    launcher.setProcessEnvironment(Environment());
    // Waiting through the spy runs this process's event loop, which the in-process server needs in
    // order to accept the launcher's hand-off; waitForFinished would block that loop.
    QSignalSpy finished(&launcher, &QProcess::finished);
    launcher.start(command.first(), command.mid(1));
    QVERIFY(launcher.waitForStarted());
    QVERIFY(finished.wait(20000));
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    // A launcher that handed its files to a window ends with code 1, not 0, and prints nothing.
    QCOMPARE(launcher.exitCode(), 1);
    QCOMPARE(launcher.readAllStandardOutput(), QByteArray());
    QCOMPARE(launcher.readAllStandardError(), QByteArray());
    QCOMPARE(window.Form->UploadQueue().Items(), files);
    // The launcher opened no window of its own: the window's socket is the only one.
    QCOMPARE(QDir(m_channel).entryList(QDir::System | QDir::Files).size(), 1);
}

void TestInstall::openWithAndNoWindowOpensOneWithTheFiles()
{
    const QStringList files =
        MakeFiles({QStringLiteral("a.html"), QStringLiteral("b c.css"), QStringLiteral("d.js")});
    const QStringList command = OpenWithCommand(files);

    QProcess launcher;
    launcher.setProcessEnvironment(Environment());
    launcher.start(command.first(), command.mid(1));
    QVERIFY(launcher.waitForStarted());
    // It becomes the running window: its socket appears and it stays.
    QVERIFY(WaitForInstance(launcher, m_channel));
    QCOMPARE(launcher.state(), QProcess::Running);

    // A second Open With now goes to that window and ends with code 1.
    QProcess second;
    second.setProcessEnvironment(Environment());
    second.start(command.first(), command.mid(1));
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 1);
    // The second launcher is waited on first, so the window is still running when it hands its
    // files off.
    QCOMPARE(Terminate(launcher), 0);

    // The window queues the files in the order given, as a start with these arguments does.
    TFormFixture window(command.mid(1));
    QCOMPARE(window.Form->UploadQueue().Items(), files);
}

int main(int argc, char** argv)
{
    // Set before QApplication is built, since the platform plugin is chosen at construction; no
    // display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestInstall test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_install.moc"
