// The window as it meets the eye and the hand: every caption wholly visible at the display's scale,
// files dropped on any control queued and never typed, Qt's own dialogs in Japanese, and the log
// pane's colour and keys. CTest runs this at 1x and at 2x (QT_SCALE_FACTOR=2).

#include "AboutDialog.h"
#include "app/Appearance.h"
#include "tests/support/FormFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QUrl>

#include <cmath>
#include <map>

namespace {

// A caption's text as it is painted: "&X" shows X underlined, "&&" shows "&".
QString Shown(const QString& text, bool* mnemonic = nullptr)
{
    // Walks the caption once; an '&' followed by any character is dropped and the next character
    // kept, so "&File" gives "File" and "A&&B" gives "A&B".
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('&') && i + 1 < text.size()) {
            ++i;
            // Only an '&' followed by something other than '&' marks an accelerator; a lone '&' at
            // the very end is kept as it is.
            if (mnemonic && text.at(i) != QLatin1Char('&'))
                *mnemonic = true;
        }
        shown += text.at(i);
    }
    return shown;
}

QString Describe(const QRect& r)
{
    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Where a caption is painted inside `area` (left aligned, vertically centred, as labels and check
// boxes draw it), and the faults that clip it: text wider or taller than the area, or the
// accelerator's underline below it.
QRect PlaceText(const QString& name, const QFont& font, const QString& caption, const QRect& area,
                QStringList& faults)
{
    bool mnemonic = false;
    const QString text = Shown(caption, &mnemonic);
    const QFontMetricsF fm(font);
    // Fractional metrics are rounded up, so even half a pixel of overflow counts against the area.
    const int width = int(std::ceil(fm.horizontalAdvance(text)));
    const int height = int(std::ceil(fm.height()));
    // The font family is named in each fault, so a report shows which font was measured at the
    // current scale.
    const QString what = QStringLiteral("%1 \"%2\" (%3)").arg(name, text, QFontInfo(font).family());
    if (width > area.width())
        faults << QStringLiteral("%1: text %2 px wide in %3 px")
                      .arg(what)
                      .arg(width)
                      .arg(area.width());
    if (height > area.height())
        faults << QStringLiteral("%1: text %2 px high in %3 px")
                      .arg(what)
                      .arg(height)
                      .arg(area.height());
    // Centres the text vertically: an area at top 10 and 20 px high with a 16 px font gives top
    // 12.
    const qreal top = area.top() + (area.height() - fm.height()) / 2;
    // QRect::bottom() is top + height - 1, so the underline's lowest pixel may reach half a pixel
    // past the area's last row: an area at top 10 and 20 px high allows up to 30.5.
    if (mnemonic && top + fm.ascent() + fm.underlinePos() + fm.lineWidth() > area.bottom() + 1.5)
        faults << QStringLiteral("%1: the accelerator's underline falls below %2")
                      .arg(what, Describe(area));
    // The returned rectangle is where the text is drawn, used by callers to test overlaps with
    // neighbours.
    return QRect(area.left(), int(std::floor(top)), width, height);
}

// The part of a widget its caption occupies, in its parent's coordinates; the whole widget for
// widgets without a caption.
QRect Occupied(QWidget* w, QStringList* faults = nullptr)
{
    QStringList ignored;
    // Faults go to a throwaway list when the caller does not want them, as the neighbour checks
    // below do.
    QStringList& out = faults ? *faults : ignored;
    // A label without text falls through to its whole geometry, like any control without a
    // caption.
    if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty()) {
        const QRect text = PlaceText(label->objectName(), label->font(), label->text(),
                                     label->contentsRect(), out);
        return text.translated(label->pos());
    }
    if (auto* box = qobject_cast<QCheckBox*>(w)) {
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        // The check state is set so the style computes the rectangles as they are painted for the
        // box's current state.
        option.state |= box->isChecked() ? QStyle::State_On : QStyle::State_Off;
        const QRect contents =
            box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
        const QRect indicator =
            box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        if (!box->rect().contains(contents))
            out << QStringLiteral("%1: caption area %2 leaves the box %3")
                       .arg(box->objectName(), Describe(contents), Describe(box->rect()));
        const QRect text = PlaceText(box->objectName(), box->font(), box->text(), contents, out);
        // The caption and the indicator together are what the check box paints, moved into its
        // parent's coordinates.
        return text.united(indicator).translated(box->pos());
    }
    // geometry() is already in the parent's coordinates, matching the translated rectangles above.
    return w->geometry();
}

// Every fault that hides part of a caption (label, check box or group title) below `top`.
QStringList CaptionFaults(QWidget* top)
{
    QStringList faults;
    QList<QWidget*> captioned;
    // Labels count only when they have text; every check box counts, since it always paints at
    // least its indicator.
    for (QLabel* label : top->findChildren<QLabel*>()) {
        if (!label->text().isEmpty())
            captioned << label;
    }
    for (QCheckBox* box : top->findChildren<QCheckBox*>())
        captioned << box;

    for (QWidget* w : std::as_const(captioned)) {
        const QRect caption = Occupied(w, &faults);
        QWidget* parent = w->parentWidget();
        if (!parent->rect().contains(caption))
            faults << QStringLiteral("%1 %2 leaves its parent %3")
                          .arg(w->objectName(), Describe(caption), Describe(parent->rect()));
        // Each caption is compared with the painted part of every visible direct sibling; faults
        // found in the sibling itself are not reported here, as that sibling is checked in its own
        // turn.
        for (QWidget* sibling : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (sibling == w || sibling->isWindow() || !sibling->isVisibleTo(parent))
                continue;
            const QRect other = Occupied(sibling);
            if (caption.intersects(other))
                faults << QStringLiteral("%1 %2 overlaps %3 %4")
                              .arg(w->objectName(), Describe(caption), sibling->objectName(),
                                   Describe(other));
        }
    }

    // A group's title fits, and its members sit inside its frame, clear of the title.
    for (QGroupBox* group : top->findChildren<QGroupBox*>()) {
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.text = group->title();
        option.lineWidth = 1;
        option.textAlignment = group->alignment();
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        QStyle* style = group->style();
        const QRect frame =
            style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, group);
        const QRect title =
            style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
        PlaceText(group->objectName(), group->font(), group->title(), title, faults);
        if (!group->rect().contains(title))
            faults << QStringLiteral("%1: title %2 leaves the group")
                          .arg(group->objectName(), Describe(title));
        // Shrinking the frame by 1 px on each side keeps members off the frame line itself.
        const QRect inner = frame.adjusted(1, 1, -1, -1);
        for (QWidget* member : group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (member->isWindow() || !member->isVisibleTo(group))
                continue;
            const QRect r = Occupied(member);
            // A member fails when any part of it leaves the inner frame or touches the title's
            // area.
            if (!inner.contains(r) || r.intersects(title))
                faults << QStringLiteral("%1 %2 crosses the frame %3 or title %4 of %5")
                              .arg(member->objectName(), Describe(r), Describe(frame),
                                   Describe(title), group->objectName());
        }
    }
    return faults;
}

