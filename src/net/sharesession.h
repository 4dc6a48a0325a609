#pragma once
// An open logon to the device's "upgrade" share, held by the worker until the logoff.
// It owns a libsmbclient context; the library is not safe when two threads use it at
// once, so every call into it goes through one process-wide lock (share.cpp).

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>
#include <functional>
#include <memory>

struct _SMBCCTX;

Q_DECLARE_LOGGING_CATEGORY(lcNet)

namespace morvex {

struct ShareSession {
    // Opens a context and authenticates to smb://address/upgrade; null when the share
    // cannot be opened with this account. The address must already be admitted.
    static std::unique_ptr<ShareSession> open(const QString &address, const QByteArray &user,
                                              const QByteArray &password);
    ~ShareSession();  // frees the context and shuts its connections down

    // Replaces smb://address/upgrade/<shareFileName> with the local file; false on any
    // failure (the reason goes to the morvex.net debug log). The file is written under a
    // temporary name and renamed onto shareFileName only when complete, so a failed copy
    // leaves the previous file as it was.
    // A copy stops between its pieces when `stopRequested` says so (and fails, leaving the
    // previous image in place).
    bool writeFile(const QString &localPath, const QByteArray &shareFileName,
                   const std::function<bool()> &stopRequested = {});
    // ".<shareFileName>.partial-": the start of the temporary names of copies in progress.
    static QByteArray partialPrefix(const QByteArray &shareFileName);

    QString address;
    _SMBCCTX *context = nullptr;
    // Handed to the library only through its authentication callback.
    QByteArray user;
    QByteArray password;
};

// Tests only: the SMB port of the next logons (0: the library's default). Where a test
// cannot have a network namespace of its own its server listens on a free port.
void setSharePortForTests(int port);

}  // namespace morvex
