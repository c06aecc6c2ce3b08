/*
 * Tests the per-site publish record, a text file that maps relative paths to a size, a nanosecond
 * modification time and a hash. The record can be loaded whole as a TPublishRecord or looked up
 * through the scan's TPublishRecordView. The helpers in the anonymous namespace let each slot
 * build its own fixture inside a QTemporaryDir: they convert paths, write raw bytes, set
 * nanosecond times and read permission bits. The load table requires that any departure from the
 * exact layout a save writes gives Damaged with no entries. The other slots cover replacing the
 * file on save, pruning, change detection, the hash, the per-site file name and the path-below-top
 * helper.
 */
#include "tests/queue/QueueTests.h"

#include "queue/PublishRecord.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The loader accepts kSiteLine as the site line for kSite, as the "sound" rows show, so load_data
// can build record text by hand around it.
const TPublishSite kSite{"ftp.example.jp", 21, "user", "/public_html"};
const std::string kSiteLine = "site ftp.example.jp 21 user /public_html\n";
// 64 characters in a form the loader takes as a hash; the "short hash" and "hash not hex" rows
// each break exactly one of these two properties.
const std::string kHash(64, 'a');

// The record API takes std::string paths, so QString paths go through QFile::encodeName into the
// local file-name encoding.
std::string Local(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// True only when the open and truncate succeed and every byte is written; an empty array yields a
// present, empty file.
bool Write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// Access and modification times both get the same seconds and nanoseconds; a failed QCOMPARE
// records the failure and returns from this helper only.
void SetTime(const QString& path, long long seconds, long nanoseconds)
{
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    QCOMPARE(::utimensat(AT_FDCWD, Local(path).c_str(), times, 0), 0);
}

// The 07777 mask keeps the rwx bits plus setuid, setgid and sticky; a failed stat gives 0, which
// never equals 0600.
mode_t ModeOf(const QString& path)
{
    struct stat st = {};
    return ::stat(Local(path).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every hash byte is set to fill, so entries built with different fills have different hashes.
TPublishedFile Entry(std::int64_t size, std::int64_t mtime, unsigned char fill)
{
    TPublishedFile file;
    file.Size = size;
    file.MtimeNs = mtime;
    file.Hash.fill(fill);
    return file;
}

} // namespace

// Registering TRecordState lets it serve as a QTest data column and be compared with QCOMPARE.
Q_DECLARE_METATYPE(TRecordState)

class TestPublishRecord : public QObject
{
    Q_OBJECT

private slots:
    // Paths of every kind survive a save and a load, and a new record is 0600.
    void roundTrip()
    {
        QTemporaryDir dir;
        TPublishRecord record;
        // The rows cover several edge cases: an mtime with nanosecond digits, size 0 with a
        // negative mtime, a size of 2^40 that needs more than 32 bits, and a name holding a line
        // break, a backslash and a tab. They also include raw high bytes in a name, and a name
        // whose text looks like escapes.
        record.Files["index.html"] = Entry(10, 1700000000123456789, 0x11);
        record.Files["blog/my page.html"] = Entry(0, -5, 0x22);
        record.Files["line\nbreak\\and\ttab"] = Entry(1LL << 40, 1, 0xff);
        record.Files["日記/\xff\xfe raw bytes"] = Entry(7, 2, 0x00);
        record.Files["%20 \\x41"] = Entry(1, 3, 0x7f);
        const QString path = dir.filePath("Published-x.txt");
        QVERIFY(record.Save(Local(path), kSite));
        // The save creates a new file, and it must carry permission bits of exactly 0600.
        QCOMPARE(ModeOf(path), mode_t(0600));
        // State starts as Damaged, so the comparison below proves that Load set it.
        TRecordState state = TRecordState::Damaged;
        const TPublishRecord back = TPublishRecord::Load(Local(path), kSite, &state);
        QCOMPARE(state, TRecordState::Loaded);
        QVERIFY(back.Files == record.Files);
        // The scan's view of the same file finds every entry by its path, and no other.
        TPublishRecordView view = TPublishRecordView::Load(Local(path), kSite, &state);
        QCOMPARE(state, TRecordState::Loaded);
        QCOMPARE(view.Size(), record.Files.size());
        for (const auto& [name, entry] : record.Files) {
            // Prefetch is called for both a stored and an absent name before each Find, to show
            // that it alters no result.
            view.Prefetch(name); // changes nothing a lookup finds
            view.Prefetch("not there");
            TPublishedFile found;
            QVERIFY2(view.Find(name, found), name.c_str());
            QVERIFY2(found == entry, name.c_str());
        }
        TPublishedFile found;
        // These are near misses of stored names (a shorter name, a trailing slash, a changed or
        // extra character) plus the empty path; none may match.
        for (const char* other : {"index.htm", "index.html/", "%20 A", "%20 \\x41 ", ""})
            QVERIFY2(!view.Find(other, found), other);
        // The view can rebuild a full record, and that record must equal the one saved.
        QVERIFY(view.Record(kSite).Files == record.Files);
        // One entry a line: a name with a line break does not split its entry.
        QCOMPARE(QByteArray::fromStdString(record.Format(kSite)).count('\n'), 2 + 5 + 1);
    }

    // A record that is not exactly what a save of this site writes is read as empty.
    void load_data()
    {
        // A null array means load() writes no file, so Load sees a missing path. A non-null empty
        // array is a present, empty file, which counts as Damaged.
        QTest::addColumn<QByteArray>("text"); // absent when null
        QTest::addColumn<TRecordState>("state");
        QTest::addColumn<int>("entries");
        // The layout is the header line, the site line, then one "size mtime hash path" line per
        // entry, then "end N" with its line break.
        const QByteArray header = "LodrinPublished 1\n";
        const QByteArray site = QByteArray::fromStdString(kSiteLine);
        const QByteArray entry = "12 34 " + QByteArray::fromStdString(kHash) + " a.html\n";
        const QByteArray entry2 = "5 6 " + QByteArray::fromStdString(kHash) + " b/c.html\n";

        // The end count must equal the number of entry lines; 2 entries give "end 2".
        QTest::newRow("sound") << header + site + entry + entry2 + "end 2\n"
                               << TRecordState::Loaded << 2;
        QTest::newRow("sound, empty") << header + site + "end 0\n" << TRecordState::Loaded << 0;
        QTest::newRow("missing") << QByteArray() << TRecordState::Missing << 0;
        QTest::newRow("empty file") << QByteArray("") << TRecordState::Damaged << 0;
        // Truncation at any point fails, whether inside an entry, before the end line or inside
        // the end line's break, and no partial entries are kept.
        QTest::newRow("cut inside an entry")
            << header + site + entry + entry2.left(20) << TRecordState::Damaged << 0;
        QTest::newRow("cut before the end line")
            << header + site + entry + entry2 << TRecordState::Damaged << 0;
        QTest::newRow("end line without its line break")
            << header + site + entry + "end 1" << TRecordState::Damaged << 0;
        QTest::newRow("count does not match") << header + site + entry + entry2 + "end 3\n"
                                              << TRecordState::Damaged << 0;
        QTest::newRow("text after the end")
            << header + site + entry + "end 1\n" + entry2 << TRecordState::Damaged << 0;
        // The header's version number must match exactly; a later one is rejected, not read as far
        // as it goes.
        QTest::newRow("later version") << "LodrinPublished 2\n" + site + entry + "end 1\n"
                                       << TRecordState::Damaged << 0;
        QTest::newRow("no header") << site + entry + "end 1\n" << TRecordState::Damaged << 0;
        // The site line must match the site passed to Load; here only the port differs, 2121
        // against 21.
        QTest::newRow("another site")
            << header + "site ftp.example.jp 2121 user /public_html\n" + entry + "end 1\n"
            << TRecordState::Damaged << 0;
        QTest::newRow("short hash") << header + site + "12 34 abcd a.html\n" + "end 1\n"
                                    << TRecordState::Damaged << 0;
        QTest::newRow("hash not hex")
            << header + site + "12 34 " + QByteArray(64, 'g') + " a.html\nend 1\n"
            << TRecordState::Damaged << 0;
        QTest::newRow("negative size")
            << header + site + "-1 34 " + QByteArray::fromStdString(kHash) + " a.html\nend 1\n"
            << TRecordState::Damaged << 0;
        QTest::newRow("size not a number")
            << header + site + "1x 34 " + QByteArray::fromStdString(kHash) + " a.html\nend 1\n"
            << TRecordState::Damaged << 0;
        QTest::newRow("no path") << header + site + "1 34 " + QByteArray::fromStdString(kHash) +
                                        " \nend 1\n"
                                 << TRecordState::Damaged << 0;
        QTest::newRow("bad escape")
            << header + site + "1 34 " + QByteArray::fromStdString(kHash) + " a\\q.html\nend 1\n"
            << TRecordState::Damaged << 0;
        // An escape of a byte that needs none is still accepted, and it decodes to the same path
        // as the plain spelling.
        QTest::newRow("escape of a plain byte")
            << header + site + "12 34 " + QByteArray::fromStdString(kHash) + " a\\x2ehtml\nend 1\n"
            << TRecordState::Loaded << 1;
        // The escaped and plain spellings decode to one path, so this row counts as a duplicate,
        // just as the "one path twice" row does.
        QTest::newRow("one path twice, once escaped")
            << header + site + entry + "12 34 " + QByteArray::fromStdString(kHash) +
                   " a\\x2ehtml\nend 2\n"
            << TRecordState::Damaged << 0;
        // A raw blank ends the path field. The saved form of "blog/my page.html" from roundTrip
        // therefore cannot hold a raw blank.
        QTest::newRow("raw blank in the path")
            << header + site + "1 34 " + QByteArray::fromStdString(kHash) + " a b.html\nend 1\n"
            << TRecordState::Damaged << 0;
        QTest::newRow("one path twice") << header + site + entry + entry + "end 2\n"
                                        << TRecordState::Damaged << 0;
        // Every line must end in a bare line feed; a carriage return before it makes the whole
        // file Damaged.
        QTest::newRow("CR LF line ends")
            << QByteArray(header + site + entry + "end 1\n").replace("\n", "\r\n")
            << TRecordState::Damaged << 0;
    }

    // Each row is loaded both as a record and as a view. The two must agree on state and entry
    // count, and "a.html" is found exactly when the row has entries.
    void load()
    {
        QFETCH(QByteArray, text);
        QFETCH(TRecordState, state);
        QFETCH(int, entries);
        QTemporaryDir dir;
        const QString path = dir.filePath("record.txt");
        if (!text.isNull())
            QVERIFY(Write(path, text));
        // Starting from Loaded means a Missing or Damaged result can only come from Load itself.
        TRecordState got = TRecordState::Loaded;
        const TPublishRecord record = TPublishRecord::Load(Local(path), kSite, &got);
        QCOMPARE(got, state);
        QCOMPARE(int(record.Files.size()), entries);
        // The scan's view reads the same file the same way.
        got = TRecordState::Loaded;
        const TPublishRecordView view = TPublishRecordView::Load(Local(path), kSite, &got);
        QCOMPARE(got, state);
        QCOMPARE(int(view.Size()), entries);
        TPublishedFile found;
        QCOMPARE(view.Find("a.html", found), entries > 0);
    }

    // Something other than a file where the record should be is no record, and no save goes
    // through it.
    void notAFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("record.txt");
        // A directory stands where the record file should be.
        QVERIFY(QDir().mkpath(path));
        TRecordState state = TRecordState::Loaded;
        TPublishRecord::Load(Local(path), kSite, &state);
        QCOMPARE(state, TRecordState::Damaged);
        TPublishRecord record;
        record.Files["a"] = Entry(1, 1, 1);
        // The save fails and the directory is still there afterwards, so a save never replaces a
        // non-file.
        QVERIFY(!record.Save(Local(path), kSite));
        QVERIFY(QFileInfo(path).isDir());
        // A FIFO: read as damaged at once, without waiting for a writer.
        const QString fifo = dir.filePath("fifo.txt");
        // Opening a FIFO for reading can block until a writer appears, so this test would hang if
        // Load opened it in that way.
        QCOMPARE(::mkfifo(Local(fifo).c_str(), 0600), 0);
        state = TRecordState::Loaded;
        TPublishRecord::Load(Local(fifo), kSite, &state);
        QCOMPARE(state, TRecordState::Damaged);
    }

    // A save replaces the file whole through a new file renamed over it: a reader holding the
    // old file keeps the old content, and nothing else is left in the directory.
    void atomicReplace()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("record.txt");
        // The first file is opened before the second save. If it then still reads the first
        // content, the save replaced the directory entry rather than rewriting the file in place.
        TPublishRecord first;
        first.Files["a.html"] = Entry(1, 1, 1);
        QVERIFY(first.Save(Local(path), kSite));
        QFile old(path);
        QVERIFY(old.open(QIODevice::ReadOnly));
        TPublishRecord second;
        second.Files["b.html"] = Entry(2, 2, 2);
        QVERIFY(second.Save(Local(path), kSite));
        QCOMPARE(old.readAll(), QByteArray::fromStdString(first.Format(kSite)));
        QCOMPARE(TPublishRecord::Load(Local(path), kSite).Files, second.Files);
        // QDir::Hidden also lists dot-prefixed names, so a temporary file left behind by the save
        // would show up here.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"record.txt"});
        QCOMPARE(ModeOf(path), mode_t(0600));
        // A directory that does not exist: false, and nothing made.
        QVERIFY(!second.Save(Local(dir.filePath("none/record.txt")), kSite));
        QVERIFY(!QFileInfo::exists(dir.filePath("none")));
    }

    // Entries of files gone from the local site are dropped; the others stay.
    void pruneMissing()
    {
        QTemporaryDir dir;
        // This makes a directory named like a page, so its entry is pruned as well; only an
        // existing regular file keeps an entry.
        QVERIFY(QDir(dir.path()).mkpath("sub/dir.html"));
        QVERIFY(Write(dir.filePath("a.html"), "a"));
        QVERIFY(Write(dir.filePath("sub/b.html"), "b"));
        TPublishRecord record;
        for (const char* name :
             {"a.html", "sub/b.html", "gone.html", "sub/gone.html", "sub/dir.html", "none/x.html"})
            record.Files[name] = Entry(1, 1, 1);
        // PruneMissing returns how many entries it removed: 6 entries minus the 2 that still exist
        // gives 4 (gone.html, sub/gone.html, sub/dir.html and none/x.html).
        QCOMPARE(record.PruneMissing(Local(dir.path())), std::size_t(4));
        QCOMPARE(record.Files.size(), std::size_t(2));
        QVERIFY(record.Files.contains("a.html"));
        QVERIFY(record.Files.contains("sub/b.html"));
    }

    // Size and time decide; the content is read only when the size matches and the time not.
    void compare_data()
    {
        // "recorded" is the content when the entry was stored, "now" is the content at comparison
        // time, and "known" says whether the record holds the path. The rows show that a size
        // change wins even with the same time, and that an unrecorded path is always Changed.
        QTest::addColumn<QByteArray>("recorded"); // the content when it was stored
        QTest::addColumn<QByteArray>("now");
        QTest::addColumn<bool>("sameTime");
        QTest::addColumn<bool>("known");
        QTest::addColumn<TFileChange>("change");
        QTest::newRow("as stored")
            << QByteArray("abc") << QByteArray("abc") << true << true << TFileChange::Unchanged;
        QTest::newRow("touched") << QByteArray("abc") << QByteArray("abc") << false << true
                                 << TFileChange::Touched;
        QTest::newRow("same size, new content")
            << QByteArray("abc") << QByteArray("abd") << false << true << TFileChange::Changed;
        QTest::newRow("other size")
            << QByteArray("abc") << QByteArray("abcd") << false << true << TFileChange::Changed;
        QTest::newRow("other size, same time")
            << QByteArray("abc") << QByteArray("abcd") << true << true << TFileChange::Changed;
        QTest::newRow("unknown") << QByteArray("abc") << QByteArray("abc") << true << false
                                 << TFileChange::Changed;
    }

    void compare()
    {
        QFETCH(QByteArray, recorded);
        QFETCH(QByteArray, now);
        QFETCH(bool, sameTime);
        QFETCH(bool, known);
        QFETCH(TFileChange, change);
        QTemporaryDir dir;
        const QString path = dir.filePath("a.html");
        QVERIFY(Write(path, recorded));
        // A time of 1600000000 s plus 5 ns must come back as MtimeNs 1600000000 × 10^9 + 5 =
        // 1600000000000000005.
        SetTime(path, 1600000000, 5);
        TPublishedFile stored;
        QVERIFY(ReadPublishedFile(Local(path), stored));
        QCOMPARE(stored.MtimeNs, 1600000000000000005LL);
        TPublishRecord record;
        if (known)
            record.Files["a.html"] = stored;
        const QString recordPath = dir.filePath("record.txt");
        QVERIFY(record.Save(Local(recordPath), kSite));
        const TPublishRecordView view = TPublishRecordView::Load(Local(recordPath), kSite);

        QVERIFY(Write(path, now));
        // The new time differs by only 1 ns when sameTime is false, so the comparison must keep
        // nanosecond resolution.
        SetTime(path, 1600000000, sameTime ? 5 : 6);
        TFileStamp stamp;
        QVERIFY(ReadFileStamp(Local(path), stamp));
        // The const view and the mutable record must give the same verdict for each row.
        QCOMPARE(view.Compare("a.html", Local(path), stamp), change);
        QCOMPARE(record.Compare("a.html", Local(path), stamp), change);
        // On Touched, record.Compare stores the new time in the entry. The repeat comparison then
        // returns Unchanged, which requires no content read.
        if (change == TFileChange::Touched) {
            // The next scan finds it unchanged without reading it.
            QCOMPARE(record.Files["a.html"].MtimeNs, stamp.MtimeNs);
            QCOMPARE(record.Compare("a.html", Local(path), stamp), TFileChange::Unchanged);
        }
    }

    // The 32-byte digest of the file holding "abc" is compared as hex text. A missing path and a
    // directory both make HashFileSha256 return false.
    void hashIsSha256()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("abc");
        QVERIFY(Write(path, "abc"));
        TSha256 hash;
        QVERIFY(HashFileSha256(Local(path), hash));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(hash.data()), 32).toHex(),
                 QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
        QVERIFY(!HashFileSha256(Local(dir.filePath("none")), hash));
        QVERIFY(!HashFileSha256(Local(dir.path()), hash));
    }

    // The name is "Published-", 16 characters and ".txt". A copy of the site gives the same name,
    // and a change to the host, port, user or remote directory each gives a different one.
    void fileNamePerSite()
    {
        const std::string name = PublishRecordFileName(kSite);
        QVERIFY(name.starts_with("Published-") && name.ends_with(".txt"));
        QCOMPARE(name.size(), std::string("Published-.txt").size() + 16);
        QCOMPARE(PublishRecordFileName(TPublishSite(kSite)), name);
        for (TPublishSite other : {TPublishSite{"ftp.example.com", 21, "user", "/public_html"},
                                   TPublishSite{"ftp.example.jp", 2121, "user", "/public_html"},
                                   TPublishSite{"ftp.example.jp", 21, "other", "/public_html"},
                                   TPublishSite{"ftp.example.jp", 21, "user", "/www"}})
            QVERIFY(PublishRecordFileName(other) != name);
    }

    // A trailing slash on the top is ignored and "/" works as a top. The result is empty unless
    // the file lies strictly below the top: a sibling that shares the prefix, the top itself, and
    // a path differing only in case all give "".
    void pathBelowTop_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("top");
        QTest::addColumn<QString>("below");
        QTest::newRow("direct") << "/site/a.html"
                                << "/site"
                                << "a.html";
        QTest::newRow("nested") << "/site/b/c.html"
                                << "/site"
                                << "b/c.html";
        QTest::newRow("top with slash") << "/site/a.html"
                                        << "/site/"
                                        << "a.html";
        QTest::newRow("root top") << "/a.html"
                                  << "/"
                                  << "a.html";
        QTest::newRow("sibling with the top as prefix") << "/site2/a.html"
                                                        << "/site"
                                                        << "";
        QTest::newRow("the top itself") << "/site"
                                        << "/site"
                                        << "";
        QTest::newRow("outside") << "/other/a.html"
                                 << "/site"
                                 << "";
        QTest::newRow("case differs") << "/Site/a.html"
                                      << "/site"
                                      << "";
    }

    void pathBelowTop()
    {
        QFETCH(QString, file);
        QFETCH(QString, top);
        QFETCH(QString, below);
        QCOMPARE(QString::fromStdString(PathBelowTop(file.toStdString(), top.toStdString())),
                 below);
    }
};

LODRIN_QUEUE_TEST(TestPublishRecord)
#include "TestPublishRecord.moc"
