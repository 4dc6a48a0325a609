// The device queue on its own: simulated devices on pseudo-terminals, each given the same
// list of images. A device stops at its first image that does not succeed and the rest of
// its list is skipped with the reason; one device's trouble holds back no other; a stop
// ends a device (or all of them) at once; at most `jobs` devices run at a time.

#include "testmain.h"
#include "devicequeue.h"
#include "devsim.h"
#include "timetable.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <vector>

Q_DECLARE_METATYPE(morvex::ImageResult)

using morvex::DeviceQueue;
using morvex::ImageResult;
using morvex::RunEvent;
using K = morvex::RunEvent::Kind;

namespace {

QByteArray content(int size, int seed)
{
    QByteArray bytes(size, '\0');
    quint32 x = quint32(seed) * 2654435761u + 7;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = char((x >> 16) | 1);
    }
    return bytes;
}

devsim::Fault fault(const char *spec)
{
    devsim::Fault f;
    devsim::LoadFault load;
    QString error;
    if (!devsim::parseFault(QString::fromLatin1(spec), &f, &load, &error))
        qFatal("fault %s: %s", spec, qPrintable(error));
    return f;
}

// An image's end as the tests name it: "success", "skipped:after_failure", ...
QString ending(const RunEvent &e)
{
    QString s = QLatin1String(morvex::resultName(e.result));
    if (e.result == ImageResult::Skipped)
        s += QLatin1Char(':') + QLatin1String(morvex::skipReasonName(e.reason));
    return s;
}

// Everything a queue said, in the order the main thread received it.
struct Heard {
    QList<RunEvent> events;
    QList<int> finishedDevices;
    QList<RunEvent> runDone;  // the run's result, as the queue sent it
    int eventsBeforeRunDone = -1;

    QList<int> started(int device) const
    {
        QList<int> images;
        for (const RunEvent &e : events)
            if (e.kind == K::ImageStarted && e.device == device)
                images << e.image;
        return images;
    }
    QStringList endings(int device) const
    {
        QStringList list;
        for (const RunEvent &e : events)
            if (e.kind == K::ImageDone && e.device == device)
                list << ending(e);
        return list;
    }
    // Where in the stream the device's first and last events are.
    int first(int device) const
    {
        for (int i = 0; i < events.size(); ++i)
            if (events[i].device == device)
                return i;
        return -1;
    }
    int last(int device) const
    {
        for (int i = events.size() - 1; i >= 0; --i)
            if (events[i].device == device)
                return i;
        return -1;
    }
};

}  // namespace

class TestDeviceQueue : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;
    QStringList images;  // three FPGA images of 6, 5 and 4 blocks

    morvex::QueuePlan plan(const QStringList &ports, int jobs) const
    {
        morvex::QueuePlan p;
        p.jobs = jobs;
        for (const QString &port : ports) {
            morvex::DeviceSpec d;
            d.name = port;
            p.devices << d;
        }
        for (const QString &path : images)
            p.images << morvex::QueueImage{path, {}, {}};
        return p;
    }

    // Runs the queue to its end; `onEvent` may act on the queue (stop a device) as events
    // come, on the main thread, as a front end would.
    static Heard run(DeviceQueue &queue, const std::function<void(DeviceQueue &, const RunEvent &)> &onEvent = {})
    {
        Heard heard;
        QObject::connect(&queue, &DeviceQueue::event, &queue, [&](const RunEvent &e) {
            heard.events << e;
            if (onEvent)
                onEvent(queue, e);
        });
        QObject::connect(&queue, &DeviceQueue::deviceFinished, &queue, [&](int d) { heard.finishedDevices << d; });
        QObject::connect(&queue, &DeviceQueue::runDone, &queue, [&](const RunEvent &e) {
            heard.runDone << e;
            heard.eventsBeforeRunDone = heard.events.size();
        });
        QSignalSpy finished(&queue, &DeviceQueue::finished);
        queue.start();
        if (!queue.isFinished() && finished.isEmpty())
            finished.wait(60000);
        QCoreApplication::sendPostedEvents(&queue);
        return heard;
    }

    // The run's result is sent once, after every other event, with the counts of the
    // images' ends and each device's end as it was sent, the images it loaded added.
    static void checkRunDone(const Heard &heard, const morvex::QueueSummary &expected)
    {
        QCOMPARE(heard.runDone.size(), 1);
        QCOMPARE(heard.eventsBeforeRunDone, heard.events.size());
        const RunEvent &result = heard.runDone.first();
        QCOMPARE(result.kind, K::RunDone);
        QCOMPARE(result.summary.devices, expected.devices);
        for (int r = 0; r < 6; ++r) {
            QCOMPARE(result.summary.counts[r], expected.counts[r]);
            QCOMPARE(result.summary.deviceCounts[r], expected.deviceCounts[r]);
        }
        QCOMPARE(result.summary.refused, expected.refused);
        QCOMPARE(int(result.deviceEnds.size()), expected.devices);
        for (int d = 0; d < expected.devices; ++d) {
            const RunEvent &end = result.deviceEnds.at(size_t(d));
            QCOMPARE(end.kind, K::DeviceDone);
            QCOMPARE(end.device, d);
            QCOMPARE(end.imagesLoaded, int(heard.endings(d).count(QStringLiteral("success"))));
        }
    }

