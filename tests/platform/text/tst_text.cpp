/*
 * Exercises the text layer with Qt Test: CP932, UTF-8 and UTF-16 LE conversions, integer parsing,
 * and loading and saving text files. Each table-driven slot has a matching _data slot whose rows
 * Qt Test runs one at a time, reading the columns with QFETCH. The helpers in the anonymous
 * namespace move bytes between QByteArray and std::string, and write, read and inspect files on
 * disk. Each file test works inside its own QTemporaryDir, which is removed afterwards. The
 * permission tests skip themselves when EnforcedPermissions is not Active.
 */
#include "tests/platform/text/EnforcedPermissions.h"
#include "text/Cp932.h"
#include "text/Exception.h"
#include "text/IntConv.h"
#include "text/TextFile.h"
#include "text/Unicode.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fstream>
#include <sys/stat.h>

namespace {

// Copies the array with its full size, so embedded NUL bytes reach the converters instead of
// ending the string.
std::string Bytes(const QByteArray& a)
{
    return a.toStdString();
}

// std::string and optional results as QByteArray, so that a failed comparison shows them.
QByteArray Q(const std::string& s)
{
    return QByteArray::fromStdString(s);
}

// An empty optional becomes the marker "<nullopt>", so a table can expect a failed conversion with
// a plain QCOMPARE against that marker.
QByteArray Q(const std::optional<std::string>& s)
{
    return s ? QByteArray::fromStdString(*s) : QByteArray("<nullopt>");
}

// Writes raw bytes and truncates any earlier contents; binary mode keeps line breaks exactly as
// given, which the load tests depend on.
void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads to end of file through a stream-buffer iterator, so NUL bytes and CR characters come
    // back unchanged.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const std::string& path)
{
    // Zero-initialised so every field starts at zero before stat fills it in.
    struct stat st
    {
    };
    ::stat(path.c_str(), &st);
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits, so the result compares directly with values such as 0644.
    return st.st_mode & 07777;
}

int EntriesIn(const QString& dir)
{
    // Hidden and system entries are counted too, so a leftover temporary file whose name starts
    // with a dot still raises the count.
    return static_cast<int>(
        QDir(dir)
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
            .size());
}

} // namespace

// Each slot ending in _data builds the table for the slot of the same name; Qt Test then runs that
// slot once per row.
class TestText : public QObject
{
    Q_OBJECT

private slots:
    void cp932BothWays_data();
    void cp932BothWays();
    void cp932OneWay_data();
    void cp932OneWay();
    void utf8NotHeldByCp932_data();
    void utf8NotHeldByCp932();
    void invalidCp932_data();
    void invalidCp932();
    void standInsThatWouldNotComeBack();
    void utf16BothWays_data();
    void utf16BothWays();
    void utf16OneWay_data();
    void utf16OneWay();
    void utf8Keeping_data();
    void utf8Keeping();
    void utf8WithBytesKeepsWhatWouldNotComeBack();

    void tryStrToInt_data();
    void tryStrToInt();
    void strToIntRaisesWithTheText_data();
    void strToIntRaisesWithTheText();

    void loadTextFile_data();
    void loadTextFile();
    void saveTextFile_data();
    void saveTextFile();
    void loadFailsWithThePath_data();
    void loadFailsWithThePath();
    void saveFailsAndKeepsTheOldFile_data();
    void saveFailsAndKeepsTheOldFile();
    void saveModes();
    void replaceFollowsSymlink();
    void readFileBytesNeverBlocksOrOverreads();
};

