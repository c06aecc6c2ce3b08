/*
 * Holds the upload run's rules apart from the window. These cover transfer type by extension,
 * remote directory normalisation and levels, the smoothed rate and its progress line, the protocol
 * log text with passwords masked, and the texts for files not sent and for the run summary.
 * TTransferProgress keeps state from Begin through each Work call to End.
 */
#include "transfer/TransferRules.h"

#include "text/Cp932.h"

#include <QStringDecoder>

#include <algorithm>

TIdFTPTransferType TransferTypeForExtensions(const QString& path, const QStringList& lines,
                                             PathStyle style)
{
    // The extension keeps its dot, so a line must read ".html" to match it.
    const QString ext = QString::fromStdString(ExtractFileExt(style, path.toStdString()));
    for (const QString& line : lines) {
        if (line.compare(ext, Qt::CaseInsensitive) == 0)
            return TIdFTPTransferType::ftASCII;
    }
    return TIdFTPTransferType::ftBinary;
}

QString NormalizeRemoteDirectory(const QString& directory)
{
    QString dir = directory;
    if (!dir.startsWith(QLatin1Char('/')))
        dir.prepend(QLatin1Char('/'));
    // The size check keeps "/" itself from becoming empty.
    if (dir.size() > 1 && dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    return dir;
}

bool SameRemoteDirectory(const QString& reported, const QString& dir)
{
    if (reported == dir)
        return true;
    // Example: the report "/a/" against dir "/a" has size 3, ends in "/", and chopped(1) gives
    // "/a", so the two match.
    return reported.size() > 1 && reported.endsWith(QLatin1Char('/')) &&
           QStringView(reported).chopped(1) == dir;
}

QStringList RemoteDirectoryLevels(const QString& dir)
{
    QStringList levels;
    for (qsizetype i = 1; i < dir.size(); ++i) {
        // Skipping a slash that follows a slash folds repeats: "/a//b" yields "/a" and then
        // "/a//b".
        if (dir.at(i) == QLatin1Char('/') && dir.at(i - 1) != QLatin1Char('/'))
            levels << dir.left(i);
    }
    // The root "/" has size 1 and gives no levels.
    if (dir.size() > 1)
        levels << dir;
    return levels;
}

void TTransferProgress::Begin(std::int64_t countMax, std::int64_t now)
{
    TransferStart = now;
    // A size of 0 keeps the previous size; End has already reset it to 0, so the remaining time
    // then counts from nothing.
    if (countMax > 0)
        TransferSize = countMax;
    TransferRate = 0;
}

QString TTransferProgress::Work(TWorkMode mode, std::int64_t count, std::int64_t now,
                                const QLocale& locale)
{
    // Whole seconds, so no rate is computed during the first second.
    const std::int64_t elapsed = (now >= TransferStart ? now - TransferStart : TransferStart - now) / 1000;
    if (elapsed > 0) {
        const std::int64_t q = count / 1024;
        // Worked example: the rate is 0 and 20480 bytes have gone after 1 s, so q is 20 and the
        // new rate is (0+20)/2 = 10. At 61440 bytes after 2 s, the average is 30, so the rate
        // becomes (10+30)/2 = 20.
        const double x = (double(TransferRate) + double(q) / double(elapsed)) * 0.5;
        TransferRate = static_cast<std::int64_t>(x);
    }
    QString text;
    if (TransferRate <= 0) {
        text = QStringLiteral("?");
    } else {
        // A transfer without an announced size has nothing left to count down.
        const std::int64_t remaining =
            std::max<std::int64_t>(0, (TransferSize - count) / 1024 / TransferRate);
        QLocale plain = locale;
        // The group separator is dropped so that 1234 reads as "1234.00"; the decimal mark still
        // follows the locale.
        plain.setNumberOptions(QLocale::OmitGroupSeparator);
        text = plain.toString(double(TransferRate), 'f', 2) + QStringLiteral(" KB/s; 残り ") +
               QString::number(remaining / 60) + QStringLiteral("分") +
               QString::number(remaining % 60) + QStringLiteral("秒");
    }
    return (mode == TWorkMode::wmRead ? QStringLiteral("Download Speed ")
                                      : QStringLiteral("Upload Speed ")) +
           text;
}

void TTransferProgress::End()
{
    TransferSize = 0;
    TransferRate = 0;
}

namespace {

QString DecodeLine(std::string_view bytes)
{
    // The decoder is stateless and made anew for each line, so hasError judges this line alone.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = utf8(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    if (!utf8.hasError())
        return text;
    // Bytes that are not valid UTF-8 fall back to CP932 as a whole line.
    return QString::fromStdString(Cp932ToUtf8Lossy(bytes));
}

bool IsPassCommand(std::string_view line)
{
    if (line.size() < 5 || line[4] != ' ')
        return false;
    const char* pass = "PASS";
    for (int i = 0; i < 4; ++i) {
        // Clearing bit 0x20 folds lower case to upper, so "pass " is caught as well as "PASS ".
        if ((line[std::size_t(i)] & ~0x20) != pass[i])
            return false;
    }
    return true;
}

} // namespace

QString ProtocolLogText(const std::string& data)
{
    QString text;
    std::string_view rest(data);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        // Each line keeps its '\n', so the joined text keeps the server's line ends.
        const std::string_view line = end == std::string_view::npos ? rest : rest.substr(0, end + 1);
        rest.remove_prefix(line.size());
        if (IsPassCommand(line)) {
            // The "PASS " prefix is kept as typed; the line end was cut off along with the
            // argument, so "\r\n" is written back in its place.
            text += QString::fromLatin1(line.substr(0, 5)) + QStringLiteral("********");
            if (line.back() == '\n')
                text += QStringLiteral("\r\n");
            continue;
        }
        text += DecodeLine(line);
    }
    return text;
}

QString NotSentText(TNotSentReason reason, const QString& path, const QString& detail)
{
    switch (reason) {
    case TNotSentReason::Missing:
        return QStringLiteral("%1 は存在しないため、転送しませんでした。").arg(path);
    case TNotSentReason::OutsideTop:
        return QStringLiteral("%1 はローカルPCのトップディレクトリの外にあるため、転送しませんでした。")
            .arg(path);
    case TNotSentReason::DirectoryFailed:
        return QStringLiteral("%1 の転送先ディレクトリ %2 を作成または移動できなかったため、転送しませんでした。")
            .arg(path, detail);
    case TNotSentReason::StoreFailed:
        return QStringLiteral("%1 を転送できませんでした: %2").arg(path, detail.trimmed());
    }
    // Reached only for a value outside the enumerators.
    return path;
}

QString RunSummaryText(int sent, int notSent, std::int64_t bytes, std::int64_t elapsedMs,
                       const QLocale& locale)
{
    QLocale plain = locale;
    // Example: 12345 ms is shown as "12.3" seconds.
    plain.setNumberOptions(QLocale::OmitGroupSeparator);
    return QStringLiteral("転送終了: 送信 %1 件、未送信 %2 件、%3 バイト、%4 秒")
        .arg(sent)
        .arg(notSent)
        .arg(bytes)
        .arg(plain.toString(double(elapsedMs) / 1000.0, 'f', 1));
}
