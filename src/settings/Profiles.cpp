// The profiles: named sets of the five connection fields and the encryption choice, kept as
// sections of the settings file.

#include "MainUnit.h"

#include "IniFile.h"
#include "ProfileList.h"
#include "SettingKeys.h"
#include "TextFile.h"

#include <QFile>

namespace {

std::string FileName(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

TMessageBoxRequest Question(const QString& text)
{
    TMessageBoxRequest request;
    request.Text = text;
    request.Caption = QStringLiteral("Lodrin ");
    request.Buttons = TMsgButtons::YesNo;
    request.Icon = TMsgIcon::Warning;
    return request;
}

} // namespace

void TMainForm::SaveBtnClick()
{
    const QString name = cbProfileName->currentText();
    // A name the file cannot hold as a section is refused before anything is written.
    if (const QString problem = ProfileNameProblem(name); !problem.isEmpty()) {
        TMessageBoxRequest request;
        request.Text = problem;
        request.Caption = QStringLiteral("Lodrin ");
        m_services->MessageBox(this, request);
        return;
    }
    const std::string section = name.toStdString();
    TIniFile ini(FileName(SettingsFilePath()));
    {
        TIniFile::TBatch batch(ini);
        for (const TSettingKey& key : kSettingKeys) {
            // Without saved passwords a PWD the profile already holds stays there.
            if (!key.InProfile || (key.Password && !ckSavePassword->isChecked()))
                continue;
            ini.WriteString(section, key.Name, SettingValue(*this, key).toStdString());
        }
        batch.Commit();
        FillProfileList(*cbProfileName, ini);
    }
    // Section names ignore the case of ASCII letters: a name typed in another case went into the
    // profile stored under that name, and the box shows that profile's own spelling.
    for (int i = 0; i < cbProfileName->count(); ++i) {
        const QString stored = cbProfileName->itemText(i);
        if (stored != name && SameSectionName(stored, name)) {
            cbProfileName->setCurrentIndex(i);
            break;
        }
    }
    SaveTextFile(FileName(TextExtFilePath()), mmTextExt->toPlainText().toStdString());
}

void TMainForm::NewBtnClick()
{
    cbProfileName->setEditText(QString());
    for (const TSettingKey& key : kSettingKeys) {
        if (key.InProfile)
            SetSettingValue(*this, key, QString());
    }
}

void TMainForm::DeleteBtnClick()
{
    if (m_services->MessageBox(
            this, Question(QStringLiteral("選択中のプロファイルを消去しますか？"))) != mrYes)
        return;
    const QString name = cbProfileName->currentText();
    TIniFile ini(FileName(SettingsFilePath()));
    TIniFile::TBatch batch(ini);
    // A name that cannot be a section names none; trimmed, it could name another profile.
    if (ProfileNameProblem(name).isEmpty())
        ini.EraseSection(name.toStdString());
    batch.Commit();
    FillProfileList(*cbProfileName, ini);
    cbProfileName->setEditText(
        QString::fromStdString(ini.ReadString(kCurrentSection, "PROFILE", name.toStdString())));
}

void TMainForm::cbProfileNameClick()
{
    const QString name = cbProfileName->currentText();
    if (name.isEmpty())
        return;
    if (ProfileNameProblem(name).isEmpty()) {
        const std::string section = name.toStdString();
        TIniFile ini(FileName(SettingsFilePath()));
        const TIniFile::TBatch batch(ini);
        // PWD is read whether or not passwords are saved; a missing key leaves its field.
        for (const TSettingKey& key : kSettingKeys) {
            if (key.InProfile) {
                const std::string shown = SettingValue(*this, key).toStdString();
                SetSettingValue(*this, key,
                                QString::fromStdString(ini.ReadString(section, key.Name, shown)));
            }
        }
    }
    if (!IsConnected) {
        cbUploadFileChange();
        return;
    }
    // The applied fields stay either way; host and log-in take effect at the next connect.
    if (m_services->MessageBox(this, Question(QStringLiteral("接続を切りますか？"))) == mrYes)
        DisconnectBtnClick();
}

void TMainForm::SearchProfile()
{
    for (int i = 0; i < cbProfileName->count(); ++i) {
        cbProfileName->setEditText(cbProfileName->itemText(i));
        cbProfileNameClick();
        if (!edUploadDir->text().isEmpty())
            return;
    }
}

void TMainForm::ProfileSearchStep()
{
    if (ckSearchProfile->isChecked() && edUploadDir->text().isEmpty())
        SearchProfile();
}
