// Only what changed, through the real window against a real pyftpdlib server: a site folder is
// dropped and sent, some files are edited or only touched, and the next drop of the folder queues
// exactly what differs from what was stored.

#include "queue/ChangedOnly.h"
#include "tests/support/FormFixture.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ftp/FtpTestKit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

const QString kLeftOutPrefix = QStringLiteral("変更のない ");

// Sets the file's modification time to a fixed point, secondsAgo before now, nanoseconds
// included, so an edit in the same second still shows as another time.
void SetAge(const QString& path, int secondsAgo, long nanoseconds = 0)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec times[2] = {{now.tv_sec - secondsAgo, nanoseconds},
                                      {now.tv_sec - secondsAgo, nanoseconds}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

struct TSiteWindow
{
    TFormFixture Fixture;
    TMainForm& Form;
    QString Site;
    QString ServerRoot;

    TSiteWindow(const QString& site, const QString& serverRoot, int port)
        : Form(*Fixture.Form), Site(site), ServerRoot(serverRoot)
    {
        TSiteFields fields;
        fields.Port = port;
        fields.RemoteTop = "/pub";
        fields.LocalTop = site;
        Fixture.FillSite(fields);
        Form.show();
    }
    ~TSiteWindow() { Form.IdFTP1.Quit(); }
    QLineEdit* Edit(const char* name) { return Fixture.Edit(name); }
    QCheckBox* Check(const char* name) { return Fixture.Check(name); }

    // Drops the paths (relative to the site; "" is the site folder) on the window as a file
    // manager does, with the keys held.
    void Drop(const QStringList& relative, Qt::KeyboardModifiers keys = Qt::NoModifier)
    {
        QStringList paths;
        for (const QString& p : relative)
            paths << (p.isEmpty() ? Site : Site + '/' + p);
        QVERIFY(Fixture.Drop(paths, keys));
    }

    // The queue, as paths below the site.
    QStringList Queued()
    {
        QStringList items = Form.UploadQueue().Items();
        for (QString& item : items)
            item.remove(0, Site.size() + 1);
        items.sort();
        return items;
    }

    // Clicks Transfer as the user does; returns when the run has ended.
    void Transfer()
    {
        Form.ApplicationIdle();
        auto* button = Fixture.Control<QPushButton>("UploadBtn");
        QVERIFY(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Empties the queue with the Remove button.
    void ClearQueue()
    {
        Form.ApplicationIdle(); // as the loop does when it waits: the page comes back
        auto* remove = Fixture.Control<QPushButton>("ClearBtn");
        for (int n = Form.UploadQueue().Count(); n > 0; --n)
            QTest::mouseClick(remove, Qt::LeftButton);
        QVERIFY2(Form.UploadQueue().Count() == 0, qPrintable(Form.UploadQueue().Items().join(' ')));
    }

    QStringList LeftOutLines()
    {
        QStringList lines;
        for (const QString& line : Form.LogLines()) {
            if (line.startsWith(kLeftOutPrefix))
                lines << line;
        }
        return lines;
    }

    QString RecordPath() { return Form.PublishRecordPath(Form.PublishSiteOfFields()); }
};

} // namespace

class TestChangedOnly : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { IsConnected = IsBusy = AbortRequested = false; }

    void onlyEditedFilesAreQueuedAgain();
    void whatTheUserAskedForIsAlwaysQueued_data();
    void whatTheUserAskedForIsAlwaysQueued();
    void failedStoreIsSentNextTime();
    void abortedStoreIsSentNextTime();
    void storedWithTheOptionOffIsForgotten();
    void damagedRecordSendsEverything_data();
    void damagedRecordSendsEverything();
    void anotherSiteKnowsNothing_data();
    void anotherSiteKnowsNothing();
    void deletedFilesLeaveTheRecord();
    void reusedSessionRecordsWhereItSent();
    void countsAreGrouped_data();
    void countsAreGrouped();

private:
    // A site of its own: files (relative paths) with their contents, all an hour old.
    QString MakeSite(const QList<QPair<QString, QByteArray>>& files);
    // A site, sent once whole: the window after that run, with an empty queue.
    std::unique_ptr<TSiteWindow> SentSite(const QList<QPair<QString, QByteArray>>& files);

    QTemporaryDir m_dir;
    PyFtpd m_pyftpd;
    QTemporaryDir m_pyRoot;
    int m_sites = 0;
};

void TestChangedOnly::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_pyRoot.isValid());
    QVERIFY(QDir(m_pyRoot.path()).mkpath("pub"));
    QVERIFY(m_pyftpd.start(m_pyRoot.path()));
}

