/*
 * Tests TIniFile, the reader and writer of the settings file, through Qt Test data-driven slots.
 * Each _data slot builds rows of raw file bytes, operations kept as std::function values, and
 * expected results; the matching slot writes the bytes into a fresh temporary directory through
 * Fixture, runs the operation, and compares either read results or the exact bytes on disk.
 * Outside a TIniFile::TBatch every read and write goes to the file itself, while a batch holds
 * changes until Commit. Golden files pin the exact output, and the other cases cover CP932, UTF-8
 * and UTF-16 files, permission modes, symbolic links, and failures that must raise
 * EIniFileException and leave the file untouched.
 */
#include "ini/IniFile.h"
#include "tests/platform/text/EnforcedPermissions.h"
#include "text/Cp932.h"
#include "text/TextFile.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Copies bytes between QByteArray and std::string with no encoding step, so CP932 bytes, NULs and
// lone CRs pass through unchanged.
std::string Bytes(const QByteArray& a)
{
    return a.toStdString();
}

// The reverse of Bytes; QCOMPARE on QByteArray prints both sides when a byte comparison fails.
QByteArray Q(const std::string& s)
{
    return QByteArray::fromStdString(s);
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    // Truncates and replaces the whole file in binary mode so CR bytes reach disk as given; the
    // temporary stream is destroyed at the end of the statement, so the data is flushed before the
    // caller's next step.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator copies every byte without skipping whitespace; a missing file yields an
    // empty string rather than an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Golden(const char* name)
{
    // Reference files live in the directory named by the build macro; a missing one reads as empty
    // and then fails the comparison.
    return ReadBytes(std::string(LODRIN_GOLDEN_DIR) + "/" + name);
}

mode_t ModeOf(const std::string& path)
{
    struct stat st
    {
    };
    ::stat(path.c_str(), &st);
    // Keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits, so
    // results compare directly with octal modes such as 0600; if stat fails, the zero-initialised
    // struct gives 0.
    return st.st_mode & 07777;
}

QStringList EntriesIn(const QString& dir)
{
    // Hidden and system entries are included so that a dot-prefixed temporary left by a save shows
    // up in the comparisons, while . and .. are excluded.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                               QDir::NoDotAndDotDot);
}

// Turns section names into a QStringList so a failing QCOMPARE prints every name.
QStringList ToList(const std::vector<std::string>& names)
{
    QStringList list;
    for (const std::string& name : names)
        list << QString::fromStdString(name);
    return list;
}

// A settings file in a directory of its own.
struct Fixture
{
    // The members must stay in this order, because members are initialised in declaration order:
    // the directory has to exist before path is taken from it, and path has to be set before ini
    // is built with it.
    QTemporaryDir dir;
    std::string path = dir.filePath("Lodrin.ini").toStdString();
    TIniFile ini{path};

    // Without bytes no file is created, so a test can see how TIniFile behaves when the file is
    // missing; QTemporaryDir deletes the directory and its contents when the fixture goes away.
    explicit Fixture(const std::optional<std::string>& bytes = std::nullopt)
    {
        if (bytes)
            WriteBytes(path, *bytes);
    }
    // Reads the disk on each call, never through ini, so it shows what a save actually wrote.
    std::string Contents() const { return ReadBytes(path); }
};

using Operation = std::function<void(TIniFile&)>;

} // namespace

// Lets Operation be a QTest column type, which QTest::addColumn and QFETCH require.
Q_DECLARE_METATYPE(Operation)

class TestIniFile : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs each slot once per row that its same-named _data slot adds, taking each
    // column's value through QFETCH.
    void goldenWriteChangesOnlyItsBytes_data();
    void goldenWriteChangesOnlyItsBytes();
    void goldenReads();
    void utf8FallbackRoundTrip();

    void readString_data();
    void readString();
    void readInteger_data();
    void readInteger();
    void readBool_data();
    void readBool();
    void writeReadsBackExactly_data();
    void writeReadsBackExactly();
    void oneWayCharactersStayCp932();
    void utf8FileStaysUtf8();

    void writeLayout_data();
    void writeLayout();
    void readSections();
    void eraseSection();
    void nothingIsCached();
    void modes();

    void failedWriteRaisesAndKeepsTheFile_data();
    void failedWriteRaisesAndKeepsTheFile();
    void unstorableWritesRaise_data();
    void unstorableWritesRaise();
    void badInputGivesDefaults_data();
    void badInputGivesDefaults();
    void oversizedFileIsLeftAlone();

    void batchWritesOnce();
    void batchIsAllOrNothing();
    void oldFilesLoseNothing_data();
    void oldFilesLoseNothing();

    void fileForms_data();
    void fileForms();
    void deleteKey();
    void linkToAMissingFolder();
    void staleTemporariesGo();
    void secretKeepsOthersOut_data();
    void secretKeepsOthersOut();
};

void TestIniFile::goldenWriteChangesOnlyItsBytes_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("expected");
    // The section name holds double-byte characters whose second byte is 0x5C, the ASCII
    // backslash, so finding the key depends on stepping through whole characters.
    QTest::newRow("replace a key in a section with trail bytes 0x5C")
        << Operation([](TIniFile& ini) { ini.WriteString("表示ソフト", "DIR", "/htdocs/表"); })
        << "replace.ini";
    QTest::newRow("replace with other letter case")
        << Operation([](TIniFile& ini) { ini.WriteInteger("current", "formtop", 64); })
        << "replace_case.ini";
    QTest::newRow("replace keeps the blanks around =")
        << Operation([](TIniFile& ini) { ini.WriteString("CURRENT", "HOST", "ftp.example.com"); })
        << "replace_spaced.ini";
    QTest::newRow("new key after the last key of its section")
        << Operation([](TIniFile& ini) { ini.WriteString("CURRENT", "PORT", "21"); })
        << "new_key.ini";
    // The golden source ends without a line break, so the new key must be placed after an added
    // break without adding a break at the very end.
    QTest::newRow("new key in the last section, no final break")
        << Operation([](TIniFile& ini) { ini.WriteString("ヂア", "DIR", "/x"); })
        << "new_key_last.ini";
    QTest::newRow("new section at the end")
        << Operation([](TIniFile& ini) { ini.WriteString("新規", "HOST", "h"); })
        << "new_section.ini";
    QTest::newRow("erase a section")
        << Operation([](TIniFile& ini) { ini.EraseSection("UNKNOWN"); }) << "erase.ini";
    // é has no CP932 form, so this write turns the whole file into UTF-8; the golden file holds
    // that result.
    QTest::newRow("UTF-8 fallback")
        << Operation([](TIniFile& ini) { ini.WriteString("CURRENT", "HOST", "café.example"); })
        << "utf8_fallback.ini";
}

void TestIniFile::goldenWriteChangesOnlyItsBytes()
{
    QFETCH(Operation, operation);
    QFETCH(QString, expected);
    // Every row starts from the same golden source, so each expected file differs from it only by
    // the one operation.
    Fixture f(Golden("settings.ini"));
    operation(f.ini);
    // A byte-for-byte comparison, so any change outside the touched line, such as a changed line
    // break or reordered key, fails the row.
    QCOMPARE(Q(f.Contents()), Q(Golden(expected.toUtf8().constData())));
    // Only the settings file may remain, which proves the save left no temporary or backup copy
    // beside it.
    QCOMPARE(EntriesIn(f.dir.path()), QStringList{"Lodrin.ini"});
}

void TestIniFile::goldenReads()
{
    Fixture f(Golden("settings.ini"));
    // Sections are listed in file order, each spelt as it first appears in the file.
    QCOMPARE(ToList(f.ini.ReadSections()),
             (QStringList{"CURRENT", "表示ソフト", "Unknown", "ヂア"}));
    QCOMPARE(Q(f.ini.ReadString("CURRENT", "PROFILE", "")), QByteArray("表示ソフト"));
    QCOMPARE(Q(f.ini.ReadString("CURRENT", "HOST", "")), QByteArray("ftp.example.jp"));
    // ReadString returns the raw text "abc", while ReadInteger on the same key falls back to 60
    // because the text is not a number.
    QCOMPARE(Q(f.ini.ReadString("CURRENT", "TIMEOUT", "60")), QByteArray("abc"));
    QCOMPARE(f.ini.ReadInteger("CURRENT", "TIMEOUT", 60), 60);
    // Both the section and the key are matched without regard to ASCII letter case.
    QCOMPARE(f.ini.ReadInteger("Current", "FormTop", 1), 120);
    QCOMPARE(Q(f.ini.ReadString("表示ソフト", "DIR", "")), QByteArray("/public_html/ソフト"));
    QCOMPARE(Q(f.ini.ReadString("ヂア", "LOCDIR", "")), QByteArray("C:\\Web\\表"));
    QCOMPARE(Q(f.ini.ReadString("ヂア", "PWD", "")), QByteArray("secret"));
    // Each byte that is not valid CP932 reads as its own private-use character, so two bad bytes
    // separated by a blank come back as two characters around that blank.
    QCOMPARE(Q(f.ini.ReadString("Unknown", "RAW", "def")),
             QByteArray("\xEF\x9E\x81 \xEF\x9E\x81")); // stand-ins of 0x81
    QCOMPARE(Q(f.ini.ReadString("CURRENT", "STRAY", "def")), QByteArray("def"));
    // A comment line is never a key, even when its whole text is asked for as the key name.
    QCOMPARE(Q(f.ini.ReadString("CURRENT", "; a comment inside", "def")), QByteArray("def"));
}

