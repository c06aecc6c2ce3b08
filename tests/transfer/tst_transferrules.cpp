// The pure rules of the upload run: transfer type by extension, the remote directory rules, the
// progress line on a fake clock, and the protocol log's text.

#include "transfer/TransferRules.h"

#include <QtTest>

// Checks the pure rules of an upload run with Qt Test's data-driven slots: each *_data slot builds
// a table of rows, and its partner fetches one row at a time and compares a single rule's result.
// The rules are the ASCII or binary choice by extension, the shape of remote directory paths, the
// progress line, and the text the protocol log shows for raw server bytes. The progress rows pass
// explicit millisecond timestamps in place of a real clock. TTransferProgress is the one stateful
// object: Begin fixes the size and start time, each Work returns a line, and End clears its size
// and rate. The metatype declarations let the two enum types be stored in row columns.
Q_DECLARE_METATYPE(TIdFTPTransferType)
Q_DECLARE_METATYPE(PathStyle)

class TestTransferRules : public QObject
{
    Q_OBJECT

private slots:
    void transferType_data();
    void transferType();
    void normalize_data();
    void normalize();
    void sameDirectory_data();
    void sameDirectory();
    void levels_data();
    void levels();
    void progressLines_data();
    void progressLines();
    void progressUsesTheLocaleDecimalSeparator();
    void progressStartKeepsTheSizeWhenNoneIsAnnounced();
    void protocolLog_data();
    void protocolLog();
};

namespace {
// The extension list the rows use unless a row gives its own lines.
const QStringList kDefaultExtensions = {".htm", ".html", ".css", ".js",
                                        ".txt", ".cgi",  ".pm",  ".pl"};
// Short aliases keep each row's expected type to one letter.
constexpr auto A = TIdFTPTransferType::ftASCII;
constexpr auto I = TIdFTPTransferType::ftBinary;
} // namespace

void TestTransferRules::transferType_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<PathStyle>("style");
    QTest::addColumn<TIdFTPTransferType>("expected");
    const auto W = PathStyle::Windows;
    const auto P = PathStyle::Posix;
    QTest::newRow("upper-case html") << "C:\\site\\index.HTML" << kDefaultExtensions << W << A;
    QTest::newRow("jpg") << "C:\\site\\a.jpg" << kDefaultExtensions << W << I;
    // Only the text after the last dot counts, so ".bak" decides and the file goes binary.
    QTest::newRow("last extension only") << "/site/a.htm.bak" << kDefaultExtensions << P << I;
    QTest::newRow("no extension") << "/site/README" << kDefaultExtensions << P << I;
    // An empty line in the list matches a name that has no extension at all.
    QTest::newRow("empty line matches no extension")
        << "/site/README" << (kDefaultExtensions + QStringList{""}) << P << A;
    // The extension is looked for only after the last path separator, so ".html/README" matches
    // nothing and the empty line makes README ASCII.
    QTest::newRow("dot in a folder name is no extension")
        << "/site/v1.html/README" << (QStringList{".html/README", ""}) << P << A;
    QTest::newRow("empty line does not match an extension")
        << "/site/a.jpg" << QStringList{""} << P << I;
    // Lines are not trimmed, so ".html " with its blank never equals ".html".
    QTest::newRow("blanks count") << "/site/a.html" << QStringList{".html "} << P << I;
    QTest::newRow("whole extension") << "/site/a.html" << QStringList{".htm"} << P << I;
    QTest::newRow("dot file") << "/site/.htaccess" << QStringList{".htaccess"} << P << A;
    QTest::newRow("japanese name") << "/site/日記.TXT" << kDefaultExtensions << P << A;
    // In the Windows style a colon also separates, so the name is "b", which has no extension and
    // does not match ".x".
    QTest::newRow("drive colon ends the name") << "C:a.x:b" << QStringList{".x"} << W << I;
}

void TestTransferRules::transferType()
{
    QFETCH(QString, path);
    QFETCH(QStringList, lines);
    QFETCH(PathStyle, style);
    QFETCH(TIdFTPTransferType, expected);
    QCOMPARE(TransferTypeForExtensions(path, lines, style), expected);
}

void TestTransferRules::normalize_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("absolute") << "/public_html/blog" << "/public_html/blog";
    QTest::newRow("relative") << "htdocs/blog" << "/htdocs/blog";
    QTest::newRow("one level") << "htdocs" << "/htdocs";
    QTest::newRow("root") << "/" << "/";
    QTest::newRow("trailing slash") << "/www/" << "/www";
    QTest::newRow("double slash") << "//" << "/";
    // Only one trailing slash is removed, so "/a//" keeps one and "//" becomes "/".
    QTest::newRow("one slash only") << "/a//" << "/a/";
}

void TestTransferRules::normalize()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(NormalizeRemoteDirectory(in), out);
}