QString TestChangedOnly::MakeSite(const QList<QPair<QString, QByteArray>>& files)
{
    const QString top = m_dir.filePath(QStringLiteral("site%1").arg(++m_sites));
    writeTree(top, files);
    for (const auto& file : files)
        SetAge(top + '/' + file.first, 3600);
    return top;
}

std::unique_ptr<TSiteWindow>
TestChangedOnly::SentSite(const QList<QPair<QString, QByteArray>>& files)
{
    const QString site = MakeSite(files);
    // Each site goes to a remote directory of its own, so one test's files never meet another's.
    auto window = std::make_unique<TSiteWindow>(site, m_pyRoot.path(), m_pyftpd.port());
    window->Edit("edHostHomeDir")->setText("/pub/" + QFileInfo(site).fileName());
    window->Drop({""});
    if (window->Queued().size() != files.size())
        qWarning("first drop queued %lld files", qlonglong(window->Queued().size()));
    window->Transfer();
    return window;
}

// Five files sent; two edited (one keeps its size), one touched without a change of content, one
// added: the next drop of the folder queues the two edited files and the new one, and says how
// many it left out.
void TestChangedOnly::onlyEditedFilesAreQueuedAgain()
{
    const auto w = SentSite({{"index.html", "<html>top</html>\n"},
                             {"about.html", "<p>about</p>\n"},
                             {"blog/entry.html", "<p>entry</p>\n"},
                             {"img/logo.png", patternBytes(70000)},
                             {"style.css", "body{}\n"}});
    QVERIFY2(w->Queued().isEmpty(), qPrintable(w->Form.LogLines().join('\n')));
    const QString remote = m_pyRoot.path() + "/pub/" + QFileInfo(w->Site).fileName();
    QCOMPARE(readAll(remote + "/blog/entry.html"), QByteArray("<p>entry</p>\n"));
    QCOMPARE(ModeOf(w->RecordPath()), mode_t(0600));
    QVERIFY(w->LeftOutLines().isEmpty());

    // Same size, other content, other time.
    QVERIFY(writeFile(w->Site + "/about.html", "<p>ABOUT</p>\n"));
    SetAge(w->Site + "/about.html", 60);
    // Another size.
    QVERIFY(writeFile(w->Site + "/blog/entry.html", "<p>a longer entry</p>\n"));
    // Only the time: the content as sent.
    SetAge(w->Site + "/style.css", 10, 123456789);
    QVERIFY(writeFile(w->Site + "/new.html", "new\n"));

    w->Drop({""});
    QCOMPARE(w->Queued(), (QStringList{"about.html", "blog/entry.html", "new.html"}));
    QCOMPARE(w->LeftOutLines(), QStringList{"変更のない 3 ファイルを除きました"});
    // The touched file's entry took its new time, so that the next drop need not read it.
    {
        const TPublishSite site = w->Form.PublishSiteOfFields();
        const TPublishRecord record =
            TPublishRecord::Load(QFile::encodeName(w->RecordPath()).toStdString(), site);
        TFileStamp stamp;
        QVERIFY(ReadFileStamp(QFile::encodeName(w->Site + "/style.css").toStdString(), stamp));
        QVERIFY(record.Files.contains("style.css"));
        QCOMPARE(record.Files.at("style.css").MtimeNs, stamp.MtimeNs);
        QCOMPARE(record.Files.size(), std::size_t(5));
    }

    w->Transfer();
    QVERIFY(w->Queued().isEmpty());
    QCOMPARE(readAll(remote + "/about.html"), QByteArray("<p>ABOUT</p>\n"));
    QCOMPARE(readAll(remote + "/blog/entry.html"), QByteArray("<p>a longer entry</p>\n"));
    QCOMPARE(readAll(remote + "/new.html"), QByteArray("new\n"));

    // Everything as sent now.
    w->Drop({""});
    QVERIFY(w->Queued().isEmpty());
    QCOMPARE(w->LeftOutLines().last(), QStringLiteral("変更のない 6 ファイルを除きました"));
}

