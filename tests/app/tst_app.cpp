// The main window's shell: the program directory, the control-state rules, the log pane and the
// exception handler.

#include "app/LogPane.h"
#include "app/Screen.h"
#include "ftp/IdException.h"
#include "tests/support/FormFixture.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <functional>

// Each private slot is a test that QTest::qExec runs in order; the *_data slots supply rows to the
// test of the same name, and init() runs before each test.
class TestApp : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // These globals and the screen cursor outlive a test's fixture, so without this reset one
        // test's busy or connected state would leak into the next.
        IsConnected = IsBusy = AbortRequested = false;
        Screen().SetCursor(crDefault);
    }

    void programDirectory_data();
    void programDirectory();

    void startState();

    void transferConditions_data();
    void transferConditions();
    void idleEventRefreshes();
    void idleRefreshDoesNotSpinTheLoop();
    void idleRefreshWhileBusy();
    void disconnectFollowsConnection();
    void busyAndWaitingStates();
    void runRefusedLeavesSettingsEditable();

    void addLogTrims_data();
    void addLogTrims();
    void addLogBlankTextChangesNothing();
    void addLogKeepsFiveHundredLines();
    void addLogBoundsCharacters();
    void addLogBurstShowsWhatEachAppendWould();

    void socketErrorEscapingAHandler();
    void otherErrorEscapingAHandler();

    void keys();
    void newWindowStartsTheExecutable();
};

// Windows paths lose their last backslash part but keep a bare drive ("D:\\x.exe" gives "D:"); a
// POSIX file at the root gives an empty string, and spaces inside a directory name stay.
void TestApp::programDirectory_data()
{
    QTest::addColumn<QString>("executable");
    QTest::addColumn<int>("style");
    QTest::addColumn<QString>("directory");
    const int posix = int(PathStyle::Posix), windows = int(PathStyle::Windows);
    QTest::newRow("windows dir") << "C:\\Tools\\x.exe" << windows << "C:\\Tools";
    QTest::newRow("windows root") << "D:\\x.exe" << windows << "D:";
    QTest::newRow("posix dir") << "/usr/local/bin/lodrin" << posix << "/usr/local/bin";
    QTest::newRow("posix root") << "/lodrin" << posix << "";
    QTest::newRow("posix nested") << "/opt/Lodrin 2/lodrin" << posix << "/opt/Lodrin 2";
}

void TestApp::programDirectory()
{
    QFETCH(QString, executable);
    // The style is carried in the table as an int and cast back to PathStyle for the call.
    QFETCH(int, style);
    QFETCH(QString, directory);
    QCOMPARE(ProgramDirectoryOf(executable, PathStyle(style)), directory);
}

