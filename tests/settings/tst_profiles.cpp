// Named profiles at window level: save, new, delete, apply and the search, the names the settings
// file can and cannot hold, and a hand-kept file that keeps every line no operation touched.

#include "ini/IniFile.h"
#include "settings/ProfileList.h"
#include "settings/SettingKeys.h"
#include "tests/support/FormFixture.h"
#include "tests/support/TestFiles.h"
#include "text/Cp932.h"
#include "text/TextFile.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <functional>

namespace {

using Values = QMap<QString, QString>;
using Edit = std::function<void(TFormFixture&)>;

// Texts the form must show word for word: the delete question, the disconnect question and the
// refusal of an empty profile name.
const QString kDelete = QStringLiteral("選択中のプロファイルを消去しますか？");
const QString kDisconnect = QStringLiteral("接続を切りますか？");
const QString kEnterName = QStringLiteral("プロファイル名を入力してください!");

// A settings file's bytes from lines; "\n" ends every line and is written as CR LF, in CP932.
QByteArray IniBytes(QString text)
{
    // CR LF is added before the conversion, so rows can write their lines with a plain \n.
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    const std::optional<std::string> cp932 = Utf8ToCp932(text.toStdString());
    // A text that CP932 cannot hold becomes bytes that match no expected file, so the test fails
    // at a comparison rather than here.
    return cp932 ? QByteArray::fromStdString(*cp932) : QByteArray("not CP932");
}

// A program directory with a settings file ("%1" in its text stands for the directory).
struct TProgramDir
{
    // QTemporaryDir deletes the directory and everything in it when the struct is destroyed.
    QTemporaryDir Dir;

    explicit TProgramDir(const QString& ini = {})
    {
        // Only a null string writes no file, which the "no file yet" row uses; an empty non-null
        // string would write an empty file.
        if (!ini.isNull())
            WriteAll(IniPath(), IniBytes(QString(ini).replace("%1", Path())));
    }
    QString Path() const { return Dir.path(); }
    QString IniPath() const { return Dir.filePath("Lodrin.ini"); }
    QString TextExtPath() const { return Dir.filePath("TextExt.txt"); }
    QString Ini() const
    {
        // Reads the file back as UTF-8 with LF line ends, so it compares directly with the rows'
        // expected texts.
        return QString::fromStdString(Cp932ToUtf8Keeping(ReadAll(IniPath()).toStdString()))
            .replace("\r\n", "\n");
    }
};

// Copies values and overwrites the keys in changes; for example With(shown, {{"FTPS", "1"}}) is
// shown with only FTPS replaced.
Values With(Values values, const Values& changes)
{
    for (auto it = changes.begin(); it != changes.end(); ++it)
        values[it.key()] = it.value();
    return values;
}

QLineEdit* Line(TFormFixture& f, const char* name)
{
    return f.Control<QLineEdit>(name);
}

QComboBox* ProfileBox(TFormFixture& f)
{
    return f.Control<QComboBox>("cbProfileName");
}

// The box items in order, joined by '|', for example "CURRENT|Keep|Old".
QString ProfileList(TFormFixture& f)
{
    QStringList items;
    for (int i = 0; i < ProfileBox(f)->count(); ++i)
        items << ProfileBox(f)->itemText(i);
    return items.join(QLatin1Char('|'));
}

// The six fields a profile holds, by key (the encryption choice as its index).
Values Fields(TFormFixture& f)
{
    Values values;
    for (const TSettingKey& key : kSettingKeys) {
        // Only keys marked InProfile count as fields; other settings such as the port are left
        // out.
        if (key.InProfile)
            values[QString::fromUtf8(key.Name.data(), key.Name.size())] =
                SettingValue(*f.Form, key);
    }
    return values;
}

void SetFields(TFormFixture& f, const Values& values)
{
    for (const TSettingKey& key : kSettingKeys) {
        const QString name = QString::fromUtf8(key.Name.data(), key.Name.size());
        // A key missing from values leaves its control as it is, so a row can set only some
        // fields.
        if (key.InProfile && values.contains(name))
            SetSettingValue(*f.Form, key, values[name]);
    }
}

// Picks the entry as a user does: the box takes its text, then reports the choice.
void Pick(TFormFixture& f, const QString& name)
{
    QComboBox* box = ProfileBox(f);
    const int index = box->findText(name, Qt::MatchExactly);
    // A name that is not in the list goes to the form's click handler with the text typed; this is
    // how rows reach a name that has no section.
    if (index < 0) {
        box->setEditText(name);
        f.Form->cbProfileNameClick();
        return;
    }
    box->setCurrentIndex(index);
    // setCurrentIndex never emits activated, because Qt emits that signal only on user action, so
    // the test emits it to run the form's handler.
    emit box->activated(index);
}

// Texts of every message box the services recorded, in the order they were asked.
QStringList Questions(TFormFixture& f)
{
    QStringList texts;
    for (const TMessageBoxRequest& request : f.Services->MessageBoxes)
        texts << request.Text;
    return texts;
}

} // namespace

