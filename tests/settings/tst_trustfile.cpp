// The file of certificates trusted always: its lines, its updates and how it is written.

#include "settings/TrustFile.h"
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A fingerprint of 32 bytes, each the given pair.
QString Fp(const char* pair)
{
    QStringList pairs;
    for (int i = 0; i < 32; ++i)
        pairs << QString::fromLatin1(pair);
    return pairs.join(QLatin1Char(':'));
}

const QString kA = Fp("AB");
const QString kB = Fp("0C");



} // namespace

// Registering TTrustEntry as a metatype lets it serve as a QTest column type and be read back with
// QFETCH in the parse, format and update tables.
Q_DECLARE_METATYPE(TTrustEntry)

class TestTrustFile : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void format_data();
    void format();
    void lookUp_data();
    void lookUp();
    void update_data();
    void update();
    void newFileIsPrivateAndReplacedWhole();
    void failedSaveLeavesTheOldFile();
    void unreadableFile();
};

void TestTrustFile::parse_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("isEntry");
    QTest::addColumn<TTrustEntry>("entry");
    // A default entry fills the entry column on rejected rows; parse() never compares it, because
    // it reads the entry only when isEntry is true.
    const TTrustEntry none;
    QTest::newRow("host and port")
        << "ftp.example.jp:21 " + kA << true << TTrustEntry{"ftp.example.jp", 21, kA};
    QTest::newRow("host in capitals, hex in lower case")
        << "FTP.Example.JP:990 " + kA.toLower() << true << TTrustEntry{"ftp.example.jp", 990, kA};
    QTest::newRow("IPv6 in brackets")
        << "[2001:db8::1]:21 " + kB << true << TTrustEntry{"2001:db8::1", 21, kB};
    QTest::newRow("IPv4") << "192.0.2.7:2121 " + kB << true << TTrustEntry{"192.0.2.7", 2121, kB};
    // Leading blanks, a tab as the separator and a trailing CR are all accepted, so a file saved
    // with CR LF line ends still parses.
    QTest::newRow("blanks, a tab and CR around")
        << "  h:21 \t" + kA + "\r" << true << TTrustEntry{"h", 21, kA};
    QTest::newRow("empty") << "" << false << none;
    QTest::newRow("comment") << "# trusted by hand" << false << none;
    QTest::newRow("no port") << "h " + kA << false << none;
    QTest::newRow("port 0") << "h:0 " + kA << false << none;
    // Ports are accepted only from 1 to 65535, so both 0 and 65536 fail.
    QTest::newRow("port 65536") << "h:65536 " + kA << false << none;
    QTest::newRow("port with a sign") << "h:+21 " + kA << false << none;
    // Without brackets the colon that starts the port cannot be told from those inside the
    // address, so the line is rejected.
    QTest::newRow("IPv6 without brackets") << "::1:21 " + kA << false << none;
    QTest::newRow("bracket not closed") << "[::1:21 " + kA << false << none;
    QTest::newRow("empty host") << ":21 " + kA << false << none;
    // Fp gives 32 pairs and 31 colons, 95 characters, so left(94) cuts the last hex digit.
    QTest::newRow("short fingerprint") << "h:21 " + kA.left(94) << false << none;
    QTest::newRow("fingerprint without colons")
        << "h:21 " + QString(kA).remove(':') << false << none;
    QTest::newRow("not hex") << "h:21 " + Fp("GG") << false << none;
    QTest::newRow("a third field") << "h:21 " + kA + " extra" << false << none;
}

void TestTrustFile::parse()
{
    QFETCH(QString, line);
    QFETCH(bool, isEntry);
    QFETCH(TTrustEntry, entry);
    const std::optional<TTrustEntry> parsed = ParseTrustLine(line);
    QCOMPARE(parsed.has_value(), isEntry);
    if (isEntry)
        QVERIFY(*parsed == entry);
}

