// The profiles as a person uses them: keys, shortcuts and clicks on the real window, focus
// moving between the fields, and what a real FTP server (pyftpdlib) receives afterwards.

#include "tests/support/FormFixture.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ftp/FtpTestKit.h"
#include "text/Cp932.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <functional>

namespace {

using Step = std::function<void(TFormFixture&)>;

const QString kDisconnect = QStringLiteral("接続を切りますか？");
const QString kEnterName = QStringLiteral("プロファイル名を入力してください!");

QString Overwrite(const QString& name)
{
    return QStringLiteral("プロファイル「%1」を上書きしますか？").arg(name);
}

// A program directory with a settings file written from lines ("\n" becomes CR LF, CP932).
struct TProgramDir
{
    QTemporaryDir Dir;

    explicit TProgramDir(QString ini)
    {
        ini.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
        WriteAll(IniPath(), QByteArray::fromStdString(*Utf8ToCp932(ini.toStdString())));
    }
    QString Path() const { return Dir.path(); }
    QString IniPath() const { return Dir.filePath("Lodrin.ini"); }
    QString Ini() const
    {
        return QString::fromStdString(Cp932ToUtf8Keeping(ReadAll(IniPath()).toStdString()))
            .replace("\r\n", "\n");
    }
};

QLineEdit* Line(TFormFixture& f, const char* name)
{
    return f.Control<QLineEdit>(name);
}

QComboBox* ProfileBox(TFormFixture& f)
{
    return f.Control<QComboBox>("cbProfileName");
}

QStringList Questions(TFormFixture& f)
{
    QStringList texts;
    for (const TMessageBoxRequest& request : f.Services->MessageBoxes)
        texts << request.Text;
    return texts;
}

// The box keeps the focus itself and hands the keys to its line edit.
bool InProfileBox(TFormFixture& f)
{
    QWidget* focus = QApplication::focusWidget();
    return focus && (focus == ProfileBox(f) || focus == ProfileBox(f)->lineEdit());
}

void Show(TFormFixture& f)
{
    f.Form->show();
    QVERIFY(QTest::qWaitForWindowActive(f.Form.get()));
}

// A key as the focused control receives it; shortcuts fire as they do for a person.
void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // Without a focused control (one that was disabled while it had the focus), the window.
    QWidget* target = QApplication::focusWidget();
    if (!target)
        target = QApplication::activeWindow();
    QVERIFY(target);
    QTest::keyClick(target, key, modifiers);
}

void Alt(Qt::Key key)
{
    Key(key, Qt::AltModifier);
}

// Alt and a button's letter: the button clicks itself a moment later, as it shows the press.
void Press(TFormFixture& f, Qt::Key key, const char* button)
{
    QPushButton* target = f.Control<QPushButton>(button);
    QSignalSpy clicked(target, &QPushButton::clicked);
    QTRY_VERIFY(target->isEnabled()); // Transfer follows the fields when the window is idle
    // A run may leave the offscreen window without its activation, as no desktop gives it back.
    if (!QApplication::activeWindow()) {
        f.Form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.Form.get()));
    }
    Alt(key);
    QTRY_COMPARE(clicked.count(), 1);
}

void Click(QWidget* widget)
{
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

// Clicks into a field, selects what it holds and types the text over it.
void TypeInto(QLineEdit* edit, const QString& text)
{
    Click(edit);
    QCOMPARE(QApplication::focusWidget(), edit);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, text);
}

void ClickTab(TFormFixture& f, int index)
{
    QTabBar* bar = f.Control<QTabWidget>("pcSession")->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
}

// Alt+M into the profile box, the list opened with Alt+Down, the entry reached with the arrow
// keys and taken with Enter.
void PickFromList(TFormFixture& f, const QString& name)
{
    QComboBox* box = ProfileBox(f);
    const int row = box->findText(name, Qt::MatchExactly);
    QVERIFY(row >= 0);
    Alt(Qt::Key_M);
    QVERIFY(InProfileBox(f));
    Key(Qt::Key_Down, Qt::AltModifier);
    QAbstractItemView* list = box->view();
    QTRY_VERIFY(list->isVisible());
    QTest::keyClick(list, Qt::Key_Home);
    while (list->currentIndex().row() < row)
        QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    QTRY_VERIFY(!list->isVisible());
    // The offscreen platform does not give the window its activation back as a desktop does.
    f.Form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.Form.get()));
}

