/*
 * Reads, searches and rewrites the text of the file of trusted certificates. ParseTrustLine and
 * FormatTrustLine agree on one "host:port FINGERPRINT" line, so a line the formatter writes is one
 * the parser reads back. Lookup and update both walk the lines that Lines splits from the text,
 * compare hosts by the lower-case, bracket-free key from HostKey, and pass over any line the
 * parser rejects. WithTrustEntry only builds the new text; SaveTrustFile writes it, and
 * LoadTrustFile turns a missing file into empty text so a first entry can still be added.
 */
#include "settings/TrustFile.h"

#include "text/TextFile.h"

#include <QFile>
#include <QStringList>

namespace {

bool IsFingerprint(QStringView text)
{
    // 32 bytes: "AB:" 31 times, then "CD".
    if (text.size() != 32 * 3 - 1)
        return false;
    // Every third character (index 2, 5, …) must be a colon and the rest hex digits of either
    // case, so "ab:CD:…" passes here; ParseTrustLine and FormatTrustLine upper-case it afterwards.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (i % 3 == 2) {
            if (c != u':')
                return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') ||
                     (c >= u'a' && c <= u'f'))) {
            return false;
        }
    }
    return true;
}

// At most five digits keeps the arithmetic far from int overflow; leading zeros are allowed ("021"
// gives 21), while "0", "00000" and "70000" fall outside 1–65535 and give nothing.
std::optional<int> PortOf(QStringView text)
{
    if (text.isEmpty() || text.size() > 5)
        return std::nullopt;
    int port = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        port = port * 10 + (c.unicode() - u'0');
    }
    if (port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

// A host as entries hold it: lower case, an IPv6 address without its brackets.
QString HostKey(QString host)
{
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    return host.toLower();
}

// The BOM is dropped so that it does not glue itself to the first host. Text ending in "\n" would
// split into a trailing empty string, which is removed; empty text therefore gives no lines at
// all.
QStringList Lines(const QString& text)
{
    QString body = text;
    if (body.startsWith(QChar(0xFEFF)))
        body.remove(0, 1);
    QStringList lines = body.split(u'\n');
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

std::optional<TTrustEntry> ParseTrustLine(QStringView line)
{
    // simplified() trims and collapses runs of white space, including tabs and a trailing "\r", so
    // exactly two fields must remain.
    const QStringList fields = line.toString().simplified().split(QLatin1Char(' '));
    if (fields.size() != 2)
        return std::nullopt;
    const QString& site = fields[0];
    const QString& fingerprint = fields[1];
    if (!IsFingerprint(fingerprint))
        return std::nullopt;
    QString host;
    QStringView port;
    // Bracketed form: in "[::1]:21", "]:" is at 4, the host is "::1" and the port "21"; "[]:21"
    // puts it at 1 and is rejected by the check below.
    if (site.startsWith(u'[')) {
        const qsizetype close = site.indexOf(QLatin1String("]:"));
        if (close < 2)
            return std::nullopt;
        host = site.mid(1, close - 1);
        if (host.contains(u'[') || host.contains(u']'))
            return std::nullopt;
        port = QStringView(site).mid(close + 2);
    } else {
        // Without brackets exactly one colon is allowed, so a bare IPv6 address is not an entry,
        // and colon < 1 rejects an empty host such as ":21".
        const qsizetype colon = site.indexOf(u':');
        if (colon < 1 || site.indexOf(u':', colon + 1) >= 0 || site.contains(u']'))
            return std::nullopt;
        host = site.left(colon);
        port = QStringView(site).mid(colon + 1);
    }
    const std::optional<int> number = PortOf(port);
    if (!number)
        return std::nullopt;
    // Normalising here means lookups compare the host without regard to case and always see an
    // upper-case fingerprint.
    return TTrustEntry{host.toLower(), *number, fingerprint.toUpper()};
}

std::optional<QString> FormatTrustLine(const TTrustEntry& entry)
{
    // HostKey strips one pair of outer brackets, so "[::1]" and "::1" give the same line; a
    // bracket left over after that cannot be parsed back.
    const QString host = HostKey(entry.Host);
    if (host.isEmpty() || host.contains(u'[') || host.contains(u']') || entry.Port < 1 ||
        entry.Port > 65535 || !IsFingerprint(entry.Sha256))
        return std::nullopt;
    for (const QChar c : host) {
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return std::nullopt;
    }
    // A colon can only mean an IPv6 address at this point, and the brackets send it through the
    // parser's bracketed branch when read back.
    const QString site = host.contains(u':') ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return QStringLiteral("%1:%2 %3").arg(site).arg(entry.Port).arg(entry.Sha256.toUpper());
}

// The first matching line wins, the same line WithTrustEntry replaces; the port must match
// exactly.
QString TrustedFingerprint(const QString& text, const QString& host, int port)
{
    const QString key = HostKey(host);
    for (const QString& line : Lines(text)) {
        const std::optional<TTrustEntry> entry = ParseTrustLine(line);
        if (entry && entry->Host == key && entry->Port == port)
            return entry->Sha256;
    }
    return {};
}

std::optional<QString> WithTrustEntry(const QString& text, const TTrustEntry& entry)
{
    const std::optional<QString> written = FormatTrustLine(entry);
    if (!written)
        return std::nullopt;
    const QString key = HostKey(entry.Host);
    QStringList out;
    bool placed = false;
    // Lines the parser rejects and entries for other sites are copied unchanged and in order.
    for (const QString& line : Lines(text)) {
        const std::optional<TTrustEntry> old = ParseTrustLine(line);
        if (old && old->Host == key && old->Port == entry.Port) {
            if (!placed)
                out << *written;
            placed = true;
            continue;
        }
        out << line;
    }
    if (!placed)
        out << *written;
    // The result always ends in exactly one line break, even when the input had none.
    return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

std::optional<QString> LoadTrustFile(const QString& path)
{
    const FileBytes file = ReadFileBytes(QFile::encodeName(path).toStdString());
    switch (file.status) {
    case FileBytes::Absent:
        // A missing file is empty text rather than failure, so the caller can still add the first
        // entry to it.
        return QString();
    case FileBytes::Unreadable:
        return std::nullopt;
    case FileBytes::Read:
        break;
    }
    return QString::fromUtf8(file.bytes.data(), qsizetype(file.bytes.size()));
}

bool SaveTrustFile(const QString& path, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return ReplaceFileBytes(QFile::encodeName(path).toStdString(),
                            std::string_view(bytes.constData(), std::size_t(bytes.size())), 0600);
}