// Checks the window as built, before any idle refresh has run.
void TestApp::startState()
{
    TFormFixture f;
    QCOMPARE(f.ProgramDir(), f.Dir.path());
    // The expected title ends in a space after the program name.
    QCOMPARE(f.Form->windowTitle(), QStringLiteral("Lodrin "));
    QCOMPARE(f.Form->size(), QSize(473, 409));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    QCOMPARE(f.Form->minimumSize(), f.Form->maximumSize());
    QVERIFY(!f.Control<QPushButton>("UploadBtn")->isEnabled());
    QVERIFY(!f.Control<QPushButton>("AbortBtn")->isEnabled());
    QVERIFY(!f.Control<QPushButton>("DisconnectBtn")->isEnabled());
    QVERIFY(f.Control<QTabWidget>("pcSession")->isEnabled());
    QCOMPARE(f.Control<QTabWidget>("pcSession")->currentIndex(), 0);
    QCOMPARE(f.Control<QLabel>("lbConnection")->text(), QStringLiteral("未接続"));
    QCOMPARE(f.Control<QLabel>("lbTransaction")->text(), QStringLiteral("転送待ち"));
    QCOMPARE(f.Control<QLabel>("lbWaitNum")->text(), QStringLiteral("0"));
    QCOMPARE(f.Control<QPlainTextEdit>("mmTextExt")->toPlainText(),
             QStringLiteral(".htm\n.html\n.css\n.js\n.txt\n.cgi\n.pm\n.pl"));
    QCOMPARE(f.Control<QComboBox>("cbProxyType")->count(), 6);
    // Six proxy types are listed but none is selected, so currentIndex is -1.
    QCOMPARE(f.Control<QComboBox>("cbProxyType")->currentIndex(), -1);
    QCOMPARE(f.Control<QComboBox>("cbProxyType")->itemText(5), QStringLiteral("Transparent"));
    QCOMPARE(f.Control<QLineEdit>("edPassword")->echoMode(), QLineEdit::Password);
    QCOMPARE(f.Control<QLineEdit>("edTimeOut")->text(), QStringLiteral("60"));
    QCOMPARE(f.Control<QLineEdit>("edPort")->text(), QStringLiteral("21"));
    QCOMPARE(f.Control<QLineEdit>("edProxyPort")->text(), QStringLiteral("0"));
    QVERIFY(f.Control<QCheckBox>("ckSavePassword")->isChecked());
    QVERIFY(!f.Control<QCheckBox>("ckPassive")->isChecked());
    QCOMPARE(f.Control<QPushButton>("SaveBtn")->toolTip(),
             QStringLiteral("現在のプロファイルを保存"));
    QCOMPARE(f.Control<QPushButton>("ClearBtn")->toolTip(),
             QStringLiteral("選択した転送待ちファイルを削除"));
    QVERIFY(f.Control<QPushButton>("CloseBtn")->toolTip().isEmpty());
    QCOMPARE(f.Control<QLabel>("Label1")->buddy(), f.Control<QWidget>("cbProfileName"));
    QCOMPARE(f.Control<QLabel>("Label8")->buddy(), f.Control<QWidget>("edLocalHomeDir"));
    QCOMPARE(f.Form->OpenDialog1.Title, QStringLiteral("アップロードするファイル"));
    QCOMPARE(f.Form->IdFTP1.SendBufferSize, 8196);
    QCOMPARE(f.Form->IdAntiFreeze1.IdleTimeOut, 50);
    QVERIFY(!f.Form->IdAntiFreeze1.OnlyWhenIdle);
    QVERIFY(f.Form->acceptDrops());
    // Joining to an empty string passes both when the log has no lines and when its lines are all
    // empty.
    QVERIFY(f.Form->LogLines().join(QString()).isEmpty());
}

// Each condition that the Transfer button needs, failing alone.
void TestApp::transferConditions_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value"); // "<dir>" and "<file>" stand for the fixture's paths
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("enabled");
    // An empty field name leaves every field as FillTransferFields set it, so only `busy` varies
    // between the first two rows.
    QTest::newRow("all filled") << ""
                                << "" << false << true;
    QTest::newRow("busy") << ""
                          << "" << true << false;
    QTest::newRow("no host") << "edHostName"
                             << "" << false << false;
    QTest::newRow("no user") << "edUserId"
                             << "" << false << false;
    QTest::newRow("no password") << "edPassword"
                                 << "" << false << false;
    QTest::newRow("no remote top") << "edHostHomeDir"
                                   << "" << false << false;
    // The local top must be an existing directory and the upload file an existing file; a missing
    // path, or the other kind of entry, disables the button.
    QTest::newRow("local top missing") << "edLocalHomeDir"
                                       << "<dir>/none" << false << false;
    QTest::newRow("local top a file") << "edLocalHomeDir"
                                      << "<file>" << false << false;
    QTest::newRow("upload file missing") << "cbUploadFile"
                                         << "<dir>/none.html" << false << false;
    QTest::newRow("upload file a directory") << "cbUploadFile"
                                             << "<dir>" << false << false;
    QTest::newRow("no remote directory") << "edUploadDir"
                                         << "" << false << false;
    // A single space counts as filled for host, password and remote directory, so these three rows
    // expect the button enabled.
    QTest::newRow("blank host counts") << "edHostName"
                                       << " " << false << true;
    QTest::newRow("blank password counts") << "edPassword"
                                           << " " << false << true;
    QTest::newRow("blank remote directory counts") << "edUploadDir"
                                                   << " " << false << true;
}

// Fills every field the Transfer button needs; `dir` and `file` must already exist for the button
// to be enabled.
static void FillTransferFields(TFormFixture& f, const QString& dir, const QString& file)
{
    f.Control<QLineEdit>("edHostName")->setText(QStringLiteral("127.0.0.1"));
    f.Control<QLineEdit>("edUserId")->setText(QStringLiteral("user"));
    f.Control<QLineEdit>("edPassword")->setText(QStringLiteral("secret"));
    f.Control<QLineEdit>("edHostHomeDir")->setText(QStringLiteral("/public_html"));
    f.Control<QLineEdit>("edLocalHomeDir")->setText(dir);
    // The upload file is an editable combo box, so its text is set through setEditText, not an
    // item.
    f.Control<QComboBox>("cbUploadFile")->setEditText(file);
    f.Control<QLineEdit>("edUploadDir")->setText(QStringLiteral("/public_html"));
}

