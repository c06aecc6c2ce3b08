// The last-used values at window level: what a main window shows after start-up over given
// files, and the bytes it leaves in them when it saves or closes.

#include "ini/IniFile.h"
#include "settings/ProfileList.h"
#include "settings/SettingKeys.h"
#include "tests/platform/text/EnforcedPermissions.h"
#include "tests/support/FormFixture.h"
#include "tests/support/TestFiles.h"
#include "text/Cp932.h"
#include "text/TextFile.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>

#include <csignal>
#include <functional>
#include <random>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/Signals.h"

namespace {

using Values = QMap<QString, QString>;
using Edit = std::function<void(TFormFixture&)>;

// The keys of section CURRENT in the order they are read and written.
const QStringList kKeys = [] {
    // Each Name is copied by pointer and length, so it need not end in a NUL. The order of
    // kSettingKeys becomes the order in which CurrentSection writes lines, and the byte-for-byte
    // comparisons in save depend on that order.
    QStringList keys;
    for (const TSettingKey& key : kSettingKeys)
        keys << QString::fromUtf8(key.Name.data(), key.Name.size());
    return keys;
}();

// This is the memo's text at first start: the lines are joined by "\n" with no break after the
// last one. A save writes the same lines with CR LF, as defaultExt in save_data shows.
const QString kDefaultTextExt = ".htm\n.html\n.css\n.js\n.txt\n.cgi\n.pm\n.pl";

// Where a window opens when nothing says otherwise; set once from a window over no files.
QPoint g_unplaced;

// The directory is pasted in as a string literal by the preprocessor, so LODRIN_GOLDEN_DIR must
// expand to a quoted string. The file name is appended after a "/".
QByteArray Golden(const char* name)
{
    return ReadAll(QStringLiteral(LODRIN_GOLDEN_DIR "/") + QLatin1String(name));
}

// Text as the program's files hold it: CP932, or UTF-8 after a byte-order mark when CP932
// cannot hold it.
QByteArray OnDisk(const QString& text)
{
    // toStdString yields UTF-8, which is what Utf8ToCp932 takes.
    const std::string utf8 = text.toStdString();
    // The conversion gives no value when any character has no CP932 form. One such character, as
    // in the "café.jp" row of save_data, sends the whole text down the byte-order-mark path.
    if (const std::optional<std::string> cp932 = Utf8ToCp932(utf8))
        return QByteArray::fromStdString(*cp932);
    // The mark goes once in front of the whole text, not per line.
    return QByteArray::fromStdString(std::string(kUtf8Bom) + utf8);
}

// A settings file's text from lines; "\n" ends every line and is written as CR LF.
QByteArray IniBytes(const QString& text)
{
    QString crlf = text;
    // Every LF becomes CR LF before encoding. For example, "[CURRENT]\nHOST=h\n" becomes
    // "[CURRENT]\r\nHOST=h\r\n", which then goes through OnDisk.
    crlf.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return OnDisk(crlf);
}

// What a window shows at first start, under the names of the keys that hold it, plus the memo
// ("TextExt") and the profile list ("profiles", items joined with "|").
Values FirstStart()
{
    // This reads g_unplaced, so it gives the right position only after initTestCase has set it.
    // PROXYTYPE "-1" is the proxy-type combo with no item selected, and the profile list is empty
    // because there is no settings file.
    return {{"FORMTOP", QString::number(g_unplaced.y())},
            {"FORMLEFT", QString::number(g_unplaced.x())},
            {"PROFILE", "新規"},
            {"HOST", ""},
            {"UID", ""},
            {"SAVEPWD", "1"},
            {"PWD", ""},
            {"PASSIVE", "0"},
            {"DIR", ""},
            {"LOCDIR", ""},
            {"TIMEOUT", "60"},
            {"PORT", "21"},
            {"PROXYSERVER", ""},
            {"PROXYPORT", "0"},
            {"PROXYUSERNAME", ""},
            {"PROXYPASSWORD", ""},
            {"PROXYTYPE", "-1"},
            {"CLOSE_AFTER_TRANSFER", "0"},
            {"START_ON_SET", "0"},
            {"SEARCH_PROFILE", "0"},
            {"FTPS", "1"},
            {"SAFE_PUBLISH", "1"},
            {"CHANGED_ONLY", "1"},
            {"TextExt", kDefaultTextExt},
            {"profiles", ""}};
}

// The map is taken by value. Keys in `changes` overwrite or add to the copy, and keys absent from
// `changes` keep their old values. For example, With(FirstStart(), {{"HOST","h"}}) differs from a
// first start in HOST alone.
Values With(Values values, const Values& changes)
{
    for (auto it = changes.begin(); it != changes.end(); ++it)
        values[it.key()] = it.value();
    return values;
}

// Section CURRENT as a save of a window showing these values writes it into a new file; a key
// whose value is a null string is not in it.
QString CurrentSection(const Values& values)
{
    QString text = QStringLiteral("[CURRENT]\n");
    // The loop walks kKeys rather than the map, because QMap iterates in sorted key order and the
    // file must follow the key table's order. "TextExt" and "profiles" are not in kKeys, so they
    // never reach the section.
    for (const QString& key : kKeys) {
        // A null QString leaves the line out, while an empty one writes "KEY=". noPasswords in
        // save_data relies on this to expect no PWD line at all.
        if (values.contains(key) && !values[key].isNull())
            text += key + QLatin1Char('=') + values[key] + QLatin1Char('\n');
    }
    return text;
}

// This is the section a window would write after loading the given changes over a first start. It
// serves as both the input file and the expected output in save_data.
QString Current(const Values& changes)
{
    return CurrentSection(With(FirstStart(), changes));
}

// The result uses the same keys as FirstStart, so CompareValues can match the two. Check boxes
// become "1" or "0", and the two combos with fixed items give their index as a number.
Values Snapshot(const TFormFixture& f)
{
    auto text = [&](const char* name) { return f.Control<QLineEdit>(name)->text(); };
    auto checked = [&](const char* name) {
        return QString::number(f.Control<QCheckBox>(name)->isChecked() ? 1 : 0);
    };
    auto* profile = f.Control<QComboBox>("cbProfileName");
    // Items are taken in the combo's own order, so the joined string also checks how the list is
    // sorted.
    QStringList profiles;
    for (int i = 0; i < profile->count(); ++i)
        profiles << profile->itemText(i);
    // FORMTOP is the y and FORMLEFT the x of the window's position.
    return {{"FORMTOP", QString::number(f.Form->pos().y())},
            {"FORMLEFT", QString::number(f.Form->pos().x())},
            {"PROFILE", profile->currentText()},
            {"HOST", text("edHostName")},
            {"UID", text("edUserId")},
            {"SAVEPWD", checked("ckSavePassword")},
            {"PWD", text("edPassword")},
            {"PASSIVE", checked("ckPassive")},
            {"DIR", text("edHostHomeDir")},
            {"LOCDIR", text("edLocalHomeDir")},
            {"TIMEOUT", text("edTimeOut")},
            {"PORT", text("edPort")},
            {"PROXYSERVER", text("edProxyServer")},
            {"PROXYPORT", text("edProxyPort")},
            {"PROXYUSERNAME", text("edProxyUserName")},
            {"PROXYPASSWORD", text("edProxyPassword")},
            {"PROXYTYPE", QString::number(f.Control<QComboBox>("cbProxyType")->currentIndex())},
            {"CLOSE_AFTER_TRANSFER", checked("ckCloseAfterTransfer")},
            {"START_ON_SET", checked("ckStartOnSet")},
            {"SEARCH_PROFILE", checked("ckSearchProfile")},
            {"FTPS", QString::number(f.Control<QComboBox>("cbFtps")->currentIndex())},
            {"SAFE_PUBLISH", checked("ckSafePublish")},
            {"CHANGED_ONLY", checked("ckChangedOnly")},
            {"TextExt", f.Control<QPlainTextEdit>("mmTextExt")->toPlainText()},
            {"profiles", profiles.join(QLatin1Char('|'))}};
}

// Compares key by key, so that a failure names the key; "*" in `expected` matches anything.
void CompareValues(const Values& actual, const Values& expected)
{
    // Only keys present in `expected` are checked, and extra keys in `actual` are ignored.
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (it.value() == QLatin1String("*"))
            continue;
        // A key missing from `actual` gives a null string, and QString counts null equal to empty,
        // so a missing key matches an expected "".
        if (actual.value(it.key()) != it.value()) {
            // QFAIL records the failure and returns from this function, so only the first
            // mismatching key is reported.
            QFAIL(qPrintable(QStringLiteral("%1: \"%2\", expected \"%3\"")
                                 .arg(it.key(), actual.value(it.key()), it.value())));
        }
    }
}

