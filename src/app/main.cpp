#include "protocol.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    protocol window;
    window.show();
    return app.exec();
}