void TestApp::transferConditions()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(bool, busy);
    QFETCH(bool, enabled);

    TFormFixture f;
    // A real directory and an empty index.html are created under the fixture's directory so the
    // existence checks can pass.
    const QString site = f.Dir.path() + QStringLiteral("/site");
    QVERIFY(QDir().mkpath(site));
    const QString file = site + QStringLiteral("/index.html");
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.close();
    FillTransferFields(f, site, file);

    // Placeholders are replaced only after the paths exist; for example "<dir>/none" becomes site
    // + "/none", a path that was never created.
    value.replace(QStringLiteral("<dir>"), site).replace(QStringLiteral("<file>"), file);
    if (field == QLatin1String("cbUploadFile"))
        f.Control<QComboBox>("cbUploadFile")->setEditText(value);
    else if (!field.isEmpty())
        f.Control<QLineEdit>(field.toLatin1().constData())->setText(value);
    IsBusy = busy;

    // ApplicationIdle is called directly, so the button rules apply without running an event loop.
    f.Form->ApplicationIdle();
    QCOMPARE(f.Control<QPushButton>("UploadBtn")->isEnabled(), enabled);
}

// Runs a real event loop (one that waits, as the application's does) until done() holds.
static bool RunEventLoopUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

void TestApp::idleEventRefreshes()
{
    TFormFixture f;
    auto* disconnect = f.Control<QPushButton>("DisconnectBtn");
    IsConnected = true;
    // Nothing refreshes until the event loop is about to wait; processing events alone, as the
    // FTP client's pump does, is no idle pass.
    QCoreApplication::processEvents();
    // processEvents alone has not refreshed, so the button still shows the earlier unconnected
    // state.
    QVERIFY(!disconnect->isEnabled());
    // Only a loop that waits refreshes, enabling the button; clearing the flag then disables it on
    // a later wait.
    QVERIFY(RunEventLoopUntil([&] { return disconnect->isEnabled(); }));
    IsConnected = false;
    QVERIFY(RunEventLoopUntil([&] { return !disconnect->isEnabled(); }));
}

