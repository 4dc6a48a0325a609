#pragma once
// The account for the device's "upgrade" share: two user settings, kept with QSettings
// in the user's configuration (organization "Morvex", application "morvex").

#include <QByteArray>

namespace morvex {

struct ShareAccount {
    QByteArray user;
    QByteArray password;
};

// The saved account; "root" and "52486" where nothing is saved.
ShareAccount loadShareAccount();

// Saves the account; the settings file is then readable by the user alone.
bool saveShareAccount(const ShareAccount &account);

}  // namespace morvex
