// Paths from the user and the environment that are not what they claim: a FIFO, a link to
// one, a folder, a device, and keys that others may change. Each is refused with what it
// is, at once, and the program never waits on one where a stop signal goes unheard. A
// password through a pipe still works; a pipe that never writes is ended by SIGTERM.

#include "testmain.h"
#include "clitest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using clitest::Run;

// A hang is caught here; the refusals take a few milliseconds.
constexpr int hangBoundMs = 10000;

class CliHostileTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString bundle;  // unsigned, one image
    QString image;
    QString publicKey;
    QString fifo;

    QString path(const QString &name) const { return dir.filePath(name); }

    // A link the rows need; a failure shows as the row's wrong refusal, named here.
    static void linkOrWarn(const char *target, const char *link)
    {
        if (::symlink(target, link) != 0)
            qWarning("cannot make the link %s: %s", link, std::strerror(errno));
    }

    // `name` made as `kind`: "fifo", "link-fifo", "folder", "device" (a link to /dev/null),
    // "open-file" (a key of mode 0666), "open-folder" (a folder of mode 0777 holding a key).
    QString make(const QString &name, const QString &kind, const QString &keyName = QStringLiteral("key.pem"))
    {
        const QString p = path(name);
        const QByteArray native = QFile::encodeName(p);
        if (kind == QLatin1String("fifo"))
            ::mkfifo(native.constData(), 0600);
        else if (kind == QLatin1String("link-fifo"))
            linkOrWarn(QFile::encodeName(fifo).constData(), native.constData());
        else if (kind == QLatin1String("folder"))
            ::mkdir(native.constData(), 0700);
        else if (kind == QLatin1String("device"))
            linkOrWarn("/dev/null", native.constData());
        else if (kind == QLatin1String("open-file")) {
            QFile::copy(publicKey, p);
            ::chmod(native.constData(), 0666);
        } else if (kind == QLatin1String("open-folder")) {
            ::mkdir(native.constData(), 0700);
            QFile::copy(publicKey, p + QLatin1Char('/') + keyName);
            ::chmod(native.constData(), 0777);
            return p + QLatin1Char('/') + keyName;
        }
        return p;
    }

    // Runs morvex-cli; when it has not ended by itself within 3 s, SIGTERM asks it to, and
    // it must then end within the hang bound. `elapsedMs` is the whole run.
    Run runAnswering(const QStringList &args, const QProcessEnvironment &env, qint64 *elapsedMs, bool *termSent)
    {
        QProcess p;
        p.setProcessEnvironment(env);
        QElapsedTimer clock;
        clock.start();
        p.start(QStringLiteral(MORVEX_CLI_PATH), args);
        *termSent = false;
        if (!p.waitForFinished(3000) && p.state() == QProcess::Running) {
            if (!clitest::waitUntilCatching(p.processId(), SIGTERM, hangBoundMs))
                QTest::qFail("morvex-cli never took SIGTERM in hand", __FILE__, __LINE__);
            ::kill(pid_t(p.processId()), SIGTERM);
            *termSent = true;
        }
        const Run r = clitest::finish(p, hangBoundMs);
        *elapsedMs = clock.elapsed();
        return r;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        image = path(QStringLiteral("FPGA_1.bin"));
        QVERIFY(clitest::writeFile(image, clitest::pattern(2000, 1)));
        bundle = path(QStringLiteral("release.mvx"));
        const Run made = clitest::runCli({QStringLiteral("bundle"), QStringLiteral("create"), QStringLiteral("-o"), bundle,
                                          QStringLiteral("--release"), QStringLiteral("r1"), image});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        const QString privateKey = path(QStringLiteral("signing.pem"));
        publicKey = path(QStringLiteral("public.pem"));
        QCOMPARE(QProcess::execute(QStringLiteral("openssl"), {QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                                                               QStringLiteral("ed25519"), QStringLiteral("-out"), privateKey}),
                 0);
        QCOMPARE(QProcess::execute(QStringLiteral("openssl"), {QStringLiteral("pkey"), QStringLiteral("-in"), privateKey,
                                                               QStringLiteral("-pubout"), QStringLiteral("-out"), publicKey}),
                 0);
        ::chmod(QFile::encodeName(publicKey).constData(), 0644);
        fifo = make(QStringLiteral("the-fifo"), QStringLiteral("fifo"));
    }

    void hostilePathsAreRefusedAtOnce_data()
    {
        QTest::addColumn<QString>("option");  // --trust-key, keys-dir, keys-dir-entry, --history, --record, image
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");   // in the output
        QTest::addColumn<QString>("ending");   // "usage": one usage line; "done": the run's end

        const struct {
            const char *option;
            const char *ending;
            const char *kinds[6][2];
        } table[] = {
            {"--trust-key", "usage",
             {{"fifo", "a FIFO, not a regular file"},
              {"link-fifo", "a FIFO, not a regular file"},
              {"folder", "a folder, not a regular file"},
              {"device", "a character device, not a regular file"},
              {"open-file", "can be changed by others than its owner (mode 0666): chmod go-w"},
              {"open-folder", "can be changed by others than its owner (mode 0777): chmod go-w"}}},
            {"keys-dir", "done",
             {{"fifo", "is a FIFO, not a folder"},
              {"device", "is a character device, not a folder"},
              {"open-folder", "can be changed by others than its owner (mode 0777): chmod go-w"}}},
            {"keys-dir-entry", "done",
             {{"fifo", "a FIFO, not a regular file"},
              {"link-fifo", "a FIFO, not a regular file"},
              {"device", "a character device, not a regular file"},
              {"open-file", "can be changed by others than its owner (mode 0666): chmod go-w"}}},
            {"--history", "done",
             {{"fifo", "is a FIFO"}, {"link-fifo", "is a FIFO"}, {"folder", "is a folder"}, {"device", "is a device"}}},
            {"--record", "usage",
             {{"fifo", "a FIFO, neither a regular file nor a folder"},
              {"link-fifo", "a FIFO, neither a regular file nor a folder"},
              {"device", "a character device, neither a regular file nor a folder"}}},
            {"image", "done",
             {{"fifo", "a FIFO, not a regular file"},
              {"link-fifo", "a FIFO, not a regular file"},
              {"device", "a character device, not a regular file"}}},
            {"image", "usage", {{"folder", "a directory, not an image"}}},
        };
        for (const auto &row : table)
            for (const auto &k : row.kinds)
                if (k[0])
                    QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(QLatin1String(row.option), QLatin1String(k[0]))))
                        << row.option << k[0] << k[1] << row.ending;
    }

    void hostilePathsAreRefusedAtOnce()
    {
        QFETCH(QString, option);
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QFETCH(QString, ending);
        static int n = 0;
        const QString name = QStringLiteral("case%1").arg(++n);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MORVEX_KEYS_DIRS"), path(QStringLiteral("no-keys")));
        // No device is needed: nothing here may get as far as one, and a history or an
        // image refused leaves a port that is not there to fail.
        QStringList args{QStringLiteral("upgrade")};
        const QStringList port{QStringLiteral("--port"), path(QStringLiteral("no-port")), QStringLiteral("--json")};
        const QStringList noHistory{QStringLiteral("--no-history")};
        if (option == QLatin1String("--trust-key")) {
            args << bundle << port << noHistory << option << make(name, kind);
        } else if (option == QLatin1String("keys-dir")) {
            env.insert(QStringLiteral("MORVEX_KEYS_DIRS"), kind == QLatin1String("open-folder")
                                                               ? QFileInfo(make(name, kind)).absolutePath()
                                                               : make(name, kind));
            args << bundle << port << noHistory;
        } else if (option == QLatin1String("keys-dir-entry")) {
            const QString keys = path(name);
            QVERIFY(QDir().mkpath(keys));
            QVERIFY(QFile::copy(publicKey, keys + QStringLiteral("/a-good-key.pem")));
            make(name + QStringLiteral("/entry"), kind);
            env.insert(QStringLiteral("MORVEX_KEYS_DIRS"), keys);
            args << bundle << port << noHistory;
        } else if (option == QLatin1String("image")) {
            const QString folder = path(name);
            QVERIFY(QDir().mkpath(folder));
            args << make(name + QStringLiteral("/FPGA_1.bin"), kind) << port << noHistory;
        } else {
            args << image << port << option << make(name, kind);
            if (option != QLatin1String("--history"))
                args << noHistory;
        }

        qint64 elapsed = 0;
        bool termSent = false;
        const Run r = runAnswering(args, env, &elapsed, &termSent);
        qInfo("%s: ended after %lld ms%s", QTest::currentDataTag(), elapsed, termSent ? " (SIGTERM sent)" : "");
        QVERIFY2(r.exitCode != -1, "it did not end within the bound after SIGTERM");
        QVERIFY2(!termSent, "it waited on the path instead of refusing it");
        QVERIFY2(r.out.contains(reason.toUtf8()), r.out.constData());
        QVERIFY(!r.events.isEmpty());
        if (ending == QLatin1String("usage")) {
            QCOMPARE(r.events.size(), 1);
            QCOMPARE(r.events.first().value(QStringLiteral("event")).toString(), QStringLiteral("usage"));
            QCOMPARE(r.exitCode, 2);
        } else {
            QCOMPARE(r.events.first().value(QStringLiteral("event")).toString(), QStringLiteral("start"));
            QCOMPARE(r.events.last().value(QStringLiteral("event")).toString(), QStringLiteral("done"));
        }
        if (option.startsWith(QLatin1String("keys-dir"))) {
            // Refused as the bundle it would have checked, never as if no key were there.
            QCOMPARE(r.exitCode, 2);
            QCOMPARE(r.events.last().value(QStringLiteral("code")).toString(), QStringLiteral("bundle_invalid"));
            QVERIFY(!r.out.contains("unsigned and no trusted key"));
        }
    }

    // The share password may come through a pipe, named (as <(...) gives it) or standard
    // input ("-"); one whose writer never writes holds the run only until SIGTERM.
    void passwordThroughAPipe_data()
    {
        QTest::addColumn<bool>("standardInput");
        QTest::newRow("named pipe") << false;
        QTest::newRow("standard input") << true;
    }

    void passwordThroughAPipe()
    {
        QFETCH(bool, standardInput);
        const QString pipe = standardInput ? QString() : make(QStringLiteral("password-fifo"), QStringLiteral("fifo"));
        const QStringList args{QStringLiteral("upgrade"), image, QStringLiteral("--ip"), QStringLiteral("127.0.0.1"),
                               QStringLiteral("--json"), QStringLiteral("--no-history"),
                               QStringLiteral("--share-password-file"), standardInput ? QStringLiteral("-") : pipe};
        {
            QProcess p;
            p.start(QStringLiteral(MORVEX_CLI_PATH), args);
            QVERIFY(p.waitForStarted());
            // The writer of a <(...): it opens the pipe when the reader is there; or the
            // writer at the other end of standard input, which keeps it open.
            QProcess writer;
            if (standardInput)
                p.write("secret\n");
            else
                writer.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("printf 'secret\\n' > \"$1\""),
                                                    QStringLiteral("sh"), pipe});
            // The password was taken: the run begins (and goes on to a device that is not
            // there, which SIGTERM cuts short).
            QElapsedTimer waited;
            waited.start();
            QByteArray seen;
            while (!seen.contains("\"start\"") && p.state() == QProcess::Running && waited.elapsed() < hangBoundMs) {
                p.waitForReadyRead(100);
                seen += p.readAllStandardOutput();
            }
            QVERIFY2(seen.contains("\"start\""), (seen + p.readAllStandardError()).constData());
            if (!standardInput)
                QVERIFY2(writer.waitForFinished(hangBoundMs), "the pipe's writer did not end");
            ::kill(pid_t(p.processId()), SIGTERM);
            const Run r = clitest::finish(p, hangBoundMs);
            QVERIFY2(r.exitCode != -1, "the run did not end after SIGTERM");
        }
        {
            // Nobody ever writes (standard input stays open, empty).
            QProcess p;
            p.start(QStringLiteral(MORVEX_CLI_PATH), args);
            QVERIFY(p.waitForStarted());
            QVERIFY(!p.waitForFinished(500));  // waiting for the password
            // A loaded machine may still be loading the program's libraries after 500 ms.
            QVERIFY2(clitest::waitUntilCatching(p.processId(), SIGTERM, hangBoundMs), "morvex-cli never took SIGTERM in hand");
            QElapsedTimer clock;
            clock.start();
            ::kill(pid_t(p.processId()), SIGTERM);
            const Run r = clitest::finish(p, hangBoundMs);
            qInfo("a silent pipe: ended %lld ms after SIGTERM", clock.elapsed());
            QCOMPARE(r.exitCode, 128 + SIGTERM);
            QVERIFY2(r.events.isEmpty(), r.out.constData());  // stopped before the run began
        }
        if (standardInput)
            return;
        {
            // An empty password file is a usage error before the run begins, in the stream.
            const QString empty = path(QStringLiteral("empty.txt"));
            QVERIFY(clitest::writeFile(empty, QByteArray()));
            QStringList emptyArgs = args;
            emptyArgs.last() = empty;
            const Run r = clitest::runCli(emptyArgs, hangBoundMs);
            QCOMPARE(r.exitCode, 2);
            QCOMPARE(r.events.size(), 1);
            QCOMPARE(r.events.first().value(QStringLiteral("event")).toString(), QStringLiteral("usage"));
            QVERIFY2(r.out.contains("the password file is empty"), r.out.constData());
        }
    }
};

}  // namespace

MORVEX_TEST(test_cli_hostile, CliHostileTest)
#include "test_cli_hostile.moc"
