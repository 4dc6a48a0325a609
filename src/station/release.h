#pragma once
// The release a station loads, prepared once before it starts: a bundle opened and checked
// whole (kept open, its images staged, for as long as the station runs), or loose images,
// each naming a part that loads over every slot's link. Fills the plan's images, their
// SHA-256s, the release's name and SHA-256 and the bundle's requirements.

#include "station.h"

#include <QStringList>
#include <memory>

namespace morvex::bundle {
class Bundle;
}

namespace morvex::station {

struct ReleaseOptions {
    QStringList trustKeys;       // key files trusted beside the installed ones
    bool allowUnsigned = false;
};

// `plan->slotList` must be set (the links decide which parts may load). False with the
// reason when the release is refused.
bool prepareRelease(const QStringList &files, const ReleaseOptions &options, StationPlan *plan,
                    std::unique_ptr<morvex::bundle::Bundle> *bundle, QString *error);

}  // namespace morvex::station
