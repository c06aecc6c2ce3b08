/*
 * Builds throwaway EC keys and X.509 certificates in memory with OpenSSL, then turns them into PEM
 * bytes, a SHA-256 fingerprint or a file on disk. A certificate can be self-signed or signed by
 * another certificate and its key, so a CA made first can sign the server certificates made after
 * it. Key and Cert own their OpenSSL objects and free them with the matching OpenSSL function.
 */
#pragma once

// Keys and certificates made by the test itself (OpenSSL 3), for TLS servers on 127.0.0.1.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>
#include <vector>

namespace TestCertificates {

using Key = std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&::X509_free)>;

// A fresh P-256 key.
inline Key makeKey()
{
    return Key(::EVP_EC_gen("P-256"), &::EVP_PKEY_free);
}

struct CertRequest
{
    std::string commonName;
    std::string altNames; // "DNS:localhost,IP:127.0.0.1", or empty
    // Day offsets from now. The defaults of -1 and 2 make a certificate that is already valid and
    // expires two days ahead.
    long validFromDays = -1;
    long validToDays = 2;
    bool ca = false;
};

// A certificate for key, signed by issuer / issuerKey, or by key itself when issuer is null.
inline Cert makeCert(const CertRequest& wanted, EVP_PKEY* key, X509* issuer = nullptr,
                     EVP_PKEY* issuerKey = nullptr)
{
    // This counter is shared by every call in the process and is raised before use, so the first
    // certificate gets serial 1001 and each later one gets the next number.
    static long serial = 1000;
    Cert cert(::X509_new(), &::X509_free);
    ::X509_set_version(cert.get(), 2);
    ::ASN1_INTEGER_set(::X509_get_serialNumber(cert.get()), ++serial);
    ::X509_gmtime_adj(::X509_getm_notBefore(cert.get()), wanted.validFromDays * 86400);
    ::X509_gmtime_adj(::X509_getm_notAfter(cert.get()), wanted.validToDays * 86400);
    ::X509_set_pubkey(cert.get(), key);
    X509_NAME* name = ::X509_get_subject_name(cert.get());
    ::X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("Lodrin test"), -1, -1, 0);
    ::X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(wanted.commonName.c_str()),
                                 -1, -1, 0);
    ::X509_set_issuer_name(cert.get(), issuer ? ::X509_get_subject_name(issuer) : name);
    // For a self-signed certificate the context names the new certificate as its own issuer, as
    // the issuer name set above does.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    ::X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    // If OpenSSL cannot build an extension from the text, add leaves it out without reporting it.
    auto add = [&](int nid, const std::string& value) {
        if (X509_EXTENSION* ext = ::X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str())) {
            ::X509_add_ext(cert.get(), ext, -1);
            ::X509_EXTENSION_free(ext);
        }
    };
    add(NID_basic_constraints, wanted.ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (wanted.ca)
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!wanted.altNames.empty())
        add(NID_subject_alt_name, wanted.altNames);
    ::X509_sign(cert.get(), issuerKey ? issuerKey : key, ::EVP_sha256());
    return cert;
}

inline QByteArray pem(X509* cert)
{
    QByteArray out;
    if (BIO* bio = ::BIO_new(::BIO_s_mem())) {
        ::PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        // The data pointer points into the BIO's own buffer, so the bytes are copied into out
        // before BIO_free. If BIO_new fails, the result is empty.
        long size = BIO_get_mem_data(bio, &data);
        out = QByteArray(data, size);
        ::BIO_free(bio);
    }
    return out;
}

inline QByteArray pem(EVP_PKEY* key)
{
    QByteArray out;
    if (BIO* bio = ::BIO_new(::BIO_s_mem())) {
        ::PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        out = QByteArray(data, size);
        ::BIO_free(bio);
    }
    return out;
}

// SHA-256 of the certificate's DER, "AB:CD:...".
inline std::string sha256(X509* cert)
{
    // The buffer fits the largest digest. For SHA-256, size comes back as 32, which gives 32 hex
    // pairs joined by colons.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ::X509_digest(cert, ::EVP_sha256(), md, &size);
    return QByteArray(reinterpret_cast<const char*>(md), int(size))
        .toHex(':')
        .toUpper()
        .toStdString();
}

inline bool write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // Opening for writing only empties an existing file. The result is true only when the open
    // succeeds and every byte is written.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace TestCertificates