// A program directory with the two files as given; a null array means no file.
struct TProgramDir
{
    // The directory is removed with its contents when the object is destroyed, so it must be
    // writable again by then.
    QTemporaryDir Dir;

    // The default arguments are null, so TProgramDir() gives an empty directory. QByteArray("") is
    // empty but not null, so it writes a zero-length file.
    TProgramDir(const QByteArray& ini = {}, const QByteArray& textExt = {})
    {
        if (!ini.isNull())
            WriteAll(IniPath(), ini);
        if (!textExt.isNull())
            WriteAll(TextExtPath(), textExt);
    }
    QString Path() const { return Dir.path(); }
    // These are the two names the window looks for in its program directory; filePaths checks that
    // the form builds the same paths.
    QString IniPath() const { return Dir.filePath("Lodrin.ini"); }
    QString TextExtPath() const { return Dir.filePath("TextExt.txt"); }
};

QLineEdit* Line(TFormFixture& f, const char* name)
{
    return f.Control<QLineEdit>(name);
}

QCheckBox* Check(TFormFixture& f, const char* name)
{
    return f.Control<QCheckBox>(name);
}

// Makes a directory read-only for the test's duration and writable again afterwards.
struct TReadOnly
{
    QString Path;
    // Mode 0555 keeps reading and listing but removes write permission, so no entry inside can be
    // created, renamed or removed. The return value of chmod is not checked here.
    explicit TReadOnly(QString path) : Path(std::move(path))
    {
        ::chmod(QFile::encodeName(Path).constData(), 0555);
    }
    // Mode 0700 restores write permission, so the QTemporaryDir can delete the contents. This
    // works only if the TReadOnly is destroyed before the TProgramDir, which holds when it is
    // declared after it.
    ~TReadOnly() { ::chmod(QFile::encodeName(Path).constData(), 0700); }
};

} // namespace

// Declaring the metatype lets std::function values travel through a QTest data column.
Q_DECLARE_METATYPE(Edit)

class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    // QTest runs this before every other slot, and the rest run in the order declared below.
    void initTestCase();

    void filePaths();

    void load_data();
    void load();
    void save_data();
    void save();
    void goldenRoundTrip_data();
    void goldenRoundTrip();
    void lineBreaksAndNulDoNotBlockSaving();
    void refillKeepsTheNameBoxText();

    void closeWhenSavingFails_data();
    void closeWhenSavingFails();
    void unreadableExtensionListIsReported();
    void badInputGivesDefaults_data();
    void badInputGivesDefaults();

    void oldFilesLoseNothing_data();
    void oldFilesLoseNothing();
};

void TestSettings::initTestCase()
{
    // The fixture is created over no files, so its position is where a window opens when nothing
    // is stored; FirstStart reads it.
    TFormFixture f;
    g_unplaced = f.Form->pos();
}

void TestSettings::filePaths()
{
    TFormFixture f;
    // The fixture's directory stands in for the program directory, and both names are joined to it
    // with a "/".
    QCOMPARE(f.Form->SettingsFilePath(), f.Dir.path() + "/Lodrin.ini");
    QCOMPARE(f.Form->TextExtFilePath(), f.Dir.path() + "/TextExt.txt");

    // An executable at the root: the program directory is empty, the files still lie in "/".
    TMainForm root(TStartInfo{QStringLiteral("/lodrin"), {}}, std::make_unique<TFakeServices>());
    QCOMPARE(root.ProgramDirectory(), QString());
    // Even with an empty program directory, the separator is kept, so the files resolve to the
    // root rather than to relative names.
    QCOMPARE(root.SettingsFilePath(), QStringLiteral("/Lodrin.ini"));
    QCOMPARE(root.TextExtFilePath(), QStringLiteral("/TextExt.txt"));
}

