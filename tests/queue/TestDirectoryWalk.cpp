/*
 * Tests the directory walk against real temporary trees: depth-first order that follows the file
 * system's own unsorted listing, an end report after each directory's entries, path joining, empty
 * or missing tops, symbolic links and cycles, per-file statuses, the look-ahead callback, and a
 * directory that cannot be read. Walk folds the file and end callbacks into one list, with Done
 * marking each end, so a single comparison checks both the order of files and where each directory
 * closes. Expected rebuilds that list from Qt's unsorted listing as the reference, and MakeTree
 * builds each fixture below a QTemporaryDir that removes it afterwards.
 */
#include "tests/queue/QueueTests.h"

#include "queue/DirectoryWalk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Every reported path here starts with the absolute temporary path, so this marker cannot be
// mistaken for a file.
const QString Done = QStringLiteral("<done>");

// The walk as one event list: file paths, and Done where a directory's walk ends.
QStringList Walk(const QString& dir)
{
    QStringList events;
    WalkDirectoryTree(
        dir, [&](const QString& file) { events.append(file); }, [&] { events.append(Done); });
    return events;
}

// The depth-first walk built from Qt's own unsorted listing, which is the file system's order.
void Expected(const QString& dir, QStringList& events)
{
    // Hidden and System are needed so dotfiles such as ".hidden" and ".dotdir" are listed too;
    // Unsorted keeps the file system's order, which is the order the walk must follow.
    const QFileInfoList entries = QDir(dir).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir())
            Expected(entry.filePath(), events);
        else
            events.append(entry.filePath());
    }
    // Appended after the directory's own entries, the root's included, so the list always ends
    // with Done.
    events.append(Done);
}

bool MakeFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly);
}

bool MakeTree(const QString& root, const QStringList& files, const QStringList& dirs = {})
{
    // Directories come first so empty ones exist even when no file lies below them.
    for (const QString& dir : dirs) {
        if (!QDir(root).mkpath(dir))
            return false;
    }
    for (const QString& file : files) {
        // For a top-level file such as "b.html" the parent path is ".", and mkpath on the root
        // itself succeeds.
        if (!QDir(root).mkpath(QFileInfo(file).path()) || !MakeFile(root + "/" + file))
            return false;
    }
    return true;
}

QStringList Files(const QStringList& events)
{
    QStringList files = events;
    files.removeAll(Done);
    return files;
}

} // namespace

class TestDirectoryWalk : public QObject
{
    Q_OBJECT

private slots:
    void depthFirst()
    {
        QTemporaryDir fixture;
        QVERIFY(fixture.isValid());
        const QString root = fixture.path();
        QVERIFY(MakeTree(root,
                         {"b.html", "d.html", "sub/c.html", "sub/c2.html", "sub/deeper/e.html",
                          ".hidden", "sub/.dotdir/f", "noext", "x/y/z/w.txt"},
                         {"empty", "sub/empty"}));

        // The whole event list, ends included, must match the listing exactly, not just as a set.
        const QStringList events = Walk(root);
        QStringList expected;
        Expected(root, expected);
        QCOMPARE(events, expected);

        // The platform order aside, the files and the ends of the walks are all there.
        QStringList files = Files(events);
        // Sorting removes the platform order, so this part fails only if a file is missing or
        // extra.
        files.sort();
        QStringList want{"/.hidden",       "/b.html",     "/d.html",      "/noext",
                         "/sub/.dotdir/f", "/sub/c.html", "/sub/c2.html", "/sub/deeper/e.html",
                         "/x/y/z/w.txt"};
        for (QString& f : want)
            f.prepend(root);
        QCOMPARE(files, want);
        // root, empty, sub, sub/empty, sub/deeper, sub/.dotdir, x, x/y, x/y/z
        QCOMPARE(events.count(Done), 9);
        // The root's own end closes the walk.
        QCOMPARE(events.last(), Done);
    }