void TestText::cp932BothWays_data()
{
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<QByteArray>("cp932");
    QTest::newRow("ascii") << QByteArray("Lodrin.ini") << QByteArray("Lodrin.ini");
    QTest::newRow("backslash stays 0x5C") << QByteArray("C:\\Web") << QByteArray("C:\\Web");
    QTest::newRow("tilde stays 0x7E") << QByteArray("~user") << QByteArray("~user");
    // 0x5C and 0x7E must survive unchanged both on their own and as the second byte of a two-byte
    // character such as 95 5C, so nothing may treat every 0x5C byte as a backslash.
    QTest::newRow("trail byte 0x5C") << QByteArray("表ソ") << QByteArray("\x95\x5C\x83\x5C");
    QTest::newRow("trail bytes that are letters")
        << QByteArray("アヂ") << QByteArray("\x83\x41\x83\x61");
    QTest::newRow("trail bytes [ ]") << QByteArray("ー‐") << QByteArray("\x81\x5B\x81\x5D");
    QTest::newRow("half-width katakana") << QByteArray("ｱｲｳ") << QByteArray("\xB1\xB2\xB3");
    QTest::newRow("NEC special") << QByteArray("①") << QByteArray("\x87\x40");
    QTest::newRow("IBM extension") << QByteArray("纊") << QByteArray("\xFA\x5C");
    QTest::newRow("fullwidth tilde") << QByteArray("～") << QByteArray("\x81\x60");
    // The NUL row needs an explicit length, because the char-pointer constructor of QByteArray
    // stops at the first zero byte.
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << QByteArray("a\0b", 3);
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestText::cp932BothWays()
{
    QFETCH(QByteArray, utf8);
    QFETCH(QByteArray, cp932);
    // On valid CP932 the lossy decoder must agree with the strict one, so every row also checks
    // Cp932ToUtf8Lossy.
    QCOMPARE(Q(Utf8ToCp932(Bytes(utf8))), cp932);
    QCOMPARE(Q(Cp932ToUtf8(Bytes(cp932))), utf8);
    QCOMPARE(Q(Cp932ToUtf8Lossy(Bytes(cp932))), utf8);
}

void TestText::cp932OneWay_data()
{
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QByteArray>("cp932");
    QTest::addColumn<QByteArray>("readBack");
    // These characters are written with the CP932 code of a fullwidth look-alike, and reading back
    // returns that look-alike. For example, the wave dash is written as 81 60, and 81 60 reads
    // back as the fullwidth tilde, which the fullwidth-tilde row of cp932BothWays also expects.
    QTest::newRow("wave dash") << QByteArray("〜") << QByteArray("\x81\x60") << QByteArray("～");
    QTest::newRow("minus sign") << QByteArray("−") << QByteArray("\x81\x7C") << QByteArray("－");
    QTest::newRow("double vertical line")
        << QByteArray("‖") << QByteArray("\x81\x61") << QByteArray("∥");
    QTest::newRow("em dash") << QByteArray("—") << QByteArray("\x81\x5C") << QByteArray("―");
    QTest::newRow("cent, pound, not")
        << QByteArray("¢£¬") << QByteArray("\x81\x91\x81\x92\x81\xCA") << QByteArray("￠￡￢");
    QTest::newRow("among other text") << QByteArray("a〜b−c")
                                      << QByteArray("a\x81\x60"
                                                    "b\x81\x7C"
                                                    "c")
                                      << QByteArray("a～b－c");
}

void TestText::cp932OneWay()
{
    QFETCH(QByteArray, written);
    QFETCH(QByteArray, cp932);
    QFETCH(QByteArray, readBack);
    QCOMPARE(Q(Utf8ToCp932(Bytes(written))), cp932);
    QCOMPARE(Q(Cp932ToUtf8(Bytes(cp932))), readBack);
}

void TestText::utf8NotHeldByCp932_data()
{
    QTest::addColumn<QByteArray>("utf8");
    // Each row holds at least one character or byte that CP932 cannot represent. The conversion
    // must fail for the whole string rather than drop or replace the part it cannot hold, and
    // invalid UTF-8 counts as not representable.
    QTest::newRow("e acute") << QByteArray("café");
    QTest::newRow("outside the BMP") << QByteArray("𠮷野家");
    QTest::newRow("yen sign is not 0x5C") << QByteArray("C:¥Web");
    QTest::newRow("overline is not 0x7E") << QByteArray("‾");
    QTest::newRow("tag character is not dropped") << QByteArray("a\xF3\xA0\x81\x81");
    QTest::newRow("cut-off sequence") << QByteArray("ab\xE8\xA1");
    QTest::newRow("not UTF-8") << QByteArray("a\xFF");
}

void TestText::utf8NotHeldByCp932()
{
    QFETCH(QByteArray, utf8);
    QCOMPARE(Q(Utf8ToCp932(Bytes(utf8))), QByteArray("<nullopt>"));
}

void TestText::invalidCp932_data()
{
    QTest::addColumn<QByteArray>("cp932");
    QTest::addColumn<QByteArray>("lossy");
    QTest::addColumn<QByteArray>("keeping"); // with stand-ins U+F780 + (byte - 0x80)
    // Worked example for the keeping column: byte 0x80 becomes U+F780 + 0 = U+F780, which is EF 9E
    // 80 in UTF-8, and byte 0xFF becomes U+F7FF, which is EF 9F BF. The lossy column uses U+FFFD,
    // EF BF BD, for each bad byte instead.
    QTest::newRow("0x80") << QByteArray("a\x80"
                                        "b")
                          << QByteArray("a\xEF\xBF\xBD"
                                        "b")
                          << QByteArray("a\xEF\x9E\x80"
                                        "b");
    QTest::newRow("0xA0 and 0xFD")
        << QByteArray("\xA0\xFD") << QByteArray("\xEF\xBF\xBD\xEF\xBF\xBD")
        << QByteArray("\xEF\x9E\xA0\xEF\x9F\xBD");
    QTest::newRow("0xFF") << QByteArray("\xFF") << QByteArray("\xEF\xBF\xBD")
                          << QByteArray("\xEF\x9F\xBF");
    // 0x81 starts a two-byte character, but a blank cannot be its second byte. Only 0x81 is
    // replaced, and the blank and the x are kept.
    QTest::newRow("lead byte before a blank")
        << QByteArray("\x81 x") << QByteArray("\xEF\xBF\xBD x") << QByteArray("\xEF\x9E\x81 x");
    QTest::newRow("lead byte at the end")
        << QByteArray("ok\x95") << QByteArray("ok\xEF\xBF\xBD") << QByteArray("ok\xEF\x9E\x95");
    // The pairs on both sides of the invalid 0x80 still decode normally, so one bad byte does not
    // throw the decoder out of step.
    QTest::newRow("between Japanese")
        << QByteArray("\x95\x5C\x80\x83\x5C") << QByteArray("表\xEF\xBF\xBDソ")
        << QByteArray("表\xEF\x9E\x80ソ");
}

void TestText::invalidCp932()
{
    QFETCH(QByteArray, cp932);
    QFETCH(QByteArray, lossy);
    QFETCH(QByteArray, keeping);
    // Strict decoding fails outright on any invalid byte, while the lossy and keeping decoders
    // return text for every row.
    QCOMPARE(Q(Cp932ToUtf8(Bytes(cp932))), QByteArray("<nullopt>"));
    QCOMPARE(Q(Cp932ToUtf8Lossy(Bytes(cp932))), lossy);
    QCOMPARE(Q(Cp932ToUtf8Keeping(Bytes(cp932))), keeping);
    // The stand-ins go back to their bytes.
    QCOMPARE(Q(Utf8ToCp932(Bytes(keeping))), cp932);
}

void TestText::standInsThatWouldNotComeBack()
{
    // A stand-in lead byte followed by a trail byte would read back as another character.
    QCOMPARE(Q(Utf8ToCp932("\xEF\x9E\x81"
                           "A")),
             QByteArray("<nullopt>"));
    // Stand-ins next to text CP932 cannot hold still fail as a whole.
    QCOMPARE(Q(Utf8ToCp932("\xEF\x9E\x80é")), QByteArray("<nullopt>"));
    // 0x80 cannot start a two-byte CP932 character, so two of them in a row read back separately
    // and this conversion succeeds.
    QCOMPARE(Q(Utf8ToCp932("\xEF\x9E\x80\xEF\x9E\x80")), QByteArray("\x80\x80"));
}

void TestText::utf16BothWays_data()
{
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<QByteArray>("utf16le");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    // UTF-16 LE stores each unit low byte first, so each ASCII letter is followed by a zero byte;
    // the explicit length keeps those zeros.
    QTest::newRow("ascii") << QByteArray("HOST=a") << QByteArray("H\0O\0S\0T\0=\0a\0", 12);
    QTest::newRow("NUL") << QByteArray("\0", 1) << QByteArray("\0\0", 2);
    QTest::newRow("two bytes") << QByteArray("é") << QByteArray("\xE9\0", 2);
    QTest::newRow("three bytes") << QByteArray("日本") << QByteArray("\xE5\x65\x2C\x67");
    QTest::newRow("last of the BMP") << QByteArray("\xEF\xBF\xBF") << QByteArray("\xFF\xFF");
    // U+FFFF is the last value that fits one unit. Above it, the pair D842 DFB7 is stored low byte
    // first as 42 D8 B7 DF.
    QTest::newRow("beyond U+FFFF: a pair") << QByteArray("𠮷") << QByteArray("\x42\xD8\xB7\xDF");
    // Unpaired surrogates, written in UTF-8 as three-byte sequences such as ED A0 80 and ED B0 80,
    // must pass through unchanged in both directions.
    QTest::newRow("lone high surrogate") << QByteArray("\xED\xA0\x80"
                                                       "a")
                                         << QByteArray("\x00\xD8"
                                                       "a\0",
                                                       4);
    QTest::newRow("lone low surrogate") << QByteArray("\xED\xB0\x80") << QByteArray("\x00\xDC", 2);
    QTest::newRow("high surrogate at the end")
        << QByteArray("a\xED\xAF\xBF") << QByteArray("a\0\xFF\xDB", 4);
}

void TestText::utf16BothWays()
{
    QFETCH(QByteArray, utf8);
    QFETCH(QByteArray, utf16le);
    QCOMPARE(Q(Utf8ToUtf16Le(Bytes(utf8))), utf16le);
    QCOMPARE(Q(Utf16LeToUtf8(Bytes(utf16le))), utf8);
    // Big-endian files go through the same converters with the pairs swapped.
    const std::string be = SwapByteOrder16(Bytes(utf16le));
    // Checks byte by byte that each pair was swapped. With an even size every byte is covered, and
    // a second swap must restore the original.
    for (qsizetype i = 0; i + 1 < utf16le.size(); i += 2) {
        QCOMPARE(be[i], utf16le[i + 1]);
        QCOMPARE(be[i + 1], utf16le[i]);
    }
    QCOMPARE(Q(SwapByteOrder16(be)), utf16le);
}

void TestText::utf16OneWay_data()
{
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<QByteArray>("utf16le");
    QTest::addColumn<bool>("fromUtf8"); // else from UTF-16
    // From UTF-8, a byte that begins no valid sequence becomes U+FFFD, stored as FD FF. The
    // cut-off sequence E6 97 gives two of them, one per byte.
    QTest::newRow("byte that starts nothing") << QByteArray("a\x80"
                                                            "b")
                                              << QByteArray("a\0\xFD\xFF"
                                                            "b\0",
                                                            6)
                                              << true;
    QTest::newRow("cut-off sequence")
        << QByteArray("\xE6\x97") << QByteArray("\xFD\xFF\xFD\xFF") << true;
    // From UTF-16, a final odd byte cannot form a unit and is dropped. A high surrogate not
    // followed by a low one is written on its own as ED A0 80 instead of being replaced.
    QTest::newRow("odd last byte dropped") << QByteArray("a") << QByteArray("a\0b", 3) << false;
    QTest::newRow("high surrogate before no low one") << QByteArray("\xED\xA0\x80"
                                                                    "A")
                                                      << QByteArray("\x00\xD8"
                                                                    "A\0",
                                                                    4)
                                                      << false;
}

void TestText::utf16OneWay()
{
    QFETCH(QByteArray, utf8);
    QFETCH(QByteArray, utf16le);
    QFETCH(bool, fromUtf8);
    if (fromUtf8)
        QCOMPARE(Q(Utf8ToUtf16Le(Bytes(utf8))), utf16le);
    else
        QCOMPARE(Q(Utf16LeToUtf8(Bytes(utf16le))), utf8);
}

void TestText::utf8Keeping_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("text"); // stand-ins U+F780 + byte - 0x80
    QTest::newRow("empty") << QByteArray() << true << QByteArray();
    QTest::newRow("ascii") << QByteArray("a=b") << true << QByteArray("a=b");
    QTest::newRow("one to four bytes") << QByteArray("aé日𠮷") << true << QByteArray("aé日𠮷");
    QTest::newRow("stray continuation")
        << QByteArray("a\x80") << false << QByteArray("a\xEF\x9E\x80");
    // Worked example for the text column: in C0 AF both bytes are invalid. C0 becomes U+F7C0,
    // encoded EF 9F 80, and AF becomes U+F7AF, encoded EF 9E AF.
    QTest::newRow("overlong lead C0")
        << QByteArray("\xC0\xAF") << false << QByteArray("\xEF\x9F\x80\xEF\x9E\xAF");
    QTest::newRow("lead above F4") << QByteArray("\xF5") << false << QByteArray("\xEF\x9F\xB5");
    QTest::newRow("cut off at the end")
        << QByteArray("\xE6\x97") << false << QByteArray("\xEF\x9F\xA6\xEF\x9E\x97");
    QTest::newRow("CP932 bytes") << QByteArray("\x93\xFA") << false
                                 << QByteArray("\xEF\x9E\x93\xEF\x9F\xBA");
}

