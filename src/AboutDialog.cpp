#include "AboutDialog.h"

#include "MainUnit.h"
#include "Version.h"
#include "app/Appearance.h"
#include "app/FormServices.h"
#include "app/StaticText.h"

#include <QGuiApplication>
#include <QIcon>
#include <QScreen>

TAboutDlg::TAboutDlg(TFormServices& services, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint),
      m_services(services)
{
    setupUi(this);
    setFont(UiFont());
    setFixedSize(292, 127);
    setWindowIcon(QIcon(QStringLiteral(":/lodrin/lodrin.ico")));

    ProgramIcon->setPixmap(QPixmap(QStringLiteral(":/lodrin/lodrin.png")));
    ProgramIcon->adjustSize();
    Label1->setText(QStringLiteral("Lodrin Version ") + QString::fromUtf8(kFileVersion));
    Label2->setText(QString::fromUtf8(kLegalCopyright));

    QFont linkFont = UiFont();
    linkFont.setBold(true);
    linkFont.setUnderline(true);
    QPalette linkPalette = stAddress->palette();
    linkPalette.setColor(QPalette::WindowText, Qt::blue);
    for (TStaticText* link : {stAddress, stURL}) {
        link->setFont(linkFont);
        link->setPalette(linkPalette);
        link->setCursor(Qt::PointingHandCursor);
        // Plain text, so the link strings show as written and are not read as markup.
        link->setTextFormat(Qt::PlainText);
        // Each lambda captures its own label, so a click opens that label's text through OpenLink.
        connect(link, &TStaticText::clicked, this, [this, link] { stAddressClick(link); });
    }
    stAddress->setText(QString::fromLatin1(kMailLink));
    stURL->setText(QString::fromLatin1(kHomeLink));
    // A link label always shows its whole target.
    for (TStaticText* link : {stAddress, stURL})
        link->resize(std::max(link->width(), link->sizeHint().width()), link->height());

    // OK is both the default and the cancel button: every way out ends the dialog alike.
    connect(OKButton, &QPushButton::clicked, this, &QDialog::reject);
    OKButton->setFocus();

    // Centred on the primary screen's free area; without a screen the dialog stays where Qt places
    // it.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TAboutDlg::stAddressClick(QObject* sender)
{
    if (auto* link = qobject_cast<TStaticText*>(sender))
        m_services.OpenLink(link->text());
}

TAboutDlg* AboutDlg = nullptr;

void TMainForm::AboutBtnClick()
{
    TAboutDlg dialog(*m_services, this);
    // AboutDlg points at the dialog on the stack only while ExecDialog runs and is cleared after
    // it returns.
    AboutDlg = &dialog;
    m_services->ExecDialog(dialog);
    AboutDlg = nullptr;
}
