#pragma once
// The account for the device's "upgrade" share: two user settings.

#include <QByteArray>

namespace morvex {

struct ShareAccount {
    QByteArray user;
    QByteArray password;
};

ShareAccount loadShareAccount();

}  // namespace morvex
