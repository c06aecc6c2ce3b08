/*
 * Turns the FTP client's exceptions and status messages into Japanese text for the user.
 * JapaneseErrorText tests the exception's dynamic type in turn and hands socket and TLS errors to
 * helpers that match known English messages, mostly by prefix through After, keeping the original
 * words where nothing matches. Local file errors are split into a path and an errno text by
 * LocalFileText. JapaneseCertificateReason is shared by the TLS branch and the certificate
 * question, and Site brackets an IPv6 host like the trust file does.
 */
#include "transfer/ErrorText.h"

#include "ftp/IdException.h"
#include "text/Exception.h"

#include <QStringList>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

QString Q(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// host:port, an IPv6 address in brackets; empty when the host is unknown.
QString Site(const TErrorContext& context)
{
    if (context.Host.isEmpty())
        return {};
    QString host = context.Host;
    if (host.contains(u':') && !host.startsWith(u'['))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return context.Port > 0 ? host + QLatin1Char(':') + QString::number(context.Port) : host;
}

// The text after prefix and before an optional trailing ".", when message starts with prefix.
std::optional<QString> After(std::string_view message, std::string_view prefix)
{
    // Only one trailing period is removed: "Invalid port 70000." gives "70000", while a message
    // lacking the prefix gives nothing so the caller tries its next pattern.
    if (message.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    std::string_view rest = message.substr(prefix.size());
    if (!rest.empty() && rest.back() == '.')
        rest.remove_suffix(1);
    return Q(rest);
}

// The client's "Cannot open file "X". <strerror text>": the path and the reason in Japanese
// (the reason as it was when no entry knows it).
QString LocalFileText(const QString& rest, const char16_t* lead)
{
    // The last `". ` is the split point, so a path that itself holds `". ` stays whole: `"/tmp/a".
    // No such file or directory` gives path /tmp/a and that reason.
    const qsizetype end = rest.lastIndexOf(QStringLiteral("\". "));
    // A message not in the expected shape is shown after the lead as it came.
    if (!rest.startsWith(QLatin1Char('"')) || end < 0)
        return QString::fromUtf16(lead) + QStringLiteral(": ") + rest;
    const QString path = rest.mid(1, end - 1);
    QString reason = rest.mid(end + 3);
    struct Entry
    {
        int Errno;
        const char16_t* Text;
    };
    static const Entry kTable[] = {
        {ENOENT, u"ファイルがありません"},   {EACCES, u"読み取りの権限がありません"},
        {EISDIR, u"フォルダーです"},         {EINVAL, u"通常のファイルではありません"},
        {EIO, u"入出力エラーが起きました"},  {ELOOP, u"シンボリックリンクが循環しています"},
        {ENAMETOOLONG, u"名前が長すぎます"}, {EMFILE, u"開いているファイルが多すぎます"},
    };
    for (const Entry& entry : kTable) {
        char buffer[256];
        // A reason matches only when it is exactly the text strerror_r gives in this process for
        // that errno; any other text stays as it was.
        if (reason == QString::fromLocal8Bit(strerror_r(entry.Errno, buffer, sizeof buffer)))
            reason = QString::fromUtf16(entry.Text);
    }
    return QStringLiteral("%1: %2 (%3)").arg(QString::fromUtf16(lead), path, reason);
}

QString SocketErrorText(const EIdSocketError& e, const TErrorContext& context)
{
    const std::string_view what = e.what();
    // A failed name lookup is recognised by type before any message or errno is looked at.
    if (dynamic_cast<const EIdResolveError*>(&e)) {
        return context.Host.isEmpty()
                   ? QStringLiteral("ホスト名を解決できません")
                   : QStringLiteral("ホスト名 %1 が見つかりません").arg(context.Host);
    }
    if (auto reason = After(what, "The TLS control connection failed: "))
        return QStringLiteral("TLS の制御接続が切れました: %1").arg(*reason);
    if (auto port = After(what, "Invalid port "))
        return QStringLiteral("ポート番号 %1 は使えません").arg(*port);
    const QString site = Site(context);
    // The site carries its own trailing space so each table text can place %1 straight before its
    // particle, with the generic word for the server when the host is unknown.
    const QString there = site.isEmpty() ? QStringLiteral("サーバー") : site + QLatin1Char(' ');
    struct Entry
    {
        int Errno;
        const char16_t* Text; // %1: "host:port ", or "サーバー"
    };
    static const Entry kTable[] = {
        {ECONNREFUSED, u"接続できません: %1が接続を拒否しました"},
        {ENETUNREACH, u"接続できません: %1へのネットワークに到達できません"},
        {EHOSTUNREACH, u"接続できません: %1に到達できません"},
        {ETIMEDOUT, u"%1との接続が時間切れになりました"},
        {ECONNRESET, u"%1との接続がリセットされました"},
        {ECONNABORTED, u"%1との接続が中断されました"},
        {EPIPE, u"%1との接続が切れています"},
        {EADDRNOTAVAIL, u"接続できません: %1のアドレスを使えません"},
        {EAFNOSUPPORT, u"接続できません: %1のアドレスの種類を使えません"},
    };
    for (const Entry& entry : kTable) {
        // The errno comes from LastError, not from the message text.
        if (entry.Errno == e.LastError())
            return QString::fromUtf16(entry.Text).arg(there);
    }
    // The fallback shows the site without the trailing space, or the generic word, together with
    // the original English message.
    return QStringLiteral("通信エラー (%1): %2").arg(site.isEmpty() ? there : site, Q(what));
}

QString TlsErrorText(const EIdTLSError& e)
{
    const std::string_view what = e.what();
    if (auto rest = After(what, "The server refused AUTH TLS, and TLS is required: no password "
                                "was sent. Its reply: "))
        return QStringLiteral("サーバーが AUTH TLS を断りました。TLS が必須のため、パスワードは"
                              "送っていません。サーバーの応答: %1")
            .arg(*rest);
    if (what == "TLS is not available.")
        return QStringLiteral("TLS を使えません");
    if (auto file = After(what, "Cannot read the certificates in "))
        return QStringLiteral("証明書ファイル %1 を読めません").arg(*file);
    if (what == "The TLS handshake did not end within the connect time-out.")
        return QStringLiteral("TLS のハンドシェイクが時間内に終わりませんでした");
    if (auto reason = After(what, "The TLS handshake failed: "))
        return QStringLiteral("TLS のハンドシェイクに失敗しました: %1").arg(*reason);
    if (auto reason = After(what, "The server's certificate cannot be checked: "))
        return QStringLiteral("サーバーの証明書を確認できません: %1")
            .arg(JapaneseCertificateReason(reason->toStdString()));
    if (auto rest = After(what, "The server's certificate was not trusted (")) {
        // The last "): " ends the reason, so parentheses inside the reason survive; without it the
        // whole remainder is taken as the reason.
        const qsizetype end = rest->lastIndexOf(QStringLiteral("): "));
        const QString reason = end >= 0 ? rest->left(end) : *rest;
        return QStringLiteral("サーバーの証明書が信頼されなかったため、ログインの前に接続を終えま"
                              "した (%1)")
            .arg(JapaneseCertificateReason(reason.toStdString()));
    }
    if (auto reason = After(what, "The TLS data connection failed: "))
        return QStringLiteral("TLS のデータ接続が失敗しました: %1").arg(*reason);
    return QStringLiteral("TLS のエラー: %1").arg(Q(what));
}

} // namespace

// The type tests run in order and the first that matches decides, so a type tested earlier takes
// precedence over any base class it shares with a later one.
QString JapaneseErrorText(const std::exception& e, const TErrorContext& context)
{
    const std::string_view what = e.what();
    // The server's own words.
    if (dynamic_cast<const EIdProtocolReplyError*>(&e))
        return Q(what);
    if (const auto* socket = dynamic_cast<const EIdSocketError*>(&e))
        return SocketErrorText(*socket, context);
    if (const auto* tls = dynamic_cast<const EIdTLSError*>(&e))
        return TlsErrorText(*tls);
    if (dynamic_cast<const EIdConnectTimeout*>(&e)) {
        const QString site = Site(context);
        return site.isEmpty() ? QStringLiteral("接続できません: 時間内に応答がありませんでした")
                              : QStringLiteral("接続できません: %1 から時間内に応答がありません"
                                               "でした")
                                    .arg(site);
    }
    // Every wait kind adds the same "(n seconds)" tail from Seconds.
    if (const auto* timeout = dynamic_cast<const EIdReadTimeout*>(&e)) {
        using TWait = EIdReadTimeout::TWait;
        QString what;
        switch (timeout->Wait) {
        case TWait::Greeting:
            what = QStringLiteral("サーバーが接続の挨拶 (220) を返しません");
            break;
        case TWait::Reply:
            what = QStringLiteral("サーバーが %1 に応答しません")
                       .arg(QString::fromStdString(timeout->Command));
            break;
        case TWait::DataConnection:
            what = QStringLiteral("データ接続ができません");
            break;
        case TWait::DataProgress:
            what = QStringLiteral("サーバーがデータを受け取りません");
            break;
        case TWait::FinalReply:
            what = QStringLiteral("サーバーが転送の完了を知らせません");
            break;
        case TWait::Send:
            what = QStringLiteral("サーバーがコマンドを受け取りません");
            break;
        }
        return QStringLiteral("タイムアウト: %1 (%2 秒)").arg(what).arg(timeout->Seconds);
    }
    if (dynamic_cast<const EIdConnClosedGracefully*>(&e))
        return QStringLiteral("サーバーが接続を閉じました");
    if (dynamic_cast<const EIdNotConnected*>(&e))
        return QStringLiteral("接続していません");
    if (dynamic_cast<const EIdAlreadyConnected*>(&e))
        return QStringLiteral("すでに接続しています");
    if (dynamic_cast<const EIdReadLnMaxLineLengthExceeded*>(&e))
        return QStringLiteral("サーバーの応答の行が長すぎます");
    if (dynamic_cast<const EIdFTPIllegalArgument*>(&e))
        return QStringLiteral("名前に改行または NUL 文字を含むため、サーバーに送れません");
    if (dynamic_cast<const EIdTransferAborted*>(&e))
        return QStringLiteral("転送は中止されました");
    if (dynamic_cast<const EIdTransferIncomplete*>(&e))
        return QStringLiteral("ファイル全体を送る前に、サーバーが転送を終えました");
    if (dynamic_cast<const EIdReplyRFCError*>(&e)) {
        if (what == "The server sent a reply without a reply code.")
            return QStringLiteral("サーバーの応答に応答コードがありません");
        if (what == "The server sent a PASV reply without an address.")
            return QStringLiteral("サーバーの PASV の応答にアドレスがありません");
        if (what == "The server sent an EPSV reply without a port.")
            return QStringLiteral("サーバーの EPSV の応答にポート番号がありません");
        return QStringLiteral("サーバーの応答を解釈できません: %1").arg(Q(what));
    }
    // An open error in any other wording falls through to the later tests and ends as a program or
    // generic message.
    if (dynamic_cast<const EFOpenError*>(&e)) {
        if (auto rest = After(what, "Cannot open file "))
            return LocalFileText(*rest, u"ファイルを開けません");
    }
    if (dynamic_cast<const EReadError*>(&e)) {
        if (auto rest = After(what, "Cannot read file "))
            return LocalFileText(*rest, u"ファイルを読めません");
    }
    // Texts of the program's own (settings, number fields) are Japanese already.
    if (dynamic_cast<const Exception*>(&e) && !dynamic_cast<const EIdException*>(&e))
        return Q(what);
    return QStringLiteral("エラーが起きました: %1").arg(Q(what));
}

QString JapaneseStatusText(TIdStatus status, const std::string& text)
{
    switch (status) {
    // A status text without the expected prefix falls out of the switch and is shown in English.
    case hsResolving:
        if (auto host = After(text, "Resolving hostname "))
            return QStringLiteral("ホスト名 %1 を解決しています").arg(*host);
        break;
    case hsConnecting:
        if (auto address = After(text, "Connecting to "))
            return QStringLiteral("%1 に接続しています").arg(*address);
        break;
    case hsConnected:
        return QStringLiteral("接続しました");
    case hsDisconnecting:
        return QStringLiteral("切断しています");
    case hsDisconnected:
        return QStringLiteral("切断しました");
    case ftpTransfer:
        return QStringLiteral("転送を開始します");
    case ftpReady:
        return QStringLiteral("ログインしました");
    case ftpAborted:
        return QStringLiteral("転送は中止されました");
    case hsStatusText:
        if (text == "The server refused AUTH TLS; going on without TLS.")
            return QStringLiteral("サーバーが AUTH TLS を断ったため、TLS なしで続けます");
        if (text == "TLS: the certificate is trusted at the user's word.")
            return QStringLiteral("TLS: 証明書を利用者の判断で信頼しました");
        break;
    }
    return Q(text);
}

QString JapaneseCertificateReason(const std::string& reason)
{
    struct Entry
    {
        const char* English;
        const char16_t* Japanese;
    };
    static const Entry kTable[] = {
        {"the server sent no certificate", u"サーバーが証明書を送ってきませんでした"},
        {"self-signed certificate", u"自己署名の証明書です"},
        {"self signed certificate", u"自己署名の証明書です"},
        {"self-signed certificate in certificate chain",
         u"証明書チェーンに自己署名の証明書があります"},
        {"self signed certificate in certificate chain",
         u"証明書チェーンに自己署名の証明書があります"},
        {"unable to get local issuer certificate", u"発行者の証明書が見つかりません"},
        {"unable to get issuer certificate", u"発行者の証明書が見つかりません"},
        {"unable to verify the first certificate", u"最初の証明書を検証できません"},
        {"certificate has expired", u"証明書の有効期限が切れています"},
        {"certificate is not yet valid", u"証明書はまだ有効になっていません"},
        {"certificate revoked", u"証明書は失効しています"},
        {"certificate signature failure", u"証明書の署名が正しくありません"},
        {"invalid CA certificate", u"認証局の証明書が正しくありません"},
        {"unsupported certificate purpose", u"証明書の用途がサーバー認証ではありません"},
    };
    QStringList parts;
    // A reason may join several causes with "; ": "certificate has expired; the certificate does
    // not name host.example" gives two parts, each translated and then joined with a Japanese
    // comma.
    for (const QString& part : Q(reason).split(QStringLiteral("; "))) {
        const std::string english = part.toStdString();
        QString japanese = part;
        // The table lists the hyphenated and spaced spellings of the self-signed causes so both
        // read the same; an unlisted part is kept in English.
        for (const Entry& entry : kTable) {
            if (english == entry.English)
                japanese = QString::fromUtf16(entry.Japanese);
        }
        if (auto host = After(english, "the certificate does not name "))
            japanese = QStringLiteral("証明書に %1 の名前がありません").arg(*host);
        parts << japanese;
    }
    return parts.join(QStringLiteral("、"));
}