// Files named one by one, a drop with Shift held, and the option turned off queue every file.
void TestChangedOnly::whatTheUserAskedForIsAlwaysQueued_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QStringList>("queued");
    const QStringList all{"a.html", "sub/b.html"};
    QTest::newRow("a file dropped alone") << "file" << QStringList{"a.html"};
    QTest::newRow("a file beside its folder") << "file and folder" << QStringList{"a.html"};
    QTest::newRow("shift held") << "shift" << all;
    QTest::newRow("option off") << "off" << all;
    QTest::newRow("open dialog") << "dialog" << QStringList{"sub/b.html"};
}

void TestChangedOnly::whatTheUserAskedForIsAlwaysQueued()
{
    QFETCH(QString, how);
    QFETCH(QStringList, queued);
    const auto w = SentSite({{"a.html", "a\n"}, {"sub/b.html", "b\n"}});
    QVERIFY(w->Queued().isEmpty());
    w->Form.ApplicationIdle();
    if (how == "file") {
        w->Drop({"a.html"});
    } else if (how == "file and folder") {
        w->Drop({"a.html", ""});
    } else if (how == "shift") {
        w->Drop({""}, Qt::ShiftModifier);
    } else if (how == "off") {
        // Through the Option tab, as the user does.
        auto* tabs = w->Fixture.Control<QTabWidget>("pcSession");
        tabs->setCurrentIndex(1);
        QCheckBox* box = w->Check("ckChangedOnly");
        QVERIFY(box->isChecked());
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
        QVERIFY(!box->isChecked());
        w->Drop({""});
    } else if (how == "dialog") {
        w->Fixture.Services->OpenDialogResult = QStringList{w->Site + "/sub/b.html"};
        QTest::mouseClick(w->Fixture.Control<QPushButton>("refUpLoadFileBtn"), Qt::LeftButton);
    }
    QCOMPARE(w->Queued(), queued);
    if (how != "file and folder")
        QVERIFY(w->LeftOutLines().isEmpty());
    else
        QCOMPARE(w->LeftOutLines(), QStringList{"変更のない 1 ファイルを除きました"});
}

// A store the server refuses leaves the record as it was: the edited file is queued by the next
// drop too, and leaves the record's view only once it has been stored.
void TestChangedOnly::failedStoreIsSentNextTime()
{
    const auto w = SentSite({{"a.html", "a\n"}, {"b.html", "b\n"}});
    QVERIFY(w->Queued().isEmpty());
    const QString remote = m_pyRoot.path() + "/pub/" + QFileInfo(w->Site).fileName();
    QVERIFY(writeFile(w->Site + "/a.html", "edited a\n"));
    // A directory where the file should go: the server refuses the store.
    QVERIFY(QFile::remove(remote + "/a.html"));
    QVERIFY(QDir().mkpath(remote + "/a.html/in-the-way"));

    w->Drop({""});
    QCOMPARE(w->Queued(), QStringList{"a.html"});
    w->Transfer();
    QCOMPARE(w->Queued(), QStringList{"a.html"}); // set aside, back in the queue
    w->ClearQueue();

    w->Drop({""});
    QCOMPARE(w->Queued(), QStringList{"a.html"});
    QVERIFY(QDir(remote + "/a.html").removeRecursively());
    w->Transfer();
    QVERIFY(w->Queued().isEmpty());
    QCOMPARE(readAll(remote + "/a.html"), QByteArray("edited a\n"));
    w->Drop({""});
    QVERIFY(w->Queued().isEmpty());
}

