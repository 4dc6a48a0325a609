#pragma once
// The device's share for morvex-devsim --smbd: a throwaway smbd bound to one address, with
// its configuration, state and account store in a temporary folder that goes away with
// it. The device's factory account (root / 52486) is the share's only user.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace devsim {

// The configuration text for a server on `address`:`port` whose files live under `dir`,
// sharing `shareDir` as "upgrade" for `user`.
QByteArray smbConf(const QString &dir, const QString &address, quint16 port, const QString &shareDir,
                   const QString &user);

class SmbdServer
{
public:
    static constexpr const char *factoryUser = "root";
    static constexpr const char *factoryPassword = "52486";

    SmbdServer();
    ~SmbdServer();  // stops the server and removes its folder

    // The folder served as "upgrade": `shareDir` when given, else one in the temporary folder.
    QString prepareShare(const QString &shareDir);
    // Writes the configuration, adds the account and starts smbd; returns once the server
    // accepts connections on `address`:`port`. False with `error` set otherwise.
    bool start(const QString &address, quint16 port, QString *error);
    void stop();

    QString folder() const { return dir.path(); }
    QString shareFolder() const { return share; }
    qint64 pid() const { return process.processId(); }

private:
    QTemporaryDir dir;
    QString share;
    QProcess process;
};

}  // namespace devsim