// Chooses the encryption on the Option tab with the keyboard, then goes back to the Basic tab.
void ChooseFtps(TFormFixture& f, int index)
{
    ClickTab(f, 1);
    auto* ftps = f.Control<QComboBox>("cbFtps");
    ftps->setFocus(Qt::MouseFocusReason);
    while (ftps->currentIndex() < index)
        QTest::keyClick(ftps, Qt::Key_Down);
    while (ftps->currentIndex() > index)
        QTest::keyClick(ftps, Qt::Key_Up);
    ClickTab(f, 0);
}

QString LoginLog(const QString& path)
{
    return QString::fromUtf8(ReadAll(path));
}

} // namespace

Q_DECLARE_METATYPE(Step)

class TestProfilesByHand : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void leavingTheBoxAppliesNothing_data();
    void leavingTheBoxAppliesNothing();
    void pickingFromTheListApplies_data();
    void pickingFromTheListApplies();
    void transferRightAfterTheBoxAsksNothing();
    void encryptionChoiceSurvivesTheBox();
    void typedNameIsNotCompleted();
    void savingOverAnotherProfileAsks();
    void deleteThenSaveWritesNoOtherProfile();
    void passwordNeverGoesToAnotherSite_data();
    void passwordNeverGoesToAnotherSite();
    void unsavedPasswordsLeaveTheFile();
    void proxyPasswordIsMasked();

private:
    QTemporaryDir m_work;
};

void TestProfilesByHand::init()
{
    IsConnected = IsBusy = AbortRequested = false;
}

namespace {

const QString kTwoSites = "[CURRENT]\nPROFILE=B\nSAVEPWD=1\n"
                          "[A]\nHOST=a.example\nUID=ua\nPWD=pa\n"
                          "[B]\nHOST=b.example\nUID=ub\nPWD=pb\nFTPS=0\n";

} // namespace

void TestProfilesByHand::leavingTheBoxAppliesNothing_data()
{
    QTest::addColumn<QString>("typedName"); // typed into the box before leaving; empty: none
    QTest::addColumn<Step>("leave");

    const Step tab = [](TFormFixture&) { Key(Qt::Key_Tab); };
    const Step clickHost = [](TFormFixture& f) { Click(Line(f, "edHostName")); };
    const Step altH = [](TFormFixture&) { Alt(Qt::Key_H); };
    const Step tabs = [](TFormFixture& f) {
        ClickTab(f, 1);
        ClickTab(f, 0);
    };
    const Step backTab = [](TFormFixture&) { Key(Qt::Key_Backtab, Qt::ShiftModifier); };
    for (const QString& typed : {QString(), QStringLiteral("A")}) {
        const QString prefix = typed.isEmpty() ? "name from start-up" : "typed existing name";
        QTest::addRow("%s, Tab", qPrintable(prefix)) << typed << tab;
        QTest::addRow("%s, Shift+Tab", qPrintable(prefix)) << typed << backTab;
        QTest::addRow("%s, click on the host", qPrintable(prefix)) << typed << clickHost;
        QTest::addRow("%s, Alt+H", qPrintable(prefix)) << typed << altH;
        QTest::addRow("%s, to the Option tab and back", qPrintable(prefix)) << typed << tabs;
    }
}