// A refresh that posted events although nothing changed would wake the loop at once, over and
// over. With the fields filled, the hourglass shown and every button set, a quiet loop waits.
void TestApp::idleRefreshDoesNotSpinTheLoop()
{
    TFormFixture f;
    f.Form->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.Form.get()));
    const QString file = f.Dir.filePath(QStringLiteral("a.html"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.close();
    FillTransferFields(f, f.Dir.path(), file);
    IsBusy = true;
    IsConnected = true;
    // Waiting until the busy refresh has enabled Abort lets the one-off changes settle before
    // waits are counted.
    QVERIFY(RunEventLoopUntil([&] { return f.Control<QPushButton>("AbortBtn")->isEnabled(); }));

    int waits = 0;
    // The dispatcher emits aboutToBlock each time the loop is about to wait; a refresh that keeps
    // posting events wakes it again at once, which drives this count to 50 or more within the 300
    // ms.
    const auto counter = connect(QAbstractEventDispatcher::instance(),
                                 &QAbstractEventDispatcher::aboutToBlock, this, [&] { ++waits; });
    QEventLoop loop;
    QTimer::singleShot(300, &loop, &QEventLoop::quit);
    loop.exec();
    // The connection is dropped before `waits`, which the lambda captures by reference, goes out
    // of scope.
    disconnect(counter);
    QVERIFY2(waits < 50, qPrintable(QStringLiteral("the loop woke %1 times").arg(waits)));
    IsBusy = false;
    IsConnected = false;
    // A non-busy refresh removes the override cursor the busy state put up, so it does not outlive
    // this test.
    f.Form->ApplicationIdle();
}

void TestApp::idleRefreshWhileBusy()
{
    TFormFixture f;
    const QString site = f.Dir.path();
    const QString file = site + QStringLiteral("/a.html");
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.close();
    FillTransferFields(f, site, file);
    f.Form->ApplicationIdle();
    QVERIFY(f.Control<QPushButton>("UploadBtn")->isEnabled());

    IsBusy = true;
    f.Form->ApplicationIdle();
    // A busy refresh sets the hourglass both in Screen() and as one application override cursor
    // with the wait shape.
    QCOMPARE(Screen().Cursor(), crHourGlass);
    QVERIFY(QGuiApplication::overrideCursor());
    QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    QVERIFY(f.Control<QPushButton>("AbortBtn")->isEnabled());
    QVERIFY(!f.Control<QTabWidget>("pcSession")->isEnabled());
    QVERIFY(!f.Control<QPushButton>("UploadBtn")->isEnabled());

    // Refreshing again changes nothing, and in particular stacks no second override cursor.
    f.Form->ApplicationIdle();
    IsBusy = false;
    f.Form->ApplicationIdle();
    // The cursor returns to the form's DefaultCursor, which the test does not assume is crDefault.
    QCOMPARE(Screen().Cursor(), f.Form->DefaultCursor());
    QVERIFY(!QGuiApplication::overrideCursor());
    QVERIFY(f.Control<QTabWidget>("pcSession")->isEnabled());
    QVERIFY(f.Control<QPushButton>("UploadBtn")->isEnabled());
}

void TestApp::disconnectFollowsConnection()
{
    TFormFixture f;
    // Disconnect follows IsConnected alone, whether or not the window is busy.
    for (bool busy : {false, true}) {
        IsBusy = busy;
        IsConnected = true;
        f.Form->ApplicationIdle();
        QVERIFY(f.Control<QPushButton>("DisconnectBtn")->isEnabled());
        IsConnected = false;
        f.Form->ApplicationIdle();
        QVERIFY(!f.Control<QPushButton>("DisconnectBtn")->isEnabled());
    }
}

void TestApp::busyAndWaitingStates()
{
    TFormFixture f;
    auto* pc = f.Control<QTabWidget>("pcSession");
    auto* upload = f.Control<QPushButton>("UploadBtn");
    auto* abort = f.Control<QPushButton>("AbortBtn");
    auto* state = f.Control<QLabel>("lbTransaction");

    f.Form->EnterBusyState();
    QVERIFY(IsBusy);
    QVERIFY(!pc->isEnabled()); // as the refresh would set it: no settings page while busy
    QVERIFY(!upload->isEnabled());
    QVERIFY(abort->isEnabled());
    QCOMPARE(state->text(), QStringLiteral("転送中"));

    f.Form->ApplicationIdle(); // the hourglass comes with a refresh while busy
    QCOMPARE(Screen().Cursor(), crHourGlass);

    f.Form->LeaveBusyState();
    QVERIFY(!IsBusy);
    QVERIFY(pc->isEnabled());
    QVERIFY(upload->isEnabled());
    QVERIFY(!abort->isEnabled());
    QCOMPARE(Screen().Cursor(), f.Form->DefaultCursor());
    QCOMPARE(state->text(), QStringLiteral("転送待ち"));

    // The next refresh applies its own rules again.
    f.Form->ApplicationIdle();
    QVERIFY(pc->isEnabled());
    QVERIFY(!upload->isEnabled()); // the fields are empty
}

// A run the window refuses at once (a port it cannot use) ends in the waiting state with the
// settings pages usable before any idle refresh, so the user can mend the port straight away.
void TestApp::runRefusedLeavesSettingsEditable()
{
    TFormFixture f;
    const QString site = f.Dir.path() + QStringLiteral("/site");
    QVERIFY(QDir().mkpath(site));
    const QString file = site + QStringLiteral("/index.html");
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.close();
    FillTransferFields(f, site, file);
    // Port "0" is the value the window refuses when the run starts.
    f.Control<QLineEdit>("edPort")->setText(QStringLiteral("0"));
    f.Form->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.Form.get()));
    f.Form->ApplicationIdle();
    auto* upload = f.Control<QPushButton>("UploadBtn");
    QVERIFY(upload->isEnabled());

    // The run begins and is refused within the click, so the checks below need no event loop.
    QTest::mouseClick(upload, Qt::LeftButton); // the run happens inside the click
    QVERIFY(!IsBusy);
    QVERIFY(f.Control<QTabWidget>("pcSession")->isEnabled());
    QCOMPARE(f.Control<QLabel>("lbTransaction")->text(), QStringLiteral("転送待ち"));
    QVERIFY(!f.Control<QPushButton>("AbortBtn")->isEnabled());
    // The refusal writes exactly one log line, and it names the port value.
    QCOMPARE(f.Form->LogLines().size(), 1);
    QVERIFY2(f.Form->LogLines().constLast().contains(QStringLiteral("リモートポート '0'")),
             qPrintable(f.Form->LogLines().join('\n')));
}