void TestTransferRules::sameDirectory_data()
{
    QTest::addColumn<QString>("reported");
    QTest::addColumn<QString>("dir");
    QTest::addColumn<bool>("same");
    QTest::newRow("equal") << "/a/b" << "/a/b" << true;
    QTest::newRow("trailing slash ignored") << "/a/b/" << "/a/b" << true;
    // Only one trailing slash of the reported path is ignored, the same rule
    // NormalizeRemoteDirectory keeps.
    QTest::newRow("only one trailing slash") << "/a/b//" << "/a/b" << false;
    QTest::newRow("root") << "/" << "/" << true;
    QTest::newRow("case counts") << "/A/b" << "/a/b" << false;
    QTest::newRow("empty report") << "" << "/" << false;
    QTest::newRow("other directory") << "/a" << "/a/b" << false;
}

void TestTransferRules::sameDirectory()
{
    QFETCH(QString, reported);
    QFETCH(QString, dir);
    QFETCH(bool, same);
    QCOMPARE(SameRemoteDirectory(reported, dir), same);
}

void TestTransferRules::levels_data()
{
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QStringList>("levels");
    // The root has no levels below it, so the list is empty.
    QTest::newRow("root") << "/" << QStringList{};
    QTest::newRow("one") << "/a" << QStringList{"/a"};
    QTest::newRow("three") << "/a/b/c" << QStringList{"/a", "/a/b", "/a/b/c"};
    QTest::newRow("japanese") << "/日記/2024" << QStringList{"/日記", "/日記/2024"};
}

void TestTransferRules::levels()
{
    QFETCH(QString, dir);
    QFETCH(QStringList, levels);
    QCOMPARE(RemoteDirectoryLevels(dir), levels);
}

// Each row is one transfer: its size and the block events (milliseconds after the start, bytes
// so far) with the line each must write.
void TestTransferRules::progressLines_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QList<qint64>>("times");
    QTest::addColumn<QList<qint64>>("counts");
    QTest::addColumn<QStringList>("lines");

    // The expected lines fit this reading: the rate is whole KB per whole second, averaged with
    // the previous rate. At 400 ms, 0 whole seconds give "?". At 1200 ms, 16392 / 1 s is 16 KB,
    // and (16 + 0) / 2 = 8. The remaining time is (300000 - 16392) / (8 * 1024) = 34 s. At 2500
    // ms, 40980 / 2 is 20 KB, and (20 + 16) / 2 = 18.
    QTest::newRow("300000 bytes")
        << qint64(300000) << QList<qint64>{400, 1200, 1900, 2500, 5100, 9800, 15200}
        << QList<qint64>{8196, 16392, 24588, 40980, 98352, 196704, 300000}
        << QStringList{"Upload Speed ?",
                       "Upload Speed 8.00 KB/s; 残り 0分34秒",
                       "Upload Speed 16.00 KB/s; 残り 0分16秒",
                       "Upload Speed 18.00 KB/s; 残り 0分14秒",
                       "Upload Speed 18.00 KB/s; 残り 0分10秒",
                       "Upload Speed 19.00 KB/s; 残り 0分5秒",
                       "Upload Speed 19.00 KB/s; 残り 0分0秒"};
    // At 3000 ms, 409800 / 3 is 133 KB, halved to 66; then (5000000 - 409800) / 67584 gives 67 s,
    // shown as 1分7秒.
    QTest::newRow("5000000 bytes shows minutes")
        << qint64(5000000) << QList<qint64>{3000, 7200} << QList<qint64>{409800, 1024500}
        << QStringList{"Upload Speed 66.00 KB/s; 残り 1分7秒",
                       "Upload Speed 104.00 KB/s; 残り 0分37秒"};
    // Both 1000 / 1 s and 1500 / 5 s are under 1024 bytes per second, so the rate stays 0 and each
    // line shows "?".
    QTest::newRow("below 1 KB/s shows ?")
        << qint64(100000) << QList<qint64>{1000, 5000} << QList<qint64>{1000, 1500}
        << QStringList{"Upload Speed ?", "Upload Speed ?"};
    QTest::newRow("an hour and more stays in minutes")
        << qint64(1024LL * 3660 * 2 + 4096) << QList<qint64>{1000} << QList<qint64>{4096}
        << QStringList{"Upload Speed 2.00 KB/s; 残り 61分0秒"};
    // 16-bit counts would wrap past 65535 s; a one-day clock past 86400 s.
    QTest::newRow("remaining past 65535 s")
        << (qint64(1) << 40) << QList<qint64>{70000000} << QList<qint64>{716800000}
        << QStringList{"Upload Speed 5.00 KB/s; 残り 3576806分4秒"};
    // Here 184320000 / 90000 s is 2 KB, halved to 1, and (2^40 - 184320000) / 1024 = 1073561824 s,
    // which is 17892697 minutes and 4 seconds.
    QTest::newRow("elapsed past one day")
        << (qint64(1) << 40) << QList<qint64>{90000000} << QList<qint64>{184320000}
        << QStringList{"Upload Speed 1.00 KB/s; 残り 17892697分4秒"};
    QTest::newRow("sizes past 4 GiB")
        << qint64(6) * 1024 * 1024 * 1024 << QList<qint64>{10000}
        << QList<qint64>{qint64(5) * 1024 * 1024 * 1024}
        << QStringList{"Upload Speed 262144.00 KB/s; 残り 0分4秒"};
}

