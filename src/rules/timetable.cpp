#include "timetable.h"

#include <atomic>
#include <cmath>

namespace morvex::times {

static std::atomic<double> scale{1.0};

int ms(int tableValue)
{
    const double s = scale.load(std::memory_order_relaxed);
    if (s == 1.0)
        return tableValue;
    return tableValue <= 0 ? tableValue : std::max(1, static_cast<int>(std::lround(tableValue * s)));
}

void setTimeScaleForTests(double s)
{
    scale.store(s > 0 ? s : 1.0, std::memory_order_relaxed);
}

double timeScale()
{
    return scale.load(std::memory_order_relaxed);
}

}  // namespace morvex::times