// Needed so a function that edits the form can be a QTest data column.
Q_DECLARE_METATYPE(Edit)

class TestProfiles : public QObject
{
    Q_OBJECT

private slots:
    void save_data();
    void save();
    void emptyNameWritesNothing();
    void newClearsTheFields();
    void deleteProfile_data();
    void deleteProfile();
    void apply_data();
    void apply();
    void search_data();
    void search();
    void names_data();
    void names();
    void collation();
    void goldenFile();
    void closeAfterAFailedSave();
};

// Each row writes ini, runs edit, clicks Save with Yes as the only queued answer, and then checks
// the question asked, the file, the list, the box text and the TextExt file.
void TestProfiles::save_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("question"); // answered Yes; empty: none asked

    const QString ask = QStringLiteral("プロファイル「%1」を上書きしますか？");
    const Values typed{{"HOST", "h"}, {"UID", "u"},     {"PWD", "p"},
                       {"DIR", "/d"}, {"LOCDIR", "/l"}, {"FTPS", "2"}};
    // The edit sets the password checkbox, fills all six fields and then types the name.
    const auto as = [typed](const QString& name, bool savePasswords) {
        return Edit([=](TFormFixture& f) {
            f.Control<QCheckBox>("ckSavePassword")->setChecked(savePasswords);
            SetFields(f, typed);
            ProfileBox(f)->setEditText(name);
        });
    };
    // A new section is added at the file's end, but the list sorts without case, so mid comes
    // before Zeta in the box and after it in the file.
    QTest::newRow("new name: at its sorted place")
        << "[CURRENT]\nHOST=c\n[Zeta]\nHOST=z\n"
        << as("mid", true)
        << "[CURRENT]\nHOST=c\n[Zeta]\nHOST=z\n[mid]\nHOST=h\nUID=u\nPWD=p\nDIR=/d\nLOCDIR=/"
           "l\nFTPS=2\n"
        << "CURRENT|mid|Zeta"
        << "mid" << QString();
    // Keys already present are rewritten in place and new ones follow: HOST and DIR keep their
    // lines, UID, LOCDIR and FTPS come after them, and with passwords off the old PWD line is
    // deleted.
    QTest::newRow("existing name typed, passwords off: asked, the old PWD removed")
        << "[Home]\nHOST=old\nPWD=secret\nDIR=/old\n[CURRENT]\n"
        << as("Home", false) << "[Home]\nHOST=h\nDIR=/d\nUID=u\nLOCDIR=/l\nFTPS=2\n[CURRENT]\n"
        << "CURRENT|Home"
        << "Home" << ask.arg("Home");
    QTest::newRow("existing name typed, passwords on: asked")
        << "[Home]\nHOST=old\nPWD=secret\n"
        << as("Home", true) << "[Home]\nHOST=h\nPWD=p\nUID=u\nDIR=/d\nLOCDIR=/l\nFTPS=2\n"
        << "Home"
        << "Home" << ask.arg("Home");
    // The profile that CURRENT's PROFILE key names is overwritten without the question.
    QTest::newRow("the profile applied at start-up: no question")
        << "[CURRENT]\nPROFILE=Home\n[Home]\nHOST=old\n"
        << as("Home", true)
        << "[CURRENT]\nPROFILE=Home\n[Home]\nHOST=h\nUID=u\nPWD=p\nDIR=/d\nLOCDIR=/l\nFTPS=2\n"
        << "CURRENT|Home"
        << "Home" << QString();
    // Saving under CURRENT adds the profile keys to CURRENT and keeps its own keys, such as
    // PROFILE and PORT.
    QTest::newRow("CURRENT: the profile keys go into CURRENT")
        << "[CURRENT]\nPROFILE=x\nPORT=2121\n"
        << as("CURRENT", true)
        << "[CURRENT]\nPROFILE=x\nPORT=2121\nHOST=h\nUID=u\nPWD=p\nDIR=/d\nLOCDIR=/l\nFTPS=2\n"
        << "CURRENT"
        << "CURRENT" << ask.arg("CURRENT");
    QTest::newRow("CURRENT in another case is CURRENT")
        << "[CURRENT]\nPORT=2121\n"
        << as("current", true)
        << "[CURRENT]\nPORT=2121\nHOST=h\nUID=u\nPWD=p\nDIR=/d\nLOCDIR=/l\nFTPS=2\n"
        << "CURRENT"
        << "CURRENT" << ask.arg("CURRENT");
    // The typed name differs from the stored one only in case; the stored section is overwritten
    // and the box shows the stored spelling.
    QTest::newRow("a stored name in another case: that profile, its spelling shown")
        << "[Home]\nHOST=old\n"
        << as("HOME", true) << "[Home]\nHOST=h\nUID=u\nPWD=p\nDIR=/d\nLOCDIR=/l\nFTPS=2\n"
        << "Home"
        << "Home" << ask.arg("Home");
    // With no settings file at all, the save creates one that holds only the new section.
    QTest::newRow("no file yet")
        << QString() << as("表示ソフト", true)
        << "[表示ソフト]\nHOST=h\nUID=u\nPWD=p\nDIR=/d\nLOCDIR=/l\nFTPS=2\n"
        << "表示ソフト"
        << "表示ソフト" << QString();
}

