// The About dialog: its content, its links and every way of closing it.

#include "AboutDialog.h"
#include "app/StaticText.h"
#include "tests/support/FormFixture.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

class TestAbout : public QObject
{
    Q_OBJECT

private slots:
    void content();
    void linksOpenTheirText();
    void closes_data();
    void closes();
};

// The hook records into `seen` and every check runs after the click returns, because QVERIFY and
// QCOMPARE return from the function they sit in, and inside the lambda that function is the hook,
// which must return an int.
void TestAbout::content()
{
    TFormFixture f;
    struct
    {
        // LinksWhole and Underlined start true because the loop below ANDs each link's result into
        // them; the other flags start false, so a hook that never runs leaves them failing.
        bool Shown = false, SameObject = false, OkDefault = false, OkFocused = false;
        bool Fixed = false, OwnedByWindow = false, LinksWhole = true, Underlined = true;
        QString Title, Version, Copyright, OkText, Mail;
        QSize Size, IconSize;
        bool HasIcon = false;
    } seen;
    // The About button's dialog reaches this hook with the dialog object, and the hook returns the
    // dialog's result as the dialog would on closing.
    f.Services->OnExecDialog = [&](QDialog& dialog) {
        dialog.show();
        // qWaitForWindowExposed needs the show() above, and the offscreen platform set in main()
        // still reports exposure.
        seen.Shown = QTest::qWaitForWindowExposed(&dialog);
        seen.SameObject = AboutDlg == &dialog;
        seen.Title = dialog.windowTitle();
        seen.Size = dialog.size();
        seen.Fixed = dialog.minimumSize() == dialog.maximumSize();
        seen.OwnedByWindow = dialog.parentWidget() == f.Form.get();
        // findChild returns null for a missing name, so a renamed child crashes the test here
        // instead of failing a comparison.
        seen.Version = dialog.findChild<QLabel*>(QStringLiteral("Label1"))->text();
        seen.Copyright = dialog.findChild<QLabel*>(QStringLiteral("Label2"))->text();
        auto* icon = dialog.findChild<QLabel*>(QStringLiteral("ProgramIcon"));
        seen.HasIcon = !icon->pixmap().isNull();
        seen.IconSize = icon->size();
        auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("OKButton"));
        seen.OkText = ok->text();
        seen.OkDefault = ok->isDefault();
        seen.OkFocused = ok->hasFocus();
        for (const char* name : {"stAddress", "stURL"}) {
            auto* link = dialog.findChild<TStaticText*>(QString::fromLatin1(name));
            // A width at least the size hint's width means the link text fits without being cut
            // off.
            seen.LinksWhole = seen.LinksWhole && link->width() >= link->sizeHint().width();
            seen.Underlined = seen.Underlined && link->font().underline();
        }
        seen.Mail = dialog.findChild<TStaticText*>(QStringLiteral("stAddress"))->text();
        // reject() closes the dialog with QDialog::Rejected, so result() returns that code for the
        // hook to hand back.
        dialog.reject();
        return dialog.result();
    };
    // The click runs the hook before it returns, so `seen` is complete when the checks below run.
    f.Control<QPushButton>("AboutBtn")->click();
    QVERIFY(seen.Shown);
    QVERIFY(seen.SameObject);
    QCOMPARE(AboutDlg, nullptr);
    QCOMPARE(seen.Title, QStringLiteral("バージョン情報"));
    QCOMPARE(seen.Size, QSize(292, 127));
    QVERIFY(seen.Fixed);
    QVERIFY(seen.OwnedByWindow);
    QCOMPARE(seen.Version, QStringLiteral("Lodrin Version 2.0.4.0"));
    QVERIFY(!seen.Copyright.isEmpty());
    QVERIFY(seen.HasIcon);
    QCOMPARE(seen.IconSize, QSize(32, 32));
    QCOMPARE(seen.OkText, QStringLiteral("&OK"));
    QVERIFY(seen.OkDefault);
    QVERIFY(seen.OkFocused);
    QVERIFY(seen.LinksWhole);
    QVERIFY(seen.Underlined);
    QVERIFY(seen.Mail.startsWith(QStringLiteral("mailto:")));
}

