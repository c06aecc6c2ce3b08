/*
 * Checks the path-text helpers that split a path into folder, name and extension, and that compare
 * or fold paths. Each helper works under Windows or POSIX rules chosen by a PathStyle argument.
 * The data rows hold QStrings, which are passed to the helpers as UTF-8 std::string. Results are
 * turned back into QString for comparison, so multibyte names are tested byte by byte. A last
 * check requires the folded key to agree with the comparison and to keep the input's byte length.
 */
#include "tests/queue/QueueTests.h"

#include "text/PathRules.h"

#include <QTest>

#include <string>

// Lets PathStyle serve as a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(PathStyle)

namespace {
std::string Utf8(const QString& s)
{
    // toStdString encodes the QString as UTF-8, so non-ASCII names reach the helpers as multibyte
    // sequences.
    return s.toStdString();
}
} // namespace

class TestPathRules : public QObject
{
    Q_OBJECT

private slots:
    // The suite expects the platform it runs on to use POSIX paths.
    void nativeStyle() { QCOMPARE(NativePathStyle(), PathStyle::Posix); }

    void parts_data()
    {
        QTest::addColumn<PathStyle>("style");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("ext");

        const auto W = PathStyle::Windows;
        const auto P = PathStyle::Posix;
        QTest::newRow("win nested") << W << R"(C:\site\blog\a.html)"
                                    << R"(C:\site\blog)"
                                    << "a.html"
                                    << ".html";
        // A root folder keeps its separator: the folder of 'C:\a.html' is 'C:\', not 'C:'.
        QTest::newRow("win drive root") << W << R"(C:\a.html)"
                                        << R"(C:\)"
                                        << "a.html"
                                        << ".html";
        // Without a backslash, the drive colon ends the folder part.
        QTest::newRow("win drive relative") << W << "C:a.html"
                                            << "C:"
                                            << "a.html"
                                            << ".html";
        // The server and share together form the folder of a network path.
        QTest::newRow("win network") << W << R"(\\server\share\a.html)"
                                     << R"(\\server\share)"
                                     << "a.html"
                                     << ".html";
        QTest::newRow("win double backslash") << W << R"(\\a.html)"
                                              << R"(\\)"
                                              << "a.html"
                                              << ".html";
        QTest::newRow("win leading backslash") << W << R"(\a.html)"
                                               << R"(\)"
                                               << "a.html"
                                               << ".html";
        QTest::newRow("win bare name") << W << "a.html"
                                       << ""
                                       << "a.html"
                                       << ".html";
        // A trailing backslash leaves the name and extension empty and is dropped from the folder.
        QTest::newRow("win typed dir") << W << R"(C:\site\new\)"
                                       << R"(C:\site\new)"
                                       << ""
                                       << "";
        // Under Windows rules only the backslash separates here, so the forward slash stays in the
        // name.
        QTest::newRow("win slash is a character") << W << R"(C:\a/b.html)"
                                                  << R"(C:\)"
                                                  << "a/b.html"
                                                  << ".html";
        // 表 is 0x95 0x5C in CP932; in UTF-8 none of its bytes is a backslash.
        QTest::newRow("win multibyte")
            << W << QString::fromUtf8("C:\\表\\ソ.txt") << QString::fromUtf8("C:\\表")
            << QString::fromUtf8("ソ.txt") << ".txt";
        // The extension is looked for in the name only, so the dot in the folder does not count.
        QTest::newRow("win dotted dir") << W << R"(C:\x.d\readme)"
                                        << R"(C:\x.d)"
                                        << "readme"
                                        << "";

        QTest::newRow("posix nested") << P << "/home/u/site/blog/a.html"
                                      << "/home/u/site/blog"
                                      << "a.html"
                                      << ".html";
        QTest::newRow("posix root") << P << "/a.html"
                                    << "/"
                                    << "a.html"
                                    << ".html";
        // A leading double slash is kept whole as the folder.
        QTest::newRow("posix double slash") << P << "//a.html"
                                            << "//"
                                            << "a.html"
                                            << ".html";
        QTest::newRow("posix relative") << P << "site/a.html"
                                        << "site"
                                        << "a.html"
                                        << ".html";
        QTest::newRow("posix bare name") << P << "a.html"
                                         << ""
                                         << "a.html"
                                         << ".html";
        QTest::newRow("posix backslash is a character") << P << R"(/s/a\b.txt)"
                                                        << "/s"
                                                        << R"(a\b.txt)"
                                                        << ".txt";
        QTest::newRow("posix colon is a character") << P << "/s/c:a.txt"
                                                    << "/s"
                                                    << "c:a.txt"
                                                    << ".txt";
        // A name that starts with a dot is all extension.
        QTest::newRow("posix hidden") << P << "/s/.htaccess"
                                      << "/s"
                                      << ".htaccess"
                                      << ".htaccess";
        // Only the text from the last dot counts as the extension.
        QTest::newRow("posix two dots") << P << "/s/a.tar.gz"
                                        << "/s"
                                        << "a.tar.gz"
                                        << ".gz";
        // A trailing dot gives an extension of the dot alone.
        QTest::newRow("posix trailing dot") << P << "/s/a."
                                            << "/s"
                                            << "a."
                                            << ".";
        QTest::newRow("posix dotted dir") << P << "/s.d/readme"
                                          << "/s.d"
                                          << "readme"
                                          << "";
        QTest::newRow("posix multibyte") << P << QString::fromUtf8("/サイト/日記/a.html")
                                         << QString::fromUtf8("/サイト/日記") << "a.html"
                                         << ".html";
    }