// Each row's text goes through AddLog; characters up to code 32 are trimmed from both ends while
// '!' (code 33) stays, and CR LF, a lone LF or a lone CR each split the text into separate lines.
void TestApp::addLogTrims_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("blanks around") << "  abc  " << QStringList{"abc"};
    // The literal is split after \x01 because a hex escape keeps reading hex digits, and "\x01abc"
    // would be read as one escape.
    QTest::newRow("control characters around") << "\t\r\n\x01"
                                                  "abc\x1f\r\n"
                                               << QStringList{"abc"};
    QTest::newRow("reply with CR LF") << "220 ready\r\n" << QStringList{"220 ready"};
    QTest::newRow("inner CR LF") << "230-a\r\n230 b\r\n" << QStringList{"230-a", "230 b"};
    QTest::newRow("inner LF and CR") << "a\nb\rc" << QStringList{"a", "b", "c"};
    QTest::newRow("inner blanks kept") << "a  b" << QStringList{"a  b"};
    QTest::newRow("japanese") << QStringLiteral(" 転送を中止しました。 ")
                              << QStringList{QStringLiteral("転送を中止しました。")};
    QTest::newRow("character 33 kept") << "!x!" << QStringList{"!x!"};
}

void TestApp::addLogTrims()
{
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    TFormFixture f;
    // A line logged first shows the new lines are appended after it, not written in its place.
    f.Form->AddLog(QStringLiteral("first"));
    f.Form->AddLog(text);
    QCOMPARE(f.Form->LogLines(), QStringList{"first"} + lines);
}

void TestApp::addLogBlankTextChangesNothing()
{
    TFormFixture f;
    auto* log = f.Control<QPlainTextEdit>("reLog");
    f.Form->AddLog(QStringLiteral("one"));
    f.Form->AddLog(QStringLiteral("two"));
    f.Form->LogLines();
    QTextCursor start = log->textCursor();
    start.setPosition(0);
    log->setTextCursor(start);

    // Null, spaces only, tabs only and line breaks only all trim to nothing and must add no line.
    for (const QString& blank :
         {QString(), QStringLiteral("   "), QStringLiteral("\t\t"), QStringLiteral("\r\n\r\n")})
        f.Form->AddLog(blank);
    QCOMPARE(f.Form->LogLines(), (QStringList{"one", "two"}));
    // The caret placed at 0 stays there, so blank input leaves the document untouched.
    QCOMPARE(log->textCursor().position(), 0);
}

void TestApp::addLogKeepsFiveHundredLines()
{
    TFormFixture f;
    f.Form->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.Form.get()));
    auto* log = f.Control<QPlainTextEdit>("reLog");
    for (int i = 1; i <= 500; ++i)
        f.Form->AddLog(QStringLiteral("line %1").arg(i));
    QCOMPARE(f.Form->LogLines().size(), 500);
    QCOMPARE(f.Form->LogLines().front(), QStringLiteral("line 1"));

    f.Form->AddLog(QStringLiteral("line 501"));
    QCoreApplication::processEvents(); // the view follows on the next pass of the event loop
    const QStringList lines = log->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 500);
    QCOMPARE(lines.front(), QStringLiteral("line 2"));
    QCOMPARE(lines.back(), QStringLiteral("line 501"));
    // After appending, the caret sits at the end with no selection and the scroll bar is at the
    // bottom.
    QCOMPARE(log->textCursor().position(), log->document()->characterCount() - 1);
    QCOMPARE(log->textCursor().selectionStart(), log->textCursor().selectionEnd());
    QScrollBar* bar = log->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
}

void TestApp::addLogBoundsCharacters()
{
    TFormFixture f;
    // Three 200000-character lines together go past MaxChars, so the oldest lines must be dropped
    // to keep the joined text within it.
    const QString big(200000, QLatin1Char('x'));
    f.Form->AddLog(QStringLiteral("old"));
    for (int i = 0; i < 3; ++i)
        f.Form->AddLog(big);
    f.Form->AddLog(QStringLiteral("new"));
    const QStringList lines = f.Form->LogLines();
    QVERIFY(lines.join(QLatin1Char('\n')).size() <= TLogPane::MaxChars);
    QCOMPARE(lines.back(), QStringLiteral("new"));
    QVERIFY(!lines.contains(QStringLiteral("old")));

    f.Form->AddLog(QString(TLogPane::MaxChars + 10, QLatin1Char('y')));
    // One line longer than MaxChars is cut to exactly MaxChars characters and is the only line
    // left.
    QCOMPARE(f.Form->LogLines(), QStringList{QString(TLogPane::MaxChars, QLatin1Char('y'))});
}