// A store aborted in the middle of its data: the server may now hold part of the file, so the
// file is sent again even though it did not change since the store before.
void TestChangedOnly::abortedStoreIsSentNextTime()
{
    const auto w = SentSite({{"big.bin", patternBytes(24 * 1024 * 1024)}, {"a.html", "a\n"}});
    QVERIFY(w->Queued().isEmpty());
    w->Drop({"big.bin"}); // named by itself: queued although unchanged
    QCOMPARE(w->Queued(), QStringList{"big.bin"});
    bool aborted = false;
    w->Form.IdAntiFreeze1.OnProcess = [&] {
        QCoreApplication::processEvents();
        if (IsBusy && !aborted && w->Form.Progress.TransferSize > 0) {
            aborted = true;
            QTest::mouseClick(w->Fixture.Control<QPushButton>("AbortBtn"), Qt::LeftButton);
        }
    };
    w->Transfer();
    w->Form.IdAntiFreeze1.OnProcess = nullptr;
    QVERIFY(aborted);
    QCOMPARE(w->Queued(), QStringList{"big.bin"});
    w->ClearQueue();

    w->Drop({""});
    QCOMPARE(w->Queued(), QStringList{"big.bin"});
    QCOMPARE(w->LeftOutLines().last(), QStringLiteral("変更のない 1 ファイルを除きました"));
}

// With the option off nothing is recorded, but a file stored then loses its entry: the record
// must never vouch for content the server no longer holds. A big file, hashed while it is sent,
// is known by its content as a small one is.
void TestChangedOnly::storedWithTheOptionOffIsForgotten()
{
    const auto w =
        SentSite({{"a.html", "version one\n"}, {"big.bin", patternBytes(3 * 1024 * 1024)}});
    QVERIFY(w->Queued().isEmpty());
    const QString remote = m_pyRoot.path() + "/pub/" + QFileInfo(w->Site).fileName();
    SetAge(w->Site + "/big.bin", 20, 5);
    w->Drop({""});
    QVERIFY(w->Queued().isEmpty());
    QCOMPARE(w->LeftOutLines().last(), QStringLiteral("変更のない 2 ファイルを除きました"));

    w->Form.ApplicationIdle();
    w->Fixture.Control<QTabWidget>("pcSession")->setCurrentIndex(1);
    QCheckBox* box = w->Check("ckChangedOnly");
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    QVERIFY(!box->isChecked());
    QVERIFY(writeFile(w->Site + "/a.html", "version TWO\n"));
    SetAge(w->Site + "/a.html", 60);
    w->Drop({"a.html"});
    w->Transfer();
    QVERIFY(w->Queued().isEmpty());
    QCOMPARE(readAll(remote + "/a.html"), QByteArray("version TWO\n"));

    w->Form.ApplicationIdle();
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    QVERIFY(box->isChecked());
    // Back to the content the record knew, with a newer time: the server holds the other one.
    QVERIFY(writeFile(w->Site + "/a.html", "version one\n"));
    SetAge(w->Site + "/a.html", 30);
    w->Drop({""});
    QCOMPARE(w->Queued(), QStringList{"a.html"});
}

// A record that cannot be read means nothing is known: the whole site is queued.
void TestChangedOnly::damagedRecordSendsEverything_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("cut short") << "truncate";
    QTest::newRow("garbage") << "garbage";
    QTest::newRow("removed") << "remove";
    QTest::newRow("a directory in its place") << "directory";
}

void TestChangedOnly::damagedRecordSendsEverything()
{
    QFETCH(QString, damage);
    const auto w = SentSite({{"a.html", "a\n"}, {"b.html", "b\n"}, {"c.html", "c\n"}});
    QVERIFY(w->Queued().isEmpty());
    const QString record = w->RecordPath();
    const QByteArray bytes = readAll(record);
    QVERIFY(bytes.contains("a.html"));
    if (damage == "truncate") {
        QVERIFY(writeFile(record, bytes.left(bytes.size() - 10)));
    } else if (damage == "garbage") {
        QVERIFY(writeFile(record, patternBytes(bytes.size())));
    } else if (damage == "remove") {
        QVERIFY(QFile::remove(record));
    } else {
        QVERIFY(QFile::remove(record));
        QVERIFY(QDir().mkpath(record));
    }
    w->Drop({""});
    QCOMPARE(w->Queued(), (QStringList{"a.html", "b.html", "c.html"}));
    QVERIFY(w->LeftOutLines().isEmpty());
    if (damage == "directory")
        return;
    // Sending them again writes a sound record.
    w->Transfer();
    w->Drop({""});
    QVERIFY(w->Queued().isEmpty());
}