void TestTransferRules::progressLines()
{
    QFETCH(qint64, size);
    QFETCH(QList<qint64>, times);
    QFETCH(QList<qint64>, counts);
    QFETCH(QStringList, lines);
    const QLocale c(QLocale::C);
    // Times are measured from the start passed to Begin, so the absolute reading does not matter.
    const qint64 start = 1000000; // any clock reading
    TTransferProgress progress;
    progress.Begin(size, start);
    for (qsizetype i = 0; i < times.size(); ++i)
        QCOMPARE(progress.Work(TWorkMode::wmWrite, counts[i], start + times[i], c), lines[i]);
    // End must clear the rate and the size so the next transfer starts from zero.
    progress.End();
    QCOMPARE(progress.TransferRate, 0);
    QCOMPARE(progress.TransferSize, 0);
}

void TestTransferRules::progressUsesTheLocaleDecimalSeparator()
{
    TTransferProgress progress;
    progress.Begin(300000, 0);
    progress.Work(TWorkMode::wmWrite, 16392, 1200, QLocale::c());
    // After the first Work the rate is 8, so (24 + 8) / 2 = 16. The German locale writes the
    // comma, and wmRead turns the word into "Download".
    QCOMPARE(progress.Work(TWorkMode::wmRead, 24588, 1900, QLocale(QLocale::German)),
             QStringLiteral("Download Speed 16,00 KB/s; 残り 0分16秒"));
}

void TestTransferRules::progressStartKeepsTheSizeWhenNoneIsAnnounced()
{
    TTransferProgress progress;
    progress.Begin(300000, 0);
    progress.TransferRate = 7;
    // A size of 0 keeps the last announced size, while the rate is still reset and the start
    // moves.
    progress.Begin(0, 5000);
    QCOMPARE(progress.TransferSize, 300000);
    QCOMPARE(progress.TransferRate, 0);
    QCOMPARE(progress.TransferStart, 5000);
    // An unknown size never counts down below zero.
    TTransferProgress unknown;
    // At 2000 ms, 40960 bytes is 20 KB/s, halved to 10. The remaining bytes are clamped at zero
    // because the size 0 is below the count.
    unknown.Begin(0, 0);
    QCOMPARE(unknown.Work(TWorkMode::wmWrite, 40960, 2000, QLocale::c()),
             QStringLiteral("Upload Speed 10.00 KB/s; 残り 0分0秒"));
}

void TestTransferRules::protocolLog_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << QByteArray("220 Ready.\r\n") << "220 Ready.\r\n";
    QTest::newRow("utf-8") << QByteArray("257 \"/\xe6\x97\xa5\xe8\xa8\x98\"\r\n")
                           << "257 \"/日記\"\r\n";
    QTest::newRow("shift-jis") << QByteArray("230 \x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\r\n")
                               << "230 こんにちは\r\n";
    // Each line is decoded with its own encoding, so a reply whose lines use different encodings
    // comes out whole.
    QTest::newRow("each line decoded on its own")
        << QByteArray("230-\xe6\x97\xa5\r\n230 \x93\xfa\r\n") << "230-日\r\n230 日\r\n";
    // A byte that cannot be decoded becomes U+FFFD rather than being dropped.
    QTest::newRow("nothing dropped") << QByteArray("500 \xff\r\n") << "500 \uFFFD\r\n";
    QTest::newRow("password masked") << QByteArray("PASS secret\r\n") << "PASS ********\r\n";
    // The whole argument is masked, including any part after "@".
    QTest::newRow("proxy password masked")
        << QByteArray("PASS secret@proxysecret\r\n") << "PASS ********\r\n";
    QTest::newRow("lower-case pass masked") << QByteArray("pass s3\r\n") << "pass ********\r\n";
    QTest::newRow("empty password masked") << QByteArray("PASS \r\n") << "PASS ********\r\n";
    QTest::newRow("other commands as they are")
        << QByteArray("PASV\r\n") << "PASV\r\n";
    // Masking applies only to a line that begins with the PASS command, not to a reply that
    // mentions it.
    QTest::newRow("a reply about passwords stays")
        << QByteArray("331 PASS required\r\n") << "331 PASS required\r\n";
}

void TestTransferRules::protocolLog()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(ProtocolLogText(bytes.toStdString()), text);
}

QTEST_MAIN(TestTransferRules)
#include "tst_transferrules.moc"
