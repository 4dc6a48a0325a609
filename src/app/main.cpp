#include "manydevices.h"
#include "protocol.h"
#include "stationwindow.h"

#include <QApplication>
#include <cstdio>
#include <memory>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setWindowIcon(protocol::applicationIcon());
    // Lets a Wayland desktop match the window to its desktop entry (and its icon).
    QGuiApplication::setDesktopFileName(QStringLiteral("morvex"));
    // --devices opens the window for many devices at once in place of the one-device window.
    std::unique_ptr<QWidget> window;
    const QStringList args = app.arguments();
    // --station opens the window for a production station, its slots and release given
    // after it (or chosen in its form).
    if (args.size() > 1 && args.at(1) == QLatin1String("--station")) {
        StationOptions options;
        QString error;
        if (!morvex::station::readStationOptions(args.mid(2), morvex::station::OptionsFor::Window, &options, &error)) {
            fprintf(stderr, "morvex --station: %s\n", qPrintable(error));
            return 2;
        }
        window = std::make_unique<StationWindow>(options);
    } else if (args.contains(QStringLiteral("--devices")))
        window = std::make_unique<ManyDevices>();
    else
        window = std::make_unique<protocol>();
    window->show();
    return app.exec();
}