void TestText::utf8Keeping()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    QFETCH(QByteArray, text);
    // Together the four checks require that validity is detected, invalid bytes are mapped, the
    // mapped result is always valid UTF-8, and Utf8WithBytes restores the exact original bytes.
    QCOMPARE(IsUtf8(Bytes(bytes)), valid);
    QCOMPARE(Q(Utf8Keeping(Bytes(bytes))), text);
    QVERIFY(IsUtf8(Utf8Keeping(Bytes(bytes))));
    QCOMPARE(Q(Utf8WithBytes(Bytes(text))), bytes);
}

void TestText::utf8WithBytesKeepsWhatWouldNotComeBack()
{
    // The stand-ins of C3 and A9 typed as text: as bytes they would read back as "é".
    const std::string typed = "\xEF\x9F\x83\xEF\x9E\xA9";
    QCOMPARE(Q(Utf8WithBytes(typed)), Q(typed));
    // Utf8SequenceLength gives the length of a complete sequence at the given offset, and 0 when
    // the sequence is cut off, as with C3 lacking its continuation byte.
    QCOMPARE(Utf8SequenceLength("\xC3\xA9", 0), std::size_t(2));
    QCOMPARE(Utf8SequenceLength("\xC3", 0), std::size_t(0));
    // A byte neither UTF-8 nor CP932 reads takes the same stand-in either way.
    QCOMPARE(Q(Utf8Keeping("\x80")), Q(Cp932ToUtf8Keeping("\x80")));
}

