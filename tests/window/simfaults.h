#pragma once
// Faults the window tests give a simulated device.

#include "devsim.h"

// The device answers block `index` with a refusal status.
inline devsim::Fault blockRefused(int index)
{
    devsim::Fault f;
    f.target = devsim::Target::Block;
    f.kind = devsim::FaultKind::Status;
    f.value = 2;
    f.blockIndex = index;
    return f;
}
