/*
 * Builds the program's Japanese look from Qt pieces. UiFont returns a 12-pixel font and registers
 * a fallback family once. The group-box style sheet repeats that font's family and pixel size.
 * LoadQtTranslation installs Qt's Japanese catalogue at most once per application. SetUpJapaneseUi
 * applies both to the whole application.
 */
#include "app/Appearance.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QString>
#include <QStringList>
#include <QTranslator>

#include <memory>

QFont UiFont()
{
    // One family with a substitute rather than a family list: style sheets keep only the family.
    const QString face = QStringLiteral("IPAPGothic");
    // The substitute is inserted only while none is registered, so repeated calls never add it
    // twice.
    if (QFont::substitutes(face).isEmpty())
        QFont::insertSubstitution(face, QStringLiteral("Noto Sans CJK JP"));
    QFont font(face);
    font.setPixelSize(12);
    return font;
}

QString GroupFrameStyleSheet()
{
    const QFont face = UiFont();
    // %1 and %2 take the family and pixel size of UiFont, so the sheet follows any change to it.
    return QStringLiteral("QGroupBox { border: 1px solid palette(mid); border-radius: 2px;"
                          " margin-top: 6px; }\n"
                          "QGroupBox::title { subcontrol-origin: margin; left: 7px;"
                          " padding: 0px 1px; }\n"
                          "QGroupBox, QGroupBox QWidget { font-family: \"%1\"; font-size: %2px; }")
        .arg(face.family())
        .arg(face.pixelSize());
}

bool LoadQtTranslation()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    const QString name = QStringLiteral("qtbase_ja");
    // A child translator under this object name means an earlier call installed it, so a second
    // call returns true without installing another.
    if (app->findChild<QTranslator*>(name, Qt::FindDirectChildrenOnly))
        return true;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    translator->setObjectName(name);
    // The application becomes the parent and owns the translator from here. On a failed load, the
    // unique_ptr deletes it instead.
    translator->setParent(app);
    QCoreApplication::installTranslator(translator.release());
    return true;
}

void SetUpJapaneseUi()
{
    // The result is ignored: without the catalogue, Qt's texts keep their default language and the
    // font is still set.
    LoadQtTranslation();
    QApplication::setFont(UiFont());
}
