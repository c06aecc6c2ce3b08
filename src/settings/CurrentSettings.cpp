// The last-used values: section CURRENT of the settings file and the extension list file.

#include "MainUnit.h"

#include "app/SettingsLocation.h"
#include "ini/IniFile.h"
#include "settings/ProfileList.h"
#include "settings/SettingKeys.h"
#include "text/IntConv.h"
#include "text/TextFile.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>

namespace {

std::string FileName(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// A line of the settings file cannot hold a line break or NUL, but a field can: pasted text, or a
// NUL read from a damaged file. They are dropped, so that one stray character cannot make every
// save, and with it every close, fail.
QString OneLine(QString text)
{
    text.remove(QChar(u'\0'));
    text.remove(QChar(u'\r'));
    text.remove(QChar(u'\n'));
    return text;
}

QString Q(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A stored position from another screen layout must not put the window out of reach: keep it
// when a corner of the title bar is on some screen, else use the primary screen's corner.
QPoint OnSomeScreen(QPoint at)
{
    const QRect grip(at, QSize(120, 24));
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (screen->availableGeometry().intersects(grip))
            return at;
    }
    const QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? primary->availableGeometry().topLeft() : at;
}

} // namespace

QString SettingValue(const QWidget& window, const TSettingKey& key)
{
    const QString name = Q(key.Control);
    switch (key.Property) {
    case TSettingProperty::Top:
        return QString::number(window.pos().y());
    case TSettingProperty::Left:
        return QString::number(window.pos().x());
    case TSettingProperty::Text:
        if (const auto* edit = window.findChild<QLineEdit*>(name))
            return OneLine(edit->text());
        return OneLine(window.findChild<QComboBox*>(name)->currentText());
    case TSettingProperty::Checked:
        return window.findChild<QCheckBox*>(name)->isChecked() ? QStringLiteral("1")
                                                               : QStringLiteral("0");
    case TSettingProperty::ItemIndex:
        return QString::number(window.findChild<QComboBox*>(name)->currentIndex());
    }
    return {};
}

void SetSettingValue(QWidget& window, const TSettingKey& key, const QString& value)
{
    const QString name = Q(key.Control);
    const std::optional<std::int32_t> read = TryStrToInt(value.toStdString());
    const bool isNumber = read.has_value();
    const int number = read.value_or(0);
    switch (key.Property) {
    case TSettingProperty::Top:
    case TSettingProperty::Left: {
        if (!isNumber)
            return;
        QPoint at = window.pos();
        (key.Property == TSettingProperty::Top ? at.ry() : at.rx()) = number;
        if (at != window.pos())
            window.move(OnSomeScreen(at));
        return;
    }
    case TSettingProperty::Text:
        if (auto* edit = window.findChild<QLineEdit*>(name))
            edit->setText(OneLine(value));
        else
            window.findChild<QComboBox*>(name)->setEditText(OneLine(value));
        return;
    case TSettingProperty::Checked:
        if (isNumber)
            window.findChild<QCheckBox*>(name)->setChecked(number != 0);
        return;
    case TSettingProperty::ItemIndex:
        if (isNumber) {
            auto* box = window.findChild<QComboBox*>(name);
            box->setCurrentIndex(number >= 0 && number < box->count() ? number : -1);
        }
        return;
    }
}

QString TMainForm::SettingsFilePath() const
{
    return SettingsFilePathFor(m_programDirectory, QStringLiteral("Lodrin.ini"));
}

QString TMainForm::TextExtFilePath() const
{
    return SettingsFilePathFor(m_programDirectory, QStringLiteral("TextExt.txt"));
}

void TMainForm::LoadProfileList()
{
    TIniFile ini(FileName(SettingsFilePath()));
    FillProfileList(*cbProfileName, ini);
}

void TMainForm::LoadCurrentSettings()
{
    TIniFile ini(FileName(SettingsFilePath()));
    {
        const TIniFile::TBatch batch(ini);
        QPoint stored = pos();
        for (const TSettingKey& key : kSettingKeys) {
            // Without saved passwords a stored PWD stays unread.
            if (key.Password && !ckSavePassword->isChecked())
                continue;
            const std::string fallback = key.FixedDefault ? std::string(key.Default)
                                                          : SettingValue(*this, key).toStdString();
            std::string value = ini.ReadString(kCurrentSection, key.Name, fallback);
            // A number that does not read as one gives the default, as the integer reads do.
            if (key.Type != TSettingType::String && !TryStrToInt(value))
                value = fallback;
            // The position is checked against the screens as a whole, not one axis at a time.
            if (key.Property == TSettingProperty::Top)
                stored.setY(*TryStrToInt(value));
            else if (key.Property == TSettingProperty::Left)
                stored.setX(*TryStrToInt(value));
            else
                SetSettingValue(*this, key, Q(value));
        }
        // Moving marks the window as placed by the program; without a stored position the
        // window manager keeps choosing where it opens.
        if (stored != pos())
            move(OnSomeScreen(stored));
    }

    const QString textExt = TextExtFilePath();
    if (QFileInfo::exists(textExt))
        mmTextExt->setPlainText(Q(LoadTextFile(FileName(textExt))));
}

void TMainForm::SaveCurrentSettings()
{
    TIniFile ini(FileName(SettingsFilePath()));
    {
        TIniFile::TBatch batch(ini);
        for (const TSettingKey& key : kSettingKeys) {
            // Without saved passwords the section keeps none, not even one an earlier save left.
            if (key.Password && !ckSavePassword->isChecked()) {
                ini.DeleteKey(kCurrentSection, key.Name);
                continue;
            }
            const QString value = SettingValue(*this, key);
            if (key.Password && !value.isEmpty())
                batch.MarkSecret();
            ini.WriteString(kCurrentSection, key.Name, value.toStdString());
        }
        batch.Commit();
    }
    SaveTextFile(FileName(TextExtFilePath()), mmTextExt->toPlainText().toStdString());
}
