// The window's dialogs as the user meets them: the open dialog's filter and columns, the folder
// browser's starting folder, a file chosen twice, and where the New window button's window opens.
// The window asks TFormServices; the open dialog itself is the one the real services run, built
// from what the window asked for and shown without waiting on it.

#include "app/Appearance.h"
#include "app/NewWindow.h"
#include "tests/support/FormFixture.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

// Each test builds its own TFormFixture, works a button on the form, then reads what the fixture's
// services recorded or were told to answer. For the open dialog, OpenDialogOf turns the single
// request the click recorded into a real QFileDialog through MakeOpenDialog, so its type combo
// box, file system model and tree view can be inspected directly. Data-driven tests run once per
// row of their _data method. initTestCase loads Qt's translation once for the whole run, which the
// Japanese heading and folder-type checks rely on, and main points XDG_CONFIG_HOME at a throwaway
// folder before QApplication exists.
class TestDialogs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void openDialogShowsEachFilterCaptionAsWritten();
    void openDialogNamesTypesInJapaneseInFullColumns();
    void fileChosenAgainInTheOpenDialogIsQueuedOnce();

    void folderBrowserStartsInTheLocalTop_data();
    void folderBrowserStartsInTheLocalTop();

    void newWindowOpensCascaded_data();
    void newWindowOpensCascaded();
    void windowStartedWithoutHintStaysWhereTheSettingsPutIt();

private:
    // Clicks the open dialog's button and builds the dialog the window asked for.
    static std::unique_ptr<QFileDialog> OpenDialogOf(TFormFixture& f);
    // Makes any missing parent folders and writes three bytes; returns the path on success and an
    // empty string if opening or writing fails, which callers test with isEmpty.
    static QString MakeFile(const QString& path);
};

void TestDialogs::initTestCase()
{
    // As main does: Qt's own texts in Japanese.
    QVERIFY(LoadQtTranslation());
}

std::unique_ptr<QFileDialog> TestDialogs::OpenDialogOf(TFormFixture& f)
{
    // Clearing the record first lets the size check tell that this click, and no earlier one, made
    // exactly one request.
    f.Services->OpenDialogCalls.clear();
    QTest::mouseClick(f.Control<QPushButton>("refUpLoadFileBtn"), Qt::LeftButton);
    // No request or more than one gives a null pointer, which each caller's QVERIFY(dialog) then
    // reports.
    if (f.Services->OpenDialogCalls.size() != 1)
        return {};
    return MakeOpenDialog(f.Form.get(), f.Services->OpenDialogCalls.back());
}

QString TestDialogs::MakeFile(const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("<p>") == 3 ? path : QString();
}

void TestDialogs::openDialogShowsEachFilterCaptionAsWritten()
{
    TFormFixture f;
    const std::unique_ptr<QFileDialog> dialog = OpenDialogOf(f);
    QVERIFY(dialog);
    auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    QVERIFY(types);
    QStringList shown;
    for (int i = 0; i < types->count(); ++i)
        shown << types->itemText(i);
    // Both captions must appear in this order and exactly as written, with no pattern list added
    // to them.
    QCOMPARE(shown, (QStringList{"HTMLﾌｧｲﾙ(*.htm*)", "全てのファイル(*.*)"}));

    // The captions hide the patterns that apply: "*.*" lists files without an extension too.
    QTemporaryDir dir;
    const QString page = MakeFile(dir.filePath(QStringLiteral("index.html")));
    const QString plain = MakeFile(dir.filePath(QStringLiteral("README")));
    QVERIFY(!page.isEmpty() && !plain.isEmpty());
    dialog->setDirectory(dir.path());
    auto* model = dialog->findChild<QFileSystemModel*>();
    QVERIFY(model);
    auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    // Reads the rows under the view's root index and sorts them, so the order in which the model
    // loads entries does not matter.
    auto listed = [&] {
        QStringList names;
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < view->model()->rowCount(root); ++row)
            names << view->model()->index(row, 0, root).data().toString();
        names.sort();
        return names;
    };
    dialog->show();
    // QTRY_ polls because the file system model fills in the background; the first filter lists
    // only the .html file.
    QTRY_COMPARE(listed(), QStringList{"index.html"});
    dialog->selectNameFilter(dialog->nameFilters().value(1));
    // After switching to the second filter, the extensionless README must appear as well.
    QTRY_COMPARE(listed(), (QStringList{"README", "index.html"}));
}