// However the appends fall between passes of the event loop, the pane ends up showing what
// appending the lines one by one shows.
void TestApp::addLogBurstShowsWhatEachAppendWould()
{
    TFormFixture f;
    auto* log = f.Control<QPlainTextEdit>("reLog");
    QStringList expected;
    int n = 0;
    for (int burst : {3, 1, 700, 2, 499, 250, 251, 1}) {
        for (int i = 0; i < burst; ++i) {
            const QString line = QStringLiteral("%1 Upload Speed ?").arg(++n);
            f.Form->AddLog(line);
            expected << line;
        }
        // The view follows within the pane's flush interval.
        QTRY_COMPARE(
            log->toPlainText(),
            expected.mid(std::max<qsizetype>(0, expected.size() - 500)).join(QLatin1Char('\n')));
    }
}

// The exception thrown from within the About click must reach the window's handler, which marks
// the session lost, leaves the busy state, logs a fixed line in place of the exception text and
// shows no message box.
void TestApp::socketErrorEscapingAHandler()
{
    TFormFixture f;
    IsConnected = true;
    f.Control<QLabel>("lbConnection")->setText(QStringLiteral("接続"));
    f.Form->EnterBusyState();
    f.Services->OnExecDialog = [](QDialog&) -> int {
        throw EIdSocketError("Socket Error # 104\r\nConnection reset by peer.", 104);
    };
    f.Control<QPushButton>("AboutBtn")->click();

    QVERIFY(!IsConnected);
    QVERIFY(!IsBusy);
    QCOMPARE(f.Control<QLabel>("lbConnection")->text(), QStringLiteral("未接続"));
    QVERIFY(!f.Control<QPushButton>("AbortBtn")->isEnabled());
    QCOMPARE(f.Control<QLabel>("lbTransaction")->text(), QStringLiteral("転送待ち"));
    QVERIFY(f.Control<QTabWidget>("pcSession")->isEnabled());
    QCOMPARE(f.Form->LogLines(), QStringList{"サーバーとの接続がリセットされました"});
    QVERIFY(f.Services->MessageBoxes.empty());
}

void TestApp::otherErrorEscapingAHandler()
{
    TFormFixture f;
    IsConnected = true;
    // Any other exception has its own message logged as it stands, and the connection flag is left
    // alone.
    f.Services->OnExecDialog = [](QDialog&) -> int {
        throw EConvertError("'abc' は整数ではありません");
    };
    f.Control<QPushButton>("AboutBtn")->click();
    QVERIFY(IsConnected); // only a socket error marks the session lost
    QCOMPARE(f.Form->LogLines(), QStringList{QStringLiteral("'abc' は整数ではありません")});
    QVERIFY(f.Services->MessageBoxes.empty());
}

void TestApp::keys()
{
    TFormFixture f;
    f.Form->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.Form.get()));
    // Esc clicks Close, which closes the window.
    auto* host = f.Control<QLineEdit>("edHostName");
    // Esc is sent to an edit box with focus, so the key must reach the window's Close handling
    // from a child.
    host->setFocus();
    QTest::keyClick(host, Qt::Key_Escape);
    QVERIFY(!f.Form->isVisible());

    // Enter in an edit box clicks the Transfer button, only when it is enabled.
    f.Form->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.Form.get()));
    auto* upload = f.Control<QPushButton>("UploadBtn");
    int clicks = 0;
    connect(upload, &QPushButton::clicked, this, [&] { ++clicks; });
    // Transfer is disabled after a fresh fixture, so Enter clicks nothing; enabling the button by
    // hand, with no refresh, is enough for the second Enter to click it once.
    QTest::keyClick(host, Qt::Key_Return);
    QCOMPARE(clicks, 0);
    upload->setEnabled(true);
    QTest::keyClick(host, Qt::Key_Return);
    QCOMPARE(clicks, 1);
    f.Form->hide();
}

// The button starts the executable found in the program directory, which the fixture makes its own
// directory, recorded in StartedPrograms instead of being run.
void TestApp::newWindowStartsTheExecutable()
{
    TFormFixture f;
    f.Control<QPushButton>("NewWindowBtn")->click();
    QCOMPARE(f.Services->StartedPrograms, QStringList{f.Dir.path() + QStringLiteral("/lodrin")});
}

int main(int argc, char** argv)
{
    // The platform plugin is chosen when QApplication is built, so the variable is set before it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestApp test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_app.moc"
