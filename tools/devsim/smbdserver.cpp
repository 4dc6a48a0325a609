/*
 * Runs a private smbd as a child process: a configuration is filled in from a template, an account
 * is added with smbpasswd, the server is launched, and its port is polled until it accepts a
 * connection. smbpasswd and smbd are both given the same smb.conf, so the file must be complete
 * before either runs. The share folder is settled by prepareShare(), called beforehand or, failing
 * that, by start() itself. stop() may be called at any time, and the destructor relies on that.
 */
#include "smbdserver.h"

#include "smbconf_template.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTcpSocket>
#include <csignal>
#include <sys/types.h>

namespace devsim {

QByteArray smbConf(const QString &dir, const QString &address, quint16 port, const QString &shareDir,
                   const QString &user)
{
    // Samba binds an address that is not an interface's own (127.0.0.2 beside lo's
    // 127.0.0.1) only when it is named with the interface's network.
    const QString interface = address + (address.startsWith(QLatin1String("127.")) ? QStringLiteral("/8")
                                                                                     : QStringLiteral("/32"));
    QString text = QString::fromUtf8(smbConfTemplate);
    // Each replace covers every occurrence, so the template may use a marker more than once.
    text.replace(QLatin1String("%DIR%"), dir)
        .replace(QLatin1String("%INTERFACE%"), interface)
        .replace(QLatin1String("%PORT%"), QString::number(port))
        .replace(QLatin1String("%SHARE%"), shareDir)
        .replace(QLatin1String("%USER%"), user);
    return text.toUtf8();
}

namespace {

// smbd and smbpasswd live in sbin, which an ordinary user's PATH may lack.
QString findTool(const QString &name)
{
    QString path = QStandardPaths::findExecutable(name);
    // A tool found on PATH wins; the fixed folders are tried only after that. An empty result
    // means neither has it, which start() reports.
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"),
                                                     QStringLiteral("/sbin")});
    return path;
}

// The last 2000 bytes of a log, short enough for an error message; empty when the file cannot be
// opened.
QString tail(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLocal8Bit(f.readAll().right(2000));
}

}  // namespace

// QTemporaryDir replaces the XXXXXX with random characters, so simulators running side by side get
// separate folders. A failure to create it shows only in start(), through isValid().
SmbdServer::SmbdServer()
    : dir(QDir::temp().filePath(QStringLiteral("morvex-devsim-smbd-XXXXXX")))
{
}

SmbdServer::~SmbdServer()
{
    // Runs before the members are destroyed, so the server is stopped before QTemporaryDir removes
    // the folder it works in.
    stop();
}

QString SmbdServer::prepareShare(const QString &shareDir)
{
    share = shareDir.isEmpty() ? dir.filePath(QStringLiteral("share")) : QDir(shareDir).absolutePath();
    QDir().mkpath(share);
    return share;
}

bool SmbdServer::start(const QString &address, quint16 port, QString *error)
{
    if (!dir.isValid()) {
        *error = QStringLiteral("cannot make a temporary folder");
        return false;
    }
    if (share.isEmpty())
        prepareShare(QString());
    const QString smbd = findTool(QStringLiteral("smbd"));
    const QString smbpasswd = findTool(QStringLiteral("smbpasswd"));
    if (smbd.isEmpty() || smbpasswd.isEmpty()) {
        *error = QStringLiteral("smbd and smbpasswd are needed (Debian package samba)");
        return false;
    }
    const QDir root(dir.path());
    // The log folder must exist before smbd's output file can be opened in it.
    for (const char *sub : {"state", "lock", "cache", "pid", "log", "private", "ncalrpc"})
        root.mkpath(QString::fromLatin1(sub));
    QFile::setPermissions(root.filePath(QStringLiteral("private")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    const QString conf = root.filePath(QStringLiteral("smb.conf"));
    QFile confFile(conf);
    if (!confFile.open(QIODevice::WriteOnly)
        || confFile.write(smbConf(dir.path(), address, port, share, QString::fromLatin1(factoryUser))) < 0) {
        *error = QStringLiteral("cannot write %1").arg(conf);
        return false;
    }
    // Closing flushes the buffered text, so smbpasswd reads a whole file.
    confFile.close();

    // The password goes in on standard input, twice, as smbpasswd -s reads it.
    QProcess add;
    add.start(smbpasswd, {QStringLiteral("-c"), conf, QStringLiteral("-s"), QStringLiteral("-a"),
                          QString::fromLatin1(factoryUser)});
    add.write(QByteArray(factoryPassword) + '\n' + factoryPassword + '\n');
    // Gives smbpasswd end of input once the pending bytes are written, so it cannot wait for more.
    add.closeWriteChannel();
    if (!add.waitForFinished(30000) || add.exitStatus() != QProcess::NormalExit || add.exitCode() != 0) {
        *error = QStringLiteral("smbpasswd failed: %1").arg(QString::fromLocal8Bit(add.readAllStandardError()).trimmed());
        return false;
    }

    // setpriv: smbd goes when the simulator goes, even when the simulator is killed.
    process.setStandardOutputFile(root.filePath(QStringLiteral("log/smbd.stdout")));
    process.setProcessChannelMode(QProcess::MergedChannels);
    // setpriv replaces itself with smbd, so the process id held here is smbd's own, as pid() and
    // stop() need. Without --foreground smbd would detach and this process would end.
    process.start(QStringLiteral("setpriv"), {QStringLiteral("--pdeathsig"), QStringLiteral("KILL"), QStringLiteral("--"),
                                              smbd, QStringLiteral("--foreground"),
                                              QStringLiteral("--debug-stdout"), QStringLiteral("-s"), conf});
    if (!process.waitForStarted(10000)) {
        *error = QStringLiteral("cannot start smbd: %1").arg(process.errorString());
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    // waitForStarted() proves only that setpriv was launched, so readiness is tested by
    // connecting. A refused connection returns at once; the 50 ms wait for an exit below then
    // paces the loop and notices a server that died early.
    while (clock.elapsed() < 20000) {
        QTcpSocket probe;
        probe.connectToHost(address, port);
        if (probe.waitForConnected(200))
            return true;
        if (process.state() == QProcess::NotRunning || process.waitForFinished(50)) {
            *error = QStringLiteral("smbd ended: %1").arg(tail(root.filePath(QStringLiteral("log/smbd.stdout"))));
            return false;
        }
    }
    *error = QStringLiteral("smbd does not answer on %1:%2").arg(address).arg(port);
    stop();
    return false;
}

void SmbdServer::stop()
{
    // Also keeps the kill below from process id 0: kill(-0) would signal the simulator's own
    // group.
    if (process.state() == QProcess::NotRunning)
        return;
    // In the foreground smbd leads a process group of its own with its per-connection
    // children: the whole group goes. (Never --no-process-group: the group would then be
    // the simulator's own.)
    const pid_t pid = static_cast<pid_t>(process.processId());
    ::kill(-pid, SIGTERM);
    // SIGTERM gets five seconds to work before SIGKILL; the second wait collects the ended child.
    if (!process.waitForFinished(5000)) {
        ::kill(-pid, SIGKILL);
        process.waitForFinished(5000);
    }
}

}  // namespace devsim