void TestText::tryStrToInt_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("isInteger");
    QTest::addColumn<int>("value");
    // Accepted forms are optional leading blanks, at most one sign, then decimal digits, or hex
    // after $, x, X, 0x or 0X. Anything after the digits, including a blank or a NUL byte, makes
    // the text fail, and the value must fit a signed 32-bit int.
    QTest::newRow("zero") << QByteArray("0") << true << 0;
    QTest::newRow("decimal") << QByteArray("60") << true << 60;
    QTest::newRow("leading zeros") << QByteArray("000000000000000000000042") << true << 42;
    QTest::newRow("plus") << QByteArray("+12") << true << 12;
    QTest::newRow("minus") << QByteArray("-1") << true << -1;
    QTest::newRow("leading blanks") << QByteArray("  \t12") << true << 12;
    QTest::newRow("$ hex") << QByteArray("$1F") << true << 31;
    QTest::newRow("$ hex lower case") << QByteArray("$ff") << true << 255;
    QTest::newRow("x hex") << QByteArray("x1F") << true << 31;
    QTest::newRow("X hex") << QByteArray("X10") << true << 16;
    QTest::newRow("0x hex") << QByteArray("0x40") << true << 64;
    QTest::newRow("0X hex") << QByteArray("0X40") << true << 64;
    QTest::newRow("negative hex") << QByteArray(" -$10") << true << -16;
    QTest::newRow("largest") << QByteArray("2147483647") << true << 2147483647;
    // -2147483647 - 1 is written out because the literal 2147483648 does not fit int, so
    // -2147483648 would negate a wider type.
    QTest::newRow("smallest") << QByteArray("-2147483648") << true << (-2147483647 - 1);
    QTest::newRow("largest hex") << QByteArray("$7FFFFFFF") << true << 2147483647;
    QTest::newRow("smallest hex") << QByteArray("-0x80000000") << true << (-2147483647 - 1);
    QTest::newRow("overflow") << QByteArray("2147483648") << false << 0;
    QTest::newRow("underflow") << QByteArray("-2147483649") << false << 0;
    QTest::newRow("hex overflow") << QByteArray("$80000000") << false << 0;
    QTest::newRow("long overflow") << QByteArray("99999999999999999999") << false << 0;
    QTest::newRow("empty") << QByteArray("") << false << 0;
    QTest::newRow("blanks only") << QByteArray("   ") << false << 0;
    QTest::newRow("sign only") << QByteArray("-") << false << 0;
    QTest::newRow("$ only") << QByteArray("$") << false << 0;
    QTest::newRow("x only") << QByteArray("x") << false << 0;
    QTest::newRow("0x only") << QByteArray("0x") << false << 0;
    QTest::newRow("text") << QByteArray("abc") << false << 0;
    QTest::newRow("trailing blank") << QByteArray("12 ") << false << 0;
    QTest::newRow("inner blank") << QByteArray("1 2") << false << 0;
    QTest::newRow("blank after sign") << QByteArray("- 1") << false << 0;
    QTest::newRow("trailing letters") << QByteArray("12abc") << false << 0;
    QTest::newRow("hex digit in decimal") << QByteArray("1F") << false << 0;
    QTest::newRow("two prefixes") << QByteArray("0x0x1") << false << 0;
    QTest::newRow("two signs") << QByteArray("--1") << false << 0;
    QTest::newRow("decimal point") << QByteArray("1.5") << false << 0;
    QTest::newRow("fullwidth digits") << QByteArray("１２") << false << 0;
    // The explicit length keeps the NUL inside the text, so the parser must honour the string's
    // size rather than stop at the zero byte.
    QTest::newRow("NUL after digits") << QByteArray("12\0", 3) << false << 0;
}