void TestProfilesByHand::leavingTheBoxAppliesNothing()
{
    QFETCH(QString, typedName);
    QFETCH(Step, leave);
    TProgramDir dir(kTwoSites);
    TFormFixture f({}, dir.Path());
    Show(f);
    QCOMPARE(Line(f, "edHostName")->text(), QStringLiteral("b.example"));

    TypeInto(Line(f, "edHostName"), "typed.example");
    TypeInto(Line(f, "edPassword"), "typedpw");
    ChooseFtps(f, 1);
    Alt(Qt::Key_M);
    QVERIFY(InProfileBox(f));
    if (!typedName.isEmpty()) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(QApplication::focusWidget(), typedName);
    }
    leave(f);

    QCOMPARE(ProfileBox(f)->currentText(), typedName.isEmpty() ? QStringLiteral("B") : typedName);
    QCOMPARE(Line(f, "edHostName")->text(), QStringLiteral("typed.example"));
    QCOMPARE(Line(f, "edUserId")->text(), QStringLiteral("ub"));
    QCOMPARE(Line(f, "edPassword")->text(), QStringLiteral("typedpw"));
    QCOMPARE(f.Control<QComboBox>("cbFtps")->currentIndex(), 1);
    QCOMPARE(Questions(f), QStringList());
}

void TestProfilesByHand::pickingFromTheListApplies_data()
{
    QTest::addColumn<Step>("pick");
    QTest::newRow("the list opened, the entry taken with Enter")
        << Step([](TFormFixture& f) { PickFromList(f, "A"); });
    QTest::newRow("arrow key in the closed box") << Step([](TFormFixture&) {
        Alt(Qt::Key_M);
        Key(Qt::Key_Up); // the list is A, B, CURRENT: one up from B
    });
}

void TestProfilesByHand::pickingFromTheListApplies()
{
    QFETCH(Step, pick);
    TProgramDir dir(kTwoSites);
    TFormFixture f({}, dir.Path());
    Show(f);
    TypeInto(Line(f, "edPassword"), "typedpw");
    pick(f);
    QCOMPARE(ProfileBox(f)->currentText(), QStringLiteral("A"));
    QCOMPARE(Line(f, "edHostName")->text(), QStringLiteral("a.example"));
    QCOMPARE(Line(f, "edPassword")->text(), QStringLiteral("pa"));
    // A holds no encryption choice: the default, not B's plain FTP.
    QCOMPARE(f.Control<QComboBox>("cbFtps")->currentIndex(), 1);
}

void TestProfilesByHand::transferRightAfterTheBoxAsksNothing()
{
    // Alt+M, then Alt+T at a fresh start: the run logs in and stores the file without asking
    // to disconnect.
    QTemporaryDir root;
    PyFtpd server;
    QVERIFY(server.start(root.path()));
    TProgramDir dir(QStringLiteral("[CURRENT]\nPROFILE=site\nPORT=%1\nPASSIVE=1\nTIMEOUT=10\n"
                                   "FTPS=0\n[site]\nHOST=127.0.0.1\nUID=user\nPWD=secret\nDIR=/\n"
                                   "LOCDIR=%2\n")
                        .arg(server.port())
                        .arg(m_work.path()));
    const QString file = m_work.filePath("index.html");
    WriteAll(file, "<html>");
    TFormFixture f({file}, dir.Path());
    Show(f);
    Alt(Qt::Key_M);
    Press(f, Qt::Key_T, "UploadBtn");
    QCOMPARE(Questions(f), QStringList());
    QCOMPARE(ReadAll(root.filePath("index.html")), QByteArray("<html>"));
    QCOMPARE(f.Form->UploadQueue().Count(), 0);
}

void TestProfilesByHand::encryptionChoiceSurvivesTheBox()
{
    // "Use when offered" chosen, the Basic tab clicked (focus in the profile box), Transfer
    // clicked: the client asks for TLS; the profile's plain FTP is not applied on the way.
    QTemporaryDir root;
    PyFtpd server;
    QVERIFY(server.start(root.path()));
    TProgramDir dir(QStringLiteral("[CURRENT]\nPROFILE=site\nPORT=%1\nPASSIVE=1\nTIMEOUT=10\n"
                                   "[site]\nHOST=127.0.0.1\nUID=user\nPWD=secret\nDIR=/\n"
                                   "LOCDIR=%2\nFTPS=0\n")
                        .arg(server.port())
                        .arg(m_work.path()));
    const QString file = m_work.filePath("page.html");
    WriteAll(file, "<p>");
    TFormFixture f({file}, dir.Path());
    Show(f);
    QCOMPARE(f.Control<QComboBox>("cbFtps")->currentIndex(), 0);
    ChooseFtps(f, 1);
    Click(ProfileBox(f)->lineEdit());
    QVERIFY(InProfileBox(f));
    Click(f.Control<QPushButton>("UploadBtn"));
    QCOMPARE(f.Control<QComboBox>("cbFtps")->currentIndex(), 1);
    QVERIFY2(f.Form->LogLines().join('\n').contains("AUTH TLS"),
             qPrintable(f.Form->LogLines().join('\n')));
    QCOMPARE(ReadAll(root.filePath("page.html")), QByteArray("<p>"));
}

