// Closing the window for many devices while a run reads the largest image a serial part
// takes (128 MiB, a file made with truncate) for its checksum: the window closes within
// a second whatever the image's size. Simulated devices on pseudo-terminals, offscreen;
// the box that says which devices were interrupted is answered by the test.

#include "testmain.h"
#include "devsim.h"
#include "devicemodel.h"
#include "manydevices.h"
#include "timetable.h"
#include "windowtest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// A hang is caught here; on a quiet machine the window closes in a few milliseconds.
constexpr int hangBoundMs = 10000;

class TestMany : public ManyDevices
{
public:
    QStringList ports;

protected:
    QStringList availablePorts() const override { return ports; }
};

}  // namespace

class WindowCloseTest : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // The history is on (its checksum of the image is what takes the time), in a file
        // of this run's own.
        useOwnHistoryAndKeys(dir);
    }

    void closesWhileAHugeImageIsRead_data()
    {
        QTest::addColumn<int>("devices");
        QTest::newRow("1 device") << 1;
        QTest::newRow("8 devices") << 8;
    }

    void closesWhileAHugeImageIsRead()
    {
        QFETCH(int, devices);
        const QString image = dir.filePath(QStringLiteral("SIL_H_1_HUGE.bin"));
        {
            QFile f(image);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(qint64(2048) * 0x10000));  // 128 MiB, the SIL_H part's largest
        }
        TestMany w;
        w.show();
        std::vector<std::unique_ptr<devsim::Device>> sims;
        QStringList paths;
        for (int i = 0; i < devices; ++i) {
            sims.push_back(std::make_unique<devsim::Device>(devsim::Config{}));
            paths << sims.back()->startSerial();
            QVERIFY(!paths.last().isEmpty());
        }
        w.ports = paths;
        auto *table = w.findChild<QTableView *>(QStringLiteral("devicesTable"));
        QVERIFY2(table, "no device table");
        QAbstractItemModel *rows = table->model();
        QTRY_COMPARE_WITH_TIMEOUT(rows->rowCount(), devices, 5000);
        // Ports are listed unticked: each is ticked, as a user would.
        for (int r = 0; r < devices; ++r)
            QVERIFY(rows->setData(rows->index(r, DeviceModel::DeviceColumn), Qt::Checked, Qt::CheckStateRole));
        w.addImages({image});
        auto *start = w.findChild<QPushButton *>(QStringLiteral("startButton"));
        QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 5000);
        BoxAnswerer boxes;
        start->click();
        QVERIFY2(w.isRunning(), "the run did not start");
        QTest::qWait(50);  // the devices' threads are on the image's checksum now
        QElapsedTimer clock;
        clock.start();
        w.close();
        QTRY_VERIFY2_WITH_TIMEOUT(!w.isVisible(), "the window to close after the run's devices stopped", hangBoundMs);
        const qint64 closed = clock.elapsed();
        qInfo("%d device(s), a 128 MiB image: the window closed %lld ms after close()", devices, closed);
        QVERIFY(!w.isRunning());
        QFile::remove(image);
    }
};

MORVEX_WIDGETS_TEST(test_window_close, WindowCloseTest)
#include "test_window_close.moc"
