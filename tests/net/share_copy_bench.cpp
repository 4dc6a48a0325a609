// One timed copy of an image to the device's share with copyToShare, for
// bench/share-copy.sh. The logon is made first and is not timed.
//
//   share_copy_bench ADDRESS PASSWORD_FILE IMAGE
//
// prints the milliseconds the copy took. The account is root; the password is read from
// the file so that it never stands on a command line.

#include "sendthread.h"
#include "sharehelper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    morvex::setShareHelperForTests(QStringLiteral(MORVEX_SHARE_HELPER));
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ADDRESS PASSWORD_FILE IMAGE\n", argv[0]);
        return 2;
    }
    const QString address = QString::fromLocal8Bit(argv[1]);
    QFile passwordFile(QString::fromLocal8Bit(argv[2]));
    if (!passwordFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read the password file\n");
        return 2;
    }
    const QByteArray password = passwordFile.readLine().trimmed();

    SendThread worker;
    worker.setIpAddress(address);
    worker.setFilePath(QString::fromLocal8Bit(argv[3]));
    if (!worker.shareLogon(address, "root", password)) {
        std::fprintf(stderr, "logon to //%s/upgrade failed\n", argv[1]);
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    const bool copied = worker.copyToShare("firmware_mcu.bin");
    const double ms = clock.nsecsElapsed() / 1e6;
    worker.shareLogoff(address);
    if (!copied) {
        std::fprintf(stderr, "copy failed\n");
        return 1;
    }
    std::printf("%.1f\n", ms);
    return 0;
}