void TestDialogs::openDialogNamesTypesInJapaneseInFullColumns()
{
    TFormFixture f;
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("画像")));
    QVERIFY(!MakeFile(dir.filePath(QStringLiteral("index.html"))).isEmpty());
    // Clearing and then typing sets the local top through keyboard input, as a user would, so the
    // dialog should open in the temporary folder.
    f.Control<QLineEdit>("edLocalHomeDir")->clear();
    QTest::keyClicks(f.Control<QLineEdit>("edLocalHomeDir"), dir.path());
    const std::unique_ptr<QFileDialog> dialog = OpenDialogOf(f);
    QVERIFY(dialog);
    // Canonical paths are compared so a symbolic link in the temporary path does not fail the
    // check.
    QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(dir.path()).canonicalPath());
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));

    auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    QVERIFY(view);
    const QAbstractItemModel* model = view->model();
    auto row = [&](const QString& name) {
        const QModelIndex root = view->rootIndex();
        for (int r = 0; r < model->rowCount(root); ++r) {
            if (model->index(r, 0, root).data().toString() == name)
                return r;
        }
        return -1;
    };
    QTRY_VERIFY(row(QStringLiteral("画像")) >= 0 && row(QStringLiteral("index.html")) >= 0);
    const QModelIndex root = view->rootIndex();
    // Column 2 of the dialog's tree view holds the entry's type.
    const int type = 2;
    QTRY_COMPARE(model->index(row(QStringLiteral("画像")), type, root).data().toString(),
                 QCoreApplication::translate("QFileDialog", "Folder"));
    QCOMPARE(model->headerData(type, Qt::Horizontal).toString(), QStringLiteral("タイプ"));
    // The folder's type must be the translated text and differ from the English word, which proves
    // a translation is in effect, not just a matching string.
    QVERIFY(model->index(row(QStringLiteral("画像")), type, root).data().toString() !=
            QStringLiteral("Folder"));

    // Size, type and date each as wide as their widest entry and their heading.
    QHeaderView* header = view->header();
    // Column 0, the name, is skipped here and checked after the loop.
    for (int column = 1; column < header->count(); ++column) {
        if (header->isSectionHidden(column))
            continue;
        // The width needed is the larger of the widest entry and the heading: content needing 80
        // px under a 95 px heading needs 95.
        const int needed = qMax(static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column),
                                header->sectionSizeHint(column));
        QTRY_VERIFY2(header->sectionSize(column) >= needed,
                     qPrintable(QStringLiteral("column %1: %2 < %3")
                                    .arg(column)
                                    .arg(header->sectionSize(column))
                                    .arg(needed)));
    }
    // The names keep the rest, and all of it fits the view.
    QVERIFY(header->sectionSize(0) >= 150);
    // The total of all sections must not exceed the viewport, so no horizontal scrolling is needed
    // to see every column.
    QVERIFY(header->length() <= view->viewport()->width());
}

void TestDialogs::fileChosenAgainInTheOpenDialogIsQueuedOnce()
{
    TFormFixture f;
    QTemporaryDir dir;
    const QString a = MakeFile(dir.filePath(QStringLiteral("a.html")));
    const QString b = MakeFile(dir.filePath(QStringLiteral("b.html")));
    auto* button = f.Control<QPushButton>("refUpLoadFileBtn");
    f.Services->OpenDialogResult = {a};
    QTest::mouseClick(button, Qt::LeftButton);
    // The second click offers a again together with b; the queue must hold a only once and the
    // wait count must read 2.
    f.Services->OpenDialogResult = {a, b};
    QTest::mouseClick(button, Qt::LeftButton);

    auto* queue = f.Control<QComboBox>("cbUploadFile");
    QStringList items;
    for (int i = 0; i < queue->count(); ++i)
        items << queue->itemText(i);
    QCOMPARE(items, (QStringList{a, b}));
    QCOMPARE(f.Control<QLabel>("lbWaitNum")->text(), QStringLiteral("2"));
}

