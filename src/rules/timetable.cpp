/*
 * Turns table values into the times really waited, through two independent atomic factors that
 * stay 1.0 until a test sets them.
 */
#include "timetable.h"

#include <atomic>
#include <cmath>

namespace morvex::times {

static std::atomic<double> scale{1.0};
static std::atomic<double> shareScale{1.0};

static int scaled(int tableValue, double s)
{
    if (s == 1.0)
        return tableValue;
    // A positive value stays at least 1 ms: 3 at scale 0.1 gives 1, not 0. Zero and negative
    // values pass unscaled.
    return tableValue <= 0 ? tableValue : std::max(1, static_cast<int>(std::lround(tableValue * s)));
}

int ms(int tableValue)
{
    return scaled(tableValue, scale.load(std::memory_order_relaxed));
}

void setTimeScaleForTests(double s)
{
    scale.store(s > 0 ? s : 1.0, std::memory_order_relaxed);
}

int shareMs(int tableValue)
{
    return scaled(tableValue, shareScale.load(std::memory_order_relaxed));
}

void setShareScaleForTests(double s)
{
    shareScale.store(s > 0 ? s : 1.0, std::memory_order_relaxed);
}

double timeScale()
{
    return scale.load(std::memory_order_relaxed);
}

}  // namespace morvex::times