private slots:
    // A device's one result from its images', whatever their order.
    void deviceResultRule_data()
    {
        using R = ImageResult;
        QTest::addColumn<QList<ImageResult>>("images");
        QTest::addColumn<ImageResult>("device");
        QTest::newRow("skipped+success") << QList<R>{R::Skipped, R::Success} << R::Success;
        QTest::newRow("success+skipped") << QList<R>{R::Success, R::Skipped} << R::Success;
        QTest::newRow("skipped+would_load") << QList<R>{R::Skipped, R::WouldLoad} << R::WouldLoad;
        QTest::newRow("would_load+success") << QList<R>{R::WouldLoad, R::Success} << R::Success;
        QTest::newRow("success+failure") << QList<R>{R::Success, R::Failure} << R::Failure;
        QTest::newRow("failure+skipped") << QList<R>{R::Failure, R::Skipped} << R::Failure;
        QTest::newRow("interrupted+unconfirmed") << QList<R>{R::Unconfirmed, R::Interrupted} << R::Interrupted;
        QTest::newRow("failure+interrupted") << QList<R>{R::Interrupted, R::Failure} << R::Failure;
        QTest::newRow("success+unconfirmed") << QList<R>{R::Success, R::Unconfirmed} << R::Unconfirmed;
        QTest::newRow("all skipped") << QList<R>{R::Skipped, R::Skipped} << R::Skipped;
        QTest::newRow("success") << QList<R>{R::Success} << R::Success;
    }
    void deviceResultRule()
    {
        QFETCH(QList<ImageResult>, images);
        QFETCH(ImageResult, device);
        QCOMPARE(resultName(deviceResult(images)), resultName(device));
    }

    void initTestCase()
    {
        QVERIFY(dir.isValid());
        const int sizes[] = {6000, 5000, 4000};
        for (int i = 0; i < 3; ++i) {
            images << dir.filePath(QStringLiteral("FPGA_1_%1.bin").arg(QChar('A' + i)));
            QFile f(images.last());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content(sizes[i], i + 1));
        }
    }

    // Four devices in one queue, each a row: which images begin, how each ended, and the
    // counts of the whole run.
    void eachDeviceStopsAtItsFirstFailure()
    {
        struct Row {
            const char *name;
            const char *fault;           // a devsim fault, or none
            bool stopInSecondImage;      // stopDevice() once the second image is under way
            QList<int> started;
            QStringList endings;
        };
        // Blocks 0..5 are the first image's, 6..10 the second's (blocks counted over the
        // line, by the fault's skip).
        const Row rows[] = {
            {"succeeds", nullptr, false, {0, 1, 2}, {"success", "success", "success"}},
            {"refuses a block of the first image", "block:status=2:index=3", false, {0},
             {"failure", "skipped:after_failure", "skipped:after_failure"}},
            {"hangs up in the second image", "block:hangup:skip=8", false, {0, 1},
             {"success", "failure", "skipped:after_failure"}},
            {"stopped in the second image", "block:stall=4000:skip=8:count=1", true, {0, 1},
             {"success", "interrupted", "skipped:stopped"}},
        };
        std::vector<std::unique_ptr<devsim::Device>> devices;
        QStringList ports;
        for (const Row &row : rows) {
            devices.push_back(std::make_unique<devsim::Device>());
            ports << devices.back()->startSerial();
            QVERIFY(!ports.last().isEmpty());
            if (row.fault)
                devices.back()->addFault(fault(row.fault));
        }
        DeviceQueue queue(plan(ports, 0));
        const int stopped = 3;
        bool stopSent = false;
        const Heard heard = run(queue, [&](DeviceQueue &q, const RunEvent &e) {
            if (e.device == stopped && e.image == 1 && e.kind == K::Progress && e.bytes > 0 && !stopSent) {
                stopSent = true;
                q.stopDevice(stopped);
            }
        });
        QVERIFY(queue.isFinished());
        for (int i = 0; i < int(std::size(rows)); ++i) {
            const Row &row = rows[i];
            QVERIFY2(heard.started(i) == row.started, row.name);
            QVERIFY2(heard.endings(i) == row.endings, qPrintable(QStringLiteral("%1: %2").arg(
                                                           row.name, heard.endings(i).join(QLatin1Char(' ')))));
            QCOMPARE(heard.endings(i).size(), 3);
        }
        // The one that succeeded has every image whole: nothing of another device's.
        QVERIFY(devices[0]->imageMatches(content(4000, 3)));
        // The stopped device was stopped where it stood, and said where.
        int interruptions = 0;
        for (const RunEvent &e : heard.events) {
            if (e.kind != K::Interrupted)
                continue;
            ++interruptions;
            QCOMPARE(e.device, stopped);
            QCOMPARE(e.image, 1);
            QVERIFY2(e.text.startsWith(QLatin1String("block")), qPrintable(e.text));
            QVERIFY(!e.afterLoad);
        }
        QCOMPARE(interruptions, 1);
        // The failing ones carry their causes on their done events.
        for (const RunEvent &e : heard.events) {
            if (e.kind == K::ImageDone && e.result == ImageResult::Failure) {
                QVERIFY(e.cause.isSet());
                QCOMPARE(QByteArray(e.cause.code()), e.device == 1 ? QByteArray("refused") : QByteArray("line_closed"));
            }
        }
        const morvex::QueueSummary s = heard.runDone.value(0).summary;
        QCOMPARE(s.devices, 4);
        QCOMPARE(s.of(ImageResult::Success), 5);
        QCOMPARE(s.of(ImageResult::Failure), 2);
        QCOMPARE(s.of(ImageResult::Interrupted), 1);
        QCOMPARE(s.of(ImageResult::Skipped), 4);
        QCOMPARE(s.of(ImageResult::Unconfirmed), 0);
        QCOMPARE(s.refused, 0);
        QCOMPARE(heard.finishedDevices.size(), 4);
        checkRunDone(heard, s);
    }

    // One device at a time: the next begins only once the one before has ended, in the
    // order given; a stop of all then ends the running one and skips the queued ones,
    // which never begin.
    void oneAtATimeAndStopAll()
    {
        std::vector<std::unique_ptr<devsim::Device>> devices;
        QStringList ports;
        for (int i = 0; i < 4; ++i) {
            devices.push_back(std::make_unique<devsim::Device>());
            ports << devices.back()->startSerial();
        }
        // The third device holds a block of its first image until it is stopped.
        devices[2]->addFault(fault("block:stall=8000:skip=2:count=1"));
        morvex::QueuePlan p = plan(ports, 1);
        p.images = p.images.mid(0, 2);
        DeviceQueue queue(p);
        const Heard heard = run(queue, [](DeviceQueue &q, const RunEvent &e) {
            if (e.device == 2 && e.kind == K::Progress && e.bytes > 0)
                q.stopAll();
        });
        QVERIFY(queue.isFinished());
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(heard.endings(i), (QStringList{"success", "success"}));
            // Nothing of the next device before the last event of this one.
            QVERIFY2(heard.last(i) < heard.first(i + 1),
                     qPrintable(QStringLiteral("device %1 ends at %2, %3 begins at %4")
                                    .arg(i).arg(heard.last(i)).arg(i + 1).arg(heard.first(i + 1))));
        }
        QCOMPARE(heard.endings(2), (QStringList{"interrupted", "skipped:stopped"}));
        QCOMPARE(heard.started(3), QList<int>());
        QCOMPARE(heard.endings(3), (QStringList{"skipped:stopped", "skipped:stopped"}));
        QVERIFY(devices[3]->frames().isEmpty());
        QCOMPARE(heard.finishedDevices.mid(0, 3), (QList<int>{0, 1, 2}));
        const morvex::QueueSummary s = heard.runDone.value(0).summary;
        QCOMPARE(s.of(ImageResult::Success), 4);
        QCOMPARE(s.of(ImageResult::Interrupted), 1);
        QCOMPARE(s.of(ImageResult::Skipped), 3);
        checkRunDone(heard, s);
        QCOMPARE(heard.runDone.first().deviceEnds.at(1).imagesLoaded, 2);
    }
};

MORVEX_TEST(test_device_queue, TestDeviceQueue)
#include "test_device_queue.moc"
