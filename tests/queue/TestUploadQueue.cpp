/*
 * Runs TUploadQueue against a real QComboBox and checks that the queue and the box always agree.
 * The tests cover which repeated paths Windows or Posix rules keep, how a path queued twice
 * survives losing one copy, and what the box shows after RemoveAt, Clear and InsertHead. They also
 * check that no change emits the box's edit, text or index signals, and that a Batch holds new
 * items back from the box until Flush or the end of the outer Batch. Each test builds its own box
 * and queue, so nothing carries over between rows.
 */
#include "tests/queue/QueueTests.h"

#include "queue/UploadQueue.h"

#include <QComboBox>
#include <QSignalSpy>
#include <QTest>

// Needed so PathStyle can be a QTest data column; addColumn<PathStyle> and QFETCH rely on it.
Q_DECLARE_METATYPE(PathStyle)

namespace {

// What every intake path but the dialog does: append what is not queued yet.
void AppendIfNew(TUploadQueue& queue, const QString& path)
{
    // Contains uses the queue's own path rule, so under Windows style a path that differs only in
    // case counts as queued and is skipped.
    if (!queue.Contains(path))
        queue.Append(path);
}

// Reads the item texts in box order, so a test can compare what the user sees with queue.Items().
QStringList BoxItems(const QComboBox& box)
{
    QStringList items;
    for (int i = 0; i < box.count(); ++i)
        items.append(box.itemText(i));
    return items;
}

} // namespace

class TestUploadQueue : public QObject
{
    Q_OBJECT

private slots:
    // Arrivals go through AppendIfNew, and queued is what both the box and the queue must hold.
    // Windows style ignores case but does not resolve a "." segment, so that spelling stays a
    // separate entry. Posix keeps case apart. The first arrival's place is kept: in "posix order
    // kept" the second /s/a is dropped, which leaves c, a, b.
    void duplicates_data()
    {
        QTest::addColumn<PathStyle>("style");
        QTest::addColumn<QStringList>("arrivals");
        QTest::addColumn<QStringList>("queued");

        const auto W = PathStyle::Windows;
        const auto P = PathStyle::Posix;
        QTest::newRow("win case") << W << QStringList{R"(c:\site\a.html)", R"(C:\SITE\A.HTML)"}
                                  << QStringList{R"(c:\site\a.html)"};
        QTest::newRow("win dot segment is another entry")
            << W << QStringList{R"(C:\site\a.html)", R"(C:\site\.\a.html)"}
            << QStringList{R"(C:\site\a.html)", R"(C:\site\.\a.html)"};
        QTest::newRow("posix case is another file")
            << P << QStringList{"/site/a.html", "/site/A.HTML", "/site/a.html"}
            << QStringList{"/site/a.html", "/site/A.HTML"};
        QTest::newRow("posix order kept") << P << QStringList{"/s/c", "/s/a", "/s/b", "/s/a"}
                                          << QStringList{"/s/c", "/s/a", "/s/b"};
    }

    void duplicates()
    {
        QFETCH(PathStyle, style);
        QFETCH(QStringList, arrivals);
        QFETCH(QStringList, queued);
        QComboBox box;
        TUploadQueue queue(&box, style);
        for (const QString& path : arrivals)
            AppendIfNew(queue, path);
        QCOMPARE(BoxItems(box), queued);
        QCOMPARE(queue.Items(), queued);
        // Every arrival must be found, including the skipped ones, because each matches an entry
        // already queued.
        for (const QString& path : arrivals)
            QVERIFY(queue.Contains(path));
    }

    // The dialog queues without testing, so one path can be queued twice; removing one of the
    // two must leave the path queued.
    void dialogDoubleEntry_data()
    {
        QTest::addColumn<PathStyle>("style");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("win same text") << PathStyle::Windows << R"(C:\site\a.html)"
                                       << R"(C:\site\a.html)";
        QTest::newRow("win other case") << PathStyle::Windows << R"(c:\site\a.html)"
                                        << R"(C:\SITE\A.HTML)";
        QTest::newRow("posix same text") << PathStyle::Posix << "/site/a.html"
                                         << "/site/a.html";
    }