void TestSettings::load_data()
{
    // The text goes through IniBytes, so the rows can be written with "\n" and as Unicode text.
    QTest::addColumn<QString>("ini");     // text of Lodrin.ini; null: no file
    QTest::addColumn<QByteArray>("ext");  // bytes of TextExt.txt; null: no file
    QTest::addColumn<Values>("expected"); // what differs from a first start

    // A null array means TextExt.txt is not created, so the memo keeps kDefaultTextExt.
    const QByteArray none;
    QTest::newRow("first start without files") << QString() << none << Values{};
    // An empty string writes a zero-length file. It has no sections, so, like the missing file, it
    // gives a first start with an empty profile list.
    QTest::newRow("empty settings file") << QString("") << none << Values{};
    // With SAVEPWD=0 the stored PWD is not shown. The section CURRENT itself is listed as a
    // profile.
    QTest::newRow("SAVEPWD=0 with a PWD")
        << "[CURRENT]\nSAVEPWD=0\nPWD=secret\n"
        << none << Values{{"SAVEPWD", "0"}, {"profiles", "CURRENT"}};
    QTest::newRow("SAVEPWD=1 with a PWD")
        << "[CURRENT]\nSAVEPWD=1\nPWD=secret\n"
        << none << Values{{"PWD", "secret"}, {"profiles", "CURRENT"}};
    // A missing SAVEPWD counts as on, so the stored password is shown.
    QTest::newRow("PWD without SAVEPWD")
        << "[CURRENT]\nPWD=secret\n"
        << none << Values{{"PWD", "secret"}, {"profiles", "CURRENT"}};
    // A key that is present but empty gives an empty name, not the first-start profile name.
    QTest::newRow("PROFILE present and empty")
        << "[CURRENT]\nPROFILE=\n"
        << none << Values{{"PROFILE", ""}, {"profiles", "CURRENT"}};
    // TIMEOUT is taken as text and shown unchanged even when it is not a number.
    QTest::newRow("TIMEOUT=abc") << "[CURRENT]\nTIMEOUT=abc\n"
                                 << none << Values{{"TIMEOUT", "abc"}, {"profiles", "CURRENT"}};
    // PROXYTYPE values 9, 6 and -3 all give -1, while 5 is kept, so only 0 to 5 select an item.
    // "0x2" is read as hexadecimal 2.
    QTest::newRow("PROXYTYPE=9") << "[CURRENT]\nPROXYTYPE=9\n"
                                 << none << Values{{"PROXYTYPE", "-1"}, {"profiles", "CURRENT"}};
    QTest::newRow("PROXYTYPE=6") << "[CURRENT]\nPROXYTYPE=6\n"
                                 << none << Values{{"PROXYTYPE", "-1"}, {"profiles", "CURRENT"}};
    QTest::newRow("PROXYTYPE=-3") << "[CURRENT]\nPROXYTYPE=-3\n"
                                  << none << Values{{"PROXYTYPE", "-1"}, {"profiles", "CURRENT"}};
    QTest::newRow("PROXYTYPE=5") << "[CURRENT]\nPROXYTYPE=5\n"
                                 << none << Values{{"PROXYTYPE", "5"}, {"profiles", "CURRENT"}};
    QTest::newRow("PROXYTYPE=0x2") << "[CURRENT]\nPROXYTYPE=0x2\n"
                                   << none << Values{{"PROXYTYPE", "2"}, {"profiles", "CURRENT"}};
    // The encryption choice: a file from before it existed gets TLS when the server offers it.
    QTest::newRow("FTPS absent") << "[CURRENT]\nHOST=h\n"
                                 << none
                                 << Values{{"HOST", "h"}, {"FTPS", "1"}, {"profiles", "CURRENT"}};
    // An FTPS number outside 0 to 3 gives -1, as in the FTPS=4 row. Text that is not a number
    // falls back to the default 1, as in the FTPS=tls row.
    QTest::newRow("FTPS=0") << "[CURRENT]\nFTPS=0\n"
                            << none << Values{{"FTPS", "0"}, {"profiles", "CURRENT"}};
    QTest::newRow("FTPS=3") << "[CURRENT]\nFTPS=3\n"
                            << none << Values{{"FTPS", "3"}, {"profiles", "CURRENT"}};
    QTest::newRow("FTPS=0x2") << "[CURRENT]\nFTPS=0x2\n"
                              << none << Values{{"FTPS", "2"}, {"profiles", "CURRENT"}};
    QTest::newRow("FTPS=tls") << "[CURRENT]\nFTPS=tls\n"
                              << none << Values{{"FTPS", "1"}, {"profiles", "CURRENT"}};
    QTest::newRow("FTPS=4") << "[CURRENT]\nFTPS=4\n"
                            << none << Values{{"FTPS", "-1"}, {"profiles", "CURRENT"}};
    // Safe publishing and only what changed: on unless the file says otherwise.
    QTest::newRow("SAFE_PUBLISH absent")
        << "[CURRENT]\nHOST=h\n"
        << none << Values{{"HOST", "h"}, {"SAFE_PUBLISH", "1"}, {"profiles", "CURRENT"}};
    // Only an explicit 0 turns these two options off.
    QTest::newRow("SAFE_PUBLISH=0")
        << "[CURRENT]\nSAFE_PUBLISH=0\n"
        << none << Values{{"SAFE_PUBLISH", "0"}, {"profiles", "CURRENT"}};
    QTest::newRow("CHANGED_ONLY absent")
        << "[CURRENT]\nHOST=h\n"
        << none << Values{{"HOST", "h"}, {"CHANGED_ONLY", "1"}, {"profiles", "CURRENT"}};
    QTest::newRow("CHANGED_ONLY=0")
        << "[CURRENT]\nCHANGED_ONLY=0\n"
        << none << Values{{"CHANGED_ONLY", "0"}, {"profiles", "CURRENT"}};
    // An unreadable FORMTOP leaves the top where the window manager put it, while the readable
    // FORMLEFT still moves the window. That is why load expects WA_Moved to be set.
    QTest::newRow("FORMTOP=x") << "[CURRENT]\nFORMTOP=x\nFORMLEFT=30\n"
                               << none << Values{{"FORMLEFT", "30"}, {"profiles", "CURRENT"}};
    // Coordinates outside every screen put the window at the top-left corner of the primary
    // screen's available area.
    QTest::newRow("off every screen")
        << "[CURRENT]\nFORMTOP=-30000\nFORMLEFT=40000\n"
        << none
        << Values{{"FORMTOP",
                   QString::number(
                       QGuiApplication::primaryScreen()->availableGeometry().topLeft().y())},
                  {"FORMLEFT",
                   QString::number(
                       QGuiApplication::primaryScreen()->availableGeometry().topLeft().x())},
                  {"profiles", "CURRENT"}};
    // Both "0x" and "$" mark hexadecimal, so 0x40 becomes 64 and $20 becomes 32.
    QTest::newRow("FORMTOP=0x40") << "[CURRENT]\nFORMTOP=0x40\nFORMLEFT=$20\n"
                                  << none
                                  << Values{{"FORMTOP", "64"},
                                            {"FORMLEFT", "32"},
                                            {"profiles", "CURRENT"}};
    // Any nonzero number turns the box on, and text that is not a number leaves it at its default
    // of off.
    QTest::newRow("CLOSE_AFTER_TRANSFER=2")
        << "[CURRENT]\nCLOSE_AFTER_TRANSFER=2\n"
        << none << Values{{"CLOSE_AFTER_TRANSFER", "1"}, {"profiles", "CURRENT"}};
    QTest::newRow("CLOSE_AFTER_TRANSFER=yes") << "[CURRENT]\nCLOSE_AFTER_TRANSFER=yes\n"
                                              << none << Values{{"profiles", "CURRENT"}};
    // The negative and large values also count as on and are shown as "1".
    QTest::newRow("options on") << "[CURRENT]\nSTART_ON_SET=1\nSEARCH_PROFILE=-1\nPASSIVE=7\n"
                                << none
                                << Values{{"START_ON_SET", "1"},
                                          {"SEARCH_PROFILE", "1"},
                                          {"PASSIVE", "1"},
                                          // no file to search for: nothing applied
                                          {"profiles", "CURRENT"}};

    // Every key differs from a first start. CurrentSection writes them in table order, so this row
    // checks that each key is read back as written.
    const Values every{{"FORMTOP", "40"},
                       {"FORMLEFT", "-8"},
                       {"PROFILE", "表示ソフト"},
                       {"HOST", "ftp.example.jp"},
                       {"UID", "user"},
                       {"SAVEPWD", "1"},
                       {"PWD", "pa ss"},
                       {"PASSIVE", "1"},
                       {"DIR", "/public_html/ソフト"},
                       {"LOCDIR", "/home/web/表"},
                       {"TIMEOUT", "30"},
                       {"PORT", "2121"},
                       {"PROXYSERVER", "proxy.example.jp"},
                       {"PROXYPORT", "8021"},
                       {"PROXYUSERNAME", "puser"},
                       {"PROXYPASSWORD", "ppass"},
                       {"PROXYTYPE", "3"},
                       {"CLOSE_AFTER_TRANSFER", "1"},
                       {"START_ON_SET", "1"},
                       {"SEARCH_PROFILE", "1"},
                       {"FTPS", "2"},
                       {"SAFE_PUBLISH", "0"},
                       {"CHANGED_ONLY", "0"}};
    QTest::newRow("every key") << CurrentSection(every) << none
                               << With(every, {{"profiles", "CURRENT"}});
    // Section and key names are matched without regard to case, and blanks around names and values
    // are trimmed. The profile list keeps the section name as spelled in the file.
    QTest::newRow("names without regard to case, blanks around them")
        << "[current]\n  host = h.example.jp  \nsavepwd=0\n"
        << none << Values{{"HOST", "h.example.jp"}, {"SAVEPWD", "0"}, {"profiles", "current"}};
    // The sorting ignores case, so "a2" comes after "A" and before "b". The non-ASCII name sorts
    // after the ASCII ones.
    QTest::newRow("profile list sorted without regard to case")
        << "[b]\n[CURRENT]\nPROFILE=b\n[表示]\n[A]\n[a2]\n[Zeta]\n"
        << none << Values{{"PROFILE", "b"}, {"profiles", "A|a2|b|CURRENT|Zeta|表示"}};
    // Other sections are listed even when CURRENT is missing, but then no values apply and the
    // fields show a first start.
    QTest::newRow("profiles without CURRENT") << "[b]\nHOST=x\n[A]\n"
                                              << none << Values{{"profiles", "A|b"}};

    // An empty file gives an empty memo, not the default list.
    QTest::newRow("empty extension list file")
        << QString() << QByteArray("") << Values{{"TextExt", ""}};
    // CR alone, LF alone and CR LF each end one line in the memo.
    QTest::newRow("extension list with CR, LF and CR LF")
        << QString() << QByteArray(".a\n.b\r.c\r\n.d") << Values{{"TextExt", ".a\n.b\n.c\n.d"}};
    // A final CR LF is kept as a final "\n", so the memo ends with an empty line.
    QTest::newRow("extension list ending with CR LF")
        << QString() << QByteArray(".htm\r\n.css\r\n") << Values{{"TextExt", ".htm\n.css\n"}};
    QTest::newRow("extension list in CP932")
        << QString() << OnDisk(".表\r\n.txt") << Values{{"TextExt", ".表\n.txt"}};
}