void TestTrustFile::format_data()
{
    QTest::addColumn<TTrustEntry>("entry");
    QTest::addColumn<QString>("line"); // empty: cannot be written
    // The writer lowercases the host and uppercases the fingerprint, which is why the expected
    // line uses kA and not the lowercase input.
    QTest::newRow("host") << TTrustEntry{"Ftp.Example.jp", 21, kA.toLower()}
                          << "ftp.example.jp:21 " + kA;
    QTest::newRow("IPv6") << TTrustEntry{"::1", 990, kB} << "[::1]:990 " + kB;
    // Brackets the user typed are not doubled: the host is bracketed once either way.
    QTest::newRow("IPv6 typed in brackets")
        << TTrustEntry{"[fe80::1]", 21, kB} << "[fe80::1]:21 " + kB;
    QTest::newRow("Japanese host name") << TTrustEntry{"日本.jp", 21, kA} << "日本.jp:21 " + kA;
    QTest::newRow("empty host") << TTrustEntry{"", 21, kA} << QString();
    QTest::newRow("blank in the host") << TTrustEntry{"a b", 21, kA} << QString();
    QTest::newRow("line break in the host") << TTrustEntry{"a\nb", 21, kA} << QString();
    QTest::newRow("port 0") << TTrustEntry{"h", 0, kA} << QString();
    QTest::newRow("no fingerprint") << TTrustEntry{"h", 21, ""} << QString();
}

void TestTrustFile::format()
{
    QFETCH(TTrustEntry, entry);
    QFETCH(QString, line);
    const std::optional<QString> written = FormatTrustLine(entry);
    // An empty expected line stands for "cannot be written", so nullopt must match it exactly.
    QCOMPARE(written.has_value(), !line.isEmpty());
    if (!written)
        return;
    QCOMPARE(*written, line);
    // What is written reads back as the same site.
    const std::optional<TTrustEntry> back = ParseTrustLine(*written);
    QVERIFY(back);
    // Only port and fingerprint are checked after the round trip, because the host comes back
    // lowercased and without brackets, as in the "host" and "IPv6 typed in brackets" rows.
    QCOMPARE(back->Port, entry.Port);
    QCOMPARE(back->Sha256, entry.Sha256.toUpper());
}

void TestTrustFile::lookUp_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("expected");
    QTest::newRow("known") << "ftp.example.jp" << 21 << kA;
    QTest::newRow("host in another case") << "FTP.EXAMPLE.JP" << 21 << kA;
    QTest::newRow("another port") << "ftp.example.jp" << 990 << kB;
    QTest::newRow("port unknown") << "ftp.example.jp" << 2121 << "";
    QTest::newRow("IPv6 as the client gives it") << "::1" << 21 << kB;
    QTest::newRow("IPv6 in brackets") << "[::1]" << 21 << kB;
    QTest::newRow("a broken line names nobody") << "broken" << 21 << "";
    QTest::newRow("first of two lines for one site") << "twice" << 21 << kA;
    QTest::newRow("unknown host") << "other.example.jp" << 21 << "";
}

void TestTrustFile::lookUp()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, expected);
    // The text starts with a byte order mark, mixes CR LF and LF, and holds a comment, a line with
    // a 20-character fingerprint and two lines for "twice". The rows expect the mark to be skipped
    // (otherwise the first host would not match), the broken line to be ignored, the first line to
    // win over later ones, and an empty string for any site not found.
    const QString text = QString(QChar(0xFEFF)) + "ftp.example.jp:21 " + kA +
                         "\r\nftp.example.jp:990 " + kB + "\n# comment\nbroken:21 " + kA.left(20) +
                         "\n[::1]:21 " + kB + "\ntwice:21 " + kA + "\ntwice:21 " + kB;
    QCOMPARE(TrustedFingerprint(text, host, port), expected);
}