void TestIniFile::utf8FallbackRoundTrip()
{
    Fixture f(Golden("settings.ini"));
    // é forces the switch to UTF-8, and the reads that follow must decode the converted file.
    f.ini.WriteString("CURRENT", "HOST", "café.example");
    QCOMPARE(Q(f.ini.ReadString("CURRENT", "HOST", "")), QByteArray("café.example"));
    // The rest of the file reads as before, now from UTF-8.
    QCOMPARE(ToList(f.ini.ReadSections()),
             (QStringList{"CURRENT", "表示ソフト", "Unknown", "ヂア"}));
    QCOMPARE(Q(f.ini.ReadString("表示ソフト", "DIR", "")), QByteArray("/public_html/ソフト"));
    QCOMPARE(Q(f.ini.ReadString("ヂア", "LOCDIR", "")), QByteArray("C:\\Web\\表"));
    // And it stays UTF-8 with later writes that CP932 could hold.
    f.ini.WriteString("ヂア", "UID", "表");
    // EF BB BF is the UTF-8 byte order mark; it remains after a write that CP932 alone could have
    // held, so a file never switches back.
    QVERIFY(Q(f.Contents()).startsWith("\xEF\xBB\xBF"));
    QCOMPARE(Q(f.ini.ReadString("ヂア", "UID", "")), QByteArray("表"));
    QCOMPARE(Q(f.ini.ReadString("CURRENT", "HOST", "")), QByteArray("café.example"));
}

void TestIniFile::readString_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("expected");
    // The default is always "def".
    const auto row = [](const char* name, const QByteArray& file, const char* section,
                        const char* key, const char* expected) {
        QTest::newRow(name) << file << QByteArray(section) << QByteArray(key)
                            << QByteArray(expected);
    };
    const QByteArray s = "[S]\r\n";
    row("absent key", s + "A=1\r\n", "S", "B", "def");
    row("absent section", s + "A=1\r\n", "T", "A", "def");
    // A key with nothing after = yields an empty string, not the default, so a present empty value
    // differs from an absent key.
    row("empty value is not absent", s + "A=\r\n", "S", "A", "");
    row("empty file", QByteArray(), "S", "A", "def");
    // Blanks and tabs around the header name, the key, the = and the value are trimmed, but the
    // blank inside "x y" stays.
    row("blanks around names and =", QByteArray("  [ S ]  \r\n\t A \t=  x y \t\r\n"), "S", "A",
        "x y");
    // The names passed in are trimmed in the same way, so " S " finds [S] and "\tA " finds A.
    row("blanks around the asked names", s + "A=1\r\n", " S ", "\tA ", "1");
    // A value wrapped in double quotes loses one enclosing pair, which keeps blanks that trimming
    // would drop.
    row("quoted blanks", s + "A=\" x \"\r\n", "S", "A", " x ");
    // Only the outer pair goes, so ""q"" reads as "q" with its inner quotes.
    row("quoted quotes", s + "A=\"\"q\"\"\r\n", "S", "A", "\"q\"");
    // A lone quote, or one on only one side, is not a pair and stays in the value.
    row("one quote", s + "A=\"\r\n", "S", "A", "\"");
    row("quote on one side", s + "A=\"x\r\n", "S", "A", "\"x");
    // Only the first = separates key from value; later ones belong to the value.
    row("= in the value", s + "A=b=c\r\n", "S", "A", "b=c");
    row("ASCII case", QByteArray("[Current]\r\nhost=h\r\n"), "CURRENT", "HoSt", "h");
    row("LF and no final break", QByteArray("[S]\nA=1"), "S", "A", "1");
    // In a CR LF file the extra CR counts as a trailing blank and is trimmed away.
    row("CR before CR LF", QByteArray("[S]\r\r\nA=1\r\r\n"), "S", "A", "1");
    // When a key appears twice in a section, the first one wins.
    row("first of two keys", s + "A=1\r\nA=2\r\n", "S", "A", "1");
    // Sections with the same name regardless of case act as one: B is missing from the first [S]
    // and is found in the later [s], past [T].
    row("a section given twice", QByteArray("[S]\r\nA=1\r\n[T]\r\nB=3\r\n[s]\r\nB=2\r\n"), "S", "B",
        "2");
    // Keys before the first header belong to no section and cannot be read.
    row("keys before the first section", QByteArray("A=1\r\n[S]\r\n"), "S", "A", "def");
    row("comment ;", s + ";A=1\r\n", "S", ";A", "def");
    row("comment #", s + "  #A=1\r\n", "S", "#A", "def");
    // Text after the closing ] of a header is ignored.
    row("text after the header", QByteArray("[S] ; note\r\nA=1\r\n"), "S", "A", "1");
    // The name runs to the last ], so "[a]b]" names the section a]b.
    row("] inside a name", QByteArray("[a]b]\r\nA=1\r\n"), "a]b", "A", "1");
    // A line that starts with [ but never closes is junk: it does not end [S], so the A=1 after it
    // still belongs to S.
    row("unclosed header is junk", QByteArray("[S]\r\n[T\r\nA=1\r\n"), "S", "A", "1");
    // 0x81 0x5B is one double-byte character, so its second byte does not open a header and the
    // line is junk inside [S].
    row("trail byte 0x5B is not [", QByteArray("[S]\r\n\x81\x5BT]\r\nA=1\r\n"), "S", "A", "1");
    row("[ inside a value", QByteArray("[S]\r\nV=[T]\r\nA=1\r\n[T]\r\nA=2\r\n"), "S", "A", "1");
    // In a CR LF file a lone CR counts as a blank, so the blanks and CR before [T] are trimmed
    // away and the line is still a header.
    row("header after blanks and a lone CR", QByteArray("[S]\r\nA=1\r\n \t\r[T]\r\nA=2\r\n"), "T",
        "A", "2");
    // Here the lone CR lies inside the value of B, so [T] is part of that value and A=1 still
    // belongs to S.
    row("a lone CR does not end a line", QByteArray("[S]\r\nB=x\r[T]\r\nA=1\r\n"), "S", "A", "1");
    // The 0x5D is the second byte of a double-byte character, so the header never closes and is
    // junk.
    row("trail byte 0x5D is not ]", QByteArray("[S]\r\n[x\x81\x5D\r\nA=1\r\n"), "S", "A", "1");
    // The closing ] follows a double-byte character whose trail byte is 0x5D; the name asked for,
    // once in CP932, equals those two bytes.
    row("section name ending in trail byte 0x5D", QByteArray("[\x81\x5D]\r\nA=1\r\n"), "‐", "A",
        "1");
    // Trail byte 0x5C appears in the section name, the key and the value, and none of them is
    // treated as a backslash escape.
    row("trail byte 0x5C names", QByteArray("[\x95\x5C]\r\n\x83\x5C=\x95\x5C\r\n"), "表", "ソ",
        "表");
    // Trail bytes 0x41 and 0x61 look like ASCII A and a, but case folding applies only to
    // single-byte characters, so the two double-byte characters stay distinct.
    row("trail byte letters not folded: ヂ is not ア",
        QByteArray("[\x83\x41]\r\nA=1\r\n[\x83\x61]\r\nA=2\r\n"), "ヂ", "A", "2");
    row("trail byte letters not folded: ア is not ヂ",
        QByteArray("[\x83\x61]\r\nA=2\r\n[\x83\x41]\r\nA=1\r\n"), "ア", "A", "1");
    // Keys follow the same rule as sections: the second key, not the first, matches.
    row("trail byte letters in keys", s + "\x83\x41=1\r\n\x83\x61=2\r\n", "S", "ヂ", "2");
    // Folding goes no further than ASCII, so the fullwidth letter asked for does not match the
    // header's other fullwidth letter.
    row("fullwidth letters are not folded", QByteArray("[\x82\x93]\r\nA=1\r\n"), "Ｓ", "A", "def");
    // The wave dash asked for converts to the same CP932 bytes that the header holds.
    row("a wave dash finds the CP932 name", QByteArray("[a\x81\x60]\r\nA=1\r\n"), "a〜", "A", "1");
    // Byte 0x80 is not valid CP932 and reads as the private-use character U+F780, whose UTF-8 is
    // EF 9E 80.
    row("value not valid CP932", s + "A=\x80\r\n", "S", "A", "\xEF\x9E\x80");
    // The bad byte spoils only its own value; the next line still reads normally.
    row("after a value not valid CP932", s + "A=\x80\r\nB=ok\r\n", "S", "B", "ok");
    row("CP932 value", s + "A=C:\\\x95\x5C\r\n", "S", "A", "C:\\表");
    // é has no CP932 form, so it can never equal a name in a CP932 file and the default comes
    // back.
    row("name CP932 cannot hold", s + "A=1\r\n", "é", "A", "def");
    // A leading byte order mark makes the file read as UTF-8.
    row("UTF-8 after BOM", QByteArray("\xEF\xBB\xBF[表]\r\nA=é\r\n"), "表", "A", "é");
    // The mark counts only at the very start; further in, its bytes become part of the key name,
    // so A is not found.
    row("BOM only in the first line",
        QByteArray("[S]\r\n\xEF\xBB\xBF"
                   "A=1\r\n"),
        "S", "A", "def");
}

