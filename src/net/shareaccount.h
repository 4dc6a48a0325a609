#pragma once
// The account for the device's "upgrade" share: two user settings, kept with QSettings
// in the user's configuration (organization "Morvex", application "morvex"), and the
// password files the command line reads.

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcAccount)

namespace morvex {

struct ShareAccount {
    QByteArray user;
    QByteArray password;
};

// The saved account; "root" and "52486" where nothing is saved. A settings file that
// group or others may read is named in a warning (morvex.account) with the chmod that
// fixes it.
ShareAccount loadShareAccount();

// Saves the account; the settings file is then readable by the user alone.
bool saveShareAccount(const ShareAccount &account);

// The settings file the account lives in.
QString shareAccountFile();

// The stored form of a password: any bytes, as text that an INI file keeps as one value
// (base64url, no padding), and back. Decoding fails on anything else.
QString encodeStoredPassword(const QByteArray &password);
bool decodeStoredPassword(const QString &stored, QByteArray *password);

// The text after "key=" in [section] of an INI file's bytes, as written, surrounding
// blanks removed; found is false when the key is not there.
QByteArray rawIniValue(const QByteArray &file, const QByteArray &section, const QByteArray &key,
                       bool *found);

// A password file holds the password on its first line; the line break (LF or CR LF) is
// not part of it, everything else is, blanks included.
QByteArray passwordFromFileContents(const QByteArray &contents);

// Reads a password file once: a regular file, a pipe ("<(...)"), or "-" for standard
// input. Reading stops at the first line break. On failure returns false with the reason.
// A regular file that group or others may read gets a warning.
bool readPasswordFile(const QString &path, QByteArray *password, QString *error);

// The warning for a file holding a secret with permission bits `mode`; empty when only
// its owner may read it.
QString permissionWarning(const QString &path, unsigned mode);

}  // namespace morvex