void TestSettings::load()
{
    QFETCH(QString, ini);
    QFETCH(QByteArray, ext);
    QFETCH(Values, expected);
    // A null string means no settings file; otherwise the text is written as CR LF lines in CP932.
    TProgramDir dir(ini.isNull() ? QByteArray() : IniBytes(ini), ext);
    TFormFixture f({}, dir.Path());
    // No row may raise a message box at start-up, not even the ones with unreadable values.
    QVERIFY(f.Services->MessageBoxes.empty());
    // Expected values are given only where they differ from a first start, so With fills in the
    // rest.
    CompareValues(Snapshot(f), With(FirstStart(), expected));
    // Without a stored position the window manager goes on choosing where the window opens.
    QCOMPARE(f.Form->testAttribute(Qt::WA_Moved),
             expected.contains("FORMTOP") || expected.contains("FORMLEFT"));
}

void TestSettings::save_data()
{
    QTest::addColumn<QString>("ini");    // text of Lodrin.ini before; null: no file
    // The edit runs after start-up and before SaveCurrentSettings, on the fixture's live controls.
    QTest::addColumn<Edit>("edit");      // what the user changes before the save
    QTest::addColumn<Values>("written"); // section CURRENT after: what differs from a first start
    QTest::addColumn<QByteArray>("ext"); // TextExt.txt after

    const Edit nothing = [](TFormFixture&) {};
    // kDefaultTextExt as the save writes it: CR LF between lines and none after the last. Every
    // row that leaves the memo untouched expects it, because TextExt.txt does not exist before the
    // save.
    const QByteArray defaultExt(".htm\r\n.html\r\n.css\r\n.js\r\n.txt\r\n.cgi\r\n.pm\r\n.pl");

    QTest::newRow("first start without files") << QString() << nothing << Values{} << defaultExt;
    // An unreadable timeout is shown as text, so the save writes it back unchanged.
    QTest::newRow("TIMEOUT=abc survives")
        << Current({{"TIMEOUT", "abc"}}) << nothing << Values{{"TIMEOUT", "abc"}} << defaultExt;
    // The value out of range is shown as no selection, and that index, -1, is what the save
    // writes.
    QTest::newRow("PROXYTYPE=9 saved as -1")
        << Current({{"PROXYTYPE", "9"}}) << nothing << Values{{"PROXYTYPE", "-1"}} << defaultExt;
    QTest::newRow("FTPS chosen") << Current({}) << Edit([](TFormFixture& f) {
        f.Control<QComboBox>("cbFtps")->setCurrentIndex(3);
    }) << Values{{"FTPS", "3"}} << defaultExt;
    QTest::newRow("safe publish turned off") << Current({}) << Edit([](TFormFixture& f) {
        f.Control<QCheckBox>("ckSafePublish")->setChecked(false);
    }) << Values{{"SAFE_PUBLISH", "0"}} << defaultExt;
    QTest::newRow("changed only turned off") << Current({}) << Edit([](TFormFixture& f) {
        f.Control<QCheckBox>("ckChangedOnly")->setChecked(false);
    }) << Values{{"CHANGED_ONLY", "0"}} << defaultExt;
    QTest::newRow("FTPS=9 saved as -1")
        << Current({{"FTPS", "9"}}) << nothing << Values{{"FTPS", "-1"}} << defaultExt;
    // The top was never moved from g_unplaced.y, so the saved FORMTOP equals the first-start value
    // and only FORMLEFT differs.
    QTest::newRow("FORMTOP=x saved as the position")
        << Current({{"FORMTOP", "x"}, {"FORMLEFT", "30"}}) << nothing << Values{{"FORMLEFT", "30"}}
        << defaultExt;
    QTest::newRow("FORMTOP=0x40 saved as 64")
        << Current({{"FORMTOP", "0x40"}}) << nothing << Values{{"FORMTOP", "64"}} << defaultExt;
    QTest::newRow("CLOSE_AFTER_TRANSFER=2 saved as 1")
        << Current({{"CLOSE_AFTER_TRANSFER", "2"}}) << nothing
        << Values{{"CLOSE_AFTER_TRANSFER", "1"}} << defaultExt;
    // "yes" was read as off, and off is the first-start value, so nothing differs in the written
    // section.
    QTest::newRow("CLOSE_AFTER_TRANSFER=yes saved as 0")
        << Current({{"CLOSE_AFTER_TRANSFER", "yes"}}) << nothing << Values{} << defaultExt;
    // An empty PROFILE is written back as "PROFILE=" and does not turn into the first-start name.
    QTest::newRow("PROFILE present and empty stays empty")
        << Current({{"PROFILE", ""}}) << nothing << Values{{"PROFILE", ""}} << defaultExt;
    // Without saved passwords none stays in the file, the proxy's included.
    const Values noPasswords{{"SAVEPWD", "0"}, {"PWD", QString()}, {"PROXYPASSWORD", QString()}};
    // Even a password typed after loading is dropped when SAVEPWD is off, and the proxy password
    // goes with it.
    QTest::newRow("SAVEPWD=0 removes the stored PWD")
        << Current({{"SAVEPWD", "0"}, {"PWD", "secret"}, {"PROXYPASSWORD", "proxy"}})
        << Edit([](TFormFixture& f) { Line(f, "edPassword")->setText("typed"); }) << noPasswords
        << defaultExt;
    // The box is turned off in the same edit that types a new password, so neither the old nor the
    // new value is written.
    QTest::newRow("turning off SAVEPWD removes the old PWD")
        << Current({{"PWD", "old"}, {"PROXYPASSWORD", "proxy"}}) << Edit([](TFormFixture& f) {
               Check(f, "ckSavePassword")->setChecked(false);
               Line(f, "edPassword")->setText("new");
           })
        << noPasswords << defaultExt;
    QTest::newRow("a typed password is saved")
        << Current({{"PWD", "old"}})
        << Edit([](TFormFixture& f) { Line(f, "edPassword")->setText("new"); })
        << Values{{"PWD", "new"}} << defaultExt;
    QTest::newRow("edited fields") << Current({}) << Edit([](TFormFixture& f) {
        // move takes x then y, so FORMLEFT becomes 120 and FORMTOP becomes 80.
        f.Form->move(120, 80);
        f.Control<QComboBox>("cbProfileName")->setEditText("表示ソフト");
        Line(f, "edHostName")->setText("ftp.example.jp");
        Line(f, "edHostHomeDir")->setText("/public_html/ソフト");
        Line(f, "edLocalHomeDir")->setText("/home/web/表");
        // An empty port stays empty text; it does not fall back to 21.
        Line(f, "edPort")->setText("");
        Check(f, "ckPassive")->setChecked(true);
        Check(f, "ckCloseAfterTransfer")->setChecked(true);
        f.Control<QComboBox>("cbProxyType")->setCurrentIndex(3);
    })
                                   << Values{{"FORMTOP", "80"},
                                             {"FORMLEFT", "120"},
                                             {"PROFILE", "表示ソフト"},
                                             {"HOST", "ftp.example.jp"},
                                             {"DIR", "/public_html/ソフト"},
                                             {"LOCDIR", "/home/web/表"},
                                             {"PORT", ""},
                                             {"PASSIVE", "1"},
                                             {"CLOSE_AFTER_TRANSFER", "1"},
                                             {"PROXYTYPE", "3"}}
                                   << defaultExt;
    // OnDisk cannot express this host in CP932, so the expected bytes are the whole file in UTF-8
    // after a byte-order mark.
    QTest::newRow("a value CP932 cannot hold")
        << Current({}) << Edit([](TFormFixture& f) { Line(f, "edHostName")->setText("café.jp"); })
        << Values{{"HOST", "café.jp"}} << defaultExt;
    QTest::newRow("memo ending with a line break") << Current({}) << Edit([](TFormFixture& f) {
        // The memo's final line break is kept and written as CR LF.
        f.Control<QPlainTextEdit>("mmTextExt")->setPlainText(".htm\n.css\n");
    }) << Values{} << QByteArray(".htm\r\n.css\r\n");
    QTest::newRow("empty memo") << Current({}) << Edit([](TFormFixture& f) {
        // An empty memo writes a zero-length file; the file is neither removed nor filled with the
        // defaults.
        f.Control<QPlainTextEdit>("mmTextExt")->setPlainText("");
    }) << Values{} << QByteArray("");
    QTest::newRow("memo in CP932") << Current({}) << Edit([](TFormFixture& f) {
        f.Control<QPlainTextEdit>("mmTextExt")->setPlainText(".表\n.txt");
    }) << Values{} << OnDisk(".表\r\n.txt");
}