// A drag of local files as a file manager offers it: the file URLs, and the same URLs as text.
void SetFiles(QMimeData& mime, const QStringList& paths)
{
    QList<QUrl> urls;
    QStringList lines;
    for (const QString& p : paths) {
        urls << QUrl::fromLocalFile(p);
        // The text copy lists the same file URLs one per line, so a control that pasted the text
        // instead of queueing the files would change a field and fail the field comparison.
        lines << urls.back().toString();
    }
    mime.setUrls(urls);
    mime.setText(lines.join(QLatin1Char('\n')));
}

struct TDragResult
{
    bool Entered = false, Moved = false, Dropped = false;
};

// Enters, moves over and drops on the middle of `target`, as the window's drag handling delivers
// the events to the control under the pointer.
TDragResult Drag(QWidget* target, const QMimeData& mime)
{
    TDragResult result;
    const QPoint at = target->rect().center();
    // The enter event offers copy, move and link, as a file manager usually does.
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, &mime,
                          Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    result.Entered = enter.isAccepted();
    // When the target refuses the enter, Moved and Dropped stay false and no further event is
    // sent.
    if (!result.Entered)
        return result;
    QDragMoveEvent move(at, enter.possibleActions(), &mime, Qt::LeftButton, Qt::NoModifier);
    move.setDropAction(enter.dropAction());
    // The move starts accepted with the action the enter chose, so it stays accepted unless the
    // target ignores it.
    move.setAccepted(true);
    QCoreApplication::sendEvent(target, &move);
    result.Moved = move.isAccepted();
    QDropEvent drop(at, enter.possibleActions(), &mime, Qt::LeftButton, Qt::NoModifier);
    drop.setDropAction(move.dropAction());
    QCoreApplication::sendEvent(target, &drop);
    result.Dropped = drop.isAccepted();
    return result;
}