void TestProfiles::save()
{
    QFETCH(QString, ini);
    QFETCH(Edit, edit);
    QFETCH(QString, after);
    QFETCH(QString, list);
    QFETCH(QString, box);
    QFETCH(QString, question);
    TProgramDir dir(ini);
    TFormFixture f({}, dir.Path());
    edit(f);
    f.Control<QPlainTextEdit>("mmTextExt")->setPlainText(".htm\n.表");
    // Drops any boxes shown while the fixture was set up, so only the save's question is compared.
    f.Services->MessageBoxes.clear();
    f.Services->MessageBoxAnswers = {mrYes};
    f.Form->findChild<QPushButton*>("SaveBtn")->click();
    QCOMPARE(Questions(f), question.isEmpty() ? QStringList() : QStringList{question});
    QCOMPARE(dir.Ini(), after);
    QCOMPARE(ProfileList(f), list);
    QCOMPARE(ProfileBox(f)->currentText(), box);
    // TextExt is written with CR LF between lines and in CP932 bytes, with no line end after the
    // last line.
    QCOMPARE(ReadAll(dir.TextExtPath()), QByteArray(".htm\r\n.\x95\x5C"));
}

void TestProfiles::emptyNameWritesNothing()
{
    TProgramDir dir(QStringLiteral("[A]\nHOST=a\n"));
    TFormFixture f({}, dir.Path());
    ProfileBox(f)->setEditText(QString());
    Line(f, "edHostName")->setText("h");
    f.Form->findChild<QPushButton*>("SaveBtn")->click();
    // An empty name stops the save before any write: one OK box with no icon, the settings file
    // unchanged and no TextExt file.
    QCOMPARE(f.Services->MessageBoxes.size(), std::size_t(1));
    const TMessageBoxRequest& message = f.Services->MessageBoxes[0];
    QCOMPARE(message.Text, kEnterName);
    // The caption ends in a blank, and the comparison is exact.
    QCOMPARE(message.Caption, QStringLiteral("Lodrin "));
    QCOMPARE(message.Buttons, TMsgButtons::Ok);
    QCOMPARE(message.Icon, TMsgIcon::None);
    QCOMPARE(dir.Ini(), QStringLiteral("[A]\nHOST=a\n"));
    QVERIFY(!QFile::exists(dir.TextExtPath()));
}

void TestProfiles::newClearsTheFields()
{
    // LOCDIR is the program directory, so index.html below it maps to DIR, and the upload
    // directory starts as /a.
    TProgramDir dir(QStringLiteral("[CURRENT]\nPROFILE=A\nPORT=2121\n[A]\nHOST=a\nUID=u\nPWD=p\n"
                                   "DIR=/a\nLOCDIR=%1\n"));
    const QString file = dir.Dir.filePath("index.html");
    WriteAll(file, "x");
    TFormFixture f({file}, dir.Path());
    QCOMPARE(f.Control<QLineEdit>("edUploadDir")->text(), QStringLiteral("/a"));
    const QByteArray before = ReadAll(dir.IniPath());
    // New only empties fields; the port, the list, the queued file and the file's bytes are
    // checked to stay as they were.
    f.Form->findChild<QPushButton*>("NewBtn")->click();
    QCOMPARE(ProfileBox(f)->currentText(), QString());
    // The encryption choice is no field to empty: it stays.
    QCOMPARE(
        Fields(f),
        (Values{
            {"HOST", ""}, {"UID", ""}, {"PWD", ""}, {"DIR", ""}, {"LOCDIR", ""}, {"FTPS", "1"}}));
    // The mapping followed the emptied tops; nothing else changed.
    QCOMPARE(f.Control<QLineEdit>("edUploadDir")->text(), QString());
    QCOMPARE(Line(f, "edPort")->text(), QStringLiteral("2121"));
    QCOMPARE(ProfileList(f), QStringLiteral("A|CURRENT"));
    QCOMPARE(f.Form->UploadQueue().Count(), 1);
    QCOMPARE(ReadAll(dir.IniPath()), before);
}