void TestSettings::save()
{
    QFETCH(QString, ini);
    QFETCH(Edit, edit);
    QFETCH(Values, written);
    QFETCH(QByteArray, ext);
    // Only the settings file is given, so the save must create TextExt.txt itself.
    TProgramDir dir(ini.isNull() ? QByteArray() : IniBytes(ini));
    TFormFixture f({}, dir.Path());
    edit(f);
    // The snapshot is taken before the save, so it holds what the user saw and the next start can
    // be compared against it.
    const Values shown = Snapshot(f);
    f.Form->SaveCurrentSettings();

    // Comparing whole files checks key order, CR LF, the encoding and that no other section was
    // added.
    QCOMPARE(ReadAll(dir.IniPath()), IniBytes(Current(written)));
    QCOMPARE(ReadAll(dir.TextExtPath()), ext);

    // The next start shows what was saved, the password only when it was saved.
    TFormFixture next({}, dir.Path());
    // The new file holds section CURRENT, so the next start lists it as the one profile.
    Values expected = With(shown, {{"profiles", "CURRENT"}});
    // With saving off, the passwords that were shown are not in the file, so the next start shows
    // both as empty.
    if (shown["SAVEPWD"] == "0") {
        expected["PWD"] = "";
        expected["PROXYPASSWORD"] = "";
    }
    CompareValues(Snapshot(next), expected);
}