// Names a control, or a part of it: "edHostName", "cbUploadFile/edit", "mmTextExt/viewport",
// "pcSession/tabs", "" for the window itself.
QWidget* Find(QWidget* form, const QString& path)
{
    // An empty path names the window itself; an unknown suffix gives nullptr, which callers'
    // QVERIFY(w) reports.
    if (path.isEmpty())
        return form;
    const QStringList parts = path.split(QLatin1Char('/'));
    QWidget* w = form->findChild<QWidget*>(parts.front());
    if (!w || parts.size() == 1)
        return w;
    // Each suffix fixes the type expected of the named control: "edit" a combo box, "viewport" a
    // plain-text edit, "tabs" a tab widget.
    if (parts[1] == QLatin1String("edit"))
        return qobject_cast<QComboBox*>(w)->lineEdit();
    if (parts[1] == QLatin1String("viewport"))
        return qobject_cast<QPlainTextEdit*>(w)->viewport();
    if (parts[1] == QLatin1String("tabs"))
        return qobject_cast<QTabWidget*>(w)->tabBar();
    return nullptr;
}

// The text of every edit field of the window.
std::map<QString, QString> FieldTexts(QWidget* form)
{
    std::map<QString, QString> texts;
    for (QLineEdit* edit : form->findChildren<QLineEdit*>()) {
        // An unnamed line edit, such as a combo box's own edit, is keyed by its parent's name plus
        // "/edit", the same form Find accepts, e.g. "cbUploadFile/edit".
        const QString name = edit->objectName().isEmpty()
                                 ? edit->parentWidget()->objectName() + QStringLiteral("/edit")
                                 : edit->objectName();
        texts[name] = edit->text();
    }
    for (QPlainTextEdit* memo : form->findChildren<QPlainTextEdit*>())
        texts[memo->objectName()] = memo->toPlainText();
    return texts;
}

// A window shown on screen, its tops set to a site folder of its own.
struct TLookFixture : TFormFixture
{
    QTemporaryDir SiteDir;
    // Site is initialised from SiteDir, so SiteDir must stay declared above it.
    QString Site = SiteDir.path();

    TLookFixture()
    {
        // Setting the local top to Site lets dropped files under it map to remote folders under
        // the host top.
        Control<QLineEdit>("edLocalHomeDir")->setText(Site);
        Control<QLineEdit>("edHostHomeDir")->setText(QStringLiteral("/public_html"));
        Form->show();
    }
    bool Shown() { return QTest::qWaitForWindowExposed(Form.get()); }
    bool Make(const QString& relative)
    {
        const QString path = Site + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        return file.open(QIODevice::WriteOnly);
    }
    QStringList Queued() const
    {
        QStringList items = Form->UploadQueue().Items();
        // The temporary path is replaced by "@" so expectations do not depend on it: with Site
        // "/tmp/x", "/tmp/x/a.html" becomes "@/a.html".
        for (QString& item : items)
            item.replace(Site, QStringLiteral("@"));
        return items;
    }
};

} // namespace