void TestProfiles::deleteProfile_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("box");

    // Old holds a comment line and is followed by a blank line, so the rows can show what a delete
    // leaves behind.
    const QString ini =
        "[CURRENT]\nPROFILE=Keep\n[Old]\n; the club's server\nHOST=o\n\n[Keep]\nHOST=k\n";
    QTest::newRow("answered No: nothing changes")
        << ini << "Old" << int(mrNo) << ini << "CURRENT|Keep|Old"
        << "Old";
    // The fields keep the deleted profile's values, so the box names no other profile.
    QTest::newRow("answered Yes: gone, its comment kept, the box empty")
        << ini << "Old" << int(mrYes)
        << "[CURRENT]\nPROFILE=Keep\n; the club's server\n\n[Keep]\nHOST=k\n"
        << "CURRENT|Keep"
        << "";
    // A name with no section leaves the file alone but still refills the list.
    QTest::newRow("a name without a section: the list refilled, the box as it was")
        << ini << "None" << int(mrYes) << ini << "CURRENT|Keep|Old"
        << "None";
    // Deleting CURRENT removes the whole section, including PROFILE, and CURRENT leaves the list.
    QTest::newRow("CURRENT: its values gone, the box empty")
        << ini << "CURRENT" << int(mrYes)
        << "[Old]\n; the club's server\nHOST=o\n\n[Keep]\nHOST=k\n"
        << "Keep|Old"
        << "";
    // PROFILE=Keep stays in CURRENT, yet Keep is not listed again after the refill.
    QTest::newRow("the name PROFILE holds does not come back")
        << ini << "Keep" << int(mrYes)
        << "[CURRENT]\nPROFILE=Keep\n[Old]\n; the club's server\nHOST=o\n\n"
        << "CURRENT|Old"
        << "";
    // The trailing blank is not trimmed, so the name matches no section and nothing is deleted.
    QTest::newRow("a name with a blank at its end names no profile")
        << ini << "Old " << int(mrYes) << ini << "CURRENT|Keep|Old"
        << "Old ";
}

void TestProfiles::deleteProfile()
{
    QFETCH(QString, ini);
    QFETCH(QString, name);
    QFETCH(int, answer);
    QFETCH(QString, after);
    QFETCH(QString, list);
    QFETCH(QString, box);
    TProgramDir dir(ini);
    // A file written after start-up: the list is read again when the delete refills it.
    TFormFixture f({}, dir.Path());
    // The name is typed, not picked, so the fields keep the values loaded at start-up, and the
    // last check can prove that delete touches none of them.
    ProfileBox(f)->setEditText(name);
    const Values fields = Fields(f);
    f.Services->MessageBoxAnswers = {answer};
    f.Form->findChild<QPushButton*>("DeleteBtn")->click();

    // The question is asked exactly once, even for a name that has no section.
    QCOMPARE(f.Services->MessageBoxes.size(), std::size_t(1));
    const TMessageBoxRequest& question = f.Services->MessageBoxes[0];
    QCOMPARE(question.Text, kDelete);
    QCOMPARE(question.Caption, QStringLiteral("Lodrin "));
    QCOMPARE(question.Buttons, TMsgButtons::YesNo);
    QCOMPARE(question.Icon, TMsgIcon::Warning);
    QCOMPARE(dir.Ini(), after);
    QCOMPARE(ProfileList(f), list);
    QCOMPARE(ProfileBox(f)->currentText(), box);
    QCOMPARE(Fields(f), fields); // delete changes no field
}

void TestProfiles::apply_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<Edit>("before");
    QTest::addColumn<QString>("name");
    QTest::addColumn<Values>("fields");
    QTest::addColumn<QStringList>("questions"); // Disconnect's own is the second

    // Each section tests one apply rule: A is a full site without PWD, Old has only PWD, Same has
    // the account that is shown, TLS, Plain and Odd differ in FTPS.
    const QString ini = "[A]\nHOST=a\nUID=ua\nDIR=/a\nLOCDIR=/site/a\n[Old]\nPWD=secret\n"
                        "[CURRENT]\nHOST=c\nUID=uc\nPWD=pc\n[TLS]\nHOST=t\nFTPS=3\n"
                        "[Plain]\nFTPS=0\n[Odd]\nFTPS=tls\n[Same]\nHOST=x\nUID=y\nDIR=/s\n";
    const Values shown{{"HOST", "x"}, {"UID", "y"},      {"PWD", "typed"},
                       {"DIR", "/x"}, {"LOCDIR", "/lx"}, {"FTPS", "2"}};
    const Edit typed = [shown](TFormFixture& f) { SetFields(f, shown); };
    // Sets the global IsConnected and queues the answers; apply resets the flag at the end so
    // later rows start disconnected.
    const auto connected = [shown](std::deque<int> answers) {
        return Edit([=](TFormFixture& f) {
            SetFields(f, shown);
            IsConnected = true;
            f.Services->MessageBoxAnswers = answers;
        });
    };
    // A profile without PWD empties the password box, one without FTPS gets the default
    // choice: nothing of the site before stays.
    const Values a{{"HOST", "a"}, {"UID", "ua"},         {"PWD", ""},
                   {"DIR", "/a"}, {"LOCDIR", "/site/a"}, {"FTPS", "1"}};

    QTest::newRow("without PWD: the password box emptied")
        << ini << typed << "A" << a << QStringList();
    // Same has HOST x and UID y, the account already shown, so its missing PWD keeps the typed
    // password. Row A has another account, so the password box is emptied. LOCDIR, which Same
    // lacks, keeps /lx.
    QTest::newRow("the account shown, without PWD: the password stays")
        << ini << typed << "Same" << With(shown, {{"DIR", "/s"}, {"FTPS", "1"}}) << QStringList();
    // Old has only PWD: the stored password is applied even with saving passwords off, HOST and
    // the other missing keys keep what is shown, and FTPS falls back to 1.
    QTest::newRow("a stored PWD is applied with passwords off")
        << ini << Edit([shown](TFormFixture& f) {
               SetFields(f, shown);
               f.Control<QCheckBox>("ckSavePassword")->setChecked(false);
           })
        << "Old" << With(shown, {{"PWD", "secret"}, {"FTPS", "1"}}) << QStringList();
    QTest::newRow("CURRENT: its last saved values")
        << ini << typed << "CURRENT"
        << With(shown, {{"HOST", "c"}, {"UID", "uc"}, {"PWD", "pc"}, {"FTPS", "1"}})
        << QStringList();
    // TLS changes the host but not the user, so the account differs and PWD is emptied.
    QTest::newRow("FTPS=3: implicit TLS chosen")
        << ini << typed << "TLS" << With(shown, {{"HOST", "t"}, {"FTPS", "3"}, {"PWD", ""}})
        << QStringList();
    QTest::newRow("FTPS=0: plain FTP chosen")
        << ini << typed << "Plain" << With(shown, {{"FTPS", "0"}}) << QStringList();
    // "tls" is not a number, so the choice falls back to 1, as it does when FTPS is missing.
    QTest::newRow("FTPS that is no number: the default choice")
        << ini << typed << "Odd" << With(shown, {{"FTPS", "1"}}) << QStringList();
    // No section means nothing is applied; even FTPS keeps 2.
    QTest::newRow("a name without a section changes nothing")
        << ini << typed << "None" << shown << QStringList();
    QTest::newRow("connected, answered No: applied, still connected")
        << ini << connected({mrNo}) << "A" << a << QStringList{kDisconnect};
    // Yes leads to Disconnect, which asks its own OK/Cancel question; Cancel leaves the connection
    // up.
    QTest::newRow("connected, answered Yes: then Disconnect's own question")
        << ini << connected({mrYes, mrCancel}) << "A" << a << QStringList{kDisconnect, kDisconnect};
}