void TestText::tryStrToInt()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, isInteger);
    QFETCH(int, value);
    const std::optional<std::int32_t> result = TryStrToInt(Bytes(text));
    QCOMPARE(result.has_value(), isInteger);
    if (isInteger)
        QCOMPARE(*result, value);
    // No row has the value -7, so a result of -7 can only be the default that StrToIntDef returns
    // on failure.
    QCOMPARE(StrToIntDef(Bytes(text), -7), isInteger ? value : -7);
}

void TestText::strToIntRaisesWithTheText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("letters") << QByteArray("abc");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("Japanese") << QByteArray("六十");
}

void TestText::strToIntRaisesWithTheText()
{
    QFETCH(QByteArray, text);
    // A valid case first, with a sign, the $ prefix and lower-case hex: -$1f is -31.
    QCOMPARE(StrToInt("-$1f"), -31);
    try {
        StrToInt(Bytes(text));
        QFAIL("no EConvertError");
    } catch (const EConvertError& e) {
        // The message quotes the rejected text unchanged, even when it is empty or Japanese.
        QCOMPARE(QByteArray(e.what()), "'" + text + "' は整数ではありません");
    }
}

void TestText::loadTextFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("text");
    // Every break form (CR LF, lone LF and lone CR) becomes LF. In CR CR LF the first CR is a
    // break of its own and CR LF is the second, giving two.
    QTest::newRow("CR LF") << QByteArray(".htm\r\n.css\r\n") << QByteArray(".htm\n.css\n");
    QTest::newRow("LF") << QByteArray(".htm\n.css") << QByteArray(".htm\n.css");
    QTest::newRow("CR") << QByteArray(".htm\r.css\r") << QByteArray(".htm\n.css\n");
    QTest::newRow("mixed") << QByteArray("a\r\nb\nc\rd") << QByteArray("a\nb\nc\nd");
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << QByteArray("a\n\nb");
    QTest::newRow("empty file") << QByteArray() << QByteArray();
    // Without a BOM these bytes are read as CP932. With the UTF-8 BOM the text is UTF-8 and the
    // BOM is removed. Invalid CP932 bytes are kept as private-use characters, so 0x80 gives EF 9E
    // 80 and nothing is lost on load.
    QTest::newRow("CP932") << QByteArray(".\x95\x5C\r\n.\x83\x5C") << QByteArray(".表\n.ソ");
    QTest::newRow("UTF-8 after BOM")
        << QByteArray("\xEF\xBB\xBF.café\r\n") << QByteArray(".café\n");
    QTest::newRow("invalid CP932")
        << QByteArray(".htm\r\n.\x80\r\n") << QByteArray(".htm\n.\xEF\x9E\x80\n");
}