void TestProfilesByHand::typedNameIsNotCompleted()
{
    TProgramDir dir("[mysite-old]\nHOST=old.example\nUID=old\nPWD=oldpw\n");
    TFormFixture f({}, dir.Path());
    Show(f);
    const QString before = dir.Ini();
    Press(f, Qt::Key_N, "NewBtn");
    Alt(Qt::Key_M);
    QTest::keyClicks(QApplication::focusWidget(), "mysite");
    QCOMPARE(ProfileBox(f)->currentText(), QStringLiteral("mysite"));
    Key(Qt::Key_Tab);
    QCOMPARE(ProfileBox(f)->currentText(), QStringLiteral("mysite"));
    QCOMPARE(Line(f, "edHostName")->text(), QString());
    TypeInto(Line(f, "edHostName"), "new.example");
    Press(f, Qt::Key_S, "SaveBtn");
    QCOMPARE(Questions(f), QStringList());
    QCOMPARE(dir.Ini(), before + "[mysite]\nHOST=new.example\nUID=\nPWD=\nDIR=\nLOCDIR=\nFTPS=1\n");
}

void TestProfilesByHand::savingOverAnotherProfileAsks()
{
    const QString ini = "[CURRENT]\nPROFILE=mine\n[mine]\nHOST=mine.example\n"
                        "[mysite-old]\nHOST=old.example\nPWD=oldpw\n";
    TProgramDir dir(ini);
    TFormFixture f({}, dir.Path());
    Show(f);
    // The profile in use is saved without a question.
    TypeInto(Line(f, "edHostName"), "mine2.example");
    Press(f, Qt::Key_S, "SaveBtn");
    QCOMPARE(Questions(f), QStringList());
    const QString saved = dir.Ini();
    QVERIFY(saved.contains("[mine]\nHOST=mine2.example\n"));

    // Another stored profile's name typed over it: asked, and No writes nothing.
    Alt(Qt::Key_M);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), "mysite-old");
    f.Services->MessageBoxAnswers = {mrNo};
    Press(f, Qt::Key_S, "SaveBtn");
    QCOMPARE(Questions(f), QStringList{Overwrite("mysite-old")});
    QCOMPARE(f.Services->MessageBoxes[0].Buttons, TMsgButtons::YesNo);
    QCOMPARE(dir.Ini(), saved);

    // Yes overwrites it; after that it is the profile in use and saves without a question.
    f.Services->MessageBoxes.clear();
    f.Services->MessageBoxAnswers = {mrYes};
    Press(f, Qt::Key_S, "SaveBtn");
    QCOMPARE(Questions(f), QStringList{Overwrite("mysite-old")});
    QVERIFY(dir.Ini().contains("[mysite-old]\nHOST=mine2.example\n"));
    f.Services->MessageBoxes.clear();
    Press(f, Qt::Key_S, "SaveBtn");
    QCOMPARE(Questions(f), QStringList());
}