void TestProfiles::apply()
{
    QFETCH(QString, ini);
    QFETCH(Edit, before);
    QFETCH(QString, name);
    QFETCH(Values, fields);
    QFETCH(QStringList, questions);
    TProgramDir dir(ini);
    TFormFixture f({}, dir.Path());
    before(f);
    Pick(f, name);
    QCOMPARE(Fields(f), fields);
    QCOMPARE(Questions(f), questions);
    if (!questions.isEmpty()) {
        // The question before an apply is Yes/No with a warning icon; the second question, when
        // asked, is OK/Cancel.
        QCOMPARE(f.Services->MessageBoxes[0].Buttons, TMsgButtons::YesNo);
        QCOMPARE(f.Services->MessageBoxes[0].Icon, TMsgIcon::Warning);
    }
    if (questions.size() > 1)
        QCOMPARE(f.Services->MessageBoxes[1].Buttons, TMsgButtons::OkCancel);
    IsConnected = false;
}

void TestProfiles::search_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("trigger"); // how the file under %1/two arrives
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("uploadDir");
    QTest::addColumn<Values>("fields");
    QTest::addColumn<int>("questions"); // disconnect questions, all answered No

    // Local tops: A has one, B has two and Zeta has none. The file sits under two unless the row
    // says otherwise, so B is the plain match.
    const QString profiles =
        "[A]\nUID=ua\nDIR=/a\nLOCDIR=%1/one\n[B]\nHOST=b\nDIR=/b\nLOCDIR=%1/two\n"
        "[Zeta]\nHOST=z\nDIR=/z\nLOCDIR=%1/none\n";
    // %1 stands for the program directory and is replaced only when the values are compared.
    const Values b{{"HOST", "b"}, {"DIR", "/b"}, {"LOCDIR", "%1/two"}};
    // Only B's keys are applied: UID stays empty because B has no UID, and A's ua does not leak
    // in.
    QTest::newRow("at start-up: the match, nothing of the others")
        << "[CURRENT]\nSEARCH_PROFILE=1\n" + profiles << "start"
        << "B"
        << "/b" << With(b, {{"UID", ""}}) << 0;
    // The file under elsewhere matches no top, so the PROFILE=A profile and its fields stay, and
    // the upload directory is empty.
    QTest::newRow("no match: the profile and the fields stay")
        << "[CURRENT]\nSEARCH_PROFILE=1\nPROFILE=A\n" + profiles << "start elsewhere"
        << "A"
        << "" << Values{{"HOST", ""}, {"UID", "ua"}, {"DIR", "/a"}, {"LOCDIR", "%1/one"}} << 0;
    // A's top (%1) and C's (%1/) both contain two, but B's top is deeper and wins, even though A
    // comes first.
    QTest::newRow("the deepest local top wins over the first in order")
        << "[CURRENT]\nSEARCH_PROFILE=1\n[A]\nDIR=/a\nLOCDIR=%1\n[B]\nDIR=/b\nLOCDIR=%1/two\n"
           "[C]\nDIR=/c\nLOCDIR=%1/\n"
        << "start"
        << "B"
        << "/b" << Values{{"DIR", "/b"}} << 0;
    // The top resolves to %1, so the file's subdirectory two is added to DIR and gives /a/two. In
    // the next row the top resolves to %1/two and gives plain /a.
    QTest::newRow("a top written with a doubled slash matches")
        << "[CURRENT]\nSEARCH_PROFILE=1\n[A]\nDIR=/a\nLOCDIR=%1//\n"
        << "start"
        << "A"
        << "/a/two" << Values{{"LOCDIR", "%1//"}} << 0;
    QTest::newRow("a top written with . and .. matches")
        << "[CURRENT]\nSEARCH_PROFILE=1\n[A]\nDIR=/a\nLOCDIR=%1/one/../two/.\n"
        << "start"
        << "A"
        << "/a" << Values{{"DIR", "/a"}} << 0;
    // link points at two (made in search), so the top matches once the link is resolved.
    QTest::newRow("a top reached through a symbolic link matches")
        << "[CURRENT]\nSEARCH_PROFILE=1\n[A]\nDIR=/a\nLOCDIR=%1/link\n"
        << "start"
        << "A"
        << "/a" << Values{{"DIR", "/a"}} << 0;
    // CURRENT is checked first and matches on two; the search stops there even though Zeta's top
    // is the same.
    QTest::newRow("a first match on CURRENT stops there")
        << "[CURRENT]\nSEARCH_PROFILE=1\nPROFILE=A\nDIR=/cur\nLOCDIR=%1/two\n[A]\nDIR=/a\n"
           "LOCDIR=%1/one\n[Zeta]\nDIR=/z\nLOCDIR=%1/two\n"
        << "start"
        << "CURRENT"
        << "/cur" << Values{{"DIR", "/cur"}} << 0;
    // CURRENT already sets DIR, so no search runs and the box keeps its starting text.
    QTest::newRow("a remote directory already known: no search")
        << "[CURRENT]\nSEARCH_PROFILE=1\nDIR=/cur\nLOCDIR=%1/two\n" + profiles << "start"
        << "新規"
        << "/cur" << Values{{"DIR", "/cur"}} << 0;
    QTest::newRow("option off: no search") << "[CURRENT]\n" + profiles << "start"
                                           << "新規"
                                           << "" << Values{{"HOST", ""}} << 0;
    QTest::newRow("after a hand-off of a file already queued")
        << "[CURRENT]\n" + profiles << "hand-off"
        << "B"
        << "/b" << b << 0;
    QTest::newRow("after a drop") << "[CURRENT]\n" + profiles << "drop"
                                  << "B"
                                  << "/b" << b << 0;
    QTest::newRow("after a cancelled open dialog") << "[CURRENT]\n" + profiles << "dialog"
                                                   << "B"
                                                   << "/b" << b << 0;
    // Of the four No answers queued, only one question may be used: the apply of the match.
    QTest::newRow("while connected only the match applied asks")
        << "[CURRENT]\n" + profiles << "connected hand-off"
        << "B"
        << "/b" << b << 1;
}