void TestSettings::goldenRoundTrip_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<Values>("loaded");
    QTest::addColumn<QByteArray>("after");

    // The loaded values are compared before the edit, and the whole saved file is compared after
    // it against a second reference file.
    QTest::newRow("hand-kept file") << Golden("full_before.ini") << Edit([](TFormFixture& f) {
        f.Form->move(200, 100);
        Line(f, "edHostName")->setText("ftp.example.com");
        Check(f, "ckPassive")->setChecked(true);
    })
                                    << Values{{"FORMTOP", "120"},
                                              {"FORMLEFT", "16"},
                                              {"PROFILE", "表示ソフト"},
                                              // from the profile start-up applies,
                                              // which holds no password for its host
                                              {"HOST", "www.example.com"},
                                              {"UID", "user"},
                                              {"PWD", ""},
                                              {"DIR", "/public_html/ソフト"},
                                              {"LOCDIR", "/home/web/表"},
                                              {"TIMEOUT", "abc"},
                                              {"PORT", "2121"},
                                              {"SEARCH_PROFILE", "1"},
                                              {"TextExt", ".htm\n.表\n.txt"},
                                              {"profiles", "current|Unknown|表示ソフト"}}
                                    << Golden("full_after.ini");
    QTest::newRow("CURRENT last, partial, no final line break")
        << Golden("partial_before.ini") << Edit([](TFormFixture& f) { f.Form->move(0, 0); })
        << Values{{"PROFILE", "ソフト"},
                  {"HOST", "soft.example.jp"},
                  {"TIMEOUT", "abc"},
                  {"TextExt", ".htm\n.表\n.txt"},
                  {"profiles", "CURRENT|ソフト"}}
        << Golden("partial_after.ini");
}

void TestSettings::goldenRoundTrip()
{
    QFETCH(QByteArray, before);
    QFETCH(Edit, edit);
    QFETCH(Values, loaded);
    QFETCH(QByteArray, after);
    // The same reference list is written before and expected after. The memo is not edited, so the
    // save must reproduce its bytes exactly.
    const QByteArray textExt = Golden("TextExt.txt");
    TProgramDir dir(before, textExt);
    TFormFixture f({}, dir.Path());
    CompareValues(Snapshot(f), With(FirstStart(), loaded));

    // The edit moves the window and changes only a few fields, so most of the section is rewritten
    // with the values it was loaded with.
    edit(f);
    f.Form->SaveCurrentSettings();
    QCOMPARE(ReadAll(dir.IniPath()), after);
    QCOMPARE(ReadAll(dir.TextExtPath()), textExt);
}

void TestSettings::lineBreaksAndNulDoNotBlockSaving()
{
    // A NUL read from a damaged file, or a line break pasted into a field, cannot stand in a line
    // of the settings file; they are dropped rather than making every save fail.
    TProgramDir dir(QByteArray("[CURRENT]\r\nHOST=ftp.\0example.jp\r\nPROFILE=a\0b\r\n", 47));
    // The array's explicit length keeps the bytes after the embedded NULs, which a plain C-string
    // constructor would cut off.
    TFormFixture f({}, dir.Path());
    // The NUL is dropped on reading, and the text on either side of it is joined.
    QCOMPARE(Line(f, "edHostName")->text(), QStringLiteral("ftp.example.jp"));
    QCOMPARE(f.Control<QComboBox>("cbProfileName")->currentText(), QStringLiteral("ab"));

    // The CR LF here, and the LF in the next line, are removed from these values when the file is
    // saved.
    Line(f, "edUserId")->setText("user\r\n");
    Line(f, "edHostHomeDir")->setText("/public\n_html");
    // close acts on the shown window, and its save-on-close path is what writes the file here.
    f.Form->show();
    QVERIFY(f.Form->close());
    // The file is read back with TIniFile, and the default "-" tells a missing key apart from an
    // empty value.
    const TIniFile ini(QFile::encodeName(dir.IniPath()).toStdString());
    QCOMPARE(ini.ReadString("CURRENT", "HOST", "-"), std::string("ftp.example.jp"));
    QCOMPARE(ini.ReadString("CURRENT", "UID", "-"), std::string("user"));
    QCOMPARE(ini.ReadString("CURRENT", "DIR", "-"), std::string("/public_html"));
    QCOMPARE(ini.ReadString("CURRENT", "PROFILE", "-"), std::string("ab"));
}

void TestSettings::refillKeepsTheNameBoxText()
{
    // The two sections give the box two items before the loop starts.
    TProgramDir dir(IniBytes("[b]\n[A]\n"));
    TFormFixture f({}, dir.Path());
    auto* box = f.Control<QComboBox>("cbProfileName");
    QCOMPARE(box->count(), 2);

    // The loop tries text that is no item, text equal to an item, and a null string.
    for (const QString& typed : {QStringLiteral("typed"), QStringLiteral("b"), QString()}) {
        box->setEditText(typed);
        WriteAll(dir.IniPath(), IniBytes("[b]\n[A]\n[c]\n[CURRENT]\n"));
        // Refilling takes the sorted sections of the rewritten file (A, b, c, CURRENT) while
        // keeping whatever text is in the edit part of the box.
        f.Form->LoadProfileList();
        QCOMPARE(box->count(), 4);
        QCOMPARE(box->itemText(0), QStringLiteral("A"));
        QCOMPARE(box->itemText(3), QStringLiteral("CURRENT"));
        QCOMPARE(box->currentText(), typed);
    }
    // Without a file the list becomes empty; the text was already empty from the loop's last pass.
    QFile::remove(dir.IniPath());
    f.Form->LoadProfileList();
    QCOMPARE(box->count(), 0);
    QCOMPARE(box->currentText(), QString());
}

void TestSettings::closeWhenSavingFails_data()
{
    // "directory" makes the whole program directory read-only, any other non-empty name makes that
    // file read-only, and an empty name blocks nothing.
    QTest::addColumn<QString>("blocked"); // what cannot be written
    QTest::addColumn<QString>("message"); // the logged message; %1 is the program directory
    // When iniIntact is false, only the extension list must be unchanged, since the settings file
    // may already have been rewritten before the list failed.
    QTest::addColumn<bool>("iniIntact");

    QTest::newRow("nothing: the window closes") << QString() << QString() << false;
    QTest::newRow("read-only program directory") << "directory"
                                                 << "%1/Lodrin.ini に書き込めません" << true;
    QTest::newRow("read-only settings file") << "Lodrin.ini"
                                             << "%1/Lodrin.ini に書き込めません" << true;
    QTest::newRow("read-only extension list")
        << "TextExt.txt"
        << "ファイル %1/TextExt.txt を作成できません" << false;
}

