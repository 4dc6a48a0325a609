#include "clitest.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QThread>

namespace clitest {

namespace {

// Every line a --json run printed, kept for the schema test (tests/cli/json_lines.py) in
// the file MORVEX_JSON_LOG names, one record a line: the arguments and the line as printed.
// The file is begun anew by the first run of this process, so that it holds one test's
// lines from its latest run.
void keepJsonLines(QStringList arguments, const QByteArray &out)
{
    // morvex-cli's own, also when it ran under another program (setpriv ... morvex-cli ...).
    const int cli = arguments.indexOf(QStringLiteral(MORVEX_CLI_PATH));
    if (cli >= 0)
        arguments = arguments.mid(cli + 1);
    const QString path = qEnvironmentVariable("MORVEX_JSON_LOG");
    const bool json = arguments.contains(QStringLiteral("--json"));
    if (path.isEmpty() || !json)
        return;
    static bool begun = false;
    QFile log(path);
    if (!log.open(begun ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning("cannot write the JSON lines' log %s", qPrintable(path));
        return;
    }
    begun = true;
    QByteArray records;
    for (const QByteArray &line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject record{{QStringLiteral("args"), QJsonArray::fromStringList(arguments)},
                                 {QStringLiteral("line"), QString::fromUtf8(line)}};
        records += QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    }
    log.write(records);
}

}  // namespace

QList<QJsonObject> Run::named(const QString &event) const
{
    QList<QJsonObject> found;
    for (const QJsonObject &e : events)
        if (e.value(QStringLiteral("event")).toString() == event)
            found << e;
    return found;
}

QString jsonStreamProblem(const Run &r)
{
    if (r.events.isEmpty())
        return QString();  // stopped before its first line, or a command without JSON lines
    QStringList kinds;
    for (const QJsonObject &e : r.events)
        kinds << e.value(QStringLiteral("event")).toString();
    if (kinds.contains(QStringLiteral("usage")) && kinds.size() > 1)
        return QStringLiteral("a usage error is one line and nothing else, not %1").arg(kinds.join(QLatin1Char(' ')));
    if (kinds.first() != QLatin1String("start"))
        return QString();
    const QJsonObject &last = r.events.last();
    if (kinds.last() != QLatin1String("done") && kinds.last() != QLatin1String("summary"))
        return QStringLiteral("a stream that starts ends with done or summary, not %1").arg(kinds.last());
    if (r.exitCode == 2 && kinds.last() == QLatin1String("done")
        && (!last.contains(QStringLiteral("code")) || !last.contains(QStringLiteral("cause"))))
        return QStringLiteral("a refusal's done carries code and cause");
    return QString();
}

bool waitUntilCatching(qint64 pid, int signal, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    do {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return false;  // gone
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("SigCgt:") && (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1)
                return true;
        QThread::msleep(10);
    } while (clock.elapsed() < timeoutMs);
    return false;
}

Run finish(QProcess &p, int timeoutMs)
{
    Run r;
    // A process started earlier may have ended already while the test's event loop ran
    // (a qWait, a QTRY): waitForFinished then answers false at once, as if it had hung.
    // One that never started has not ended.
    const bool ended = p.state() == QProcess::NotRunning ? p.error() != QProcess::FailedToStart
                                                         : p.waitForFinished(timeoutMs);
    if (!ended) {
        p.kill();
        p.waitForFinished();
    } else {
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    keepJsonLines(p.arguments(), r.out);
    for (const QByteArray &line : r.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (!o.isEmpty())
            r.events << o;
    }
    // Every --json run of morvex-cli in the suite, whatever the test looks at: its stream
    // ends as documented.
    const QStringList args = QStringList{p.program()} + p.arguments();
    if (r.exitCode != -1 && args.contains(QStringLiteral("--json")) && args.contains(QStringLiteral(MORVEX_CLI_PATH))) {
        const QString problem = jsonStreamProblem(r);
        if (!problem.isEmpty())
            QTest::qFail(qPrintable(QStringLiteral("the JSON stream of %1: %2").arg(args.join(QLatin1Char(' ')), problem)),
                         __FILE__, __LINE__);
    }
    return r;
}

Run runCli(const QStringList &args, int timeoutMs, const QStringList &program, const QProcessEnvironment &env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    if (program.isEmpty())
        p.start(QStringLiteral(MORVEX_CLI_PATH), args);
    else
        p.start(program.first(), program.mid(1) + QStringList{QStringLiteral(MORVEX_CLI_PATH)} + args);
    return finish(p, timeoutMs);
}

QStringList asUser(const QString &user)
{
    return {QStringLiteral("setpriv"), QStringLiteral("--reuid=") + user, QStringLiteral("--regid=nogroup"),
            QStringLiteral("--clear-groups"), QStringLiteral("--")};
}

QByteArray pattern(int size, quint32 seed)
{
    QByteArray bytes(size, '\0');
    quint32 x = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = char((x >> 16) | 1);  // no zero bytes: the device cannot tell them from padding
    }
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

void keepJson(const QStringList &arguments, const QByteArray &out)
{
    keepJsonLines(arguments, out);
}

}  // namespace clitest