    void dialogDoubleEntry()
    {
        QFETCH(PathStyle, style);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QComboBox box;
        TUploadQueue queue(&box, style);
        AppendIfNew(queue, first);
        // A plain Append is what the dialog does, so this adds a second entry for the same path,
        // and Occurrences reports 2.
        queue.Append(second);
        QCOMPARE(queue.Count(), 2);
        QCOMPARE(queue.Occurrences(first), 2);
        // Removing one copy must not take the path out of the lookup; both spellings stay found
        // until the second copy goes.
        queue.RemoveAt(0);
        QVERIFY(queue.Contains(first));
        QVERIFY(queue.Contains(second));
        queue.RemoveAt(0);
        QVERIFY(!queue.Contains(first));
        QVERIFY(!queue.Contains(second));
        QCOMPARE(queue.Count(), 0);
    }

    // selected is the current index before the removal and index is the entry removed. Removing
    // the selected head makes /s/b current. Removing selected item 2 shows /s/d, which slides into
    // its place. Removing the selected last item steps back to /s/c. Indexes 4 and -1 change
    // nothing.
    void removal_data()
    {
        QTest::addColumn<int>("selected");
        QTest::addColumn<int>("index");
        QTest::addColumn<QStringList>("left");
        QTest::addColumn<QString>("text");

        // The box's text after a removal: the item that becomes current, or empty.
        QTest::newRow("head") << 0 << 0 << QStringList{"/s/b", "/s/c", "/s/d"} << "/s/b";
        QTest::newRow("item 2") << 2 << 2 << QStringList{"/s/a", "/s/b", "/s/d"} << "/s/d";
        QTest::newRow("last item") << 3 << 3 << QStringList{"/s/a", "/s/b", "/s/c"} << "/s/c";
        QTest::newRow("other than selected")
            << 0 << 1 << QStringList{"/s/a", "/s/c", "/s/d"} << "/s/a";
        QTest::newRow("out of range")
            << 0 << 4 << QStringList{"/s/a", "/s/b", "/s/c", "/s/d"} << "/s/a";
        QTest::newRow("nothing") << 0 << -1 << QStringList{"/s/a", "/s/b", "/s/c", "/s/d"}
                                 << "/s/a";
    }

    void removal()
    {
        QFETCH(int, selected);
        QFETCH(int, index);
        QFETCH(QStringList, left);
        QFETCH(QString, text);
        const QStringList all{"/s/a", "/s/b", "/s/c", "/s/d"};
        QComboBox box;
        TUploadQueue queue(&box, PathStyle::Posix);
        for (const QString& path : all)
            queue.Append(path);
        queue.Select(selected);

        // The spies start after setup, so only the removal itself has to stay silent.
        QSignalSpy edits(&box, &QComboBox::editTextChanged);
        QSignalSpy indexes(&box, &QComboBox::currentIndexChanged);
        queue.RemoveAt(index);
        QCOMPARE(edits.count(), 0);
        QCOMPARE(indexes.count(), 0);

        QCOMPARE(BoxItems(box), left);
        QCOMPARE(box.currentText(), text);
        // For all four paths, Contains must agree with what is left in the box.
        for (const QString& path : all)
            QCOMPARE(queue.Contains(path), left.contains(path));
    }

    void removeEverything()
    {
        QComboBox box;
        TUploadQueue queue(&box, PathStyle::Posix);
        queue.Append("/s/a");
        queue.Append("/s/b");
        queue.RemoveAt(1);
        queue.RemoveAt(0);
        QCOMPARE(queue.Count(), 0);
        // Once the queue is empty the selection is -1 and the box text is empty.
        QCOMPARE(queue.SelectedIndex(), -1);
        QCOMPARE(box.currentText(), QString());
        QVERIFY(!queue.Contains("/s/a"));

        queue.Append("/s/c");
        queue.Append("/s/d");
        // Clear must empty the box and the lookup just as removing the entries one by one does.
        queue.Clear();
        QCOMPARE(box.count(), 0);
        QVERIFY(!queue.Contains("/s/c"));
        QCOMPARE(box.currentText(), QString());
    }