void TestIniFile::readString()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, expected);
    // Each row gets its own file, and the default is always "def".
    Fixture f(Bytes(file));
    QCOMPARE(Q(f.ini.ReadString(Bytes(section), Bytes(key), "def")), expected);
}

void TestIniFile::readInteger_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("expected");
    // The default is always 7.
    QTest::newRow("decimal") << QByteArray("K=120") << 120;
    QTest::newRow("negative") << QByteArray("K=-1") << -1;
    // Both 0x and 0X prefixes read as hexadecimal: 0x40 is 64.
    QTest::newRow("0x40") << QByteArray("K=0x40") << 64;
    QTest::newRow("0X40") << QByteArray("K=0X40") << 64;
    // A $ prefix also means hexadecimal: 1F is 31.
    QTest::newRow("$1F") << QByteArray("K=$1F") << 31;
    QTest::newRow("x10, as the integer conversion reads it") << QByteArray("K=x10") << 16;
    // A prefix with no digits after it is not a number, so the default 7 comes back.
    QTest::newRow("x") << QByteArray("K=x") << 7;
    QTest::newRow("abc") << QByteArray("K=abc") << 7;
    QTest::newRow("empty") << QByteArray("K=") << 7;
    QTest::newRow("absent") << QByteArray("L=1") << 7;
    // A leading blank is trimmed before conversion, giving 12.
    QTest::newRow(" 12") << QByteArray("K= 12") << 12;
    // The quotes are removed first and the blank inside is accepted, giving 12.
    QTest::newRow("\" 12\"") << QByteArray("K=\" 12\"") << 12;
    // A blank after the digits, kept by the quotes, makes the whole value fail.
    QTest::newRow("\"12 \"") << QByteArray("K=\"12 \"") << 7;
    // 2147483647 is the largest int and reads as is; one more overflows and gives the default.
    QTest::newRow("2147483647") << QByteArray("K=2147483647") << 2147483647;
    QTest::newRow("2147483648") << QByteArray("K=2147483648") << 7;
    // Trailing letters reject the whole value rather than yielding 12.
    QTest::newRow("12abc") << QByteArray("K=12abc") << 7;
}

void TestIniFile::readInteger()
{
    QFETCH(QByteArray, line);
    QFETCH(int, expected);
    // Each row is a one-line [CURRENT] section, so only the value varies.
    Fixture f(Bytes("[CURRENT]\r\n" + line + "\r\n"));
    QCOMPARE(f.ini.ReadInteger("CURRENT", "K", 7), expected);
}

void TestIniFile::readBool_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("defaultValue");
    QTest::addColumn<bool>("expected");
    // Any value that converts to a nonzero integer is true, including -1 and 2.
    QTest::newRow("2 is true") << QByteArray("K=2") << false << true;
    QTest::newRow("-1 is true") << QByteArray("K=-1") << false << true;
    QTest::newRow("1 is true") << QByteArray("K=1") << false << true;
    QTest::newRow("0 is false") << QByteArray("K=0") << true << false;
    // 0x0 converts to zero, so it is false even though its text is not "0".
    QTest::newRow("0x0 is false") << QByteArray("K=0x0") << true << false;
    // Words such as yes and true are not integers, so the given default comes back in either
    // direction.
    QTest::newRow("yes gives the default false") << QByteArray("K=yes") << false << false;
    QTest::newRow("yes gives the default true") << QByteArray("K=yes") << true << true;
    QTest::newRow("true gives the default") << QByteArray("K=true") << false << false;
    QTest::newRow("empty gives the default") << QByteArray("K=") << true << true;
    QTest::newRow("absent gives the default") << QByteArray("L=0") << true << true;
}

void TestIniFile::readBool()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, defaultValue);
    QFETCH(bool, expected);
    Fixture f(Bytes("[CURRENT]\r\n" + line + "\r\n"));
    QCOMPARE(f.ini.ReadBool("CURRENT", "K", defaultValue), expected);
}

void TestIniFile::writeReadsBackExactly_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("staysCp932");
    // staysCp932 is true when the file must still lack a UTF-8 byte order mark after the write.
    QTest::newRow("empty") << QByteArray("") << true;
    QTest::newRow("plain") << QByteArray("ftp.example.jp") << true;
    // Leading, trailing or blank-only values would be trimmed on read, so they must come back
    // whole after a write.
    QTest::newRow("leading blank") << QByteArray(" pass") << true;
    QTest::newRow("trailing blank") << QByteArray("pass ") << true;
    QTest::newRow("tab") << QByteArray("\tpass") << true;
    QTest::newRow("blanks only") << QByteArray("   ") << true;
    // Values with quotes must survive the reader's removal of one enclosing pair of quotes.
    QTest::newRow("in quotes") << QByteArray("\"quoted\"") << true;
    QTest::newRow("two quotes") << QByteArray("\"\"") << true;
    QTest::newRow("one quote") << QByteArray("\"") << true;
    QTest::newRow("quote at the start") << QByteArray("\"start") << true;
    QTest::newRow("in single quotes") << QByteArray("'quoted'") << true;
    QTest::newRow("double quotes in single quotes") << QByteArray("'\"q\"'") << true;
    // The reader treats a trailing Ctrl-Z as a blank, yet this value must still read back with it.
    QTest::newRow("trailing Ctrl-Z") << QByteArray("pass\x1A") << true;
    // The private-use character that reading gives for byte 0x80 writes back as that byte, so the
    // file stays CP932.
    QTest::newRow("stand-in of a byte outside CP932") << QByteArray("a\xEF\x9E\x80") << true;
    QTest::newRow("= and ;") << QByteArray("a=b;c") << true;
    // Text shaped like a header stays a plain value, since it comes after the =.
    QTest::newRow("brackets") << QByteArray("[CURRENT]") << true;
    QTest::newRow("trail bytes") << QByteArray("表ソアヂー‐") << true;
    QTest::newRow("half-width katakana") << QByteArray("ｱｲｳ") << true;
    QTest::newRow("backslash path") << QByteArray("C:\\Web\\表") << true;
    // These values have no CP932 form, so the file must gain the UTF-8 mark.
    QTest::newRow("e acute") << QByteArray("é") << false;
    QTest::newRow("outside the BMP") << QByteArray("𠮷") << false;
    QTest::newRow("yen sign") << QByteArray("/home/¥") << false;
    QTest::newRow("quoted UTF-8 with blanks") << QByteArray("\" é \"") << false;
}

