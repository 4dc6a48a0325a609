#include "sendthread.h"

// TODO(serial): the six serial procedures.
void SendThread::upgradeMainMcu() {}
void SendThread::upgradeSubMcu() {}
void SendThread::upgradeFpga() {}
void SendThread::upgradeEdid() {}
void SendThread::upgradeSilL() {}
void SendThread::upgradeSilH() {}
