#pragma once
// Skips that say why, and that cannot hide a broken test machine.
//
// MORVEX_SKIP_MISSING(reason): the test cannot run for want of something the test command
// itself installs or creates (a network namespace, smbd, a tool of scripts/install-deps.sh).
// On a developer's machine it skips with the reason; with the environment variable CI set
// it fails with the reason instead, since there the absence is a fault of the set-up and
// a skip would pass it silently.
//
// MORVEX_PART_MISSING(reason): the same for one part of a test, which goes on without it.
//
// MORVEX_SKIP(reason): a skip by design (what a sanitizer cannot follow, a case that means
// nothing as root, no lock folder on this system).
//
// Both write "MORVEX-SKIP: <test> <function>(<row>): <reason>" to the file named by
// MORVEX_SKIP_LOG when it is set, so that the test command can list every skip at the end
// (CTest shows no output of a test that passed). tests/skip.sh does the same for scripts.

#include <QByteArray>
#include <QString>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include "testmain.h"

namespace testmain {

inline bool underCi() { return !qEnvironmentVariableIsEmpty("CI"); }

inline QString skipLine(const QString &reason)
{
    QString where = QString::fromUtf8(currentName());
    if (const char *function = QTest::currentTestFunction())
        where += QLatin1Char(' ') + QString::fromLatin1(function);
    if (const char *row = QTest::currentDataTag())
        where += QLatin1Char('(') + QString::fromUtf8(row) + QLatin1Char(')');
    return QStringLiteral("MORVEX-SKIP: %1: %2\n").arg(where, reason);
}

// One write with O_APPEND: tests running side by side never mix their lines.
inline void logSkip(const QString &reason)
{
    const QByteArray path = qgetenv("MORVEX_SKIP_LOG");
    if (path.isEmpty())
        return;
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const QByteArray line = skipLine(reason).toUtf8();
    const ssize_t written = ::write(fd, line.constData(), size_t(line.size()));
    (void)written;
    ::close(fd);
}

}  // namespace testmain

#define MORVEX_SKIP(reason) \
    do { \
        const QString morvexSkipReason = (reason); \
        testmain::logSkip(morvexSkipReason); \
        QSKIP(qPrintable(morvexSkipReason)); \
    } while (0)

#define MORVEX_SKIP_MISSING(reason) \
    do { \
        const QString morvexSkipReason = (reason); \
        if (testmain::underCi()) \
            QFAIL(qPrintable(QStringLiteral("CI is set, so this is no reason to skip: ") + morvexSkipReason)); \
        testmain::logSkip(morvexSkipReason); \
        QSKIP(qPrintable(morvexSkipReason)); \
    } while (0)

#define MORVEX_PART_MISSING(reason) \
    do { \
        const QString morvexSkipReason = (reason); \
        if (testmain::underCi()) \
            QFAIL(qPrintable(QStringLiteral("CI is set, so this is no reason to leave a part out: ") + morvexSkipReason)); \
        testmain::logSkip(morvexSkipReason); \
        qInfo("part left out: %s", qPrintable(morvexSkipReason)); \
    } while (0)