void TestProfilesByHand::deleteThenSaveWritesNoOtherProfile()
{
    TProgramDir dir("[CURRENT]\nPROFILE=other\n[other]\nHOST=other.example\n"
                    "[テストサイト]\nHOST=test.example\nUID=tu\n");
    TFormFixture f({}, dir.Path());
    Show(f);
    PickFromList(f, "テストサイト");
    QCOMPARE(Line(f, "edHostName")->text(), QStringLiteral("test.example"));
    f.Services->MessageBoxAnswers = {mrYes};
    Press(f, Qt::Key_D, "DeleteBtn");
    QCOMPARE(Questions(f), QStringList{QStringLiteral("選択中のプロファイルを消去しますか？")});
    QVERIFY(!dir.Ini().contains("テストサイト"));
    // The fields keep the deleted profile's values; the box names no other profile.
    QCOMPARE(Line(f, "edHostName")->text(), QStringLiteral("test.example"));
    QCOMPARE(ProfileBox(f)->currentText(), QString());

    f.Services->MessageBoxes.clear();
    const QString after = dir.Ini();
    Press(f, Qt::Key_S, "SaveBtn");
    QCOMPARE(Questions(f), QStringList{kEnterName});
    QCOMPARE(dir.Ini(), after);

    // Typing the other profile's name is a choice the user makes, and is asked about.
    f.Services->MessageBoxes.clear();
    f.Services->MessageBoxAnswers = {mrNo};
    Alt(Qt::Key_M);
    QTest::keyClicks(QApplication::focusWidget(), "other");
    Press(f, Qt::Key_S, "SaveBtn");
    QCOMPARE(Questions(f), QStringList{Overwrite("other")});
    QCOMPARE(dir.Ini(), after);
    QVERIFY(after.contains("[other]\nHOST=other.example\n"));
}

void TestProfilesByHand::passwordNeverGoesToAnotherSite_data()
{
    QTest::addColumn<bool>("search"); // b-site reached by the search instead of a pick
    QTest::newRow("picked from the list") << false;
    QTest::newRow("found by the search") << true;
}

void TestProfilesByHand::passwordNeverGoesToAnotherSite()
{
    QFETCH(bool, search);
    // Profiles saved with passwords off hold none. alice's password typed for a-site must not
    // reach b-site's server when b-site is applied.
    QTemporaryDir root;
    QTemporaryDir sites;
    QVERIFY(QDir(sites.path()).mkpath("a") && QDir(sites.path()).mkpath("b"));
    const QString log = m_work.filePath(QStringLiteral("logins-%1.txt").arg(search));
    PyFtpd server;
    QVERIFY(server.start(root.path(), "127.0.0.1",
                         {"--user", "bob", "--password", "bobpw", "--login-log", log}));
    TProgramDir dir(QStringLiteral("[CURRENT]\nPROFILE=a-site\nSAVEPWD=0\nPORT=%1\nPASSIVE=1\n"
                                   "TIMEOUT=10\nSEARCH_PROFILE=%3\n"
                                   "[a-site]\nHOST=127.0.0.1\nUID=alice\nDIR=/\nLOCDIR=%2/a\n"
                                   "[b-site]\nHOST=127.0.0.1\nUID=bob\nDIR=/\nLOCDIR=%2/b\n")
                        .arg(server.port())
                        .arg(sites.path())
                        .arg(search ? 1 : 0));
    const QString file = sites.filePath("b/index.html");
    WriteAll(file, "<b>");
    TFormFixture f({}, dir.Path());
    Show(f);
    QCOMPARE(Line(f, "edUserId")->text(), QStringLiteral("alice"));
    TypeInto(Line(f, "edPassword"), "alicepw");
    ChooseFtps(f, 0);
    if (search) {
        f.Form->WMDropFiles({file}); // a file of b-site's arrives; the search applies b-site
    } else {
        PickFromList(f, "b-site");
        f.Form->WMDropFiles({file});
    }
    QCOMPARE(Line(f, "edUserId")->text(), QStringLiteral("bob"));
    QCOMPARE(Line(f, "edPassword")->text(), QString());
    QCOMPARE(f.Control<QComboBox>("cbFtps")->currentIndex(), 1); // b-site holds no choice
    // Without a password there is nothing to send: Transfer waits for bob's.
    QTRY_VERIFY(!f.Control<QPushButton>("UploadBtn")->isEnabled());
    TypeInto(Line(f, "edPassword"), "bobpw");
    Press(f, Qt::Key_T, "UploadBtn");
    const QString received = LoginLog(log);
    QCOMPARE(received, QStringLiteral("user='bob' pass='bobpw' tls=0\n"));
    QCOMPARE(ReadAll(root.filePath("index.html")), QByteArray("<b>"));
}

