// The question about a server certificate that failed verification, and the file of those the
// user trusts always.

#include "MainUnit.h"

#include "app/SettingsLocation.h"
#include "settings/TrustFile.h"
#include "transfer/ErrorText.h"

namespace {

QString Q(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// host:port as the user knows it, an IPv6 address in brackets.
QString Site(const TIdCertificateInfo& certificate)
{
    // A host with a colon is taken as IPv6 and bracketed unless it already is: host "::1" with
    // port 21 gives "[::1]:21".
    QString host = Q(certificate.Host);
    if (host.contains(u':') && !host.startsWith(u'['))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return host + QLatin1Char(':') + QString::number(certificate.Port);
}

} // namespace

QString TMainForm::TrustFilePath() const
{
    return SettingsFilePathFor(m_programDirectory, QString::fromLatin1(kTrustFileName));
}

TIdTrustDecision TMainForm::IdFTP1VerifyCertificate(const TIdCertificateInfo& certificate)
{
    // The file is read again on every verification, so an answer saved earlier in the session
    // applies at once.
    const QString path = TrustFilePath();
    const std::optional<QString> file = LoadTrustFile(path);
    const QString host = Q(certificate.Host);
    // Upper case matches the stored form, so a fingerprint reported in lower case still equals a
    // remembered one.
    const QString sha256 = Q(certificate.Sha256).toUpper();
    // An unreadable file leaves nothing remembered, so the user is asked as if the site were
    // unknown.
    const QString remembered = file ? TrustedFingerprint(*file, host, certificate.Port) : QString();
    if (!remembered.isEmpty() && remembered == sha256)
        return TIdTrustDecision::tdTrustAlways;

    QString text;
    // Two openings: no entry at all, or an entry whose fingerprint differs from the one now
    // presented.
    if (remembered.isEmpty()) {
        text =
            QStringLiteral("サーバー %1 の証明書を確認できませんでした。\n").arg(Site(certificate));
    } else {
        text =
            QStringLiteral("サーバー %1 の証明書が、前に信頼したときの証明書から変わっています。\n"
                           "サーバーが証明書を更新したのでなければ、別のサーバーに接続している"
                           "おそれがあります。\n")
                .arg(Site(certificate));
    }
    text +=
        QStringLiteral("\n理由: %1\n発行先: %2\n発行者: %3\n有効期間: %4 から %5 まで\n"
                       "SHA-256: %6\n")
            .arg(JapaneseCertificateReason(certificate.Reason), Q(certificate.Subject),
                 Q(certificate.Issuer), Q(certificate.NotBefore), Q(certificate.NotAfter), sha256);
    if (!remembered.isEmpty())
        text += QStringLiteral("前に信頼した SHA-256: %1\n").arg(remembered);
    text += QStringLiteral("\nこの証明書を信頼して接続しますか？");

    TMessageBoxRequest request;
    request.Text = text;
    request.Caption = QStringLiteral("Lodrin ");
    request.Icon = TMsgIcon::Warning;
    request.ButtonCaptions = {QStringLiteral("常に信頼する"), QStringLiteral("今回だけ信頼する"),
                              QStringLiteral("キャンセル")};
    // The result is the index of the pressed button; anything other than the first two, such as
    // closing the box, rejects the certificate.
    switch (m_services->MessageBox(this, request)) {
    case 0: {
        // The user has decided: a file that cannot take the entry costs the next question, not
        // this connection.
        const std::optional<QString> updated =
            file ? WithTrustEntry(*file, TTrustEntry{host, certificate.Port, sha256})
                 : std::nullopt;
        // With an unreadable file there is no updated text, so nothing is written over that file;
        // only a log line records that the entry was not kept.
        if (!updated || !SaveTrustFile(path, *updated))
            AddLog(QStringLiteral("証明書を %1 に記憶できませんでした。").arg(path));
        return TIdTrustDecision::tdTrustAlways;
    }
    case 1:
        return TIdTrustDecision::tdTrustOnce;
    default:
        AddLog(QStringLiteral("サーバーの証明書が信頼されなかったため、接続を中止しました。"));
        return TIdTrustDecision::tdReject;
    }
}