void TestSettings::closeWhenSavingFails()
{
    QFETCH(QString, blocked);
    QFETCH(QString, message);
    QFETCH(bool, iniIntact);
    const QByteArray ini = Golden("full_before.ini");
    const QByteArray textExt = Golden("TextExt.txt");
    TProgramDir dir(ini, textExt);
    TFormFixture f({}, dir.Path());
    f.Form->show();
    // The existing edit line gives the settings save a change to write, and this line gives the
    // extension list one.
    Line(f, "edHostName")->setText("ftp.example.com"); // so the save has a change to write
    f.Control<QPlainTextEdit>("mmTextExt")->setPlainText(".htm");

    // The TReadOnly is declared after `dir`, so it restores write permission before the directory
    // is removed.
    std::optional<TReadOnly> readOnly;
    if (blocked == "directory")
        readOnly.emplace(dir.Path());
    else if (!blocked.isEmpty())
        QCOMPARE(::chmod(QFile::encodeName(dir.Dir.filePath(blocked)).constData(), 0444), 0);
    // Where capabilities that override file modes cannot be dropped, the chmods would not stop any
    // write, so the row is skipped.
    EnforcedPermissions permissions;
    if (!permissions.Active())
        QSKIP("cannot drop the capabilities that override file permissions");

    // close reports whether the window accepted closing, which it does only after the save
    // succeeded.
    const bool closed = f.Form->close();
    if (blocked.isEmpty()) {
        QVERIFY(closed);
        QVERIFY(!f.Form->isVisible());
        // The memo ".htm" is written as it stands, with no line break added.
        QCOMPARE(ReadAll(dir.TextExtPath()), QByteArray(".htm"));
        return;
    }
    QVERIFY(!closed);
    QVERIFY(f.Form->isVisible());
    // The failure goes to the log pane with the program directory filled in. On failure the
    // message is the whole log.
    QVERIFY2(f.Form->LogLines().contains(message.arg(dir.Path())),
             qPrintable(f.Form->LogLines().join('\n')));
    if (iniIntact)
        QCOMPARE(ReadAll(dir.IniPath()), ini);
    QCOMPARE(ReadAll(dir.TextExtPath()), textExt);
    // Counting hidden entries as well shows that no temporary file was left beside the two files.
    QCOMPARE(QDir(dir.Path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

void TestSettings::unreadableExtensionListIsReported()
{
    // The extension list is the last thing read: the values of section CURRENT are in place when
    // it fails, and the memo keeps its lines.
    TProgramDir dir(IniBytes(Current({{"HOST", "ftp.example.jp"}})));
    // A directory named TextExt.txt makes reading the list fail while the settings file still
    // reads normally.
    QVERIFY(QDir(dir.Path()).mkdir("TextExt.txt"));
    TFormFixture f({}, dir.Path());
    // This reading failure is the one problem at start-up that raises a message box.
    QCOMPARE(f.Services->MessageBoxes.size(), std::size_t(1));
    QCOMPARE(f.Services->MessageBoxes[0].Text,
             QStringLiteral("ファイル %1/TextExt.txt は開けません").arg(dir.Path()));
    QCOMPARE(Line(f, "edHostName")->text(), QStringLiteral("ftp.example.jp"));
    QCOMPARE(f.Control<QPlainTextEdit>("mmTextExt")->toPlainText(), kDefaultTextExt);
    // The rest of start-up still ran: drops are taken and later errors go to the log pane.
    QVERIFY(f.Form->acceptDrops());
    f.Form->show();
    QVERIFY(!f.Form->close()); // the directory in TextExt.txt's place cannot be replaced
    // The message-box count is still one, so the failure on close went only to the log.
    QCOMPARE(f.Services->MessageBoxes.size(), std::size_t(1));
    QVERIFY2(f.Form->LogLines().contains(
                 QStringLiteral("ファイル %1/TextExt.txt を作成できません").arg(dir.Path())),
             qPrintable(f.Form->LogLines().join('\n')));
}

void TestSettings::badInputGivesDefaults_data()
{
    QTest::addColumn<QByteArray>("ini"); // null: no file; "/": a directory in its place
    QTest::addColumn<QByteArray>("ext");
    QTest::addColumn<Values>("expected");
    QTest::addColumn<bool>("saves");

    // The fixed seed gives the same noise on every run, so a failure can be reproduced.
    std::mt19937 random(20240611);
    QByteArray noise(256 * 1024, '\0');
    // Each byte is the low eight bits of one draw, with no regard for line or section structure.
    for (char& c : noise)
        c = static_cast<char>(random());
    const QByteArray none;
    // "*" lets any profile list pass, while every other value must still match a first start.
    const Values anyList{{"profiles", "*"}};
    QTest::newRow("random bytes") << noise << none << anyList << true;
    QTest::newRow("random extension list")
        << none << noise << Values{{"TextExt", "*"}, {"profiles", "*"}} << true;

    QByteArray big("[BIG]\r\n");
    // Numbered KEY lines are added until the text reaches 10 MiB. Then section CURRENT follows
    // with no final line break, so reading must get past the big section to find it.
    for (int i = 0; big.size() < 10 * 1024 * 1024; ++i)
        big += "KEY" + QByteArray::number(i) + "=value " + QByteArray::number(i) + "\r\n";
    QTest::newRow("10 MB") << big + "[CURRENT]\r\nHOST=h" << none
                           << Values{{"HOST", "h"}, {"profiles", "BIG|CURRENT"}} << true;
    // The megabyte-long value may be shown in any form, but the key after it must still be read.
    QTest::newRow("1 MB line")
        << "[CURRENT]\r\nTIMEOUT=" + QByteArray(1024 * 1024, '9') + "\r\nPORT=2121\r\n"
        << none << Values{{"PORT", "2121"}, {"TIMEOUT", "*"}, {"profiles", "CURRENT"}} << true;
    // Subtracting one from sizeof drops only the literal's terminating NUL and keeps the embedded
    // ones.
    static const char withNul[] = "\0[CURRENT]\0\r\nHOST=a\0b\r\n\0\0UID=u\0\r\n";
    QTest::newRow("NUL bytes") << QByteArray(withNul, sizeof withNul - 1) << QByteArray("\0.htm", 5)
                               << With(anyList, {{"HOST", "*"}, {"UID", "*"}, {"TextExt", "*"}})
                               << true;
    // "/" is the marker for a directory in the settings file's place, and for it saving is
    // expected to fail.
    QTest::newRow("Lodrin.ini is a directory") << QByteArray("/") << none << Values{} << false;
}

void TestSettings::badInputGivesDefaults()
{
    QFETCH(QByteArray, ini);
    QFETCH(QByteArray, ext);
    QFETCH(Values, expected);
    QFETCH(bool, saves);
    // The marker is not written as a file; a directory with the settings file's name is made
    // instead.
    const bool directory = ini == "/";
    TProgramDir dir(directory ? QByteArray() : ini, ext);
    if (directory)
        QVERIFY(QDir(dir.Path()).mkdir("Lodrin.ini"));
    TFormFixture f({}, dir.Path());
    // Even a directory in the file's place raises no message box at start-up.
    QVERIFY(f.Services->MessageBoxes.empty());
    CompareValues(Snapshot(f), With(FirstStart(), expected));

    if (!saves) {
        // Here the save is called directly, so its exception reaches the test instead of being
        // handled by closing.
        QVERIFY_THROWS_EXCEPTION(EIniFileException, f.Form->SaveCurrentSettings());
        return;
    }
    const Values shown = Snapshot(f);
    f.Form->SaveCurrentSettings();
    TFormFixture next({}, dir.Path());
    // The next start must show what the first window showed, whatever list of profiles the damaged
    // input left.
    CompareValues(Snapshot(next), With(shown, {{"profiles", "*"}}));
}

namespace {

// Counts the replaces of a file in a directory: each renames a temporary ".name.xxxx" of its own
// away (the renames onto the file itself look alike and may be merged into one event).
class TReplaceCounter
{
public:
    // Non-blocking mode makes read return -1 once the queue is empty, which ends the loop in Count
    // instead of waiting. Only renames after construction are seen.
    explicit TReplaceCounter(const QString& dir) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // If inotify cannot start, no watch is added; read on the negative descriptor fails, so
        // Count gives 0.
        if (m_fd >= 0)
            ::inotify_add_watch(m_fd, QFile::encodeName(dir).constData(), IN_MOVED_FROM);
    }
    ~TReplaceCounter()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Each call drains every queued event and adds to a total kept across calls.
    int Count(const QByteArray& name)
    {
        // Events are read in place through a pointer cast, so the buffer is aligned for their
        // header.
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t n;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                // The name is NUL-padded within len bytes, so the QByteArray stops at the real
                // end. Only names like ".Lodrin.ini.xxxx" count, not renames onto the file itself.
                if (event->len > 0 && QByteArray(event->name).startsWith("." + name + "."))
                    ++m_count;
                // Each record is a fixed header followed by len bytes of name, so that sum is the
                // step to the next record.
                p += sizeof(inotify_event) + event->len;
            }
        }
        return m_count;
    }

private:
    int m_fd;
    int m_count = 0;
};

QByteArray Utf16Le(const QString& text)
{
    // The array starts with the byte-order mark FF FE, and each UTF-16 unit follows as low byte
    // then high byte. For example, "A" (0x0041) becomes 41 00.
    QByteArray bytes("\xFF\xFE", 2);
    for (const QChar c : text) {
        bytes += char(c.unicode() & 0xFF);
        bytes += char(c.unicode() >> 8);
    }
    return bytes;
}

using Observe = std::function<QString(TFormFixture&, TProgramDir&)>;

} // namespace