void TestProfiles::search()
{
    QFETCH(QString, ini);
    QFETCH(QString, trigger);
    QFETCH(QString, box);
    QFETCH(QString, uploadDir);
    QFETCH(Values, fields);
    QFETCH(int, questions);
    TProgramDir dir(ini);
    for (const char* sub : {"one", "two", "none", "elsewhere"})
        QVERIFY(QDir(dir.Path()).mkdir(sub));
    QVERIFY(QFile::link(dir.Dir.filePath("two"), dir.Dir.filePath("link")));
    // Only "start elsewhere" puts the file outside every profile's top.
    const QString file =
        dir.Dir.filePath(trigger == "start elsewhere" ? "elsewhere/page.html" : "two/page.html");
    WriteAll(file, "<html>");

    TFormFixture f({file}, dir.Path());
    if (!trigger.startsWith("start")) {
        // The option is turned on only now, and the remote directory is unknown.
        f.Control<QCheckBox>("ckSearchProfile")->setChecked(true);
        QCOMPARE(f.Control<QLineEdit>("edUploadDir")->text(), QString());
        if (trigger == "connected hand-off") {
            IsConnected = true;
            f.Services->MessageBoxAnswers = {mrNo, mrNo, mrNo, mrNo};
        }
        if (trigger.endsWith("hand-off"))
            QVERIFY(f.Form->WMCopyData(QFile::encodeName(file) + '\0'));
        else if (trigger == "drop")
            f.Form->WMDropFiles({file});
        else
            f.Form->findChild<QPushButton*>("refUpLoadFileBtn")->click();
        // The file is queued exactly once, even by a hand-off of a path the fixture already
        // queued.
        QCOMPARE(f.Form->UploadQueue().Count(), 1);
    }
    QCOMPARE(ProfileBox(f)->currentText(), box);
    QCOMPARE(f.Control<QLineEdit>("edUploadDir")->text(), uploadDir);
    const Values shown = Fields(f);
    for (auto it = fields.begin(); it != fields.end(); ++it)
        QCOMPARE(shown[it.key()], QString(it.value()).replace("%1", dir.Path()));
    // QStringList(n, text) makes n copies, so this checks the number of disconnect questions.
    QCOMPARE(Questions(f), QStringList(questions, kDisconnect));
    IsConnected = false;
}

