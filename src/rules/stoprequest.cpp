/*
 * Waits out a time in short slices measured against one clock, so oversleeping in a slice does not
 * lengthen the whole.
 */
#include "stoprequest.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

namespace morvex {

bool StopRequest::sleep(int ms) const
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (requested())
            return false;
        const qint64 left = ms - clock.elapsed();
        if (left <= 0)
            return true;
        // For 120 ms the slices are 50, 50 and about 20.
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(left, sliceMs)));
    }
}

}  // namespace morvex