void TestIniFile::writeReadsBackExactly()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, staysCp932);
    Fixture f(std::string("[CURRENT]\r\nHOST=h\r\n"));
    f.ini.WriteString("CURRENT", "PWD", Bytes(value));
    QCOMPARE(Q(f.ini.ReadString("CURRENT", "PWD", "def")), value);
    // HOST is unchanged, which shows the new line did not disturb its neighbour.
    QCOMPARE(Q(f.ini.ReadString("CURRENT", "HOST", "def")), QByteArray("h"));
    // The mark is present exactly when the value forced UTF-8.
    QCOMPARE(Q(f.Contents()).startsWith("\xEF\xBB\xBF"), !staysCp932);
    // The same through a section name.
    f.ini.WriteString(Bytes(value.trimmed().isEmpty() ? "x" : value.trimmed()), "K", "v");
    QCOMPARE(Q(f.ini.ReadString(Bytes(value.trimmed().isEmpty() ? "x" : value.trimmed()), "K", "")),
             QByteArray("v"));
}

void TestIniFile::oneWayCharactersStayCp932()
{
    Fixture f;
    // These three characters are written as CP932 bytes rather than forcing UTF-8.
    f.ini.WriteString("CURRENT", "DIR", "/a〜b−c‖");
    QCOMPARE(Q(f.Contents()), QByteArray("[CURRENT]\r\nDIR=/a\x81\x60"
                                         "b\x81\x7C"
                                         "c\x81\x61\r\n"));
    // Reading gives back other characters than those written, so this conversion only works one
    // way.
    QCOMPARE(Q(f.ini.ReadString("CURRENT", "DIR", "")), QByteArray("/a～b－c∥"));
}

void TestIniFile::utf8FileStaysUtf8()
{
    // A UTF-8 file with a mark and LF line ends keeps its mark, its LFs and UTF-8, even for values
    // CP932 could hold.
    Fixture f(std::string("\xEF\xBB\xBF[CURRENT]\nHOST=é\n"));
    f.ini.WriteString("CURRENT", "HOST", "plain");
    f.ini.WriteString("表", "DIR", "ソ");
    QCOMPARE(Q(f.Contents()), QByteArray("\xEF\xBB\xBF[CURRENT]\nHOST=plain\n[表]\nDIR=ソ\n"));
}

void TestIniFile::writeLayout_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QByteArray>("after");
    const Operation writeAB = [](TIniFile& ini) { ini.WriteString("A", "B", "v"); };
    // A file created from nothing uses CR LF line ends.
    QTest::newRow("new file") << QByteArray() << writeAB << QByteArray("[A]\r\nB=v\r\n");
    // Line ends follow the file's own, so an LF file gets LF.
    QTest::newRow("LF file gets LF")
        << QByteArray("[X]\nY=1\n") << writeAB << QByteArray("[X]\nY=1\n[A]\nB=v\n");
    // The new text is placed after a break added to the last line, and the file still ends without
    // a break, as before.
    QTest::newRow("LF file without final break")
        << QByteArray("[X]\nY=1") << writeAB << QByteArray("[X]\nY=1\n[A]\nB=v");
    // The new key goes straight after the header, ahead of the blank line.
    QTest::newRow("section without keys")
        << QByteArray("[A]\r\n\r\n[X]\r\n") << writeAB << QByteArray("[A]\r\nB=v\r\n\r\n[X]\r\n");
    QTest::newRow("header is the last line")
        << QByteArray("[X]\r\n[A]") << writeAB << QByteArray("[X]\r\n[A]\r\nB=v");
    // The key goes after the last key line of its section; the comment, junk and blank lines that
    // follow stay after it.
    QTest::newRow("after the last key, before junk and blank lines")
        << QByteArray("[A]\r\nK=1\r\n; note\r\njunk\r\n\r\n[X]\r\n") << writeAB
        << QByteArray("[A]\r\nK=1\r\nB=v\r\n; note\r\njunk\r\n\r\n[X]\r\n");
    // A new key goes into the first section of that name, ignoring case.
    QTest::newRow("into the first of two sections of that name")
        << QByteArray("[A]\r\nK=1\r\n[X]\r\n[a]\r\nL=2\r\n") << writeAB
        << QByteArray("[A]\r\nK=1\r\nB=v\r\n[X]\r\n[a]\r\nL=2\r\n");
    // An existing key is replaced where it stands, even in a later section of the same name, and
    // it keeps the file's spelling b.
    QTest::newRow("replace in the second section of that name")
        << QByteArray("[A]\r\nK=1\r\n[a]\r\nb=old\r\n") << writeAB
        << QByteArray("[A]\r\nK=1\r\n[a]\r\nb=v\r\n");
    // Writing the value that a quoted line already reads as changes nothing, so the blanks and
    // both kinds of quote stay.
    QTest::newRow("a quoted value that reads as written stays quoted")
        << QByteArray("[A]\r\nB = \"v\"  \r\nC='w'\r\n") << Operation([](TIniFile& ini) {
               ini.WriteString("A", "B", "v");
               ini.WriteString("A", "C", "w");
           })
        << QByteArray("[A]\r\nB = \"v\"  \r\nC='w'\r\n");
    // Only the value's text changes: the blanks around = and after the value stay, and the quotes
    // go because v does not need them.
    QTest::newRow("replace a quoted value, keep trailing blanks")
        << QByteArray("[A]\r\nB = \"old\"  \r\n") << writeAB << QByteArray("[A]\r\nB = v  \r\n");
    QTest::newRow("replace an empty value")
        << QByteArray("[A]\r\nB=\r\nC=1") << writeAB << QByteArray("[A]\r\nB=v\r\nC=1");
    // Blanks at the ends of the value would be lost on read, so the writer adds quotes.
    QTest::newRow("quoted when needed")
        << QByteArray("[A]\r\nB=x\r\n")
        << Operation([](TIniFile& ini) { ini.WriteString("A", "B", " v "); })
        << QByteArray("[A]\r\nB=\" v \"\r\n");
    // Integers are written in decimal, and bools as 1 and 0.
    QTest::newRow("integer and bool") << QByteArray() << Operation([](TIniFile& ini) {
        ini.WriteInteger("A", "I", -1);
        ini.WriteBool("A", "T", true);
        ini.WriteBool("A", "F", false);
    }) << QByteArray("[A]\r\nI=-1\r\nT=1\r\nF=0\r\n");
    // Given names are trimmed, so the existing B in [A] is replaced rather than a new key added.
    QTest::newRow("blanks around the names given")
        << QByteArray("[A]\r\nB=1\r\n")
        << Operation([](TIniFile& ini) { ini.WriteString(" A ", " B ", "2"); })
        << QByteArray("[A]\r\nB=2\r\n");
    // A file of blank lines has no section, so the new one is added after them.
    QTest::newRow("file of blank lines only")
        << QByteArray("\r\n\r\n") << writeAB << QByteArray("\r\n\r\n[A]\r\nB=v\r\n");
}

void TestIniFile::writeLayout()
{
    QFETCH(QByteArray, before);
    QFETCH(Operation, operation);
    QFETCH(QByteArray, after);
    // An empty row means no file at all, the same case as a new file.
    Fixture f(before.isEmpty() ? std::nullopt : std::optional(Bytes(before)));
    operation(f.ini);
    QCOMPARE(Q(f.Contents()), after);
}

void TestIniFile::readSections()
{
    // Keys before the first header, the empty name [], and names repeated in other letter cases
    // are left out; names are trimmed, and byte 0x80 lists as U+F780.
    Fixture f(std::string("K=0\r\n[CURRENT]\r\n[Zeta]\r\n[]\r\n[ alpha ]\r\n[current]\r\n"
                          "[\x80]\r\n[\x95\x5C]\r\n[ZETA]\r\n"));
    QCOMPARE(ToList(f.ini.ReadSections()),
             (QStringList{"CURRENT", "Zeta", "alpha", "\uF780", "表"}));
    // A missing file has no sections and raises nothing.
    Fixture missing;
    QVERIFY(missing.ini.ReadSections().empty());
}

void TestIniFile::eraseSection()
{
    Fixture f(std::string("; top\r\n[CURRENT]\r\nHOST=h\r\n[Old]\r\nHOST=o\r\n; about old\r\n\r\n"
                          "[Keep]\r\nHOST=k\r\n[OLD]\r\nPWD=p"));
    // Erasing removes every header and key line of the sections that match ignoring case, but
    // comment and blank lines inside them stay.
    f.ini.EraseSection("old");
    QCOMPARE(Q(f.Contents()),
             QByteArray("; top\r\n[CURRENT]\r\nHOST=h\r\n; about old\r\n\r\n[Keep]\r\nHOST=k\r\n"));
    QCOMPARE(Q(f.ini.ReadString("Old", "HOST", "gone")), QByteArray("gone"));
    QCOMPARE(Q(f.ini.ReadString("OLD", "PWD", "gone")), QByteArray("gone"));
    QCOMPARE(ToList(f.ini.ReadSections()), (QStringList{"CURRENT", "Keep"}));

    // Erasing a section that is not there must leave the file byte for byte the same.
    const std::string before = f.Contents();
    f.ini.EraseSection("None");
    QCOMPARE(Q(f.Contents()), Q(before));

    Fixture missing;
    missing.ini.EraseSection("CURRENT");
    QVERIFY(EntriesIn(missing.dir.path()).isEmpty()); // no file made for nothing
}