    // A subdirectory's files come before the rest of its directory: b.html, sub/c.html, d.html.
    void subdirectoryBeforeRest()
    {
        QTemporaryDir fixture;
        QVERIFY(fixture.isValid());
        const QString root = fixture.path();
        QVERIFY(MakeTree(root, {"b.html", "sub/c.html", "d.html"}));
        const QStringList events = Walk(root);
        // No hidden files exist in this tree, so the listing without QDir::Hidden names every
        // entry.
        const QStringList order =
            QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted);
        QStringList expected;
        for (const QString& name : order) {
            // "sub" holds only c.html, so its place in the listing expands to that file and then
            // its end.
            if (name == "sub")
                expected << root + "/sub/c.html" << Done;
            else
                expected << root + "/" + name;
        }
        // The root's end after all its entries.
        expected << Done;
        QCOMPARE(events, expected);
    }

    void pathJoin_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("no trailing slash") << "";
        // With a trailing slash the walk must still join names with a single separator, as the
        // compared path shows.
        QTest::newRow("trailing slash") << "/";
    }

    void pathJoin()
    {
        QFETCH(QString, suffix);
        QTemporaryDir fixture;
        QVERIFY(fixture.isValid());
        // A non-ASCII name with a space checks that names pass through the walk unchanged.
        QVERIFY(MakeTree(fixture.path(), {QString::fromUtf8("日記/ソ a.html")}));
        QCOMPARE(Files(Walk(fixture.path() + suffix)),
                 QStringList{fixture.path() + QString::fromUtf8("/日記/ソ a.html")});
    }

    // Each case below still yields exactly one end report and no files.
    void emptyAndMissing()
    {
        QTemporaryDir fixture;
        QVERIFY(fixture.isValid());
        QCOMPARE(Walk(fixture.path()), QStringList{Done});
        QCOMPARE(Walk(fixture.path() + "/missing"), QStringList{Done});
        // An empty string is walked like a missing directory.
        QCOMPARE(Walk(QString()), QStringList{Done});
        // A file is no directory to walk.
        QVERIFY(MakeFile(fixture.path() + "/a.html"));
        QCOMPARE(Walk(fixture.path() + "/a.html"), QStringList{Done});
    }

    void symbolicLinks()
    {
        QTemporaryDir fixture;
        QVERIFY(fixture.isValid());
        const QString root = fixture.path();
        QVERIFY(MakeTree(root, {"a.html", "sub/b.html", "sub/deep/c.html"}));
        // Links back to the top and to their own directory form cycles that the walk must not
        // follow forever.
        QVERIFY(QFile::link(root, root + "/sub/deep/up"));       // back to the top
        QVERIFY(QFile::link(root + "/sub", root + "/sub/self")); // back to its own directory
        // A link to a file is reported under the link's own path, as are the links to nothing.
        QVERIFY(QFile::link(root + "/a.html", root + "/sub/alias.html"));
        QVERIFY(QFile::link(root + "/nowhere", root + "/dangling"));

        // The walk has to finish despite the two cycles; each of those links adds an end but no
        // files.
        const QStringList events = Walk(root);
        QStringList files = Files(events);
        files.sort();
        QStringList want{"/a.html", "/dangling", "/sub/alias.html", "/sub/b.html",
                         "/sub/deep/c.html"};
        for (QString& f : want)
            f.prepend(root);
        QCOMPARE(files, want);
        // root, sub, sub/deep, and the two links that lead back, each ended at once.
        QCOMPARE(events.count(Done), 5);
    }

    void linkedDirectoryIsWalked()
    {
        QTemporaryDir fixture;
        QVERIFY(fixture.isValid());
        const QString root = fixture.path();
        QVERIFY(MakeTree(root, {"shared/img.png", "site/index.html"}));
        // The shared folder lies outside the walked top, yet its files are reported under the
        // link's path, site/img.
        QVERIFY(QFile::link(root + "/shared", root + "/site/img"));
        QStringList files = Files(Walk(root + "/site"));
        files.sort();
        QCOMPARE(files, (QStringList{root + "/site/img/img.png", root + "/site/index.html"}));
    }

    // With statuses, the reports keep the plain walk's order, and each file's status is the one
    // stat gives (links followed). The tree is big enough for the statuses to be read on
    // several threads, and has a few files of every kind.
    void statusesOfABigTree()
    {
        QTemporaryDir fixture;
        QVERIFY(fixture.isValid());
        const QString root = fixture.path();
        QStringList files;
        // 12 directories of 500 files, spread over sub0 to sub2 by f % 3: f7.html, for example,
        // goes to sub1.
        for (int d = 0; d < 12; ++d) {
            for (int f = 0; f < 500; ++f)
                files << QStringLiteral("d%1/sub%2/f%3.html").arg(d).arg(f % 3).arg(f);
        }
        QVERIFY(MakeTree(root, files));
        // The status of a linked file must be the target's, as stat reports it.
        QVERIFY(QFile::link(root + "/d0/sub0/f0.html", root + "/d1/alias.html"));
        // stat fails on a link to nothing, so its status must be null.
        QVERIFY(QFile::link(root + "/nowhere", root + "/d2/dangling"));
        // A FIFO has a status but must not count as Regular.
        QVERIFY(mkfifo(QFile::encodeName(root + "/d3/fifo").constData(), 0600) == 0);
        {
            QFile sized(root + "/d4/sub1/f1.html");
            QVERIFY(sized.open(QIODevice::WriteOnly));
            // A known size, 12345 bytes, checks Size against st_size.
            QVERIFY(sized.write(QByteArray(12345, 'x')) == 12345);
        }
        // A fixed time with nanoseconds checks MtimeNs: 1234567890 seconds and 123456789 ns give
        // 1234567890123456789, which fits in int64.
        const struct timespec times[2] = {{1234567890, 123456789}, {1234567890, 123456789}};
        QVERIFY(utimensat(AT_FDCWD, QFile::encodeName(root + "/d5/sub2/f2.html").constData(), times,
                          0) == 0);

        QStringList events;
        int checked = 0;
        // The true argument asks for statuses; paths arrive as bytes in the file system's
        // encoding.
        WalkDirectoryTreeBytes(
            QFile::encodeName(root).toStdString(), true,
            [&](const std::string& path, const TWalkStatus* status) {
                events.append(QFile::decodeName(QByteArray::fromStdString(path)));
                struct stat st;
                if (::stat(path.c_str(), &st) != 0) {
                    QVERIFY2(!status, path.c_str());
                    return;
                }
                QVERIFY2(status, path.c_str());
                QCOMPARE(status->Regular, S_ISREG(st.st_mode));
                QCOMPARE(status->Size, std::int64_t(st.st_size));
                QCOMPARE(status->MtimeNs,
                         std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
                ++checked;
            },
            [&] { events.append(Done); });
        // The tree is unchanged between the two walks, so the plain walk's order is the reference.
        QCOMPARE(events, Walk(root));
        // 6000 files plus 2 gives 6002; the dangling link has no status and is not counted.
        QCOMPARE(checked, files.size() + 2); // the link to a file, and the FIFO
    }

    // The look-ahead names each file before its report, in the reports' order, and leaves out
    // only the first few: with and without statuses, in a small tree and in one big enough for
    // the helper threads.
    void aheadComesBeforeEachFile_data()
    {
        QTest::addColumn<bool>("withStat");
        QTest::addColumn<int>("directories");
        QTest::addColumn<int>("perDirectory");
        QTest::newRow("small, no statuses") << false << 3 << 4;
        QTest::newRow("small, statuses") << true << 3 << 4;
        QTest::newRow("big, statuses") << true << 8 << 400;
        // Three files, fewer than the look-ahead can hold.
        QTest::newRow("fewer files than the look-ahead") << true << 1 << 3;
    }

    void aheadComesBeforeEachFile()
    {
        QFETCH(bool, withStat);
        QFETCH(int, directories);
        QFETCH(int, perDirectory);
        QTemporaryDir fixture;
        QVERIFY(fixture.isValid());
        QStringList files;
        for (int d = 0; d < directories; ++d) {
            for (int f = 0; f < perDirectory; ++f)
                files << QStringLiteral("d%1/sub%2/f%3.html").arg(d).arg(f % 2).arg(f);
        }
        QVERIFY(MakeTree(fixture.path(), files));

        QStringList reported, announced;
        QSet<QString> pending; // announced, not yet reported
        // Passing {} for the end callback, the fifth argument receives the look-ahead names.
        WalkDirectoryTreeBytes(
            QFile::encodeName(fixture.path()).toStdString(), withStat,
            [&](const std::string& path, const TWalkStatus*) {
                const QString file = QFile::decodeName(QByteArray::fromStdString(path));
                reported.append(file);
                pending.remove(file);
            },
            {},
            [&](const std::string& path) {
                const QString file = QFile::decodeName(QByteArray::fromStdString(path));
                // A name announced after its report would be useless as a look-ahead.
                QVERIFY2(!reported.contains(file), qPrintable(file));
                announced.append(file);
                pending.insert(file);
            });
        QCOMPARE(reported.size(), files.size());
        // Every announced file was reported later.
        QVERIFY(pending.isEmpty());
        // A tail of the reports, in their order, and all but the first few of them.
        QVERIFY(announced.size() <= reported.size());
        // Announced names must be the last reports in the same order, so only a run at the start
        // goes unannounced.
        QCOMPARE(announced, reported.mid(reported.size() - announced.size()));
        // For the big row of 3200 files, at least 3184 must be announced; smaller trees may
        // announce none.
        if (files.size() > 16)
            QVERIFY(announced.size() >= files.size() - 16);
    }

    // root reads every directory, so the walk runs as nobody in a child process there.
    void unreadableSubdirectory()
    {
        QTemporaryDir fixture;
        QVERIFY(fixture.isValid());
        const QString root = fixture.path();
        QVERIFY(MakeTree(root, {"a.html", "locked/secret.html", "locked/in/deep.html", "z.html"}));
        // The top is 0705, so another user can list and enter it.
        QVERIFY(QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                QFileDevice::ExeOther));
        // Mode 0 keeps any non-root user from listing the locked directory.
        QVERIFY(chmod(QFile::encodeName(root + "/locked").constData(), 0) == 0);

        QStringList events;
        if (geteuid() != 0) {
            events = Walk(root);
        } else {
            // The child sends its event list back through this pipe.
            int fds[2];
            QVERIFY(pipe(fds) == 0);
            const pid_t child = fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                close(fds[0]);
                const uid_t nobody = 65534;
                // setresuid comes last, because once the user ID is dropped the groups and group
                // ID can no longer be changed.
                if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                    setresuid(nobody, nobody, nobody) != 0)
                    _exit(77);
                // Some parent of the temporary directory may be closed to other users, which would
                // stop the walk before it starts; that exit code turns into a skip.
                if (access(QFile::encodeName(root).constData(), R_OK | X_OK) != 0)
                    _exit(78);
                // No path here contains a newline, so the split back in the parent restores the
                // list.
                const QByteArray out = Walk(root).join('\n').toUtf8();
                // _exit leaves the child without running the parent's exit handlers or flushing
                // its buffers.
                _exit(write(fds[1], out.constData(), out.size()) == out.size() ? 0 : 1);
            }
            // Without closing its own write end, the parent's read would never see end of file.
            close(fds[1]);
            QByteArray out;
            char buffer[4096];
            // Reads until end of file, which comes once the child has written and exited.
            for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
                out.append(buffer, n);
            close(fds[0]);
            int status = 0;
            QVERIFY(waitpid(child, &status, 0) == child);
            QVERIFY(WIFEXITED(status));
            if (WEXITSTATUS(status) == 77)
                QSKIP("cannot drop privileges to run the walk as another user");
            if (WEXITSTATUS(status) == 78)
                QSKIP("the temporary directory is closed to other users");
            QCOMPARE(WEXITSTATUS(status), 0);
            events = QString::fromUtf8(out).split('\n');
        }
        // Restored before any check can return, so the temporary directory's removal can enter it.
        chmod(QFile::encodeName(root + "/locked").constData(), 0700);

        QStringList files = Files(events);
        files.sort();
        // Nothing below the locked directory, even in its subdirectory, may appear.
        QCOMPARE(files, (QStringList{root + "/a.html", root + "/z.html"}));
        QCOMPARE(events.count(Done), 2); // the top, and the locked directory that added nothing
    }
};

LODRIN_QUEUE_TEST(TestDirectoryWalk)
#include "TestDirectoryWalk.moc"
