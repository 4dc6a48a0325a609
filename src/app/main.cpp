#include "manydevices.h"
#include "protocol.h"

#include <QApplication>
#include <memory>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setWindowIcon(protocol::applicationIcon());
    // Lets a Wayland desktop match the window to its desktop entry (and its icon).
    QGuiApplication::setDesktopFileName(QStringLiteral("morvex"));
    // --devices opens the window for many devices at once in place of the one-device window.
    std::unique_ptr<QWidget> window;
    if (app.arguments().contains(QStringLiteral("--devices")))
        window = std::make_unique<ManyDevices>();
    else
        window = std::make_unique<protocol>();
    window->show();
    return app.exec();
}