// Clicks each link twice, stAddress then stURL, recording its text just before the click, so
// `shown` holds four entries and OpenedLinks must match them in that order; each click therefore
// opens exactly the text its link shows.
void TestAbout::linksOpenTheirText()
{
    TFormFixture f;
    QStringList shown;
    f.Services->LinkHandlerExists = false; // no handler: nothing shown, the dialog stays
    f.Services->OnExecDialog = [&](QDialog& dialog) {
        dialog.show();
        if (!QTest::qWaitForWindowExposed(&dialog))
            return int(QDialog::Rejected);
        for (int round = 0; round < 2; ++round) {
            for (const char* name : {"stAddress", "stURL"}) {
                auto* link = dialog.findChild<TStaticText*>(QString::fromLatin1(name));
                shown << link->text();
                QTest::mouseClick(link, Qt::LeftButton);
                if (!dialog.isVisible())
                    return int(QDialog::Accepted); // a click must not close the dialog
            }
        }
        dialog.reject();
        return dialog.result();
    };
    f.Control<QPushButton>("AboutBtn")->click();
    QCOMPARE(shown.size(), 4);
    QCOMPARE(f.Services->OpenedLinks, shown);
    QCOMPARE(shown[0], QString::fromLatin1(TAboutDlg::kMailLink));
    QCOMPARE(shown[1], QString::fromLatin1(TAboutDlg::kHomeLink));
    // With no link handler the dialog raises no message box either.
    QVERIFY(f.Services->MessageBoxes.empty());
}

// Each row names one way of closing; closes() reads the row through QFETCH on the "way" column.
void TestAbout::closes_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("OK button") << "ok";
    QTest::newRow("Enter") << "enter";
    QTest::newRow("Esc") << "esc";
    QTest::newRow("close box") << "close";
}

void TestAbout::closes()
{
    QFETCH(QString, way);
    TFormFixture f;
    f.Form->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.Form.get()));
    // A non-empty host name gives the snapshot an edit text that must survive the dialog
    // unchanged.
    f.Control<QLineEdit>("edHostName")->setText(QStringLiteral("ftp.example.org"));
    // The snapshot takes each child widget's object name with its enabled flag (1 or 0), then
    // every line edit's text, then the log lines, so any change to these makes the two lists
    // differ.
    const auto snapshot = [&] {
        QStringList state;
        for (QWidget* w : f.Form->findChildren<QWidget*>())
            state << w->objectName() + QString::number(w->isEnabled());
        for (QLineEdit* e : f.Form->findChildren<QLineEdit*>())
            state << e->text();
        state << f.Form->LogLines();
        return state;
    };
    const QStringList before = snapshot();

    for (int time = 0; time < 2; ++time) { // every click builds a fresh dialog
        bool closed = false;
        QDialog* previous = nullptr;
        f.Services->OnExecDialog = [&](QDialog& dialog) {
            if (&dialog == previous)
                return -1;
            previous = &dialog;
            dialog.show();
            if (!QTest::qWaitForWindowExposed(&dialog))
                return -1;
            if (way == QLatin1String("ok"))
                QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("OKButton")),
                                  Qt::LeftButton);
            else if (way == QLatin1String("enter"))
                QTest::keyClick(dialog.focusWidget(), Qt::Key_Return);
            else if (way == QLatin1String("esc"))
                QTest::keyClick(&dialog, Qt::Key_Escape);
            else
                dialog.close();
            closed = !dialog.isVisible();
            return dialog.result();
        };
        f.Control<QPushButton>("AboutBtn")->click();
        QVERIFY(closed);
    }
    // One hook call per click, so two clicks must make exactly two calls.
    QCOMPARE(f.Services->ExecDialogCalls, 2);
    QCOMPARE(snapshot(), before);
    QVERIFY(f.Form->isVisible());
}

int main(int argc, char** argv)
{
    // The platform plugin is chosen when QApplication is built, so the variable must be set before
    // it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestAbout test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_about.moc"
