#pragma once

// The window's Japanese texts for what the FTP client reports in English: its exceptions, its
// status texts and the reasons a certificate failed. The client is a library and stays English
// inside; the user reads these. Replies of the server are shown as the server sent them.

#include "ftp/IdFTP.h"

#include <QString>

#include <exception>

/// Where a failure happened, as far as the window knows it.
struct TErrorContext
{
    QString Host; // the host the control connection goes to (the proxy's when one is used)
    int Port = 0;
};

/// The Japanese message for e: by its type, and for a socket error by its errno, with host:port
/// where the context has them ("接続できません: 127.0.0.1:2174 が接続を拒否しました"). A reply
/// error of the server gives the server's text unchanged; an exception no entry knows gives a
/// Japanese lead-in and e.what().
QString JapaneseErrorText(const std::exception& e, const TErrorContext& context = {});

/// The Japanese text of a status the client reports (OnStatus), by its code; the client's
/// English text supplies the host or address it names. A status text no entry knows is kept.
QString JapaneseStatusText(TIdStatus status, const std::string& text);

/// The Japanese reason a certificate failed verification, from the reasons the client gives
/// ("; " between two of them): OpenSSL's common texts and "the certificate does not name
/// <host>"; a reason no entry knows is kept in English.
QString JapaneseCertificateReason(const std::string& reason);
