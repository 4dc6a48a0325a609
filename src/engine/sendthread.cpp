/*
 * Runs one upgrade on the worker's own thread, from the settings stored by the setters to the
 * closing sendOver signal. run() clears the flags of the run before, picks a procedure from the
 * file name and link mode, and hands it to callProcedure(). On the network link a share logon and
 * logoff surround the procedure. Errors and the success point leave flags behind, from which
 * outcome() works out the result. The setters take no lock, so they belong before start(), not
 * during a run.
 */
#include "sendthread.h"

#include "filenames.h"
#include "shareaccount.h"
#include "sharesession.h"

#include <QFileInfo>
#include <QMetaType>
#include <cstdio>

using namespace morvex;

SendThread::SendThread()
    : QThread(nullptr)
{
    // The text signals carry bare pointers; registering the type lets them queue.
    qRegisterMetaType<const char *>("const char*");
}

SendThread::~SendThread() = default;

void SendThread::setFilePath(const QString &path) { filePath = path; }
void SendThread::setPortName(const QString &name) { portName = name; }
void SendThread::setIpAddress(const QString &address) { ipAddress = address; }
void SendThread::setFrameMode(qint32 mode) { frameMode = mode; }
void SendThread::setLinkMode(qint32 mode) { linkMode = mode; }
void SendThread::setBaudRate(qint32 rate) { baudRate = rate; }

// Marks the account as given even when both values are empty, so run() then does not fall back on
// loadShareAccount().
void SendThread::setShareAccount(const QByteArray &user, const QByteArray &password)
{
    shareUser = user;
    sharePassword = password;
    shareAccountGiven = true;
}

// The signal carries only the pointer, so the text must stay valid until the receiver has read it,
// as a string literal does.
void SendThread::fail(const char *text)
{
    errorEmitted = true;
    emit errMessage(text);
}

RunOutcome SendThread::outcome() const
{
    // An error outranks the success point: a run that passed it and then failed counts as Failure.
    if (errorEmitted)
        return RunOutcome::Failure;
    return reachedSuccess ? RunOutcome::Success : RunOutcome::Unconfirmed;
}

void SendThread::emitVersion(const char *versionText)
{
    // One run emits the version at most once, after which nothing writes the buffer
    // again until the next run; the window reads it when the queued signal arrives.
    std::snprintf(versionBuffer, sizeof versionBuffer, "MCU: %s", versionText);
    emit versionSignal(versionBuffer);
}

void SendThread::callProcedure(Procedure p)
{
    if (testSeam && testSeam->procedure) {
        testSeam->procedure(p);
        return;
    }
    switch (p) {
    case Procedure::None: break;
    case Procedure::MainMcu: upgradeMainMcu(); break;
    case Procedure::SubMcu: upgradeSubMcu(); break;
    case Procedure::Fpga: upgradeFpga(); break;
    case Procedure::Edid: upgradeEdid(); break;
    case Procedure::SilL: upgradeSilL(); break;
    case Procedure::SilH: upgradeSilH(); break;
    case Procedure::NetMainMcu: netUpgradeMainMcu(); break;
    case Procedure::NetSilL: netUpgradeSilL(); break;
    case Procedure::NetFpga: netUpgradeFpga(); break;
    case Procedure::NetCoprocessor: netUpgradeCoprocessor(); break;
    case Procedure::NetIpModule: netUpgradeIpModule(); break;
    }
}

void SendThread::run()
{
    errorEmitted = false;
    reachedSuccess = false;
    // Only the name counts for the choice, not the folder: /tmp/a.bin is judged as a.bin.
    const QString fileName = QFileInfo(filePath).fileName();
    const Procedure procedure = procedureFor(fileName, linkMode);

    if (linkMode == 2) {
        const auto logoff = [this] {
            if (testSeam && testSeam->shareLogoff)
                testSeam->shareLogoff(ipAddress);
            else
                shareLogoff(ipAddress);
        };
        logoff();  // a session left from an earlier run
        const ShareAccount account = shareAccountGiven ? ShareAccount{shareUser, sharePassword}
                                                       : loadShareAccount();
        const bool loggedOn = testSeam && testSeam->shareLogon
            ? testSeam->shareLogon(ipAddress, account.user, account.password)
            : shareLogon(ipAddress, account.user, account.password);
        // Without a logon no procedure runs; sendOver still follows the error, as on the other
        // paths out of run().
        if (!loggedOn) {
            fail("network error!");
            emit sendOver();
            return;
        }
        if (procedure != Procedure::None)
            callProcedure(procedure);
        logoff();
        emit sendOver();
        return;
    }

    if (procedure != Procedure::None)
        callProcedure(procedure);
    // The image opened by SerialProcedure stays open until here; the null pointer keeps a later
    // run from closing it twice.
    if (firmwareFile) {
        std::fclose(firmwareFile);
        firmwareFile = nullptr;
    }
    emit sendOver();
}
