#include "sendthread.h"
#include "sharesession.h"

// TODO(network): libsmbclient session and copy.
bool SendThread::shareLogon(const QString &, const QByteArray &, const QByteArray &) { return false; }
void SendThread::shareLogoff(const QString &) {}
bool SendThread::copyToShare(const QByteArray &) { return false; }