void TestTrustFile::update_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<TTrustEntry>("entry");
    QTest::addColumn<QString>("after"); // empty: not written
    const TTrustEntry h{"h", 21, kB};
    // An empty text counts as a file with no entries; the new line always ends with a line break.
    QTest::newRow("no file yet") << "" << h << "h:21 " + kB + "\n";
    // A missing final line break is added before the new line, so the last old line is not joined
    // to it.
    QTest::newRow("added at the end, no final line break before")
        << "# mine\nother:21 " + kA << h << "# mine\nother:21 " + kA + "\nh:21 " + kB + "\n";
    QTest::newRow("a changed certificate replaces the old line in its place")
        << "a:21 " + kA + "\nh:21 " + kA + "\nz:21 " + kA + "\n"
        << h << "a:21 " + kA + "\nh:21 " + kB + "\nz:21 " + kA + "\n";
    QTest::newRow("the host in another case is the same site") << "H:21 " + kA + "\n"
                                                               << h << "h:21 " + kB + "\n";
    // The first line for the site is rewritten in place and any later lines for it are removed, so
    // a lookup cannot meet an outdated fingerprint.
    QTest::newRow("later lines for the site are dropped")
        << "h:21 " + kA + "\nx:1 " + kA + "\nh:21 " + kA + "\n"
        << h << "h:21 " + kB + "\nx:1 " + kA + "\n";
    QTest::newRow("another port is another site") << "h:990 " + kA + "\n"
                                                  << h << "h:990 " + kA + "\nh:21 " + kB + "\n";
    // Lines that do not parse are kept unchanged, CR LF and the blank line included; the line with
    // a third field is not taken as the site, so the entry is appended.
    QTest::newRow("broken and unknown lines kept as they are")
        << "garbage line\r\n\nh:21 short\nh:21 " + kA + " v2-extra\n"
        << h << "garbage line\r\n\nh:21 short\nh:21 " + kA + " v2-extra\nh:21 " + kB + "\n";
    // When the entry cannot be formatted, the result is nullopt and no new text is produced.
    QTest::newRow("a host that cannot be written") << "a:21 " + kA + "\n"
                                                   << TTrustEntry{"a b", 21, kB} << QString();
}

void TestTrustFile::update()
{
    QFETCH(QString, before);
    QFETCH(TTrustEntry, entry);
    QFETCH(QString, after);
    const std::optional<QString> updated = WithTrustEntry(before, entry);
    QCOMPARE(updated.has_value(), !after.isEmpty());
    if (updated) {
        QCOMPARE(*updated, after);
        // The lookup returns the fingerprint in upper case, and entry.Sha256 is upper case in
        // every successful row, so the two compare equal.
        QCOMPARE(TrustedFingerprint(*updated, entry.Host, entry.Port), entry.Sha256);
    }
}

void TestTrustFile::newFileIsPrivateAndReplacedWhole()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QString::fromLatin1(kTrustFileName));
    // A missing file loads as an empty string, not nullopt; nullopt is kept for a file that cannot
    // be read, as unreadableFile shows.
    QCOMPARE(LoadTrustFile(path), std::optional<QString>(QString()));
    // umask can only be read by setting it, so the old mask is put back at once.
    const mode_t umask = ::umask(0);
    ::umask(umask);
    QVERIFY(SaveTrustFile(path, "日本.jp:21 " + kA + "\n"));
    // A new file is created with 0600 less the process umask.
    QCOMPARE(ModeOf(path), mode_t(0600 & ~umask));
    QCOMPARE(ReadAll(path), ("日本.jp:21 " + kA + "\n").toUtf8());
    QCOMPARE(LoadTrustFile(path), std::optional<QString>("日本.jp:21 " + kA + "\n"));
    // The second, shorter save replaces the whole content, leaving nothing of the first.
    QVERIFY(SaveTrustFile(path, "h:21 " + kB + "\n"));
    QCOMPARE(ReadAll(path), ("h:21 " + kB + "\n").toUtf8());
    // No temporary file is left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{QString::fromLatin1(kTrustFileName)});
}

void TestTrustFile::failedSaveLeavesTheOldFile()
{
    // root is not stopped by directory permissions, so the save would succeed and the test would
    // mean nothing.
    if (::geteuid() == 0)
        QSKIP("root writes into a read-only directory");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QString::fromLatin1(kTrustFileName));
    QVERIFY(SaveTrustFile(path, "h:21 " + kA + "\n"));
    // The file itself stays writable; only new entries in the directory are forbidden, so the
    // expected failure shows the save needs to create in the directory rather than write in place.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
    const bool saved = SaveTrustFile(path, "h:21 " + kB + "\n");
    // Write permission is restored before the checks, so that an early return from QVERIFY still
    // lets QTemporaryDir remove the directory.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(!saved);
    QCOMPARE(ReadAll(path), ("h:21 " + kA + "\n").toUtf8());
}

void TestTrustFile::unreadableFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QString::fromLatin1(kTrustFileName));
    // A directory in the file's place makes both loading and saving fail.
    QVERIFY(QDir(dir.path()).mkdir(QString::fromLatin1(kTrustFileName)));
    QVERIFY(!LoadTrustFile(path).has_value());
    QVERIFY(!SaveTrustFile(path, "h:21 " + kA + "\n"));
}

// The tests need no GUI, so they run under a QCoreApplication.
QTEST_GUILESS_MAIN(TestTrustFile)
#include "tst_trustfile.moc"