void TestProfilesByHand::unsavedPasswordsLeaveTheFile()
{
    QTemporaryDir root;
    const QString log = m_work.filePath("logins-unsaved.txt");
    PyFtpd server;
    QVERIFY(server.start(root.path(), "127.0.0.1", {"--password", "newpw", "--login-log", log}));
    TProgramDir dir(QStringLiteral("[CURRENT]\nPROFILE=site\nSAVEPWD=1\nPWD=oldpw\nPORT=%1\n"
                                   "PASSIVE=1\nTIMEOUT=10\nFTPS=0\nPROXYPASSWORD=proxypw\n"
                                   "[site]\nHOST=127.0.0.1\nUID=user\nPWD=oldpw\nDIR=/\n"
                                   "LOCDIR=%2\n")
                        .arg(server.port())
                        .arg(m_work.path()));
    QCOMPARE(::chmod(QFile::encodeName(dir.IniPath()).constData(), 0644), 0);
    {
        TFormFixture f({}, dir.Path());
        Show(f);
        QCOMPARE(Line(f, "edPassword")->text(), QStringLiteral("oldpw"));
        Click(f.Control<QCheckBox>("ckSavePassword"));
        QVERIFY(!f.Control<QCheckBox>("ckSavePassword")->isChecked());
        TypeInto(Line(f, "edPassword"), "newpw");
        Press(f, Qt::Key_S, "SaveBtn");
        // Only CURRENT still holds the old password; it goes at the close.
        QVERIFY2(!dir.Ini().contains("newpw"), qPrintable(dir.Ini()));
        QCOMPARE(dir.Ini().count("PWD=oldpw"), 1);
        Key(Qt::Key_Escape); // closes the window, saving the last-used values
        QTRY_VERIFY(!f.Form->isVisible());
    }
    const QString ini = dir.Ini();
    QVERIFY2(!ini.contains("\nPWD=") && !ini.contains("oldpw") && !ini.contains("proxypw"),
             qPrintable(ini));
    QVERIFY(ini.contains("SAVEPWD=0"));

    // The next start has no old password to send.
    const QString file = m_work.filePath("next.html");
    WriteAll(file, "<n>");
    TFormFixture next({file}, dir.Path());
    Show(next);
    QCOMPARE(Line(next, "edPassword")->text(), QString());
    TypeInto(Line(next, "edPassword"), "newpw");
    Press(next, Qt::Key_T, "UploadBtn");
    QCOMPARE(LoginLog(log), QStringLiteral("user='user' pass='newpw' tls=0\n"));
    QCOMPARE(ReadAll(root.filePath("next.html")), QByteArray("<n>"));

    // With passwords saved again, the password goes into the file, which others cannot read.
    QTRY_VERIFY(next.Control<QTabWidget>("pcSession")->isEnabled()); // the run is over
    Click(next.Control<QCheckBox>("ckSavePassword"));
    QVERIFY(next.Control<QCheckBox>("ckSavePassword")->isChecked());
    Press(next, Qt::Key_S, "SaveBtn");
    QVERIFY(dir.Ini().contains("PWD=newpw"));
    QCOMPARE(ModeOf(dir.IniPath()), mode_t(0600));
}

void TestProfilesByHand::proxyPasswordIsMasked()
{
    TProgramDir dir("[CURRENT]\n");
    TFormFixture f({}, dir.Path());
    Show(f);
    ClickTab(f, 1);
    QLineEdit* proxy = Line(f, "edProxyPassword");
    TypeInto(proxy, "proxypw");
    QCOMPARE(proxy->text(), QStringLiteral("proxypw"));
    QCOMPARE(proxy->echoMode(), QLineEdit::Password);
    QVERIFY(!proxy->displayText().contains("proxypw"));
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestProfilesByHand test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_profiles_by_hand.moc"