class TestLook : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void captionsWhollyVisible_data();
    void captionsWhollyVisible();
    void pagesClearOfTheButtons_data();
    void pagesClearOfTheButtons();
    void waitCountShowsAThousand();
    void optionCheckBoxesTabInScreenOrder();

    void fileDropOnAnyControl_data();
    void fileDropOnAnyControl();
    void textDragStaysText_data();
    void textDragStaysText();

    void qtTextsInJapanese();

    void logPaneInFaceColour();
    void logPaneKeys_data();
    void logPaneKeys();
};

void TestLook::initTestCase()
{
    // The 2x run must really run at 2x.
    const QByteArray factor = qgetenv("QT_SCALE_FACTOR");
    // With no QT_SCALE_FACTOR set the ratio must be 1.0; otherwise it must equal the factor given.
    QCOMPARE(qApp->devicePixelRatio(), factor.isEmpty() ? 1.0 : factor.toDouble());
}

void TestLook::captionsWhollyVisible_data()
{
    QTest::addColumn<QString>("place");
    QTest::newRow("tab Basic") << "Basic";
    QTest::newRow("tab Option") << "Option";
    QTest::newRow("About dialog") << "About";
}

void TestLook::captionsWhollyVisible()
{
    QFETCH(QString, place);
    TLookFixture f;
    QVERIFY(f.Shown());
    QStringList faults;
    if (place == QLatin1String("About")) {
        bool shown = false;
        // The About dialog is shown and measured inside the services' exec hook, while the dialog
        // still exists, and then rejected.
        f.Services->OnExecDialog = [&](QDialog& dialog) {
            dialog.show();
            shown = QTest::qWaitForWindowExposed(&dialog);
            faults = CaptionFaults(&dialog);
            return QDialog::Rejected;
        };
        f.Control<QPushButton>("AboutBtn")->click();
        QVERIFY(shown);
    } else {
        auto* pages = f.Control<QTabWidget>("pcSession");
        // Each place string is also the object name of its page.
        QWidget* page = f.Control<QWidget>(qPrintable(place));
        pages->setCurrentWidget(page);
        QVERIFY(page->isVisible());
        faults = CaptionFaults(page);
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

// The window's buttons sit over the bottom of the page control: no control of a page may reach
// under them.
void TestLook::pagesClearOfTheButtons_data()
{
    QTest::addColumn<QString>("place");
    QTest::newRow("tab Basic") << "Basic";
    QTest::newRow("tab Option") << "Option";
}

void TestLook::pagesClearOfTheButtons()
{
    QFETCH(QString, place);
    TLookFixture f;
    QVERIFY(f.Shown());
    auto* pages = f.Control<QTabWidget>("pcSession");
    QWidget* page = f.Control<QWidget>(qPrintable(place));
    pages->setCurrentWidget(page);
    QStringList faults;
    for (QWidget* control : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!control->isVisibleTo(page))
            continue;
        const QRect onForm(control->mapTo(f.Form.get(), QPoint(0, 0)), control->size());
        for (const char* name :
             {"AboutBtn", "NewWindowBtn", "CloseBtn", "UploadBtn", "AbortBtn", "DisconnectBtn"}) {
            const QWidget* button = f.Control<QWidget>(name);
            if (onForm.intersects(button->geometry()))
                faults << QStringLiteral("%1 %2 reaches under %3 %4")
                              .arg(control->objectName(), Describe(onForm),
                                   QString::fromLatin1(name), Describe(button->geometry()));
        }
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

void TestLook::waitCountShowsAThousand()
{
    TLookFixture f;
    QVERIFY(f.Shown());
    // The names are padded to four digits, f0000 to f0999, giving exactly 1000 files.
    for (int i = 0; i < 1000; ++i)
        QVERIFY(f.Make(QStringLiteral("many/f%1.html").arg(i, 4, 10, QLatin1Char('0'))));
    QMimeData mime;
    SetFiles(mime, {f.Site + QStringLiteral("/many")});
    // Dropping the folder queues every file inside it; the count label must read 1000 and still
    // fit the page.
    QVERIFY(Drag(f.Control<QComboBox>("cbUploadFile")->lineEdit(), mime).Dropped);
    auto* count = f.Control<QLabel>("lbWaitNum");
    QCOMPARE(count->text(), QStringLiteral("1000"));
    const QStringList faults = CaptionFaults(f.Control<QWidget>("Basic"));
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

// The check boxes below the profile search are reached with Tab in the order they stand on the
// page, and then the encryption choice.
void TestLook::optionCheckBoxesTabInScreenOrder()
{
    TLookFixture f;
    QVERIFY(f.Shown());
    f.Control<QTabWidget>("pcSession")->setCurrentWidget(f.Control<QWidget>("Option"));
    const QStringList order{"ckSearchProfile", "ckChangedOnly", "ckSafePublish", "cbFtps"};
    // Compares adjacent pairs among the first three names only: with four names the loop runs for
    // i = 1 and 2, so cbFtps's position is not compared.
    for (qsizetype i = 1; i + 1 < order.size(); ++i) {
        QVERIFY(f.Control<QWidget>(qPrintable(order[i - 1]))->y() <
                f.Control<QWidget>(qPrintable(order[i]))->y());
    }
    auto* first = f.Control<QCheckBox>(qPrintable(order.front()));
    // Clicking 8 px from the left, at mid height, gives the first check box focus as a mouse user
    // would.
    QTest::mouseClick(first, Qt::LeftButton, {}, QPoint(8, first->height() / 2));
    QTRY_COMPARE(QApplication::focusWidget(), first);
    QStringList reached{order.front()};
    for (qsizetype i = 1; i < order.size(); ++i) {
        // Each Tab goes to whatever holds focus, and the name reached is recorded to compare with
        // the expected order.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(reached, order);
}

void TestLook::fileDropOnAnyControl_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("page"); // the page shown; "!": the pages are disabled
    const char* basic[] = {
        "", // the window's own area
        "edHostName",
        "edPassword",
        "cbProfileName/edit",
        "cbUploadFile",
        "cbUploadFile/edit",
        "edUploadDir",
        "edLocalHomeDir",
        "Label1",
        "GroupBox1",
        "RefBtn",
        "UploadBtn",
        "pcSession/tabs",
        "reLog/viewport",
    };
    for (const char* target : basic)
        QTest::newRow(*target ? target : "window") << QString::fromLatin1(target) << "Basic";
    const char* option[] = {
        "Option",      "mmTextExt/viewport", "ckSavePassword", "edTimeOut", "GroupBox2",
        "cbProxyType", "edProxyServer",      "Label9",         "cbFtps",    "Label20",
    };
    for (const char* target : option)
        QTest::newRow(target) << QString::fromLatin1(target) << "Option";
    // A run disables the pages between its files; drops still queue.
    QTest::newRow("edHostName, pages disabled") << "edHostName"
                                                << "Basic!";
    QTest::newRow("Option, pages disabled") << "Option"
                                            << "Option!";
}

void TestLook::fileDropOnAnyControl()
{
    QFETCH(QString, target);
    QFETCH(QString, page);
    TLookFixture f;
    QVERIFY(f.Shown());
    auto* pages = f.Control<QTabWidget>("pcSession");
    // A trailing "!" disables the page control before the page is chosen, then is cut off to leave
    // the page's name.
    if (page.endsWith(QLatin1Char('!'))) {
        page.chop(1);
        pages->setEnabled(false);
    }
    pages->setCurrentWidget(f.Control<QWidget>(qPrintable(page)));
    QVERIFY(f.Make(QStringLiteral("a.html")));
    QVERIFY(f.Make(QStringLiteral("sub/b.html")));
    QWidget* w = Find(f.Form.get(), target);
    QVERIFY(w);
    // The fields are taken before the drop so that only the two expected changes can differ
    // afterwards.
    auto before = FieldTexts(f.Form.get());

    QMimeData mime;
    SetFiles(mime, {f.Site + QStringLiteral("/a.html"), f.Site + QStringLiteral("/sub")});
    const TDragResult result = Drag(w, mime);
    QVERIFY(result.Entered);
    QVERIFY(result.Moved);
    QVERIFY(result.Dropped);

    // The dropped folder sub is expanded to the file inside it, queued after a.html.
    QCOMPARE(f.Queued(), (QStringList{"@/a.html", "@/sub/b.html"}));
    QCOMPARE(f.Control<QLabel>("lbWaitNum")->text(), QStringLiteral("2"));
    // The mapping shows the head and its remote directory; no other field changed.
    auto after = FieldTexts(f.Form.get());
    QCOMPARE(after[QStringLiteral("cbUploadFile/edit")], f.Site + QStringLiteral("/a.html"));
    QCOMPARE(after[QStringLiteral("edUploadDir")], QStringLiteral("/public_html"));
    // The two fields the drop is meant to change are removed from both snapshots, then all the
    // others must match.
    for (auto* texts : {&before, &after}) {
        texts->erase(QStringLiteral("cbUploadFile/edit"));
        texts->erase(QStringLiteral("edUploadDir"));
    }
    QVERIFY(before == after);
}

void TestLook::textDragStaysText_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("link"); // offered as a URL too, as a browser offers a link
    QTest::newRow("host name into an edit") << "edHostName"
                                            << "ftp.example.org" << false;
    QTest::newRow("web link into an edit") << "edHostName"
                                           << "https://example.org/" << true;
    QTest::newRow("extension into the memo") << "mmTextExt/viewport"
                                             << ".php" << false;
    QTest::newRow("path into the upload box") << "cbUploadFile/edit"
                                              << "/tmp/x.html" << false;
}

void TestLook::textDragStaysText()
{
    QFETCH(QString, target);
    QFETCH(QString, text);
    QFETCH(bool, link);
    TLookFixture f;
    QVERIFY(f.Shown());
    // The memo lives on the second page, index 1, which must be current to receive the drop.
    if (target.startsWith(QLatin1String("mmTextExt")))
        f.Control<QTabWidget>("pcSession")->setCurrentIndex(1);
    QMimeData mime;
    mime.setText(text);
    // With link set, the text is also offered as a URL, which must still be typed in rather than
    // queued.
    if (link)
        mime.setUrls({QUrl(text)});
    QWidget* w = Find(f.Form.get(), target);
    QVERIFY(w);
    QVERIFY(Drag(w, mime).Dropped);
    const QString field = target.section(QLatin1Char('/'), 0, 0);
    const auto texts = FieldTexts(f.Form.get());
    // "/edit" targets are keyed by the whole path, as FieldTexts names them; "viewport" targets by
    // the memo's own name.
    const QString key = target.endsWith(QLatin1String("/edit")) ? target : field;
    // contains() is used because the field may already hold text that the dropped text joins.
    QVERIFY2(texts.at(key).contains(text), qPrintable(texts.at(key)));
    QVERIFY(f.Queued().isEmpty());

    // The same text over a control that takes no text, or over the window, is refused.
    QVERIFY(!Drag(f.Control<QWidget>("Label1"), mime).Entered);
    // Both refusals happen at the enter event, so Entered is the value checked.
    QVERIFY(!Drag(f.Form.get(), mime).Entered);
}

void TestLook::qtTextsInJapanese()
{
    // Whatever the user's locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    SetUpJapaneseUi();

    // The open dialog and the folder browser are Qt's own file dialog.
    QFileDialog dialog(nullptr, QStringLiteral("アップロードするファイル"));
    // Qt's own dialog is asked for, so its button box exists as a child to inspect.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    QVERIFY(buttons);
    QVERIFY(buttons->button(QDialogButtonBox::Cancel));
    QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("キャンセル"));

    // An edit box's context menu.
    QLineEdit edit;
    // createStandardContextMenu hands ownership of the menu to the caller; the unique_ptr deletes
    // it.
    std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList actions;
    for (const QAction* action : menu->actions())
        actions << action->text();
    // Exactly one action's text must contain the expected Japanese word; on failure all action
    // texts are listed, separated by '|'.
    QVERIFY2(actions.filter(QStringLiteral("コピー")).size() == 1, qPrintable(actions.join(u'|')));
}

void TestLook::logPaneInFaceColour()
{
    TLookFixture f;
    QVERIFY(f.Shown());
    f.Form->AddLog(QStringLiteral("line"));
    auto* log = f.Control<QPlainTextEdit>("reLog");
    f.Form->LogLines();
    const QImage image = log->viewport()->grab().toImage();
    const QColor face = f.Form->palette().color(QPalette::Window);
    // Below the one line of text, the pane shows its background.
    const QPoint at(image.width() / 2, image.height() - 4);
    // name() gives #rrggbb, so only the colour is compared and alpha is ignored.
    QCOMPARE(image.pixelColor(at).name(), face.name());
}

void TestLook::logPaneKeys_data()
{
    QTest::addColumn<bool>("fromTop");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("expected"); // "top", "bottom", "up", "down"
    // The modifiers are stored as ints so they fit the int column declared above.
    const int ctrl = Qt::ControlModifier, none = Qt::NoModifier;
    QTest::newRow("Ctrl+Home") << false << int(Qt::Key_Home) << ctrl << "top";
    QTest::newRow("Ctrl+End") << true << int(Qt::Key_End) << ctrl << "bottom";
    QTest::newRow("Page Up") << false << int(Qt::Key_PageUp) << none << "up";
    QTest::newRow("Page Down") << true << int(Qt::Key_PageDown) << none << "down";
}

void TestLook::logPaneKeys()
{
    QFETCH(bool, fromTop);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, expected);
    TLookFixture f;
    QVERIFY(f.Shown());
    // 200 lines are enough to need scrolling, which the maximum check below confirms.
    for (int i = 1; i <= 200; ++i)
        f.Form->AddLog(QStringLiteral("line %1").arg(i));
    f.Form->LogLines();
    auto* log = f.Control<QPlainTextEdit>("reLog");
    QScrollBar* bar = log->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum()); // the pane follows its newest line
    if (fromTop) {
        // Moving the cursor to the start also scrolls the view to keep it visible, bringing the
        // bar to 0.
        log->moveCursor(QTextCursor::Start);
        QCOMPARE(bar->value(), 0);
    }
    const int start = bar->value();
    log->setFocus();
    QTest::keyClick(log, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    if (expected == QLatin1String("top")) {
        QCOMPARE(bar->value(), 0);
        QVERIFY(log->textCursor().atStart());
    } else if (expected == QLatin1String("bottom")) {
        QVERIFY(log->textCursor().atEnd());
        // After Ctrl+End the cursor must be at the end and also scrolled into view.
        QVERIFY(log->viewport()->rect().contains(log->cursorRect()));
    } else if (expected == QLatin1String("up")) {
        QVERIFY2(bar->value() < start, qPrintable(QString::number(bar->value())));
    } else {
        QVERIFY2(bar->value() > start, qPrintable(QString::number(bar->value())));
    }
    // The keys only move the view; the pane stays read-only afterwards.
    QVERIFY(log->isReadOnly());
}

QTEST_MAIN(TestLook)
#include "tst_look.moc"
