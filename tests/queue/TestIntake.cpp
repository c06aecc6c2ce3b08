/*
 * Checks each way a file reaches the upload queue: arguments given at construction, hand-off byte
 * text, drops and the open-file dialog, together with removal and the remote directory mapping.
 * Most tests build a temporary site with TIntakeFixture, set both tops and seed the queue. They
 * then act through the form's controls or services and read back the items, the wait count, the
 * head in the upload box and the mapped remote directory. Paths in the data rows begin with '@',
 * which is replaced by the site folder before use and put back when the queue is read. Where a
 * test calls MarkMappingOutputs, a later '<typed>' or '<stale>' text shows that the step left the
 * mapping and the count alone.
 */
#include "tests/queue/QueueTests.h"

#include "tests/queue/IntakeFixture.h"

#include <QScopeGuard>
#include <QTest>

namespace {

const QString Head = QStringLiteral("<head>"); // the expected remote directory is the head's

// The depth-first order of a folder's files as the file system lists them, relative paths.
void ListingOrder(const QString& site, const QString& dir, QStringList& files)
{
    // Unsorted keeps the order the file system returns, and Hidden and System make hidden files
    // count as they do in a drop. Each folder is recursed into where it appears, so its whole tree
    // sits at that spot in the list. mid(site.size()) strips the site prefix, and '@' is put in
    // its place.
    const QFileInfoList entries = QDir(dir).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir())
            ListingOrder(site, entry.filePath(), files);
        else
            files << QStringLiteral("@") + entry.filePath().mid(site.size());
    }
}

// Takes the list by value and sorts the copy, for comparisons where the order of the walk does not
// matter.
QStringList Sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

class TestIntake : public QObject
{
    Q_OBJECT

private slots:
    // Arguments are normalised against the working directory; only files not yet queued go in.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("queued");

