/*
 * Computes SHA-256 digests in pieces and reads, fingerprints, verifies and signs with Ed25519 keys
 * through libcrypto's EVP calls. The public and private key readers all end in keyFromPem, which
 * hands out a key only once its type is checked, so verify and sign can rely on Ed25519's way of
 * working. Keys are shared pointers that free themselves with their last copy. libcrypto queues
 * errors per thread: keyFromPem and verify empty that queue behind them, while a failed sign
 * leaves its errors there for lastError to fetch.
 */
#include "crypto.h"

#include "regularfile.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace morvex::bundle::crypto {

Sha256::Sha256() : ctx(EVP_MD_CTX_new())
{
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(ctx);
}

void Sha256::add(const void *data, std::size_t size)
{
    EVP_DigestUpdate(ctx, data, size);
}

QByteArray Sha256::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalizing ends the context: it takes no more data and gives no second digest, hence one
    // call per object.
    EVP_DigestFinal_ex(ctx, digest, &length);
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

QString lastError()
{
    // Takes the oldest queued error, the one nearest the cause; the rest is dropped so that a
    // later call does not report it.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("no reason given");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

namespace {

Key own(EVP_PKEY *key)
{
    return Key(key, EVP_PKEY_free);
}

// The whole file, when it is a regular file of at most 64 KiB (a key is far smaller).
bool readSmallFile(const QString &path, QByteArray *bytes, QString *error)
{
    QString why;
    if (!readRegularFile(path, 64 * 1024, bytes, &why)) {
        *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    }
    return true;
}

// Without a callback libcrypto would ask for a passphrase on the terminal; -1 makes an encrypted
// key fail at once instead.
int noPassphrase(char *, int, int, void *)
{
    return -1;
}

Key keyFromPem(const QByteArray &pem, const QString &path, bool isPrivate, QString *error)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), pem.size()), BIO_free);
    ERR_clear_error();
    Key key = own(isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr)
                            : PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr));
    ERR_clear_error();
    if (!key) {
        *error = isPrivate ? QStringLiteral("%1 is not a PEM private key without a passphrase").arg(path)
                           : QStringLiteral("%1 is not a PEM public key").arg(path);
        return nullptr;
    }
    // The PEM readers accept other algorithms too, so an RSA key, say, gets this far and is
    // refused here.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        *error = QStringLiteral("%1 is not an Ed25519 key").arg(path);
        return nullptr;
    }
    return key;
}

Key readKey(const QString &path, bool isPrivate, QString *error)
{
    QByteArray pem;
    if (!readSmallFile(path, &pem, error))
        return nullptr;
    return keyFromPem(pem, path, isPrivate, error);
}

}  // namespace

Key publicKeyFromPem(const QByteArray &pem, const QString &path, QString *error)
{
    return keyFromPem(pem, path, false, error);
}

Key readPublicKey(const QString &path, QString *error)
{
    return readKey(path, false, error);
}

Key readPrivateKey(const QString &path, QString *error)
{
    return readKey(path, true, error);
}

QString fingerprint(const Key &key)
{
    unsigned char *der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself, which is why OPENSSL_free releases it
    // below.
    const int length = i2d_PUBKEY(key.get(), &der);
    if (length <= 0)
        return {};
    Sha256 sha;
    sha.add(der, std::size_t(length));
    OPENSSL_free(der);
    return QString::fromLatin1(sha.hex());
}

bool verify(const Key &key, const QByteArray &message, const QByteArray &signature)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 hashes the message itself and takes it whole.
    // Only 1 means a good signature; 0 and negative results both count as failure.
    const bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1
        && EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            std::size_t(signature.size()),
                            reinterpret_cast<const unsigned char *>(message.constData()), std::size_t(message.size()))
            == 1;
    ERR_clear_error();
    return ok;
}

QByteArray sign(const Key &key, const QByteArray &message)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    QByteArray signature(64, '\0');
    // Goes in as the room available and comes back as the bytes written.
    std::size_t length = std::size_t(signature.size());
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                          reinterpret_cast<const unsigned char *>(message.constData()), std::size_t(message.size()))
            != 1)
        return {};
    signature.resize(int(length));
    return signature;
}

}  // namespace morvex::bundle::crypto