void TestIniFile::nothingIsCached()
{
    Fixture f(std::string("[CURRENT]\r\nHOST=one\r\n"));
    // A second object on the same path shows that each read goes back to the file.
    TIniFile other(f.path);
    QCOMPARE(Q(other.ReadString("CURRENT", "HOST", "")), QByteArray("one"));
    f.ini.WriteString("CURRENT", "HOST", "two");
    QCOMPARE(Q(other.ReadString("CURRENT", "HOST", "")), QByteArray("two"));
    // A change made outside either object is seen by the next read.
    WriteBytes(f.path, "[CURRENT]\r\nHOST=three\r\n");
    QCOMPARE(Q(other.ReadString("CURRENT", "HOST", "")), QByteArray("three"));
    other.WriteString("CURRENT", "UID", "u");
    QCOMPARE(Q(f.Contents()), QByteArray("[CURRENT]\r\nHOST=three\r\nUID=u\r\n"));
    // FileName returns the path exactly as it was given.
    QCOMPARE(Q(f.ini.FileName()), Q(f.path));
}

void TestIniFile::modes()
{
    // A 022 mask would normally give 0644, so getting 0600 shows the new file is made owner-only
    // on purpose; the mask is put back before the check, since a failing QCOMPARE returns at once.
    const mode_t oldMask = ::umask(022);
    Fixture fresh;
    fresh.ini.WriteString("CURRENT", "PWD", "secret");
    ::umask(oldMask);
    QCOMPARE(ModeOf(fresh.path), mode_t(0600));

    Fixture kept(std::string("[CURRENT]\r\n"));
    ::chmod(kept.path.c_str(), 0640);
    kept.ini.WriteString("CURRENT", "PWD", "secret");
    QCOMPARE(ModeOf(kept.path), mode_t(0640));

    // Through a symbolic link the target is replaced and the link stays.
    Fixture target(std::string("[CURRENT]\r\n"));
    const std::string link = target.dir.filePath("link.ini").toStdString();
    QCOMPARE(::symlink(target.path.c_str(), link.c_str()), 0);
    // Writing through the link rewrites the target file, and lstat shows the link is still a link
    // rather than a regular file put in its place.
    TIniFile(link).WriteString("CURRENT", "HOST", "h");
    struct stat st
    {
    };
    QCOMPARE(::lstat(link.c_str(), &st), 0);
    QVERIFY(S_ISLNK(st.st_mode));
    QCOMPARE(Q(target.Contents()), QByteArray("[CURRENT]\r\nHOST=h\r\n"));
}

void TestIniFile::failedWriteRaisesAndKeepsTheFile_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("read-only directory") << "readonly dir";
    QTest::newRow("read-only file") << "readonly file";
    QTest::newRow("unreadable file") << "unreadable file";
    QTest::newRow("path is a directory") << "directory";
    QTest::newRow("no such directory") << "no dir";
}

void TestIniFile::failedWriteRaisesAndKeepsTheFile()
{
    QFETCH(QString, what);
    const std::string old = Golden("settings.ini");
    // The directory and missing-folder cases start with no settings file at all.
    Fixture f(what == "directory" || what == "no dir" ? std::nullopt : std::optional(old));
    std::string path = f.path;
    if (what == "directory")
        QVERIFY(QDir(f.dir.path()).mkdir("Lodrin.ini"));
    if (what == "no dir")
        path = f.dir.filePath("gone/Lodrin.ini").toStdString();
    if (what == "readonly dir")
        ::chmod(f.dir.path().toLocal8Bit().constData(), 0555);
    if (what == "readonly file")
        ::chmod(path.c_str(), 0444);
    if (what == "unreadable file")
        ::chmod(path.c_str(), 0200);
    TIniFile ini(path);
    // The message must be exactly the path followed by this fixed text.
    const std::string message = path + " に書き込めません";
    {
        EnforcedPermissions permissions;
        // Without permission enforcement the chmod calls above would not stop the writes, so the
        // test is skipped.
        if (!permissions.Active())
            QSKIP("cannot make file permissions apply");
        std::vector<Operation> operations{
            [](TIniFile& i) { i.WriteString("CURRENT", "FORMTOP", "1"); },
            [](TIniFile& i) { i.WriteInteger("新規", "FORMTOP", 1); },
        };
        if (what != "no dir") // with no file there is nothing to erase, and no error
            operations.push_back([](TIniFile& i) { i.EraseSection("Unknown"); });
        // Every operation must raise; QFAIL catches a call that returns normally.
        for (const Operation& operation : operations) {
            try {
                operation(ini);
                QFAIL("no EIniFileException");
            } catch (const EIniFileException& e) {
                QCOMPARE(QByteArray(e.what()), Q(message));
            }
        }
        // Read-only cases still read the golden value 120, while a directory or an unreadable file
        // gives the default 1.
        if (what == "readonly dir" || what == "readonly file")
            QCOMPARE(ini.ReadInteger("CURRENT", "FORMTOP", 1), 120);
        if (what == "directory" || what == "unreadable file")
            QCOMPARE(ini.ReadInteger("CURRENT", "FORMTOP", 1), 1);
    }
    ::chmod(f.dir.path().toLocal8Bit().constData(), 0700);
    // The failed writes left the original bytes, and no temporary file, in place.
    if (what.startsWith("readonly") || what == "unreadable file") {
        ::chmod(path.c_str(), 0600);
        QCOMPARE(Q(f.Contents()), Q(old));
        QCOMPARE(EntriesIn(f.dir.path()), QStringList{"Lodrin.ini"});
    }
}

void TestIniFile::unstorableWritesRaise_data()
{
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    // A line break, a CR or a NUL in a value would split or end its line, so the write is refused.
    QTest::newRow("LF in a value")
        << QByteArray("S") << QByteArray("K") << QByteArray("a\n[CURRENT]");
    QTest::newRow("CR in a value") << QByteArray("S") << QByteArray("K") << QByteArray("a\rb");
    QTest::newRow("NUL in a value") << QByteArray("S") << QByteArray("K") << QByteArray("a\0b", 3);
    // A blank key trims to nothing and is refused.
    QTest::newRow("empty key") << QByteArray("S") << QByteArray(" ") << QByteArray("v");
    // A key holding =, shaped like a header, or starting with a comment mark would read back as
    // something else.
    QTest::newRow("= in a key") << QByteArray("S") << QByteArray("K=L") << QByteArray("v");
    QTest::newRow("key like a header") << QByteArray("S") << QByteArray("[K]") << QByteArray("v");
    QTest::newRow("key like a comment") << QByteArray("S") << QByteArray(";K") << QByteArray("v");
    // An empty section name, or one holding a line break, cannot stand in a header.
    QTest::newRow("empty section") << QByteArray("") << QByteArray("K") << QByteArray("v");
    QTest::newRow("LF in a section") << QByteArray("S\nK=v") << QByteArray("K") << QByteArray("v");
}

void TestIniFile::unstorableWritesRaise()
{
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    Fixture f(std::string("[S]\r\nK=old\r\n"));
    // The exception comes before the file is touched, so its content stays as it was.
    QVERIFY_THROWS_EXCEPTION(EIniFileException,
                             f.ini.WriteString(Bytes(section), Bytes(key), Bytes(value)));
    QCOMPARE(Q(f.Contents()), QByteArray("[S]\r\nK=old\r\n"));
}