        const QStringList ab{"@/a.html", "@/b.html"};
        // The missing file is dropped, and the two real ones keep their argument order.
        QTest::newRow("first of three missing")
            << ab << QStringList{"@/missing.html", "@/a.html", "@/b.html"} << ab;
        // The folder, the folder with a trailing slash and its own file all reach c.html, which is
        // queued once.
        QTest::newRow("folder walked, its file once")
            << QStringList{"@/sub/c.html"} << QStringList{"@/sub", "@/sub/", "@/sub/c.html"}
            << QStringList{"@/sub/c.html"};
        // No folder named sub exists in this row, so 'sub/../a.html' can only match a.html if the
        // '..' is folded in the text. After abs, '@//a.html' holds a doubled slash behind the site
        // path.
        QTest::newRow("same file, several spellings")
            << ab << QStringList{"@/a.html", "@/./a.html", "a.html", "@//a.html", "sub/../a.html"}
            << QStringList{"@/a.html"};
        QTest::newRow("relative against the working directory")
            << QStringList{"@/sub/c.html", "@/a.html"} << QStringList{"sub/c.html", "./a.html"}
            << QStringList{"@/sub/c.html", "@/a.html"};
        QTest::newRow("file URL") << ab << QStringList{"file://@/b.html"}
                                  << QStringList{"@/b.html"};
        // Both spellings exist on a case-sensitive file system and are kept apart, while the
        // relative 'a.html' repeats the first.
        QTest::newRow("letter case names another file")
            << QStringList{"@/a.html", "@/A.HTML"} << QStringList{"@/a.html", "@/A.HTML", "a.html"}
            << QStringList{"@/a.html", "@/A.HTML"};
        // A missing file, a missing folder, an empty argument and a non-file URL are each left
        // out.
        QTest::newRow("nothing usable")
            << ab
            << QStringList{"@/missing.html", "@/missing/", "", "http://example.invalid/a.html"}
            << QStringList{};
    }

    void commandLine()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, queued);

        QTemporaryDir siteDir;
        QVERIFY(siteDir.isValid());
        const QString site = siteDir.path();
        // Copies p and replaces every '@' with the site path. Arguments without '@' pass through
        // as they are.
        const auto abs = [&](QString p) { return p.replace(QLatin1Char('@'), site); };
        for (const QString& f : files) {
            QVERIFY(QDir().mkpath(QFileInfo(abs(f)).path()));
            QFile file(abs(f));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QStringList args;
        for (const QString& a : arguments)
            args << abs(a);

        const QString previous = QDir::currentPath();
        // Relative arguments resolve against the working directory, so the form is built while the
        // site is current. The guard puts the old directory back on any exit, including a failed
        // QVERIFY.
        QVERIFY(QDir::setCurrent(site));
        const auto restore = qScopeGuard([&] { QDir::setCurrent(previous); });
        TFormFixture fixture(args);
        auto* box = fixture.Control<QComboBox>("cbUploadFile");

        QStringList items = fixture.Form->UploadQueue().Items();
        // Turns the absolute items back into '@' form to compare them with the data row.
        for (QString& item : items)
            item.replace(site, QStringLiteral("@"));
        QCOMPARE(items, queued);
        // An empty queue leaves the upload box with no current index (-1). Otherwise the head,
        // index 0, is selected.
        QCOMPARE(box->currentIndex(), queued.isEmpty() ? -1 : 0);
        QCOMPARE(box->currentText(), queued.isEmpty() ? QString() : abs(queued.first()));
        QCOMPARE(fixture.Control<QLabel>("lbWaitNum")->text(), QString::number(queued.size()));
    }

    // Every hand-off is answered 1; only a new existing file is queued, and only then mapped.
    void handOff_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QStringList>("queued");

        const QStringList a{"@/a.html"};
        // The new file goes behind what was queued, and the head stays first.
        QTest::newRow("new file") << a << QByteArray("@/sub/b.html")
                                  << QStringList{"@/a.html", "@/sub/b.html"};
        QTest::newRow("first file")
            << QStringList{} << QByteArray("@/sub/b.html") << QStringList{"@/sub/b.html"};
        QTest::newRow("already queued") << a << QByteArray("@/a.html") << a;
        QTest::newRow("folder walked")
            << a << QByteArray("@/sub") << QStringList{"@/a.html", "@/sub/b.html"};
        QTest::newRow("missing") << a << QByteArray("@/missing.html") << a;
        QTest::newRow("empty") << a << QByteArray() << a;
        // The array is 21 bytes: the 12 bytes of '@/sub/b.html', a NUL and the 8 bytes of
        // '@/a.html'. Only the part before the NUL counts, so b.html is added and the rest is
        // ignored.
        QTest::newRow("text ends at the NUL") << a << QByteArray("@/sub/b.html\0@/a.html", 21)
                                              << QStringList{"@/a.html", "@/sub/b.html"};
        // Unlike on the command line, the text is queued as given: '..' is not folded, so it sits
        // beside a.html as a second item.
        QTest::newRow("not normalised")
            << a << QByteArray("@/sub/../a.html") << QStringList{"@/a.html", "@/sub/../a.html"};
        QTest::newRow("letter case names another file")
            << a << QByteArray("@/A.HTML") << QStringList{"@/a.html", "@/A.HTML"};
        // Taken against this process's working directory it would name another file.
        QTest::newRow("relative text") << a << QByteArray("a.html") << a;
    }

    void handOff()
    {
        QFETCH(QStringList, before);
        QFETCH(QByteArray, sent);
        QFETCH(QStringList, queued);

        TIntakeFixture f;
        QVERIFY(f.Make({"@/a.html", "@/A.HTML", "@/sub/b.html"}));
        const QString previous = QDir::currentPath();
        // The site is made current so that the 'relative text' row would find a.html if relative
        // text were resolved in this process.
        QVERIFY(QDir::setCurrent(f.Site));
        const auto restore = qScopeGuard([&] { QDir::setCurrent(previous); });
        f.SetTops(f.Site);
        f.Queue(before);
        f.MarkMappingOutputs();

        // replace rewrites sent in place, turning each '@' into the site path in the file system's
        // 8-bit encoding. The answer is 1 for every row, whether or not anything was queued.
        QCOMPARE(f.HandOver(sent.replace('@', QFile::encodeName(f.Site))), qintptr(1));
        QCOMPARE(f.Items(), queued);
        // An unchanged queue means no remap either, so the marked texts must survive. Any addition
        // selects the head and maps it.
        if (queued == before) {
            QCOMPARE(f.UploadDir->text(), QStringLiteral("<typed>"));
            QCOMPARE(f.WaitNum->text(), QStringLiteral("<stale>"));
        } else {
            QCOMPARE(f.UploadFile->currentIndex(), 0);
            QCOMPARE(f.UploadDir->text(), f.RemoteOf(queued.first()));
            QCOMPARE(f.WaitNum->text(), QString::number(queued.size()));
        }
    }

    void handOffRestoresMinimisedWindow()
    {
        TIntakeFixture f;
        f.Form->show();
        f.Form->showMinimized();
        QVERIFY(f.Form->isMinimized());
        // Even a path that names no file brings the window back from its minimised state.
        QCOMPARE(f.HandOver(QFile::encodeName(f.Site + "/missing.html")), qintptr(1));
        QVERIFY(!f.Form->isMinimized());
        QVERIFY(f.Form->isVisible());
    }

    // Folders are walked, files queued when new, and the count and mapping follow every drop.
    void drop_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("dropped");
        QTest::addColumn<QStringList>("queued"); // in any order

        const QStringList tree{"@/site/a.html", "@/site/sub/b.html", "@/site/sub/deeper/c.txt"};
        QTest::newRow("folder") << QStringList{} << QStringList{"@/site"} << tree;
        QTest::newRow("folder with trailing slash")
            << QStringList{} << QStringList{"@/site/"} << tree;
        // Dot files, a dot folder and a name without an extension are all walked and queued.
        QTest::newRow("hidden files")
            << QStringList{} << QStringList{"@/hidden"}
            << QStringList{"@/hidden/.htaccess", "@/hidden/.dot/x.html", "@/hidden/noext"};
        // Files already queued keep their place and are not added a second time. The rest of the
        // tree goes behind them.
        QTest::newRow("queued files skipped")
            << QStringList{"@/site/sub/b.html", "@/other.html"} << QStringList{"@/site"}
            << QStringList{"@/site/sub/b.html", "@/other.html", "@/site/a.html",
                           "@/site/sub/deeper/c.txt"};
        // a.html is dropped before, with and after its folder, and still appears once in the full
        // tree.
        QTest::newRow("file and its folder")
            << QStringList{} << QStringList{"@/site/a.html", "@/site", "@/site/a.html"} << tree;
        QTest::newRow("same file twice")
            << QStringList{} << QStringList{"@/other.html", "@/other.html"}
            << QStringList{"@/other.html"};
        QTest::newRow("letter case names another file")
            << QStringList{"@/other.html"} << QStringList{"@/OTHER.html", "@/other.html"}
            << QStringList{"@/other.html", "@/OTHER.html"};
        QTest::newRow("missing path")
            << QStringList{} << QStringList{"@/missing.html"} << QStringList{};
        QTest::newRow("empty folder, empty queue")
            << QStringList{} << QStringList{"@/empty"} << QStringList{};
        // An empty folder adds nothing, and the existing head stays mapped.
        QTest::newRow("empty folder, one queued")
            << QStringList{"@/site/sub/b.html"} << QStringList{"@/empty/"}
            << QStringList{"@/site/sub/b.html"};
    }

    void drop()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, dropped);
        QFETCH(QStringList, queued);

        TIntakeFixture f;
        // The trailing slash in '@/empty/' gives an empty folder for the empty-folder rows.
        QVERIFY(f.Make({"@/site/a.html", "@/site/sub/b.html", "@/site/sub/deeper/c.txt",
                        "@/hidden/.htaccess", "@/hidden/.dot/x.html", "@/hidden/noext",
                        "@/other.html", "@/OTHER.html", "@/empty/"}));
        f.SetTops(f.Site);
        f.Queue(before);
        f.MarkMappingOutputs();

        QVERIFY(f.Drop(dropped));
        const QStringList items = f.Items();
        // Sorted compares contents only, since the walk follows the file system's order.
        QCOMPARE(Sorted(items), Sorted(queued));
        QCOMPARE(items.mid(0, before.size()), before); // appended behind what was queued
        QCOMPARE(f.WaitNum->text(), QString::number(queued.size()));
        QCOMPARE(f.UploadFile->currentIndex(), queued.isEmpty() ? -1 : 0);
        QCOMPARE(f.UploadDir->text(), queued.isEmpty() ? QString() : f.RemoteOf(items.first()));
    }

    // A folder's files come in the file system's order, each subfolder's tree in its place,
    // and the dropped names in the order of the drop.
    void dropOrder()
    {
        TIntakeFixture f;
        QVERIFY(f.Make({"@/site/b.html", "@/site/sub/c.html", "@/site/d.html",
                        "@/site/sub/more/e.html", "@/first.html", "@/last.html"}));
        QVERIFY(f.Drop({"@/first.html", "@/site", "@/last.html"}));
        QStringList expected{"@/first.html"};
        // The expected middle part is read from the same listing the walk sees, since the unsorted
        // order differs between file systems.
        ListingOrder(f.Site, f.Site + "/site", expected);
        expected << "@/last.html";
        QCOMPARE(f.Items(), expected);
        QCOMPARE(f.UploadFile->currentText(), f.Abs("@/first.html"));
    }

    // The walk itself leaves the count and the mapping right, nested walks included.
    void directoryTreeMapsAtItsEnd()
    {
        TIntakeFixture f;
        QVERIFY(f.Make({"@/site/sub/a.html", "@/site/sub/b.html"}));
        f.SetTops(f.Site);
        f.MarkMappingOutputs();
        // The walk is called directly rather than through a drop, so the count and the mapping
        // must be set by the walk itself. With the site folder mapped to '/public_html', the head
        // (site/sub/a.html or b.html, whichever is listed first) maps to '/public_html/site/sub'.
        f.Form->AddDirectoryTree(f.Site + "/site/");
        QCOMPARE(f.WaitNum->text(), QStringLiteral("2"));
        QCOMPARE(f.UploadFile->currentIndex(), 0);
        QCOMPARE(f.UploadDir->text(), QStringLiteral("/public_html/site/sub"));
    }

    void dropFolderWithLinkLoops()
    {
        TIntakeFixture f;
        QVERIFY(f.Make({"@/site/a.html", "@/site/sub/b.html", "@/site/sub/deep/c.html"}));
        // Three links make loops: 'up' points back to site and 'self' to sub itself. 'parent'
        // holds the relative text '..', which is read from its own folder, site/sub, and so also
        // reaches site.
        QVERIFY(QFile::link(f.Site + "/site", f.Site + "/site/sub/deep/up"));
        QVERIFY(QFile::link(f.Site + "/site/sub", f.Site + "/site/sub/self"));
        QVERIFY(QFile::link("..", f.Site + "/site/sub/parent"));
        f.SetTops(f.Site + "/site");

        // The walk must end and queue only the three real files, each once, although every loop
        // offers them again.
        QVERIFY(f.Drop({"@/site"}));
        QCOMPARE(Sorted(f.Items()),
                 (QStringList{"@/site/a.html", "@/site/sub/b.html", "@/site/sub/deep/c.html"}));
        QCOMPARE(f.WaitNum->text(), QStringLiteral("3"));
        // The same tree again, and a file of it: nothing new.
        QVERIFY(f.Drop({"@/site", "@/site/sub/b.html"}));
        QCOMPARE(f.Items().size(), 3);
    }

    // The dialog opens on the current file when it exists, else in the local top when that is a
    // folder, else where the last use left it.
    void dialogStart_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("localTop");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("initialDir");

        const QString prevFile = "/earlier/x.html";
        const QString prevDir = "/earlier";
        // With an existing current file the dialog opens on it, and the starting folder stays
        // where the last use left it.
        QTest::newRow("current file") << "@/a.html"
                                      << "@"
                                      << "@/a.html" << prevDir;
        QTest::newRow("missing current file, top folder") << "@/missing.html"
                                                          << "@" << prevFile << "@";
        // A folder in the box is not a file, so the file name keeps its old value, while the
        // folder, which is also the local top, becomes the start.
        QTest::newRow("current is a folder") << "@/sub"
                                             << "@/sub" << prevFile << "@/sub";
        QTest::newRow("no current file") << ""
                                         << "@" << prevFile << "@";
        // Neither a missing local top nor, in the next row, one that is a file can serve as the
        // starting folder, so both earlier values stay.
        QTest::newRow("neither") << "@/missing.html"
                                 << "@/nothing" << prevFile << prevDir;
        QTest::newRow("top is a file") << ""
                                       << "@/a.html" << prevFile << prevDir;
    }

    void dialogStart()
    {
        QFETCH(QString, current);
        QFETCH(QString, localTop);
        QFETCH(QString, fileName);
        QFETCH(QString, initialDir);

        TIntakeFixture f;
        QVERIFY(f.Make({"@/a.html", "@/sub/"}));
        f.SetTops(f.Abs(localTop));
        f.UploadFile->setEditText(f.Abs(current));
        f.Form->OpenDialog1.FileName = "/earlier/x.html";
        f.Form->OpenDialog1.InitialDir = "/earlier";
        f.MarkMappingOutputs();

        f.Control<QPushButton>("refUpLoadFileBtn")->click();
        QCOMPARE(f.Services->OpenDialogCalls.size(), std::size_t(1));
        const TOpenDialog& shown = f.Services->OpenDialogCalls.back();
        QCOMPARE(shown.FileName, f.Abs(fileName));
        QCOMPARE(shown.InitialDir, f.Abs(initialDir));
        QVERIFY(shown.Options & TOpenDialog::ofAllowMultiSelect);
        // Cancelled: nothing queued, no mapping.
        QCOMPARE(f.UploadDir->text(), QStringLiteral("<typed>"));
        QCOMPARE(f.WaitNum->text(), QStringLiteral("<stale>"));
        QCOMPARE(f.Form->UploadQueue().Count(), 0);
    }

    // The dialog's files are queued as chosen, except one already queued (as every other way in).
    void dialogConfirmed()
    {
        TIntakeFixture f;
        QVERIFY(f.Make({"@/a.html", "@/sub/b.html"}));
        f.SetTops(f.Site);
        f.Queue({"@/a.html"});
        f.MarkMappingOutputs();
        // The dialog returns b.html before the already queued a.html. b.html is appended and
        // a.html skipped, so the head stays a.html and maps to '/public_html'.
        f.Services->OpenDialogResult = f.Abs(QStringList{"@/sub/b.html", "@/a.html"});

        f.Control<QPushButton>("refUpLoadFileBtn")->click();
        QCOMPARE(f.Items(), (QStringList{"@/a.html", "@/sub/b.html"}));
        QCOMPARE(f.WaitNum->text(), QStringLiteral("2"));
        QCOMPARE(f.UploadFile->currentIndex(), 0);
        QCOMPARE(f.UploadDir->text(), QStringLiteral("/public_html"));

        // Into an empty queue: the first chosen file becomes the head and is mapped.
        TIntakeFixture g;
        QVERIFY(g.Make({"@/sub/b.html"}));
        g.SetTops(g.Site);
        g.Services->OpenDialogResult = g.Abs(QStringList{"@/sub/b.html"});
        g.Control<QPushButton>("refUpLoadFileBtn")->click();
        QCOMPARE(g.UploadFile->currentText(), g.Abs("@/sub/b.html"));
        QCOMPARE(g.UploadDir->text(), QStringLiteral("/public_html/sub"));
    }

    void remove_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<int>("selected");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("after");

        const QStringList four{"@/a.html", "@/sub/b.html", "@/c.html", "@/d.html"};
        // Removing the head makes sub/b.html the new head, so the mapping moves to
        // '/public_html/sub'.
        QTest::newRow("head") << four << 0 << QString()
                              << QStringList{"@/sub/b.html", "@/c.html", "@/d.html"};
        QTest::newRow("item 2") << four << 2 << QString()
                                << QStringList{"@/a.html", "@/sub/b.html", "@/d.html"};
        QTest::newRow("last of four")
            << four << 3 << QString() << QStringList{"@/a.html", "@/sub/b.html", "@/c.html"};
        QTest::newRow("only item") << QStringList{"@/a.html"} << 0 << QString() << QStringList{};
        // With an empty queue and no selection, the button clears the typed text, and the mapping
        // is cleared with it.
        QTest::newRow("nothing selected, typed path")
            << QStringList{} << -1 << "@/typed.html" << QStringList{};
    }

    void remove()
    {
        QFETCH(QStringList, before);
        QFETCH(int, selected);
        QFETCH(QString, typed);
        QFETCH(QStringList, after);

        TIntakeFixture f;
        f.SetTops(f.Site);
        f.Queue(before);
        f.Form->UploadQueue().Select(selected);
        if (!typed.isEmpty())
            f.UploadFile->setEditText(f.Abs(typed));
        f.MarkMappingOutputs();

        f.Control<QPushButton>("ClearBtn")->click();
        QCOMPARE(f.Items(), after);
        QCOMPARE(f.WaitNum->text(), QString::number(after.size()));
        if (after.isEmpty()) {
            QCOMPARE(f.UploadFile->currentText(), QString());
            QCOMPARE(f.UploadDir->text(), QString());
        } else {
            QCOMPARE(f.UploadFile->currentIndex(), 0);
            QCOMPARE(f.UploadFile->currentText(), f.Abs(after.first()));
            QCOMPARE(f.UploadDir->text(), f.RemoteOf(after.first()));
        }
    }

    // The mapping follows typing, picking and both tops at once.
    void mappingFollowsTheFields()
    {
        TIntakeFixture f;
        f.SetTops(f.Site);
        QCOMPARE(f.WaitNum->text(), QStringLiteral("0"));

        // A typed path that names no file is mapped all the same.
        QTest::keyClicks(f.UploadFile->lineEdit(), f.Site + "/new/");
        QCOMPARE(f.UploadFile->currentText(), f.Site + "/new/");
        // The trailing slash leaves an empty name, so the folder 'new' under the local top maps to
        // '/public_html/new'.
        QCOMPARE(f.UploadDir->text(), QStringLiteral("/public_html/new"));
        QCOMPARE(f.Form->UploadQueue().Count(), 0); // typing adds nothing

        f.RemoteTop->setText("/www/");
        // The remote top's trailing slash is not doubled: '/www/' plus 'new' gives '/www/new'.
        QCOMPARE(f.UploadDir->text(), QStringLiteral("/www/new"));
        f.LocalTop->setText(f.Site + "/new");
        // When the local top is the typed folder itself, the mapping is the remote top alone.
        QCOMPARE(f.UploadDir->text(), QStringLiteral("/www"));
        f.LocalTop->setText(f.Site + "/ne");
        // 'ne' is a text prefix of 'new' but not a folder of it, so the path lies outside the
        // local top and the mapping is empty.
        QCOMPARE(f.UploadDir->text(), QString());

        f.SetTops(f.Site);
        f.UploadFile->clearEditText();
        f.Queue({"@/a.html", "@/x/b.html", "@/y/c.html", "@/y/z/d.html"});
        QCOMPARE(f.UploadDir->text(), QStringLiteral("/public_html"));
        f.UploadFile->setCurrentIndex(3); // what a pick from the list does to the box
        // Index 3 is y/z/d.html, mapped to its folder, while the queue order is untouched.
        QCOMPARE(f.UploadDir->text(), QStringLiteral("/public_html/y/z"));
        QCOMPARE(f.Items().first(), QStringLiteral("@/a.html"));
        // Picking the item that is current already changes no text; the pick alone maps.
        f.MarkMappingOutputs();
        emit f.UploadFile->activated(3);
        QCOMPARE(f.UploadDir->text(), QStringLiteral("/public_html/y/z"));
        // The count is written again as well, replacing the marked text.
        QCOMPARE(f.WaitNum->text(), QStringLiteral("4"));
    }

    void browseLocalTop_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("localTop");
        QTest::addColumn<QString>("remote");

        QTest::newRow("folder") << "@/sub"
                                << "@/sub"
                                << "/public_html/deeper";
        // With '/' as the local top, the head's whole absolute folder, site path included, is
        // appended to the remote top.
        QTest::newRow("root") << "/"
                              << "/"
                              << "/public_html@/sub/deeper";
        // An empty choice keeps the local top. The head lies outside '@/other', so the mapping is
        // empty, although it is still written.
        QTest::newRow("cancelled") << ""
                                   << "@/other"
                                   << "";
    }

    void browseLocalTop()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, localTop);
        QFETCH(QString, remote);

        TIntakeFixture f;
        f.SetTops(f.Abs("@/other"));
        f.Queue({"@/sub/deeper/a.html"});
        f.MarkMappingOutputs();
        f.Services->FolderResult = f.Abs(chosen);

        f.Control<QPushButton>("RefBtn")->click();
        // Exactly one folder dialog must be opened, and it must carry this title text.
        QCOMPARE(f.Services->FolderTitles, QStringList{"ローカルの初期ディレクトリの選択："});
        QCOMPARE(f.LocalTop->text(), f.Abs(localTop));
        QCOMPARE(f.UploadDir->text(), f.Abs(remote)); // mapped also after a cancel
        // The count is rewritten over the marked text in every row.
        QCOMPARE(f.WaitNum->text(), QStringLiteral("1"));
    }
};

LODRIN_QUEUE_TEST(TestIntake)
#include "TestIntake.moc"