// What was stored on one site says nothing about another: another host name, port, user or
// remote top queues everything.
void TestChangedOnly::anotherSiteKnowsNothing_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::newRow("host") << "edHostName"
                          << "localhost";
    QTest::newRow("port") << "edPort"
                          << "2121";
    QTest::newRow("user") << "edUserId"
                          << "other";
    QTest::newRow("remote top") << "edHostHomeDir"
                                << "/pub/elsewhere";
}

void TestChangedOnly::anotherSiteKnowsNothing()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    const auto w = SentSite({{"a.html", "a\n"}, {"b.html", "b\n"}});
    QVERIFY(w->Queued().isEmpty());
    QLineEdit* edit = w->Edit(field.toLatin1().constData());
    const QString before = edit->text();
    edit->setText(value);
    w->Drop({""});
    QCOMPARE(w->Queued(), (QStringList{"a.html", "b.html"}));
    w->ClearQueue();
    // Back on the first site, the record is still there; a trailing "/" names the same top.
    edit->setText(field == "edHostHomeDir" ? before + "/" : before);
    w->Drop({""});
    QVERIFY(w->Queued().isEmpty());
}

// Entries of files deleted from the local site leave the record at the site's next run.
void TestChangedOnly::deletedFilesLeaveTheRecord()
{
    const auto w = SentSite({{"a.html", "a\n"}, {"old/gone.html", "g\n"}});
    QVERIFY(w->Queued().isEmpty());
    QVERIFY(readAll(w->RecordPath()).contains("old/gone.html"));
    QVERIFY(QDir(w->Site + "/old").removeRecursively());
    QVERIFY(writeFile(w->Site + "/a.html", "edited\n"));
    w->Drop({""});
    w->Transfer();
    const QByteArray record = readAll(w->RecordPath());
    QVERIFY(record.contains("a.html"));
    QVERIFY(!record.contains("gone.html"));
}

// The host field changed while the session stays open: the run still sends to the host it is
// logged in to, and records there, not under the host the field now names.
void TestChangedOnly::reusedSessionRecordsWhereItSent()
{
    const auto w = SentSite({{"a.html", "a\n"}, {"b.html", "b\n"}});
    QVERIFY(w->Queued().isEmpty());
    QVERIFY(IsConnected);
    QVERIFY(writeFile(w->Site + "/a.html", "edited a\n"));
    w->Edit("edHostName")->setText("localhost");
    w->Drop({""});
    QCOMPARE(w->Queued(), (QStringList{"a.html", "b.html"})); // nothing known of localhost
    w->Transfer();
    QVERIFY(w->Queued().isEmpty());
    QVERIFY(!QFileInfo::exists(w->RecordPath()));
    w->Drop({""});
    QCOMPARE(w->Queued(), (QStringList{"a.html", "b.html"}));
    w->ClearQueue();
    w->Edit("edHostName")->setText("127.0.0.1");
    w->Drop({""});
    QVERIFY(w->Queued().isEmpty());
}

// The count in the log line, with a "," between groups of three digits.
void TestChangedOnly::countsAreGrouped_data()
{
    QTest::addColumn<long long>("count");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0LL << "0";
    QTest::newRow("999") << 999LL << "999";
    QTest::newRow("1000") << 1000LL << "1,000";
    QTest::newRow("1998") << 1998LL << "1,998";
    QTest::newRow("100000") << 100000LL << "100,000";
    QTest::newRow("1234567") << 1234567LL << "1,234,567";
}

void TestChangedOnly::countsAreGrouped()
{
    QFETCH(long long, count);
    QFETCH(QString, text);
    QCOMPARE(GroupedCount(count), text);
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    TestChangedOnly test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_changedonly.moc"
