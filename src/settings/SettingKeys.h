#pragma once

// The keys of the settings file: one table that loading, saving, the profile operations and the
// tests share.

#include <QString>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

class QWidget;

// How a key's value is written and read.
enum class TSettingType
{
    String,  // the text, unchanged
    Integer, // decimal; read also as hexadecimal, other text gives the default
    Boolean  // "1" or "0"; read as an integer, non-zero is true
};

// The property of the control that holds the value.
enum class TSettingProperty
{
    Top,       // the window's top position (no control)
    Left,      // the window's left position (no control)
    Text,      // a line edit's text, or the text of an editable combo box
    Checked,   // a check box
    ItemIndex, // a combo box's selected item, -1 for none
};

struct TSettingKey
{
    std::string_view Name;    // the key in the file
    std::string_view Control; // the control's object name; empty for the window's position
    TSettingProperty Property;
    TSettingType Type;
    // When the file lacks the key: the control's present value, or this fixed value.
    bool FixedDefault = false;
    std::string_view Default = {};
    bool InProfile = false; // a profile section holds it too
    bool Password = false;  // written only while passwords are saved
};

/// The keys of section CURRENT, in the order in which they are read and written. The keys with
/// InProfile, in this order, are what a profile section holds.
inline constexpr std::array<TSettingKey, 23> kSettingKeys = {{
    {"FORMTOP", "", TSettingProperty::Top, TSettingType::Integer},
    {"FORMLEFT", "", TSettingProperty::Left, TSettingType::Integer},
    {"PROFILE", "cbProfileName", TSettingProperty::Text, TSettingType::String, true, "新規"},
    {"HOST", "edHostName", TSettingProperty::Text, TSettingType::String, false, {}, true},
    {"UID", "edUserId", TSettingProperty::Text, TSettingType::String, false, {}, true},
    {"SAVEPWD", "ckSavePassword", TSettingProperty::Checked, TSettingType::Boolean},
    {"PWD", "edPassword", TSettingProperty::Text, TSettingType::String, false, {}, true, true},
    {"PASSIVE", "ckPassive", TSettingProperty::Checked, TSettingType::Boolean},
    {"DIR", "edHostHomeDir", TSettingProperty::Text, TSettingType::String, false, {}, true},
    {"LOCDIR", "edLocalHomeDir", TSettingProperty::Text, TSettingType::String, false, {}, true},
    {"TIMEOUT", "edTimeOut", TSettingProperty::Text, TSettingType::String},
    {"PORT", "edPort", TSettingProperty::Text, TSettingType::String},
    {"PROXYSERVER", "edProxyServer", TSettingProperty::Text, TSettingType::String},
    {"PROXYPORT", "edProxyPort", TSettingProperty::Text, TSettingType::String},
    {"PROXYUSERNAME", "edProxyUserName", TSettingProperty::Text, TSettingType::String},
    // Kept, like PWD, only while passwords are saved.
    {"PROXYPASSWORD",
     "edProxyPassword",
     TSettingProperty::Text,
     TSettingType::String,
     false,
     {},
     false,
     true},
    {"PROXYTYPE", "cbProxyType", TSettingProperty::ItemIndex, TSettingType::Integer},
    // The window description checks close-after-transfer; a missing key still means off.
    {"CLOSE_AFTER_TRANSFER", "ckCloseAfterTransfer", TSettingProperty::Checked,
     TSettingType::Boolean, true, "0"},
    {"START_ON_SET", "ckStartOnSet", TSettingProperty::Checked, TSettingType::Boolean, true, "0"},
    {"SEARCH_PROFILE", "ckSearchProfile", TSettingProperty::Checked, TSettingType::Boolean, true,
     "0"},
    // The encryption choice; files from before it existed get TLS when the server offers it, and
    // so does a profile without the key when it is applied.
    {"FTPS", "cbFtps", TSettingProperty::ItemIndex, TSettingType::Integer, true, "1", true},
    // Store under a temporary name, then rename over the live file; on unless turned off.
    {"SAFE_PUBLISH", "ckSafePublish", TSettingProperty::Checked, TSettingType::Boolean, true, "1"},
    // Folders taken in queue only the files that differ from what was last stored on the site.
    {"CHANGED_ONLY", "ckChangedOnly", TSettingProperty::Checked, TSettingType::Boolean, true, "1"},
}};

/// The section that holds the last-used values.
inline constexpr std::string_view kCurrentSection = "CURRENT";

/// The value the window shows for the key, as it is written: the text (without line breaks and
/// NUL, which a line of the file cannot hold), the number, "1" or "0".
QString SettingValue(const QWidget& window, const TSettingKey& key);

/// Puts the value, as ReadString gives it, into the window's control for the key. An integer
/// that is not a number leaves the control as it is, an item index out of range selects nothing,
/// and a line break or NUL in a text is dropped (a line of the file cannot hold one).
void SetSettingValue(QWidget& window, const TSettingKey& key, const QString& value);

/// What one profile section holds: its name as listed, and a value for each profile key of
/// kSettingKeys in table order, or nothing where the section lacks the key.
struct TProfileFields
{
    QString Name;
    std::vector<std::optional<QString>> Values;
};
