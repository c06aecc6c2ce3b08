#pragma once

// The rules of the upload run and its progress line, free of the window so that tables of cases
// can test them: transfer type by extension, remote directory normalisation and comparison, the
// rate and remaining-time text, the protocol log text, and the messages for files not sent.

#include "ftp/IdFTP.h"
#include "text/PathRules.h"

#include <QLocale>
#include <QString>
#include <QStringList>

#include <cstdint>

/// ASCII when the extension of path (from its last "." after the last separator, dot
/// included; empty when there is none) equals one of lines as a whole, ignoring the case of
/// letters; blanks count. An empty line therefore matches every file without an extension.
TIdFTPTransferType TransferTypeForExtensions(const QString& path, const QStringList& lines,
                                             PathStyle style = NativePathStyle());

/// The remote directory as the run works with it: a "/" put in front when missing, then one
/// trailing "/" dropped from anything longer than "/". "htdocs/" gives "/htdocs", "//" gives "/".
QString NormalizeRemoteDirectory(const QString& directory);

/// Whether the directory a server reports (PWD) is dir, which is normalised: byte for byte,
/// except that one trailing "/" of the report is ignored.
bool SameRemoteDirectory(const QString& reported, const QString& dir);

/// The levels of a normalised directory from the top down: "/a/b" gives "/a", "/a/b".
QStringList RemoteDirectoryLevels(const QString& dir);

/// The progress of one data transfer: the smoothed rate and the text of the progress line.
/// Times are milliseconds of a monotonic clock; counts are bytes (64-bit, so files of 2 GiB and
/// more report correctly, and no elapsed or remaining time wraps).
struct TTransferProgress
{
    std::int64_t TransferStart = 0; // clock reading at the start of the transfer
    std::int64_t TransferRate = 0;  // KB/s, 1 KB = 1024 bytes; 0 at the start and end
    std::int64_t TransferSize = 0;  // bytes announced for the transfer; 0 after each transfer

    /// A transfer starts at now; countMax is its size, 0 when unknown (the size then stays).
    void Begin(std::int64_t countMax, std::int64_t now);
    /// After a block: count bytes moved so far at now. Updates the rate (the mean of the
    /// previous rate and the average since the start, once a whole second has passed) and
    /// returns the line: "Upload Speed 18.00 KB/s; 残り 0分14秒", or "Upload Speed ?" while the
    /// rate is below 1 KB/s.
    QString Work(TWorkMode mode, std::int64_t count, std::int64_t now,
                 const QLocale& locale = QLocale::system());
    /// The transfer has ended.
    void End();
};

/// The line of the protocol log for a chunk of control-connection bytes: each line decoded as
/// UTF-8 when it is valid UTF-8 and as CP932 otherwise (nothing dropped), and the argument of a
/// "PASS " command replaced by asterisks, so that no password reaches the log pane.
QString ProtocolLogText(const std::string& data);

/// Why a file of the queue was not stored; each reason has its log line.
enum class TNotSentReason
{
    Missing,         // the file no longer exists
    OutsideTop,      // it lies outside the local top directory: no remote directory
    DirectoryFailed, // its remote directory could not be made or reached
    StoreFailed,     // the server refused it, or the transfer failed or was aborted
};

/// The log line for a file that was not stored. detail is the directory (DirectoryFailed) or
/// the error message (StoreFailed), unused otherwise.
QString NotSentText(TNotSentReason reason, const QString& path, const QString& detail = {});

/// The summary line at the end of a run.
QString RunSummaryText(int sent, int notSent, std::int64_t bytes, std::int64_t elapsedMs,
                       const QLocale& locale = QLocale::system());
