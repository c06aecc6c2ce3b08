// The profile list: the section names of the settings file in the profile box.

#include "settings/ProfileList.h"

#include "ini/IniFile.h"

#include <QCollator>
#include <QComboBox>
#include <QLocale>

#include <algorithm>

// Orders the section names for the profile box and checks whether a name can be a settings-file
// section. SortedProfileNames makes two Japanese-locale sort keys per name, once each, then sorts
// by ignoring case, then with case, then by raw code units. FillProfileList reads every section
// name, sorts the names into the box and puts the box's earlier text back. ProfileNameProblem
// returns a Japanese message for an empty name, a line break or NUL, or a name TIniFile rejects as
// a section, and an empty string otherwise. SameSectionName treats only ASCII a–z as A–Z.
QStringList SortedProfileNames(QStringList names)
{
    const QLocale japanese(QLocale::Japanese, QLocale::Japan);
    QCollator ignoringCase(japanese);
    ignoringCase.setCaseSensitivity(Qt::CaseInsensitive);
    QCollator withCase(japanese);
    withCase.setCaseSensitivity(Qt::CaseSensitive);

    struct Entry
    {
        QCollatorSortKey primary, secondary;
        QString name;
    };
    std::vector<Entry> entries;
    entries.reserve(names.size());
    for (const QString& name : std::as_const(names))
        entries.push_back({ignoringCase.sortKey(name), withCase.sortKey(name), name});
    // The keys are computed once per name, so each comparison reads the stored keys and does not
    // collate the strings again.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (const int c = a.primary.compare(b.primary))
            return c < 0;
        if (const int c = a.secondary.compare(b.secondary))
            return c < 0;
        // The last tie-break compares code units, so two different names never compare equal and
        // the order is the same on every run.
        return a.name < b.name;
    });
    names.clear();
    for (const Entry& entry : entries)
        names << entry.name;
    return names;
}

void FillProfileList(QComboBox& box, const TIniFile& ini)
{
    QStringList names;
    for (const std::string& name : ini.ReadSections())
        names << QString::fromStdString(name);

    // The text is saved first because clear() and addItems() change it.
    const QString text = box.currentText();
    box.clear();
    box.addItems(SortedProfileNames(names));
    // Adding items to an empty box selects the first one, which would replace the text.
    box.setCurrentIndex(box.findText(text, Qt::MatchExactly));
    // When no item matches, findText gives -1 and no item is selected. The saved text is then
    // written back either way.
    box.setEditText(text);
}

QString ProfileNameProblem(const QString& name)
{
    if (name.isEmpty())
        return QStringLiteral("プロファイル名を入力してください!");
    if (name.contains(QLatin1Char('\n')) || name.contains(QLatin1Char('\r')) ||
        name.contains(QChar(u'\0')))
        return QStringLiteral("プロファイル名に改行やNUL文字は使えません");
    if (!TIniFile::IsSectionName(name.toStdString()))
        return QStringLiteral("プロファイル名の前後に空白は使えません");
    return {};
}

bool SameSectionName(const QString& a, const QString& b)
{
    // Folding maps one character to one character, so names of different lengths can never match.
    if (a.size() != b.size())
        return false;
    const auto fold = [](QChar c) {
        return c >= u'a' && c <= u'z' ? QChar(c.unicode() - u'a' + u'A') : c;
    };
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}
