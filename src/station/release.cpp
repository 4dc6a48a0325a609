#include "release.h"

#include "bundle.h"
#include "runadmission.h"

namespace morvex::station {

bool prepareRelease(const QStringList &files, const ReleaseOptions &options, StationPlan *plan,
                    std::unique_ptr<bundle::Bundle> *opened, QString *error)
{
    RunRequest request;
    request.devices = plan->slotList;
    request.files = files;
    if (!loadTrust(options.trustKeys, &request.trust, &request.trustWarnings, error))
        return false;
    request.allowUnsigned = options.allowUnsigned;
    request.readImages = true;
    RunPlan admitted = admitRun(request);
    if (admitted.refused()) {
        const bundle::Error &e = admitted.refusal;
        *error = e.code == QLatin1String(usageCode)
                     ? e.text
                     : QStringLiteral("the bundle is refused (%1, rule %2): %3").arg(e.code, e.rule, e.text);
        return false;
    }
    plan->images = admitted.queue.images;
    plan->sha256s = admitted.queue.sha256s;
    plan->bundle = admitted.queue.bundle;
    plan->release = admitted.release;
    plan->requiresMcu = admitted.queue.requiresMcu;
    plan->releaseSha256 = admitted.releaseSha256;
    *opened = std::move(admitted.bundle);
    return true;
}

}  // namespace morvex::station