void TestIniFile::badInputGivesDefaults_data()
{
    QTest::addColumn<QByteArray>("file");
    // A fixed seed gives the same noise on every run, so any failure can be reproduced.
    std::mt19937 random(20240601);
    QByteArray noise(256 * 1024, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    QTest::newRow("random bytes") << noise;

    QByteArray big("[BIG]\r\n");
    // Keys are added until the file passes 10 MiB, one KEYn=value n line each.
    for (int i = 0; big.size() < 10 * 1024 * 1024; ++i)
        big += "KEY" + QByteArray::number(i) + "=value " + QByteArray::number(i) + "\r\n";
    QTest::newRow("10 MB") << big;

    QTest::newRow("1 MB value") << "[CURRENT]\r\nHOST=" + QByteArray(1024 * 1024, 'h') +
                                       "\r\nFORMTOP=5\r\n";
    QTest::newRow("1 MB junk line") << QByteArray(1024 * 1024, 'j') + "\r\n[CURRENT]\r\nFORMTOP=5";
    // The 0x81 lead bytes are each followed by another lead byte or by ], so character boundaries
    // must be found across 1 MiB without harm.
    QTest::newRow("1 MB of lead bytes")
        << "[" + QByteArray(1024 * 1024, '\x81') + "]\r\n[CURRENT]\r\nFORMTOP=5";
    QTest::newRow("1 MB header") << "[" + QByteArray(1024 * 1024, 'H') +
                                        "\r\n[CURRENT]\r\nFORMTOP=5";
    // sizeof minus one drops only the final terminator, keeping the NULs inside, which the char
    // pointer constructor would stop at.
    static const char withNul[] = "\0[CURRENT]\0\r\nHOST=a\0b\r\n\0\0FORMTOP=5\0\r\n\0";
    QTest::newRow("NUL bytes") << QByteArray(withNul, sizeof withNul - 1);
    QTest::newRow("lone CRs") << QByteArray("[CURRENT]\rHOST=a\rFORMTOP=5\r");
    // A UTF-8 mark followed by bytes that are not UTF-8 and broken headers.
    QTest::newRow("BOM and garbage") << QByteArray("\xEF\xBB\xBF\xFF\xFE[\x80\r\n=\r\n[]\r\n");
}

void TestIniFile::badInputGivesDefaults()
{
    QFETCH(QByteArray, file);
    Fixture f(Bytes(file));
    // Whatever can be read is; the rest gives the defaults.
    const std::string host = f.ini.ReadString("CURRENT", "HOST", "def");
    // Lines that end with a lone CR (old Mac editors) are lines.
    QVERIFY(host == "def" || host == std::string(1024 * 1024, 'h') ||
            (QTest::currentDataTag() == QByteArrayLiteral("lone CRs") && host == "a"));
    const int top = f.ini.ReadInteger("CURRENT", "FORMTOP", 1);
    QVERIFY(top == 1 || top == 5);
    // SEARCH_PROFILE appears in no row, so the default false is the only right answer.
    QVERIFY(!f.ini.ReadBool("CURRENT", "SEARCH_PROFILE", false));
    // Only that listing returns is checked.
    f.ini.ReadSections();
    if (QTest::currentDataTag() == QByteArrayLiteral("10 MB"))
        QCOMPARE(Q(f.ini.ReadString("BIG", "key12345", "")), QByteArray("value 12345"));

    // A write keeps every byte that was there and reads back.
    f.ini.WriteString("LODRIN_TEST", "HOST", "new");
    // The new section goes at the end, so every original byte stays in front of it.
    QVERIFY(Q(f.Contents()).startsWith(file));
    QCOMPARE(Q(f.ini.ReadString("LODRIN_TEST", "HOST", "")), QByteArray("new"));
    f.ini.EraseSection("LODRIN_TEST");
    // Erasing the added section brings the file back to start with the original bytes.
    QVERIFY(Q(f.Contents()).startsWith(file));
}

void TestIniFile::oversizedFileIsLeftAlone()
{
    Fixture f(std::string("[CURRENT]\r\nFORMTOP=5\r\n"));
    // One byte past kMaxFileBytes, the file is ignored on read and refused on write.
    QCOMPARE(::truncate(f.path.c_str(), kMaxFileBytes + 1), 0); // sparse: costs no disk
    // Reads act as if the file were empty, giving defaults.
    QCOMPARE(f.ini.ReadInteger("CURRENT", "FORMTOP", 1), 1);
    QVERIFY(f.ini.ReadSections().empty());
    QVERIFY_THROWS_EXCEPTION(EIniFileException, f.ini.WriteString("CURRENT", "FORMTOP", "2"));
    struct stat st
    {
    };
    ::stat(f.path.c_str(), &st);
    // The refused write left the file's size as it was.
    QCOMPARE(static_cast<std::size_t>(st.st_size), kMaxFileBytes + 1);
}

void TestIniFile::batchWritesOnce()
{
    Fixture f(std::string("[CURRENT]\r\nHOST=h\r\n[Gone]\r\nHOST=g\r\n"));
    {
        // Until Commit, writes, erases and reads through f.ini use the batch's copy in memory.
        TIniFile::TBatch batch(f.ini);
        f.ini.WriteString("CURRENT", "HOST", "new");
        f.ini.WriteString("Profile", "DIR", "/d");
        f.ini.EraseSection("gone");
        // The batch's reads see its writes; the file does not yet.
        QCOMPARE(Q(f.ini.ReadString("CURRENT", "HOST", "")), QByteArray("new"));
        QCOMPARE(ToList(f.ini.ReadSections()), (QStringList{"CURRENT", "Profile"}));
        // A separate object reads the file itself, which still holds the old value.
        QCOMPARE(Q(TIniFile(f.path).ReadString("CURRENT", "HOST", "")), QByteArray("h"));
        batch.Commit();
        QCOMPARE(ToList(f.ini.ReadSections()), (QStringList{"CURRENT", "Profile"}));
    }
    // After Commit the batch's three changes appear together, written in one save.
    QCOMPARE(Q(f.Contents()), QByteArray("[CURRENT]\r\nHOST=new\r\n[Profile]\r\nDIR=/d\r\n"));

    // Writing what the file holds changes nothing, so a protected file is no obstacle.
    ::chmod(f.path.c_str(), 0444);
    EnforcedPermissions permissions;
    if (!permissions.Active())
        QSKIP("cannot make file permissions apply");
    {
        // These changes match what the file already holds, so Commit has nothing to write and
        // succeeds.
        TIniFile::TBatch batch(f.ini);
        f.ini.WriteString("CURRENT", "HOST", "new");
        f.ini.EraseSection("Gone");
        batch.Commit();
    }
    // The same holds for a single write of the current value, while a different value must raise.
    f.ini.WriteString("Profile", "DIR", "/d");
    QVERIFY_THROWS_EXCEPTION(EIniFileException, f.ini.WriteString("Profile", "DIR", "/e"));
}

void TestIniFile::batchIsAllOrNothing()
{
    const std::string before = "[CURRENT]\r\nHOST=h\r\n";
    Fixture f(before);
    try {
        TIniFile::TBatch batch(f.ini);
        f.ini.WriteString("CURRENT", "HOST", "new");
        // The line break makes this write fail, and the exception leaves the scope with Commit
        // never reached.
        f.ini.WriteString("CURRENT", "UID", "line\nbreak"); // cannot stand in a line
        batch.Commit();
        QFAIL("no EIniFileException");
    } catch (const EIniFileException&) {
    }
    // The first write, made inside the same batch, is dropped as well.
    QCOMPARE(Q(f.Contents()), Q(before));
    {
        TIniFile::TBatch batch(f.ini);
        // A batch destroyed without Commit discards its changes.
        f.ini.WriteString("CURRENT", "HOST", "dropped"); // never committed
    }
    QCOMPARE(Q(f.Contents()), Q(before));
    // After a batch the object reads the file again.
    WriteBytes(f.path, "[CURRENT]\r\nHOST=outside\r\n");
    // Once the batch is gone, reads go back to the file and see the outside change.
    QCOMPARE(Q(f.ini.ReadString("CURRENT", "HOST", "")), QByteArray("outside"));
}

// Files kept by hand or by older programs: what they hold must survive a read and a write.
// Each row observes one result, compared once.
using Observe = std::function<QByteArray(TIniFile&)>;
// Lets Observe be a QTest column type.
Q_DECLARE_METATYPE(Observe)

namespace {

// Writes the little-endian mark FF FE, then each UTF-16 code unit low byte first; a character
// outside the BMP is two QChars and so two units.
QByteArray Utf16Le(const QString& text)
{
    QByteArray bytes("\xFF\xFE", 2);
    for (const QChar c : text) {
        bytes += char(c.unicode() & 0xFF);
        bytes += char(c.unicode() >> 8);
    }
    return bytes;
}

} // namespace

void TestIniFile::oldFilesLoseNothing_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<Observe>("observe");
    QTest::addColumn<QByteArray>("expected");

    // The 0x80 byte is not valid CP932.
    const QByteArray badByte = "[CURRENT]\r\nHOST=ftp.example.jp\x80\r\nUID=u\r\n";
    QTest::newRow("a byte that is not CP932 spoils only itself")
        << badByte
        << Observe([](TIniFile& ini) { return Q(ini.ReadString("CURRENT", "HOST", "def")); })
        << QByteArray("ftp.example.jp\xEF\x9E\x80");
    QTest::newRow("writing back what was read keeps that byte")
        << badByte << Observe([](TIniFile& ini) {
               // The private-use character from the read turns back into byte 0x80, so the file is
               // rewritten with only UID changed.
               ini.WriteString("CURRENT", "HOST", ini.ReadString("CURRENT", "HOST", ""));
               ini.WriteString("CURRENT", "UID", "v");
               return Q(ReadBytes(ini.FileName()));
           })
        << QByteArray("[CURRENT]\r\nHOST=ftp.example.jp\x80\r\nUID=v\r\n");
    QTest::newRow("a section named with such a byte is listed and found")
        << QByteArray("[CURRENT]\r\n[ab\x80]\r\nHOST=h\r\n") << Observe([](TIniFile& ini) {
               QByteArray seen;
               for (const std::string& name : ini.ReadSections())
                   seen += Q(name) + "=" + Q(ini.ReadString(name, "HOST", "-")) + ";";
               return seen;
           })
        << QByteArray("CURRENT=-;ab\xEF\x9E\x80=h;");
    QTest::newRow("such a byte survives the change to UTF-8")
        << badByte << Observe([](TIniFile& ini) {
               // é converts the file to UTF-8, yet the raw byte 0x80 stays raw in the file and
               // still reads as the same private-use character.
               ini.WriteString("CURRENT", "UID", "é");
               return Q(ini.ReadString("CURRENT", "HOST", "")) + "|" +
                      QByteArray::number(
                          Q(ReadBytes(ini.FileName())).contains("\r\nHOST=ftp.example.jp\x80\r\n"));
           })
        << QByteArray("ftp.example.jp\xEF\x9E\x80|1");
    // In a UTF-8 file byte 0xFF reads as U+F7FF, EF 9F BF, and writing that back restores the
    // single byte.
    QTest::newRow("a byte that is not UTF-8 in a UTF-8 file")
        << QByteArray("\xEF\xBB\xBF[CURRENT]\r\nHOST=a\xFF\r\n") << Observe([](TIniFile& ini) {
               const std::string host = ini.ReadString("CURRENT", "HOST", "");
               ini.WriteString("CURRENT", "HOST", host);
               ini.WriteString("CURRENT", "UID", "u");
               return Q(host) + "|" + Q(ReadBytes(ini.FileName()));
           })
        << QByteArray("a\xEF\x9F\xBF|\xEF\xBB\xBF[CURRENT]\r\nHOST=a\xFF\r\nUID=u\r\n");
    // Single quotes are stripped like double ones, while a lone ' stays.
    QTest::newRow("single quotes are lost as double quotes are")
        << QByteArray("[S]\r\nA='x y'\r\nB='\r\n") << Observe([](TIniFile& ini) {
               return Q(ini.ReadString("S", "A", "def") + "|" + ini.ReadString("S", "B", "def"));
           })
        << QByteArray("x y|'");
    // The trailing Ctrl-Z counts as a blank, so the value reads as 1 and the bool is true.
    QTest::newRow("a trailing Ctrl-Z is a blank")
        << QByteArray("[CURRENT]\r\nSEARCH_PROFILE=1\r\nSTART_ON_SET=1\x1A")
        << Observe([](TIniFile& ini) {
               return QByteArray::number(ini.ReadBool("CURRENT", "START_ON_SET", false));
           })
        << QByteArray("1");
    // Every character here is in the BMP, so each is one UTF-16 unit.
    const QByteArray utf16 = Utf16Le("[CURRENT]\r\nHOST=表.example.jp\r\n[ソフト]\r\nDIR=/ソ\r\n");
    QTest::newRow("a UTF-16LE file is read") << utf16 << Observe([](TIniFile& ini) {
        return Q(ini.ReadString("CURRENT", "HOST", "def") + "|" +
                 ini.ReadString("ソフト", "DIR", "def"));
    }) << QByteArray("表.example.jp|/ソ");
    QTest::newRow("a UTF-16LE file is written back as UTF-16LE")
        << utf16 << Observe([](TIniFile& ini) {
               ini.WriteString("CURRENT", "UID", "ユーザー");
               // é would need UTF-8 in a CP932 file, but UTF-16 can already hold it, so the file
               // keeps its form.
               ini.WriteString("新規", "HOST", "é");
               return Q(ReadBytes(ini.FileName()));
           })
        << Utf16Le("[CURRENT]\r\nHOST=表.example.jp\r\nUID=ユーザー\r\n[ソフト]\r\nDIR=/ソ\r\n"
                   "[新規]\r\nHOST=é\r\n");
    QTest::newRow("erasing a section keeps the comments inside it")
        << QByteArray("[CURRENT]\r\nHOST=h\r\n[Old]\r\n; my club's server\r\nHOST=o\r\n"
                      "# since 2003\r\n\r\n[Keep]\r\nHOST=k\r\n")
        << Observe([](TIniFile& ini) {
               // The header and key lines of the erased section go; its comments and blank line
               // stay.
               ini.EraseSection("old");
               return Q(ReadBytes(ini.FileName()));
           })
        << QByteArray("[CURRENT]\r\nHOST=h\r\n; my club's server\r\n# since 2003\r\n\r\n"
                      "[Keep]\r\nHOST=k\r\n");
}