void TestProfiles::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("refusal"); // the message; empty: the name is taken
    QTest::addColumn<bool>("staysCp932");

    const QString blanks = QStringLiteral("プロファイル名の前後に空白は使えません");
    const QString breaks = QStringLiteral("プロファイル名に改行やNUL文字は使えません");
    // Characters that mean something in INI syntax are still accepted as names.
    QTest::newRow("]") << "]" << QString() << true;
    QTest::newRow("a]b") << "a]b" << QString() << true;
    QTest::newRow("=") << "a=b" << QString() << true;
    QTest::newRow("[ and ;") << "[;x" << QString() << true;
    QTest::newRow("leading blank") << " site" << blanks << true;
    QTest::newRow("trailing blank") << "site " << blanks << true;
    // A tab counts as a blank, both at the end and in a name made only of blanks.
    QTest::newRow("trailing tab") << "site\t" << blanks << true;
    QTest::newRow("blanks only") << "   " << blanks << true;
    QTest::newRow("inner blank") << "my site" << QString() << true;
    QTest::newRow("line break") << "my\nsite" << breaks << true;
    QTest::newRow("CR") << "my\rsite" << breaks << true;
    QTest::newRow("NUL") << QString("my") + QChar(u'\0') + "site" << breaks << true;
    // With no CURRENT section in this file, "current" is saved and listed just as typed.
    QTest::newRow("current in lower case") << "current" << QString() << true;
    QTest::newRow("1,000 characters") << QString(1000, QChar(u'表')) << QString() << true;
    QTest::newRow("second bytes 0x5C") << "表ソ能" << QString() << true;
    // Names CP932 cannot hold are still accepted, but then the file no longer stays in CP932
    // (checked after the save).
    QTest::newRow("e acute") << "café" << QString() << false;
    QTest::newRow("outside the BMP") << "𠮷野家" << QString() << false;
}

void TestProfiles::names()
{
    QFETCH(QString, name);
    QFETCH(QString, refusal);
    QFETCH(bool, staysCp932);
    TProgramDir dir(QStringLiteral("; kept by hand\n[Keep]\nHOST=k\n"));
    TFormFixture f({}, dir.Path());
    const QByteArray before = ReadAll(dir.IniPath());
    const Values values{{"HOST", "h.example.jp"}, {"UID", "u"}, {"PWD", "p"}, {"DIR", "/d"},
                        {"LOCDIR", "/l"},         {"FTPS", "3"}};
    SetFields(f, values);
    ProfileBox(f)->setEditText(name);
    f.Form->SaveBtnClick();
    // A refused name shows one OK box with no icon and writes neither file.
    if (!refusal.isEmpty()) {
        QCOMPARE(Questions(f), QStringList{refusal});
        QCOMPARE(f.Services->MessageBoxes[0].Buttons, TMsgButtons::Ok);
        QCOMPARE(f.Services->MessageBoxes[0].Icon, TMsgIcon::None);
        QCOMPARE(ReadAll(dir.IniPath()), before);
        QVERIFY(!QFile::exists(dir.TextExtPath()));
        return;
    }
    QCOMPARE(Questions(f), QStringList());
    const QStringList list = ProfileList(f).split(QLatin1Char('|'));
    // The list holds Keep and the new name, and nothing else.
    QCOMPARE(list.size(), 2);
    QVERIFY(list.contains(name));
    QCOMPARE(ProfileBox(f)->currentText(), name);
    // The file starts with these three bytes exactly when the name made it leave CP932.
    QCOMPARE(ReadAll(dir.IniPath()).startsWith("\xEF\xBB\xBF"), !staysCp932);

    // It applies, after New has emptied the fields, and it deletes.
    f.Form->NewBtnClick();
    // FTPS is set away from 3 so that applying must bring it back.
    f.Control<QComboBox>("cbFtps")->setCurrentIndex(0);
    Pick(f, name);
    QCOMPARE(Fields(f), values);
    f.Services->MessageBoxAnswers = {mrYes};
    f.Form->DeleteBtnClick();
    QCOMPARE(ProfileList(f), QStringLiteral("Keep"));
    // Read with the program's own INI reader, so Keep's value is checked whatever the file's
    // encoding.
    const TIniFile ini(QFile::encodeName(dir.IniPath()).toStdString());
    QCOMPARE(ini.ReadString("Keep", "HOST", ""), std::string("k"));
    // In CP932, saving and then deleting a profile gives back the original bytes, including the
    // hand-kept comment.
    if (staysCp932)
        QCOMPARE(ReadAll(dir.IniPath()), before);
}

