// Measures the window for bench/resources.sh (run offscreen):
//
//   morvex-window-probe shown
//       builds the window, shows it, waits until it is exposed, prints the wall clock
//       then (microseconds since the epoch) and the milliseconds since main() began.
//   morvex-window-probe upgrade PORT IMAGE
//       drives one upgrade through the window as a user would (port list, file, upgrade
//       button, every message box answered), exits when the run is over and prints the
//       peak resident size in KiB and the run's end (the last message box's text).

#include "../tests/window/windowtest.h"

#include <QElapsedTimer>
#include <QProgressBar>
#include <QWindow>

#include <cstdio>
#include <ctime>
#include <sys/resource.h>

int main(int argc, char **argv)
{
    QElapsedTimer clock;
    clock.start();
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);

    if (mode == QLatin1String("shown")) {
        protocol w;
        w.show();
        while (!w.windowHandle() || !w.windowHandle()->isExposed())
            app.processEvents(QEventLoop::WaitForMoreEvents, 5);
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::printf("%lld %lld\n", static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000,
                    static_cast<long long>(clock.elapsed()));
        return 0;
    }

    if (mode != QLatin1String("upgrade") || args.size() != 4) {
        std::fprintf(stderr, "usage: %s shown | upgrade PORT IMAGE\n", argv[0]);
        return 2;
    }
    TestWindow w;
    w.show();
    BoxAnswerer boxes(w.statusBox());
    w.ports = QStringList{args.at(2)};
    QMetaObject::invokeMethod(&w, "timeoutSlot");
    w.chooseFile(args.at(3));
    QObject::connect(w.upgradeWorker(), &QThread::finished, &app, [&app] {
        // Let the queued end of run reach the window first.
        QTimer::singleShot(100, &app, &QCoreApplication::quit);
    });
    auto *button = w.findChild<QPushButton *>(QStringLiteral("upgradeButton"));
    if (!button)
        return 1;
    button->click();
    app.exec();

    const auto *bar = w.findChild<QProgressBar *>(QStringLiteral("progressBar"));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%ld KiB peak, progress %d/%d, status texts: %s\n", usage.ru_maxrss, bar ? bar->value() : -1,
                bar ? bar->maximum() : -1, qPrintable(boxes.statusTexts.join(QStringLiteral(" | "))));
    return bar && bar->value() == bar->maximum() ? 0 : 1;
}
