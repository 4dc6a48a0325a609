#include "sendthread.h"

// TODO(network): load command and progress.
void SendThread::netLoad13(const QByteArray &, int, int, int) {}
void SendThread::netLoad18(const QByteArray &, int, int, int) {}
void SendThread::appendLoadParameters(unsigned char *) {}
quint32 SendThread::imageByteSum(const QByteArray &) { return 0; }
void SendThread::followLoadProgress(QTcpSocket *) {}
void SendThread::netUpgradeMainMcu() {}
void SendThread::netUpgradeSilL() {}
void SendThread::netUpgradeFpga() {}
void SendThread::netUpgradeCoprocessor() {}
void SendThread::netUpgradeIpModule() {}
