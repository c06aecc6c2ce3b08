#pragma once

// The file of certificates the user chose to trust always, kept beside the settings file: UTF-8,
// one line per host and port, "host:port SHA256", the fingerprint as upper-case hex pairs joined
// by ":". An IPv6 address is written in brackets ("[::1]:21 ..."). Lines that are no such entry
// (comments, damage, entries of a later version) are kept as they are.

#include <QString>
#include <QStringView>

#include <optional>

struct TTrustEntry
{
    QString Host; // lower case; an IPv6 address without brackets
    int Port = 0;
    QString Sha256;

    bool operator==(const TTrustEntry&) const = default;
};

// The file's name; the settings location decides its directory.
inline constexpr const char* kTrustFileName = "TrustedCertificates.txt";

// The entry a line holds; nothing for a line that is not an entry.
std::optional<TTrustEntry> ParseTrustLine(QStringView line);

// The line for an entry, without a line break; nothing when the host cannot be written as one
// (empty, or holding white space or a bracket).
std::optional<QString> FormatTrustLine(const TTrustEntry& entry);

// The fingerprint remembered for host and port in the file's text; empty when none.
QString TrustedFingerprint(const QString& text, const QString& host, int port);

// The file's text with the entry for its host and port: the first line for them replaced, later
// ones for them dropped, or a line added at the end; every other line kept. Nothing when the
// entry cannot be written.
std::optional<QString> WithTrustEntry(const QString& text, const TTrustEntry& entry);

// The whole file as text; empty when there is none. Nothing when something is there that cannot
// be read.
std::optional<QString> LoadTrustFile(const QString& path);

// Replaces the file atomically (a temporary file renamed over it); a new file gets mode 0600. False
// when it could not be written; the old file is then left as it was.
bool SaveTrustFile(const QString& path, const QString& text);