    // No change to the queue may run the box's change handler halfway.
    void changesAreSilent()
    {
        QComboBox box;
        TUploadQueue queue(&box, PathStyle::Posix);
        QSignalSpy edits(&box, &QComboBox::editTextChanged);
        QSignalSpy texts(&box, &QComboBox::currentTextChanged);
        QSignalSpy indexes(&box, &QComboBox::currentIndexChanged);
        queue.Append("/s/a");
        {
            // Items held by the Batch reach the box when it ends, and that handover must not emit
            // signals either.
            TUploadQueue::Batch batch(queue);
            queue.Append("/s/b");
        }
        queue.InsertHead("/s/typed");
        queue.Select(2);
        queue.RemoveAt(2);
        queue.Clear();
        QCOMPARE(edits.count(), 0);
        QCOMPARE(texts.count(), 0);
        QCOMPARE(indexes.count(), 0);
    }

    void insertHead()
    {
        QComboBox box;
        TUploadQueue queue(&box, PathStyle::Windows);
        queue.Append(R"(C:\s\a)");
        queue.Select(0);
        queue.InsertHead(R"(C:\s\typed)");
        QCOMPARE(BoxItems(box), (QStringList{R"(C:\s\typed)", R"(C:\s\a)"}));
        // The Windows lookup finds the inserted head when it is spelled in another case.
        QVERIFY(queue.Contains(R"(c:\S\TYPED)"));
        QCOMPARE(queue.At(0), R"(C:\s\typed)");
    }

    void batch()
    {
        QComboBox box;
        TUploadQueue queue(&box, PathStyle::Posix);
        queue.Append("/s/first");
        {
            TUploadQueue::Batch outer(queue);
            {
                // An inner Batch ending does not hand anything to the box; only the outermost one
                // does, as the box count of 1 below shows.
                TUploadQueue::Batch inner(queue);
                queue.Append("/s/a");
            }
            queue.Append("/s/b");
            // Waiting items count, are found and read back before the box has them.
            QCOMPARE(queue.Count(), 3);
            QCOMPARE(queue.At(1), QString("/s/a"));
            QCOMPARE(queue.At(2), QString("/s/b"));
            QVERIFY(queue.Contains("/s/b"));
            QCOMPARE(queue.Items(), (QStringList{"/s/first", "/s/a", "/s/b"}));
            QCOMPARE(box.count(), 1);
            // Flush hands the held items to the box while the Batch is still open: 1 becomes 3.
            queue.Flush();
            QCOMPARE(box.count(), 3);
            queue.Append("/s/c");
            // A removal meanwhile works on the whole queue.
            queue.RemoveAt(0);
            // The count is 3 (a, b, c): /s/first left the box and the held /s/c reached it with
            // the removal.
            QCOMPARE(box.count(), 3);
            queue.Append("/s/d");
        }
        QCOMPARE(BoxItems(box), (QStringList{"/s/a", "/s/b", "/s/c", "/s/d"}));
        // Indexes outside 0..Count-1 give an empty string rather than failing.
        QCOMPARE(queue.At(4), QString());
        QCOMPARE(queue.At(-1), QString());
    }

    void adoptsExistingItems()
    {
        QComboBox box;
        // Items placed in the box before the queue exists, duplicate included.
        box.addItems({"/s/a", "/s/a", "/s/b"});
        TUploadQueue queue(&box, PathStyle::Posix);
        // The constructor makes the box editable with NoInsert, so the box never adds typed text
        // as an item by itself; entries come only through the queue.
        QVERIFY(box.isEditable());
        QCOMPARE(box.insertPolicy(), QComboBox::NoInsert);
        QCOMPARE(queue.Occurrences("/s/a"), 2);
        QVERIFY(queue.Contains("/s/b"));
    }
};

LODRIN_QUEUE_TEST(TestUploadQueue)
#include "TestUploadQueue.moc"
