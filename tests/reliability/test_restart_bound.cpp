// A device whose every preparation reply asks for a restart: the line is given back and the
// step asked again five times, and the sixth request ends the run as a failure whose cause
// says so, for the secondary microcontroller and the SIL_H chip alike.

#include "testmain.h"
#include "serialrig.h"

#include <QtTest>

using namespace rig;
using devsim::FaultKind;
using devsim::Target;

class TestRestartBound : public QObject
{
    Q_OBJECT

private slots:
    void sixthRestart_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("frameMode");
        QTest::newRow("secondary") << "MCU_SUB_3_V1.bin" << 1;
        QTest::newRow("sil_h") << "SIL_H_a.bin" << 2;
    }

    void sixthRestart()
    {
        QFETCH(QString, file);
        QFETCH(int, frameMode);
        SerialRig rig;
        rig.device.addFault(fault(Target::Prepare, FaultKind::RestartFlag));
        const RunRecord r = rig.run(rig.writeImage(file, imageBytes(3000)), frameMode, 0.02);

        QCOMPARE(r.texts(), (QStringList{QStringLiteral("error update failed"), QStringLiteral("sendOver")}));
        QCOMPARE(r.outcome, morvex::RunOutcome::Failure);
        // The first request and five restarts: six copies of the first step, nothing after.
        QCOMPARE(commands(r.frames).size(), 6);
        QCOMPARE(blocks(r.frames).size(), 0);
        QVERIFY2(r.cause.text().contains(QLatin1String("restart")), qPrintable(r.cause.text()));
    }
};

MORVEX_TEST(test_restart_bound, TestRestartBound)
#include "test_restart_bound.moc"