void TestProfiles::collation()
{
    // Letter case ignored; Latin, then kana by reading whatever its script and width, then kanji
    // in the Japanese order (漢 カン before 表 ヒョウ).
    const QStringList names{"表示", "b",    "かな", "Zeta",   "ｶﾅ",      "アカ",
                            "A",    "漢字", "a2",   "あいう", "CURRENT", "current2"};
    QCOMPARE(SortedProfileNames(names),
             (QStringList{"A", "a2", "b", "CURRENT", "current2", "Zeta", "あいう", "アカ", "かな",
                          "ｶﾅ", "漢字", "表示"}));
    // Names equal but for case keep one order, whichever order they come in.
    QCOMPARE(SortedProfileNames({"abc", "ABC", "Abc"}), SortedProfileNames({"Abc", "abc", "ABC"}));
}

void TestProfiles::goldenFile()
{
    // A hand-kept CP932 file with comments and Japanese profile names goes through a save of an
    // existing profile, a save of a new one, a delete and an apply.
    TProgramDir dir;
    // Starts from a checked-in file rather than from IniBytes, so its exact bytes, comments
    // included, reach the form.
    WriteAll(dir.IniPath(), ReadAll(QStringLiteral(LODRIN_GOLDEN_DIR "/profiles_before.ini")));
    TFormFixture f({}, dir.Path());
    QCOMPARE(ProfileBox(f)->currentText(), QStringLiteral("表示ソフト"));
    QCOMPARE(Fields(f), (Values{{"HOST", "www.example.com"},
                                {"UID", "user"},
                                {"PWD", "secret"},
                                {"DIR", "/public_html/ソフト"},
                                {"LOCDIR", "/home/web/表"},
                                {"FTPS", "1"}}));

    Line(f, "edHostName")->setText("ftp.example.jp");
    // No answer is queued: the profile applied at start-up is overwritten without the question.
    f.Form->SaveBtnClick();

    ProfileBox(f)->setEditText("新しいサイト");
    SetFields(f, {{"HOST", "new.example.jp"},
                  {"UID", "新"},
                  {"PWD", "pw"},
                  {"DIR", "/new"},
                  {"LOCDIR", "/home/new"},
                  {"FTPS", "0"}});
    f.Form->SaveBtnClick();

    ProfileBox(f)->setEditText("古いサイト");
    f.Services->MessageBoxAnswers = {mrYes};
    f.Form->DeleteBtnClick();
    QCOMPARE(ProfileBox(f)->currentText(), QString()); // the deleted profile's values stay

    // It holds neither a password nor an encryption choice: none of the last site's stays.
    Pick(f, "ソフト倉庫");
    QCOMPARE(Fields(f), (Values{{"HOST", "soft.example.jp"},
                                {"UID", "ソフト"},
                                {"PWD", ""},
                                {"DIR", "/倉庫"},
                                {"LOCDIR", "/home/web/倉庫"},
                                {"FTPS", "1"}}));
    QCOMPARE(ProfileList(f), QStringLiteral("CURRENT|ソフト倉庫|新しいサイト|表示ソフト"));
    // The whole file must equal the expected golden file byte for byte.
    QCOMPARE(ReadAll(dir.IniPath()),
             ReadAll(QStringLiteral(LODRIN_GOLDEN_DIR "/profiles_after.ini")));
}

void TestProfiles::closeAfterAFailedSave()
{
    // A directory in the settings file's place: no save can succeed, whoever runs the test.
    TProgramDir dir;
    // A directory with the settings file's name makes every write fail.
    QVERIFY(QDir(dir.Path()).mkdir("Lodrin.ini"));
    TFormFixture f({}, dir.Path());
    f.Form->show();
    const QString failure = dir.IniPath() + QStringLiteral(" に書き込めません");

    QVERIFY(!f.Form->close()); // the first close keeps the window, with the reason logged
    QVERIFY(f.Form->LogLines().contains(failure));
    // The first failure only logs; no box is shown.
    QVERIFY(f.Services->MessageBoxes.empty());

    const QString question = QStringLiteral("設定を保存できませんでした。保存せずに終了しますか？");
    f.Services->MessageBoxAnswers = {mrNo};
    // The second close asks, and No keeps the window open.
    QVERIFY(!f.Form->close());
    QCOMPARE(Questions(f), QStringList{question});
    QCOMPARE(f.Services->MessageBoxes[0].Buttons, TMsgButtons::YesNo);
    QVERIFY(f.Form->isVisible());

    f.Services->MessageBoxes.clear();
    f.Services->MessageBoxAnswers = {mrYes};
    // Yes closes without saving, after the same question.
    QVERIFY(f.Form->close());
    QCOMPARE(Questions(f), QStringList{question});
    QVERIFY(!f.Form->isVisible());

    // When saving works again, the close after a failed one saves and asks nothing.
    TFormFixture again({}, dir.Path());
    again.Form->show();
    // The directory is still there, so this first close fails; it is removed before the second
    // close, which then saves without a question.
    QVERIFY(!again.Form->close());
    QVERIFY(QDir(dir.Path()).rmdir("Lodrin.ini"));
    QVERIFY(again.Form->close());
    QVERIFY(again.Services->MessageBoxes.empty());
    QVERIFY(QFile::exists(dir.IniPath()));
}

int main(int argc, char** argv)
{
    // Set before QApplication is built, so the tests need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestProfiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_profiles.moc"