void TestIniFile::oldFilesLoseNothing()
{
    QFETCH(QByteArray, file);
    QFETCH(Observe, observe);
    QFETCH(QByteArray, expected);
    Fixture f(Bytes(file));
    QCOMPARE(observe(f.ini), expected);
}

namespace {

// UTF-16 of UTF-8 text, little- or big-endian, after its mark.
QByteArray Utf16(const QByteArray& utf8, bool bigEndian)
{
    // Decoding first means each QChar is one UTF-16 code unit.
    const QString text = QString::fromUtf8(utf8);
    QByteArray out = bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE");
    for (const QChar c : text) {
        // Each unit is split into two bytes and written in the order the endianness calls for.
        const char high = char(c.unicode() >> 8), low = char(c.unicode() & 0xFF);
        out += bigEndian ? QByteArray{&high, 1} + QByteArray{&low, 1}
                         : QByteArray{&low, 1} + QByteArray{&high, 1};
    }
    return out;
}

} // namespace

void TestIniFile::fileForms_data()
{
    // The file as found, what it must read as, a write, and the file after it.
    QTest::addColumn<QByteArray>("before");
    // Section names as ReadSections lists them, joined with |.
    QTest::addColumn<QString>("sections");
    QTest::addColumn<QByteArray>("host");  // HOST of [B] as read
    QTest::addColumn<QByteArray>("value"); // written as UID of [CURRENT]
    QTest::addColumn<QByteArray>("after");

    const QByteArray utf8 = "[CURRENT]\nHOST=サイト\n[B]\nHOST=ホスト\n";
    QTest::newRow("UTF-8 without a mark: read as UTF-8, stays without a mark")
        << utf8 << "CURRENT|B" << QByteArray("ホスト") << QByteArray("ユーザ")
        << QByteArray("[CURRENT]\nHOST=サイト\nUID=ユーザ\n[B]\nHOST=ホスト\n");
    // Without a mark the file stays without one, and its existing UTF-8 is not encoded a second
    // time.
    QTest::newRow("UTF-8 without a mark, a value CP932 cannot hold: no mark, no double encoding")
        << utf8 << "CURRENT|B" << QByteArray("ホスト") << QByteArray("café€")
        << QByteArray("[CURRENT]\nHOST=サイト\nUID=café€\n[B]\nHOST=ホスト\n");
    // A file with CR line ends keeps CR, and every section is found.
    QTest::newRow("CP932 with CR line ends: every section, CR kept")
        << QByteArray("[CURRENT]\rHOST=\x83\x54\x83\x43\x83\x67\r[B]\rHOST=b\r") << "CURRENT|B"
        << QByteArray("b") << QByteArray("u")
        << QByteArray("[CURRENT]\rHOST=\x83\x54\x83\x43\x83\x67\rUID=u\r[B]\rHOST=b\r");
    // A value outside CP932 turns the file into UTF-8 with a mark, and the CR line ends stay.
    QTest::newRow("CR line ends, a value CP932 cannot hold: UTF-8 with CR")
        << QByteArray("[CURRENT]\r[B]\rHOST=b") << "CURRENT|B" << QByteArray("b") << QByteArray("é")
        << QByteArray("\xEF\xBB\xBF[CURRENT]\rUID=é\r[B]\rHOST=b");
    const QByteArray text = "[CURRENT]\r\nHOST=c\r\n[B]\r\nHOST=ホスト\r\n";
    const QByteArray written = "[CURRENT]\r\nHOST=c\r\nUID=表€\r\n[B]\r\nHOST=ホスト\r\n";
    // UTF-16 files keep their mark and byte order, and hold values CP932 cannot, such as €.
    QTest::newRow("UTF-16BE with its mark: read, stays UTF-16BE")
        << Utf16(text, true) << "CURRENT|B" << QByteArray("ホスト") << QByteArray("表€")
        << Utf16(written, true);
    QTest::newRow("UTF-16LE with its mark: read, stays UTF-16LE")
        << Utf16(text, false) << "CURRENT|B" << QByteArray("ホスト") << QByteArray("表€")
        << Utf16(written, false);
    QTest::newRow("UTF-16BE with CR line ends")
        << Utf16("[CURRENT]\r[B]\rHOST=ホ\r", true) << "CURRENT|B" << QByteArray("ホ")
        << QByteArray("u") << Utf16("[CURRENT]\rUID=u\r[B]\rHOST=ホ\r", true);
    // C3 and A9 decode as CP932, each as one single-byte character, so the file is taken as CP932
    // even though it is valid UTF-8 too.
    QTest::newRow("CP932 that is valid UTF-8 too stays CP932")
        << QByteArray("[CURRENT]\r\n[B]\r\nHOST=\xC3\xA9\r\n") << "CURRENT|B" << QByteArray("ﾃｩ")
        << QByteArray("u") << QByteArray("[CURRENT]\r\nUID=u\r\n[B]\r\nHOST=\xC3\xA9\r\n");
}

