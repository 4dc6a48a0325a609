#pragma once
// morvex-cli account: saves or shows the device share's account, and reads the password
// files of the other commands.

#include "cliargs.h"

#include <QByteArray>

namespace cli {

// "account set" / "account show"; the exit status.
int runAccount(const Options &options);

// The password of a password file ("-": standard input), read once; false with the
// reason when it cannot be read or is refused, or a stop signal came while waiting on a pipe.
bool readPasswordFor(const QString &path, QByteArray *password, QString *error);

}  // namespace cli
