// The profiles: named sets of the five connection fields and the encryption choice, kept as
// sections of the settings file.

#include "MainUnit.h"

#include "ini/IniFile.h"
#include "queue/RemoteDirectory.h"
#include "settings/ProfileList.h"
#include "settings/SettingKeys.h"
#include "text/IntConv.h"
#include "text/TextFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>

#include <optional>
#include <vector>

namespace {

std::string FileName(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

QString Q(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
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

using TProfileValues = TProfileFields;

std::optional<TProfileValues> ReadProfile(const TIniFile& ini, const QString& name)
{
    if (!ProfileNameProblem(name).isEmpty())
        return std::nullopt;
    const std::string section = name.toStdString();
    if (!ini.SectionExists(section))
        return std::nullopt;
    // No key name is ever this text, so it tells a missing key from any stored value.
    static constexpr std::string_view kMissing = "\n";
    TProfileValues profile{name, {}};
    for (const TSettingKey& key : kSettingKeys) {
        if (!key.InProfile)
            continue;
        const std::string value = ini.ReadString(section, key.Name, kMissing);
        profile.Values.push_back(value == kMissing ? std::nullopt
                                                   : std::optional<QString>(Q(value)));
    }
    return profile;
}

std::optional<QString> ValueOf(const TProfileValues& profile, std::string_view keyName)
{
    std::size_t i = 0;
    for (const TSettingKey& key : kSettingKeys) {
        if (!key.InProfile)
            continue;
        if (key.Name == keyName)
            return profile.Values[i];
        ++i;
    }
    return std::nullopt;
}

// How deep a local top directory lies: the levels of its resolved path, "/" being 0.
int TopDepth(const QString& top)
{
    QString path = QFileInfo(top).canonicalFilePath();
    if (path.isEmpty())
        path = QDir::cleanPath(top);
    return path == QStringLiteral("/") ? 0 : int(path.count(QLatin1Char('/')));
}

} // namespace

void TMainForm::BindProfileBox()
{
    // Only a pick from the list (mouse, arrow keys) applies a profile. The box would also report
    // a pick when its text, typed or left from start-up, matches an entry as the focus leaves it
    // or on Enter; those are typing and apply nothing.
    QLineEdit* edit = cbProfileName->lineEdit();
    disconnect(edit, &QLineEdit::editingFinished, cbProfileName, nullptr);
    disconnect(edit, &QLineEdit::returnPressed, cbProfileName, nullptr);
    // Completion would turn a typed new name into an existing profile's.
    cbProfileName->setCompleter(nullptr);
    connect(cbProfileName, &QComboBox::activated, this,
            [this] { Guarded([this] { cbProfileNameClick(); }); });
}

void TMainForm::SaveBtnClick()
{
    QString name = cbProfileName->currentText();
    // A name the file cannot hold as a section is refused before anything is written.
    if (const QString problem = ProfileNameProblem(name); !problem.isEmpty()) {
        TMessageBoxRequest request;
        request.Text = problem;
        request.Caption = QStringLiteral("Lodrin ");
        m_services->MessageBox(this, request);
        return;
    }
    // A typed name that is another stored profile than the one in the fields is overwritten only
    // when the user says so.
    for (int i = 0; i < cbProfileName->count(); ++i) {
        const QString stored = cbProfileName->itemText(i);
        if (SameSectionName(stored, name) && !SameSectionName(stored, m_appliedProfile)) {
            const QString text = QStringLiteral("プロファイル「%1」を上書きしますか？").arg(stored);
            if (m_services->MessageBox(this, Question(text)) != mrYes)
                return;
            break;
        }
    }
    const std::string section = name.toStdString();
    const bool savePasswords = ckSavePassword->isChecked();
    TIniFile ini(FileName(SettingsFilePath()));
    {
        TIniFile::TBatch batch(ini);
        for (const TSettingKey& key : kSettingKeys) {
            if (!key.InProfile)
                continue;
            // Without saved passwords the section keeps none, not even an older one.
            if (key.Password && !savePasswords) {
                ini.DeleteKey(section, key.Name);
                continue;
            }
            const QString value = SettingValue(*this, key);
            if (key.Password && !value.isEmpty())
                batch.MarkSecret();
            ini.WriteString(section, key.Name, value.toStdString());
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
            name = stored;
            break;
        }
    }
    m_appliedProfile = name;
    SaveTextFile(FileName(TextExtFilePath()), mmTextExt->toPlainText().toStdString());
}

void TMainForm::NewBtnClick()
{
    cbProfileName->setEditText(QString());
    m_appliedProfile.clear();
    for (const TSettingKey& key : kSettingKeys) {
        if (key.InProfile && !key.FixedDefault)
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
    const bool erased = ProfileNameProblem(name).isEmpty() && ini.SectionExists(name.toStdString());
    if (erased)
        ini.EraseSection(name.toStdString());
    batch.Commit();
    FillProfileList(*cbProfileName, ini);
    // The fields still hold the deleted profile's values; no other name may stand beside them,
    // or a later save would write them into that profile.
    if (erased) {
        cbProfileName->setEditText(QString());
        m_appliedProfile.clear();
    }
}

void TMainForm::ApplyProfile(const TProfileFields& profile)
{
    // The password in the box belongs to the host and user ID the fields show; it stays only for
    // a profile of that same account.
    const QString host = edHostName->text();
    const QString user = edUserId->text();
    const bool sameAccount = !host.isEmpty() && ValueOf(profile, "HOST").value_or(host) == host &&
                             ValueOf(profile, "UID").value_or(user) == user;
    std::size_t i = 0;
    for (const TSettingKey& key : kSettingKeys) {
        if (!key.InProfile)
            continue;
        std::optional<QString> value = profile.Values[i++];
        // A number that does not read as one is as good as none.
        if (value && key.Type != TSettingType::String && !TryStrToInt(value->toStdString()))
            value.reset();
        // One site's password or encryption choice never stays for another: a profile without
        // them gets an empty password (unless it is the account shown) and the default choice.
        if (value)
            SetSettingValue(*this, key, *value);
        else if (key.Password && !sameAccount)
            SetSettingValue(*this, key, QString());
        else if (key.FixedDefault)
            SetSettingValue(*this, key, Q(key.Default));
    }
    m_appliedProfile = profile.Name;
    // The arrow keys move on from the entry shown.
    const int shown = cbProfileName->findText(profile.Name, Qt::MatchExactly);
    if (shown >= 0 && cbProfileName->currentText() == profile.Name)
        cbProfileName->setCurrentIndex(shown);
}

void TMainForm::cbProfileNameClick()
{
    const QString name = cbProfileName->currentText();
    if (name.isEmpty())
        return;
    std::optional<TProfileValues> profile;
    {
        TIniFile ini(FileName(SettingsFilePath()));
        const TIniFile::TBatch batch(ini); // one read for all the keys
        profile = ReadProfile(ini, name);
    }
    // A name without a section changes nothing.
    if (profile)
        ApplyProfile(*profile);
    ProfileApplied();
}

void TMainForm::ProfileApplied()
{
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
    const QString file = cbUploadFile->currentText();
    if (file.isEmpty())
        return;
    // One read of the file; the deepest local top that holds the file wins, the first in list
    // order among equals. Without a match the profile and the fields stay as they are.
    std::optional<TProfileValues> best;
    {
        TIniFile ini(FileName(SettingsFilePath()));
        const TIniFile::TBatch batch(ini);
        // Only the two tops are read for each profile; the winner is read whole.
        static constexpr std::string_view kMissing = "\n";
        const auto read = [&](const std::string& section, std::string_view key,
                              const QString& shown) {
            const std::string value = ini.ReadString(section, key, kMissing);
            return value == kMissing ? shown : Q(value);
        };
        QString bestName;
        int bestDepth = -1;
        for (int i = 0; i < cbProfileName->count(); ++i) {
            const QString name = cbProfileName->itemText(i);
            const std::string section = name.toStdString();
            if (!ProfileNameProblem(name).isEmpty() || !ini.SectionExists(section))
                continue;
            const QString top = read(section, "LOCDIR", edLocalHomeDir->text());
            const QString remoteTop = read(section, "DIR", edHostHomeDir->text());
            if (MapRemoteDirectory(NativePathStyle(), file, top, remoteTop).isEmpty())
                continue;
            if (const int depth = TopDepth(top); depth > bestDepth) {
                bestDepth = depth;
                bestName = name;
            }
        }
        if (bestDepth >= 0)
            best = ReadProfile(ini, bestName);
    }
    if (!best)
        return;
    cbProfileName->setEditText(best->Name);
    ApplyProfile(*best);
    ProfileApplied();
}

void TMainForm::ProfileSearchStep()
{
    if (ckSearchProfile->isChecked() && edUploadDir->text().isEmpty())
        SearchProfile();
}