void TestText::loadTextFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, text);
    QTemporaryDir dir;
    const std::string path = dir.filePath("TextExt.txt").toStdString();
    WriteBytes(path, Bytes(bytes));
    QCOMPARE(Q(LoadTextFile(path)), text);
}

void TestText::saveTextFile_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("bytes");
    // LF becomes CR LF, an existing CR LF is not doubled, and a lone CR also becomes CR LF. Text
    // that CP932 can hold is written in CP932; otherwise the whole file is written as UTF-8 with a
    // BOM, as with é.
    QTest::newRow("final break") << QByteArray("a\nb\n") << QByteArray("a\r\nb\r\n");
    QTest::newRow("no final break") << QByteArray("a\nb") << QByteArray("a\r\nb");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("CR LF and CR given") << QByteArray("a\r\nb\rc") << QByteArray("a\r\nb\r\nc");
    QTest::newRow("CP932") << QByteArray(".表\n.ｱ") << QByteArray(".\x95\x5C\r\n.\xB1");
    QTest::newRow("UTF-8 when CP932 cannot hold it")
        << QByteArray(".htm\n.é") << QByteArray("\xEF\xBB\xBF.htm\r\n.é");
}

void TestText::saveTextFile()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    const std::string path = dir.filePath("TextExt.txt").toStdString();
    // The old contents are longer than any new text, so a save that did not truncate would leave a
    // tail behind.
    WriteBytes(path, "old contents that are longer than the new ones\r\n");
    SaveTextFile(path, Bytes(text));
    QCOMPARE(Q(ReadBytes(path)), bytes);
    QCOMPARE(EntriesIn(dir.path()), 1); // no temporary left behind
    // What was saved loads back as the same lines.
    QCOMPARE(Q(LoadTextFile(path)), QByteArray(text).replace("\r\n", "\n").replace('\r', '\n'));
}

