#pragma once
// OpenSSL's libcrypto as the bundle code uses it: SHA-256 in pieces, Ed25519 keys and
// signatures. Private to the bundle library.

#include <QByteArray>
#include <QString>
#include <memory>

struct evp_md_ctx_st;
struct evp_pkey_st;

namespace morvex::bundle::crypto {

// SHA-256 over bytes handed in pieces.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void add(const void *data, std::size_t size);
    QByteArray hex();  // 64 lowercase hex digits; once

private:
    evp_md_ctx_st *ctx;
};

using Key = std::shared_ptr<evp_pkey_st>;

// A PEM Ed25519 public key; null, with the reason, when the file holds none.
Key readPublicKey(const QString &path, QString *error);
// The same from the file's bytes, read already; `path` names it in the reason.
Key publicKeyFromPem(const QByteArray &pem, const QString &path, QString *error);
// A PEM Ed25519 private key without a passphrase; null, with the reason, otherwise.
Key readPrivateKey(const QString &path, QString *error);
// SHA-256 of the key's DER public key, hex.
QString fingerprint(const Key &key);
bool verify(const Key &key, const QByteArray &message, const QByteArray &signature);
// The 64-byte signature; empty on failure.
QByteArray sign(const Key &key, const QByteArray &message);

// The last error of libcrypto, as it words it.
QString lastError();

}  // namespace morvex::bundle::crypto
