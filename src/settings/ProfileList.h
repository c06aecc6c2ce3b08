#pragma once

#include <QStringList>

class QComboBox;
class TIniFile;

/// The profile names in the order the profile box shows them: Japanese collation (ICU's "ja"
/// through QCollator, whatever the user's locale), letter case ignored; names that collate
/// equal that way are ordered with case and then by code points, so the order is total.
QStringList SortedProfileNames(QStringList names);

/// Replaces the items of the profile box with the names of all sections of the settings file,
/// sorted as SortedProfileNames does. The box keeps the text it shows.
void FillProfileList(QComboBox& box, const TIniFile& ini);

/// Why the name cannot be a profile's: the message that says so, or an empty string when the
/// settings file can hold it as a section and find it again under the same name.
QString ProfileNameProblem(const QString& name);

/// Whether two section names are one section of the settings file: equal but for the case of
/// ASCII letters.
bool SameSectionName(const QString& a, const QString& b);