Q_DECLARE_METATYPE(Observe)

void TestSettings::oldFilesLoseNothing_data()
{
    QTest::addColumn<QByteArray>("ini"); // "/": a directory in the settings file's place
    // Each row brings its own check as a function, and the string it returns is compared with
    // `expected`.
    QTest::addColumn<Observe>("observe");
    QTest::addColumn<QString>("expected");

    const auto closeAndRead = [](TFormFixture& f, TProgramDir& dir) {
        f.Form->show();
        f.Form->close();
        // The bytes are given as spaced hex, so a mismatch shows which byte differs.
        return QString::fromLatin1(ReadAll(dir.IniPath()).toHex(' '));
    };
    // A byte 0x80 is placed after the host in the encoded file, where CP932 has no character for
    // it alone.
    const QByteArray badHost = IniBytes(Current({{"HOST", "ftp.example.jp"}}))
                                   .replace("HOST=ftp.example.jp", "HOST=ftp.example.jp\x80");
    // Only that byte becomes a single character, U+F780, and the host before it is read as usual.
    QTest::newRow("a byte that is not CP932 spoils only itself")
        << badHost
        << Observe([](TFormFixture& f, TProgramDir&) { return Line(f, "edHostName")->text(); })
        << QStringLiteral("ftp.example.jp\uF780");
    // After show and close, the file's bytes, including the stray one, must match what was loaded.
    QTest::newRow("and is written back as it was")
        << badHost << Observe(closeAndRead) << QString::fromLatin1(badHost.toHex(' '));
    QTest::newRow("a profile named with such a byte is listed")
        << QByteArray("[Home\x80]\r\nHOST=h\r\n[CURRENT]\r\n")
        << Observe([](TFormFixture& f, TProgramDir&) { return Snapshot(f)["profiles"]; })
        << QStringLiteral("CURRENT|Home\uF780");
    // The Ctrl-Z at the very end, after a value with no line break, is read as blank, so the value
    // is "1".
    QTest::newRow("a trailing Ctrl-Z is a blank")
        << QByteArray("[CURRENT]\r\nSTART_ON_SET=1\x1A")
        << Observe([](TFormFixture& f, TProgramDir&) { return Snapshot(f)["START_ON_SET"]; })
        << QStringLiteral("1");
    const QByteArray utf16 = Utf16Le("[CURRENT]\r\nHOST=表.example.jp\r\nPORT=2121\r\n");
    QTest::newRow("a UTF-16LE file is read") << utf16 << Observe([](TFormFixture& f, TProgramDir&) {
        return Snapshot(f)["HOST"] + "|" + Snapshot(f)["PORT"];
    }) << QStringLiteral("表.example.jp|2121");
    QTest::newRow("a UTF-16LE file stays UTF-16LE")
        << utf16 << Observe([](TFormFixture& f, TProgramDir& dir) {
               f.Form->SaveCurrentSettings();
               const QByteArray bytes = ReadAll(dir.IniPath());
               return QString::fromLatin1(bytes.left(2).toHex()) + "|" +
                      QString::number(bytes.count(Utf16Le("PORT=2121\r\n").mid(2)));
           })
        << QStringLiteral("fffe|1");
    QTest::newRow("saving CURRENT replaces the file once")
        << QByteArray("[CURRENT]\r\n") << Observe([](TFormFixture& f, TProgramDir& dir) {
               // The counter is created before the edit and the save, so only that save's renames
               // are counted.
               TReplaceCounter counter(dir.Path());
               Line(f, "edHostName")->setText("ftp.example.jp");
               f.Form->SaveCurrentSettings();
               return QString::number(counter.Count("Lodrin.ini"));
           })
        << QStringLiteral("1");
    // The settings path is a directory, so the save on closing fails; SIGTERM must still end the
    // window.
    QTest::newRow("SIGTERM ends the window when the save fails")
        << QByteArray("/") << Observe([](TFormFixture& f, TProgramDir&) {
               f.Form->show();
               // The termination handlers are installed before the signal is raised, so SIGTERM
               // reaches the window.
               CloseOnTerminationSignals(f.Form.get());
               ::raise(SIGTERM);
               // The answer is the window's state, read below, whatever the wait gave.
               [[maybe_unused]] const bool closed =
                   QTest::qWaitFor([&] { return !f.Form->isVisible(); }, 3000);
               return QString::fromLatin1(f.Form->isVisible() ? "open" : "closed");
           })
        << QStringLiteral("closed");
}

void TestSettings::oldFilesLoseNothing()
{
    QFETCH(QByteArray, ini);
    QFETCH(Observe, observe);
    QFETCH(QString, expected);
    // The "/" marker writes no file; a directory takes the settings file's place instead.
    TProgramDir dir(ini == "/" ? QByteArray() : ini);
    if (ini == "/")
        QVERIFY(QDir(dir.Path()).mkdir("Lodrin.ini"));
    TFormFixture f({}, dir.Path());
    const QString observed = observe(f, dir);
    QCOMPARE(observed, expected);
}

int main(int argc, char** argv)
{
    // The variable must be set before QApplication exists, so the platform is chosen without a
    // display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestSettings test;
    // qExec runs initTestCase first and then the slots in declared order, and returns the number
    // of failures as the exit code.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings.moc"
