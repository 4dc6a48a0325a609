#pragma once
// The device's "upgrade" share through libsmbclient, as the share helper holds it: one
// logon, copies of images under fixed names, and the logoff. The helper is one thread
// in a process of its own, so the library (which keeps process-wide state and is not
// safe with several threads) serves exactly one device here.

#include <QByteArray>
#include <QString>
#include <functional>

struct _SMBCCTX;

namespace morvex {

class SmbShare
{
public:
    // The library's own messages, at debug level 0 only its complaints (never an account).
    using LogSink = std::function<void(const QByteArray &)>;

    // Sets up the library's process-wide state (its configuration, character sets,
    // interfaces) once, for every session forked after it: about 6 ms of processor time
    // that each logon would otherwise spend again. Opens no connection.
    static void prepareLibrary();

    explicit SmbShare(LogSink log);
    ~SmbShare();  // frees the context and shuts its connections down
    SmbShare(const SmbShare &) = delete;
    SmbShare &operator=(const SmbShare &) = delete;

    // The longest user name and password the library's authentication callback takes
    // (its buffers hold 256 bytes with the terminating zero).
    static constexpr int longestAccountField = 255;

    // Opens a context and authenticates to smb://address/upgrade (port 0: the library's
    // default). False, with errno set, when the share cannot be opened with this account.
    // A user or password over longestAccountField is never given to the library (the
    // callback gives nothing rather than cut it).
    bool logon(const QByteArray &address, const QByteArray &user, const QByteArray &password, int port);

    // The steps of a copy, told as they are reached: the temporary file opened, each piece
    // written (with the bytes written so far), every piece written and the close begun.
    enum class CopyStep { Opened, Wrote, Closing };
    using Progress = std::function<void(CopyStep, qint64 written)>;

    // Replaces smb://address/upgrade/<shareFileName> with the local file. The file is
    // written under a temporary name and renamed onto shareFileName only when complete,
    // so a failed or stopped copy leaves the previous file as it was. `stopRequested` is
    // asked between pieces. False with `problem` saying why.
    bool writeFile(const QByteArray &localPath, const QByteArray &shareFileName,
                   const std::function<bool()> &stopRequested, const Progress &progress, QByteArray *problem);

    // The account, for the library's authentication callback only.
    const QByteArray &user() const { return accountUser; }
    const QByteArray &password() const { return accountPassword; }
    void log(const QByteArray &text) const { logSink(text); }

private:
    QByteArray url(const QByteArray &fileName = {}) const;
    void removeLeftovers(const QByteArray &prefix);

    LogSink logSink;
    _SMBCCTX *context = nullptr;
    QByteArray address;
    QByteArray accountUser;
    QByteArray accountPassword;
};

}  // namespace morvex
