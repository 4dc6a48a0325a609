#pragma once
// What the command line's process tests share: running morvex-cli (and reading its JSON
// lines), and images with bytes that tell one device's image from another's.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace clitest {

struct Run {
    int exitCode = -1;  // -1: it did not end by itself in time, or crashed
    QByteArray out;
    QByteArray err;
    QList<QJsonObject> events;
    // The JSON events of one kind ("done", "error", ...), and the "done" of one device.
    QList<QJsonObject> named(const QString &event) const;
};

// Waits for the process and reads its output. A --json run of morvex-cli that ended by
// itself must end its stream as documented (jsonStreamProblem); the current test fails
// when it does not.
Run finish(QProcess &p, int timeoutMs);
// What is wrong with the end of a JSON stream; empty when nothing is: a usage error is one
// line, a stream that starts ends with done or summary, and a refusal's done carries its
// code and cause.
QString jsonStreamProblem(const Run &r);
// morvex-cli with these arguments; `program` goes before it (setpriv ...) when given.
Run runCli(const QStringList &args, int timeoutMs = 60000, const QStringList &program = {},
           const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
// Keeps the JSON lines of a run read by the test itself (not through finish) for the
// schema test.
void keepJson(const QStringList &arguments, const QByteArray &out);
// Waits until the process has a handler of its own for `signal` (its SigCgt in /proc), so
// that a signal sent now reaches the program and not the default action, which would end a
// program still loading its libraries at once; false after timeoutMs.
bool waitUntilCatching(qint64 pid, int signal, int timeoutMs);
QStringList asUser(const QString &user);  // setpriv as an unprivileged user
QByteArray pattern(int size, quint32 seed);
bool writeFile(const QString &path, const QByteArray &bytes);

}  // namespace clitest
