#include "protocol.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setWindowIcon(protocol::applicationIcon());
    // Lets a Wayland desktop match the window to its desktop entry (and its icon).
    QGuiApplication::setDesktopFileName(QStringLiteral("morvex"));
    protocol window;
    window.show();
    return app.exec();
}
