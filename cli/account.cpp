/*
 * Loads, changes and saves the share account for the account command, and reads password files for
 * other commands. Both functions tell a refused password from an unreadable file; only the saving
 * path turns the difference into separate exit statuses.
 */
#include "account.h"

#include "signals.h"

#include "shareaccess.h"

#include <cstdio>

namespace cli {

bool readPasswordFor(const QString &path, QByteArray *password, QString *error)
{
    QString why;
    // The callback lets a caught stop signal end the wait for a password. Read leaves error
    // untouched; the other outcomes set it with the path in front.
    switch (morvex::readPasswordFile(path, password, &why, [] { return StopSignals::caught() != 0; })) {
    case morvex::PasswordRead::Read: return true;
    case morvex::PasswordRead::Refused: *error = QStringLiteral("%1: %2").arg(path, why); return false;
    case morvex::PasswordRead::Unreadable: break;
    }
    *error = QStringLiteral("cannot read the password file %1: %2").arg(path, why);
    return false;
}

int runAccount(const Options &o)
{
    morvex::ShareAccount account = morvex::loadShareAccount();
    if (o.accountAction == QLatin1String("show")) {
        std::printf("user: %s\nsettings: %s\n", account.user.constData(),
                    qPrintable(morvex::shareAccountFile()));
        return 0;
    }
    // Without a user given, the loaded one stays, so the password can be changed alone.
    if (!o.accountUser.isEmpty())
        account.user = o.accountUser.toUtf8();
    // A refused password (an empty file from a command that failed, one a logon would
    // cut) never replaces the saved one.
    QString error;
    // A refused password exits with 2, an unreadable file with 1.
    switch (morvex::readPasswordFile(o.passwordFile, &account.password, &error)) {
    case morvex::PasswordRead::Read: break;
    case morvex::PasswordRead::Refused:
        std::fprintf(stderr, "morvex-cli: %s: nothing saved\n", qPrintable(error));
        return 2;
    case morvex::PasswordRead::Unreadable:
        std::fprintf(stderr, "morvex-cli: cannot read the password file %s: %s\n", qPrintable(o.passwordFile),
                     qPrintable(error));
        return 1;
    }
    const bool saved = morvex::saveShareAccount(account);
    // The password bytes are overwritten before either outcome is reported.
    account.password.fill('\0');
    if (!saved) {
        std::fprintf(stderr, "morvex-cli: cannot save the account in %s\n",
                     qPrintable(morvex::shareAccountFile()));
        return 1;
    }
    std::printf("saved the account of user %s in %s\n", account.user.constData(),
                qPrintable(morvex::shareAccountFile()));
    return 0;
}

}  // namespace cli