    void parts()
    {
        QFETCH(PathStyle, style);
        QFETCH(QString, path);
        QFETCH(QString, dir);
        QFETCH(QString, name);
        QFETCH(QString, ext);
        // All three helpers get the same UTF-8 text, so each row checks that they split it alike.
        QCOMPARE(QString::fromStdString(ExtractFileDir(style, Utf8(path))), dir);
        QCOMPARE(QString::fromStdString(ExtractFileName(style, Utf8(path))), name);
        QCOMPARE(QString::fromStdString(ExtractFileExt(style, Utf8(path))), ext);
    }

    void samePathText_data()
    {
        QTest::addColumn<PathStyle>("style");
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");

        const auto W = PathStyle::Windows;
        const auto P = PathStyle::Posix;
        // Windows comparison ignores ASCII letter case.
        QTest::newRow("win case") << W << R"(c:\site\a.html)"
                                  << R"(C:\SITE\A.HTML)" << true;
        // No dot segments are removed before comparing.
        QTest::newRow("win dot segment") << W << R"(C:\site\.\a.html)"
                                         << R"(C:\site\a.html)" << false;
        // Case is folded for ASCII letters only, so é and É stay different.
        QTest::newRow("win non-ascii case")
            << W << QString::fromUtf8(R"(C:\é.html)") << QString::fromUtf8(R"(C:\É.html)") << false;
        // One path being a prefix of the other is not a match.
        QTest::newRow("win prefix") << W << R"(C:\a)"
                                    << R"(C:\a.html)" << false;
        // POSIX comparison is exact, letter case included.
        QTest::newRow("posix case") << P << "/site/a.html"
                                    << "/site/A.html" << false;
        QTest::newRow("posix equal") << P << "/site/a.html"
                                     << "/site/a.html" << true;
        // Two empty texts count as the same.
        QTest::newRow("posix empty") << P << ""
                                     << "" << true;
    }

    void samePathText()
    {
        QFETCH(PathStyle, style);
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(SamePathText(style, Utf8(a), Utf8(b)), same);
        // The hash key must agree with the comparison, or the queue's index would.
        QCOMPARE(FoldPathKey(style, Utf8(a)) == FoldPathKey(style, Utf8(b)), same);
        // The key keeps the input's byte length, in line with folding only single-byte ASCII
        // letters.
        QCOMPARE(FoldPathKey(style, Utf8(a)).size(), Utf8(a).size());
    }
};

LODRIN_QUEUE_TEST(TestPathRules)
#include "TestPathRules.moc"