void TestDialogs::folderBrowserStartsInTheLocalTop_data()
{
    QTest::addColumn<bool>("exists");
    QTest::newRow("an existing folder") << true;
    QTest::newRow("no such folder: the home folder") << false;
}

void TestDialogs::folderBrowserStartsInTheLocalTop()
{
    QFETCH(bool, exists);
    TFormFixture f;
    QTemporaryDir dir;
    const QString top = dir.filePath(QStringLiteral("site"));
    if (exists)
        QVERIFY(QDir().mkdir(top));
    auto* localTop = f.Control<QLineEdit>("edLocalHomeDir");
    localTop->clear();
    QTest::keyClicks(localTop, top);
    QTest::mouseClick(f.Control<QPushButton>("RefBtn"), Qt::LeftButton);
    // For a missing folder the window passes an empty start instead of the path it cannot open.
    QCOMPARE(f.Services->FolderStarts, QStringList{exists ? top : QString()});
}

void TestDialogs::newWindowOpensCascaded_data()
{
    QTest::addColumn<bool>("nearTheEdge");
    QTest::newRow("24 pixels right and down") << false;
    QTest::newRow("off the screen: its top left") << true;
}

void TestDialogs::newWindowOpensCascaded()
{
    QFETCH(bool, nearTheEdge);
    TFormFixture f;
    const QRect available = f.Form->screen()->availableGeometry();
    // Near the edge, the window sits 10 px inside the bottom-right corner so a 24 px step would
    // leave the screen; otherwise it sits 40, 30 from the top left.
    const QPoint old =
        nearTheEdge ? available.bottomRight() - QPoint(f.Form->width() + 10, f.Form->height() + 10)
                    : available.topLeft() + QPoint(40, 30);
    f.Form->move(old);
    f.Form->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.Form.get()));
    QTest::mouseClick(f.Control<QPushButton>("NewWindowBtn"), Qt::LeftButton);

    // With the available area at (0,0), old is (40,30) and the expected position is (64,54); near
    // the edge it is the area's top left.
    const QPoint expected = nearTheEdge ? available.topLeft() : old + QPoint(24, 24);
    QCOMPARE(f.Services->StartedPrograms, QStringList{f.Dir.path() + QStringLiteral("/lodrin")});
    QCOMPARE(f.Services->StartedEnvironments.size(), std::size_t(1));
    const QStringList environment = f.Services->StartedEnvironments.front();
    QCOMPARE(
        environment,
        QStringList{
            QStringLiteral("LODRIN_WINDOW_POSITION=%1,%2").arg(expected.x()).arg(expected.y())});
    f.Form->hide();

    // The started program: its window opens there, and one it starts in turn does not inherit it.
    qputenv(kWindowPositionVariable, environment.front().section(QLatin1Char('='), 1).toUtf8());
    TFormFixture started;
    QCOMPARE(started.Form->pos(), expected);
    // The window reads the hint and then unsets it, so a program it starts in turn does not open
    // at the same place.
    QVERIFY(!qEnvironmentVariableIsSet(kWindowPositionVariable));
}

void TestDialogs::windowStartedWithoutHintStaysWhereTheSettingsPutIt()
{
    TFormFixture first;
    QFile ini(first.ProgramDir() + QStringLiteral("/Lodrin.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // The settings use CRLF line endings; FORMLEFT gives x = 90 and FORMTOP gives y = 70.
    ini.write("[CURRENT]\r\nFORMTOP=70\r\nFORMLEFT=90\r\n");
    ini.close();
    // A hint that is not a position must be ignored, leaving the window where the settings put it.
    qputenv(kWindowPositionVariable, "not a position");
    // The second fixture shares the first one's program directory, so it reads the settings file
    // written above.
    TFormFixture f({}, first.ProgramDir());
    QCOMPARE(f.Form->pos(), QPoint(90, 70));
}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt's dialog keeps its columns and history in the user's settings: none of the user's here,
    // and none left behind.
    QTemporaryDir config;
    // Set before QApplication is built, so Qt's file dialog reads and writes its settings only in
    // the throwaway folder.
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QApplication app(argc, argv);
    TestDialogs test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_dialogs.moc"