void TestText::loadFailsWithThePath_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("missing") << "missing";
    QTest::newRow("directory") << "directory";
    QTest::newRow("no read permission") << "unreadable";
    QTest::newRow("too large") << "large";
}

void TestText::loadFailsWithThePath()
{
    QFETCH(QString, what);
    QTemporaryDir dir;
    const std::string path = dir.filePath("TextExt.txt").toStdString();
    // Each case sets up a different failure: a directory at the path, a file with mode 0200 (write
    // only), or a file one byte beyond kMaxFileBytes. The missing case sets up nothing.
    if (what == "directory")
        QVERIFY(QDir(dir.path()).mkdir("TextExt.txt"));
    if (what == "unreadable") {
        WriteBytes(path, ".htm\r\n");
        ::chmod(path.c_str(), 0200);
    }
    if (what == "large") {
        WriteBytes(path, "");
        QCOMPARE(::truncate(path.c_str(), kMaxFileBytes + 1), 0); // sparse: costs no disk
    }
    EnforcedPermissions permissions;
    if (!permissions.Active())
        QSKIP("cannot make file permissions apply");
    try {
        LoadTextFile(path);
        QFAIL("no EFOpenError");
    } catch (const EFOpenError& e) {
        // The message must contain the path exactly as it was passed in.
        QCOMPARE(QByteArray(e.what()), Q("ファイル " + path + " は開けません"));
    }
}

void TestText::saveFailsAndKeepsTheOldFile_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("read-only directory") << "readonly dir";
    QTest::newRow("read-only file") << "readonly file";
    QTest::newRow("path is a directory") << "directory";
    QTest::newRow("no such directory") << "no dir";
}

void TestText::saveFailsAndKeepsTheOldFile()
{
    QFETCH(QString, what);
    QTemporaryDir dir;
    std::string path = dir.filePath("TextExt.txt").toStdString();
    const std::string old = ".htm\r\n.\x95\x5C";
    // The old file is written only when the path is meant to be a file. In the missing-directory
    // case the path points below a directory that does not exist.
    if (what == "directory")
        QVERIFY(QDir(dir.path()).mkdir("TextExt.txt"));
    else if (what == "no dir")
        path = dir.filePath("missing/TextExt.txt").toStdString();
    else
        WriteBytes(path, old);
    // Mode 0555 keeps the directory readable but forbids creating entries in it. Mode 0444 makes
    // only the file read-only while the directory stays writable, and the save must still fail.
    if (what == "readonly dir")
        ::chmod(dir.path().toLocal8Bit().constData(), 0555);
    if (what == "readonly file")
        ::chmod(path.c_str(), 0444);

    {
        // The inner block ends the lifetime of permissions before the directory mode is set back.
        EnforcedPermissions permissions;
        if (!permissions.Active())
            QSKIP("cannot make file permissions apply");
        try {
            SaveTextFile(path, ".css\n");
            QFAIL("no EFCreateError");
        } catch (const EFCreateError& e) {
            QCOMPARE(QByteArray(e.what()), Q("ファイル " + path + " を作成できません"));
        }
    }
    ::chmod(dir.path().toLocal8Bit().constData(), 0700);
    // By this point the directory has been set back to 0700, so QTemporaryDir can delete its
    // contents. In the read-only cases the old bytes must be intact, and no second entry, such as
    // a temporary file, may remain.
    if (what.startsWith("readonly")) {
        QCOMPARE(Q(ReadBytes(path)), Q(old));
        QCOMPARE(EntriesIn(dir.path()), 1);
    }
}