void TestIniFile::fileForms()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, sections);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, after);
    if (QByteArray(QTest::currentDataTag()).startsWith("UTF-8 without"))
        QVERIFY(!Cp932ToUtf8(Bytes(before))); // the form the rule is about
    Fixture f(Bytes(before));
    QCOMPARE(ToList(f.ini.ReadSections()).join('|'), sections);
    QCOMPARE(Q(f.ini.ReadString("B", "HOST", "")), host);
    f.ini.WriteString("CURRENT", "UID", Bytes(value));
    QCOMPARE(Q(f.Contents()), after);
    // The value written reads back the same whatever form the file has.
    QCOMPARE(Q(f.ini.ReadString("CURRENT", "UID", "")), value);
}

void TestIniFile::deleteKey()
{
    Fixture f(std::string("[CURRENT]\r\nPWD=a\r\nHOST=h\r\n[Site]\r\n; note\r\npwd = b\r\n"));
    // SectionExists matches the name ignoring case.
    QVERIFY(f.ini.SectionExists("site"));
    QVERIFY(!f.ini.SectionExists("Other"));
    // The key line is found ignoring case and the blanks around =; the comment above it stays.
    f.ini.DeleteKey("Site", "PWD");
    QCOMPARE(Q(f.Contents()), QByteArray("[CURRENT]\r\nPWD=a\r\nHOST=h\r\n[Site]\r\n; note\r\n"));
    f.ini.DeleteKey("Other", "PWD"); // nothing to remove: nothing written
    QCOMPARE(Q(f.Contents()), QByteArray("[CURRENT]\r\nPWD=a\r\nHOST=h\r\n[Site]\r\n; note\r\n"));
    Fixture none;
    none.ini.DeleteKey("CURRENT", "PWD");
    // Deleting from a missing file does not create one.
    QVERIFY(!QFile::exists(QString::fromStdString(none.path)));
}

void TestIniFile::linkToAMissingFolder()
{
    // The settings file is a link to a drive that is not mounted: the link stays, nothing is
    // written, and the message says why.
    QTemporaryDir dir;
    const std::string link = dir.filePath("Lodrin.ini").toStdString();
    const std::string target = dir.filePath("unmounted/drive/Lodrin.ini").toStdString();
    QCOMPARE(::symlink(target.c_str(), link.c_str()), 0);
    TIniFile ini(link);
    // A dangling link reads as a missing file, giving the default.
    QCOMPARE(ini.ReadString("CURRENT", "HOST", "d"), std::string("d"));
    try {
        ini.WriteString("CURRENT", "HOST", "h");
        QFAIL("the write went through");
    } catch (const EIniFileException& e) {
        // The message names the link's missing target folder.
        QCOMPARE(QString::fromUtf8(e.what()),
                 QString::fromStdString(link + " に書き込めません（リンク先のフォルダ " +
                                        dir.filePath("unmounted/drive").toStdString() +
                                        " がありません）"));
    }
    struct stat st
    {
    };
    QCOMPARE(::lstat(link.c_str(), &st), 0);
    QVERIFY(S_ISLNK(st.st_mode));
    // Nothing else was created next to the link.
    QCOMPARE(EntriesIn(dir.path()), QStringList{"Lodrin.ini"});

    // Once the drive is there, the write goes to the target (a relative link too).
    QVERIFY(QDir(dir.path()).mkpath("unmounted/drive"));
    QCOMPARE(::unlink(link.c_str()), 0);
    // A relative target is resolved from the link's own directory, not from the working directory.
    QCOMPARE(::symlink("unmounted/drive/Lodrin.ini", link.c_str()), 0);
    ini.WriteString("CURRENT", "HOST", "h");
    QCOMPARE(::lstat(link.c_str(), &st), 0);
    QVERIFY(S_ISLNK(st.st_mode));
    QCOMPARE(Q(ReadBytes(target)), QByteArray("[CURRENT]\r\nHOST=h\r\n"));
}

void TestIniFile::staleTemporariesGo()
{
    // Copies a save left when it was killed before its rename hold passwords: the next save
    // removes them, and nothing else.
    Fixture f(std::string("[CURRENT]\r\n"));
    // Names made of the hidden prefix, the settings file's name and a 12-digit hexadecimal suffix
    // are removed by the next save.
    for (const char* name : {".Lodrin.ini.0123456789ab", ".Lodrin.ini.fedcba987654"})
        WriteBytes(f.dir.filePath(name).toStdString(), "[CURRENT]\r\nPWD=secret\r\n");
    // Another suffix, another file's name and the visible .bak all stay.
    for (const char* name : {".Lodrin.ini.keep", ".Other.ini.0123456789ab", "Lodrin.ini.bak"})
        WriteBytes(f.dir.filePath(name).toStdString(), "x");
    f.ini.WriteString("CURRENT", "HOST", "h");
    QCOMPARE(EntriesIn(f.dir.path()), (QStringList{".Lodrin.ini.keep", ".Other.ini.0123456789ab",
                                                   "Lodrin.ini", "Lodrin.ini.bak"}));
}

void TestIniFile::secretKeepsOthersOut_data()
{
    QTest::addColumn<bool>("secret");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("mode");
    // MarkSecret makes the committed file 0600 even when the user had chosen 0644.
    QTest::newRow("a password written: group and others out") << true << QByteArray("pw") << 0600;
    // Writing the value the file already holds still tightens the mode.
    QTest::newRow("the same password again: out too") << true << QByteArray("old") << 0600;
    // Without MarkSecret the file keeps the user's 0644.
    QTest::newRow("no secret: the mode the user chose") << false << QByteArray("pw") << 0644;
}

void TestIniFile::secretKeepsOthersOut()
{
    QFETCH(bool, secret);
    QFETCH(QByteArray, value);
    QFETCH(int, mode);
    Fixture f(std::string("[CURRENT]\r\nPWD=old\r\n"));
    QCOMPARE(::chmod(f.path.c_str(), 0644), 0);
    {
        TIniFile::TBatch batch(f.ini);
        f.ini.WriteString("CURRENT", "PWD", Bytes(value));
        if (secret)
            batch.MarkSecret();
        batch.Commit();
    }
    QCOMPARE(ModeOf(f.path), mode_t(mode));
    QCOMPARE(Q(f.ini.ReadString("CURRENT", "PWD", "")), value);
}

// Runs the tests without creating a QApplication; the moc include is needed because a Q_OBJECT
// class is declared in this .cpp file.
QTEST_APPLESS_MAIN(TestIniFile)
#include "tst_inifile.moc"
