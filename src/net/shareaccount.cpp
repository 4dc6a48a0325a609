#include "shareaccount.h"

namespace morvex {

// TODO(network): read from QSettings.
ShareAccount loadShareAccount()
{
    return {QByteArrayLiteral("root"), QByteArrayLiteral("52486")};
}

}  // namespace morvex