void TestText::saveModes()
{
    QTemporaryDir dir;
    const std::string fresh = dir.filePath("fresh.txt").toStdString();
    // umask is process-wide, so it is set to 022 only around this save and restored at once.
    // Fixing it means the new file's mode does not depend on where the test runs.
    const mode_t oldMask = ::umask(022);
    SaveTextFile(fresh, "a");
    ::umask(oldMask);
    QCOMPARE(ModeOf(fresh), mode_t(0644));

    const std::string kept = dir.filePath("kept.txt").toStdString();
    WriteBytes(kept, "old");
    ::chmod(kept.c_str(), 0640);
    // Saving over an existing file must keep its mode 0640 rather than apply the mode used for new
    // files.
    SaveTextFile(kept, "new");
    QCOMPARE(ModeOf(kept), mode_t(0640));
    QCOMPARE(Q(ReadBytes(kept)), QByteArray("new"));

    // The third argument of ReplaceFileBytes is the mode a newly created file receives, here 0600.
    QVERIFY(ReplaceFileBytes(dir.filePath("secret").toStdString(), "x", 0600));
    QCOMPARE(ModeOf(dir.filePath("secret").toStdString()), mode_t(0600));
}

void TestText::replaceFollowsSymlink()
{
    QTemporaryDir dir;
    const std::string target = dir.filePath("real.txt").toStdString();
    const std::string link = dir.filePath("link.txt").toStdString();
    WriteBytes(target, "old");
    QCOMPARE(::symlink(target.c_str(), link.c_str()), 0);
    SaveTextFile(link, "new");
    struct stat st
    {
    };
    // lstat examines the link itself. It must still be a symbolic link, not a regular file put in
    // its place, and the new contents must land in the target.
    QCOMPARE(::lstat(link.c_str(), &st), 0);
    QVERIFY(S_ISLNK(st.st_mode));
    QCOMPARE(Q(ReadBytes(target)), QByteArray("new"));
}

void TestText::readFileBytesNeverBlocksOrOverreads()
{
    QTemporaryDir dir;
    const std::string fifo = dir.filePath("fifo").toStdString();
    // Opening a FIFO for reading normally waits for a writer, so this test would hang if
    // ReadFileBytes opened it that way. It must report Unreadable instead, as for a directory.
    QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
    QCOMPARE(ReadFileBytes(fifo).status, FileBytes::Unreadable);
    QCOMPARE(ReadFileBytes(dir.path().toStdString()).status, FileBytes::Unreadable);
    // A missing file and a path below a non-directory both count as Absent rather than Unreadable.
    QCOMPARE(ReadFileBytes(dir.filePath("none").toStdString()).status, FileBytes::Absent);
    QCOMPARE(ReadFileBytes(fifo + "/below").status, FileBytes::Absent);
    QVERIFY(!ReplaceFileBytes(fifo, "x", 0600)); // not a regular file: left alone

    const std::string file = dir.filePath("file").toStdString();
    // The explicit length keeps the NUL, and the read must return exactly these three bytes.
    WriteBytes(file, std::string("a\0b", 3));
    const FileBytes read = ReadFileBytes(file);
    QCOMPARE(read.status, FileBytes::Read);
    QCOMPARE(Q(read.bytes), QByteArray("a\0b", 3));
}

// Generates a main that runs TestText without creating a QApplication. The moc include that
// follows is needed because Q_OBJECT is declared in this .cpp file.
QTEST_APPLESS_MAIN(TestText)
#include "tst_text.moc"
