#pragma once
// The account for the device's "upgrade" share: two user settings, kept with QSettings
// in the user's configuration (organization "Morvex", application "morvex"), and the
// password files the command line reads.

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>
#include <functional>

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

// Saves the account. The settings file is made the user's alone before the password is
// written, and so is the temporary file it is written through; false when it cannot be.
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

// The longest password a logon carries: the share library's buffer holds 255 bytes and
// the terminating zero. A longer one is refused, never cut.
constexpr int longestPassword = 255;
// The largest password file read: a regular file over this, or a pipe whose first line
// runs past it, is refused before it is read whole.
constexpr qint64 longestPasswordFile = 64 * 1024;

enum class PasswordRead {
    Read,        // `password` holds it
    Unreadable,  // the file cannot be opened or read (`error`: the system's words)
    Refused,     // it holds no password a logon can use (`error` says why)
};

// Reads a password file once: a regular file, a pipe ("<(...)"), or "-" for standard
// input. Reading stops at the first line break. An empty first line, a password over
// longestPassword bytes and a file over longestPasswordFile bytes are refused, with the
// limit in `error`. A regular file that group or others may read gets a warning. A pipe
// or FIFO whose writer has not written yet is waited for as long as `stopped` (looked at
// every 50 ms) says no; a stop makes it Unreadable.
PasswordRead readPasswordFile(const QString &path, QByteArray *password, QString *error,
                              const std::function<bool()> &stopped = {});

// The warning for a file holding a secret with permission bits `mode`; empty when only
// its owner may read it.
QString permissionWarning(const QString &path, unsigned mode);

}  // namespace morvex
