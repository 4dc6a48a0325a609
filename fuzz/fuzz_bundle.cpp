// Release bundles from outside: the manifest's JSON, and whole archives read from memory
// (tar, gzip, any bytes). A manifest that is taken reads back the same from its own JSON.

#include "bundle.h"

#include <QByteArray>

using namespace morvex::bundle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    Error error;
    if (const std::optional<Manifest> m = Manifest::parse(bytes, &error)) {
        const std::optional<Manifest> again = Manifest::parse(m->toJson(), &error);
        if (!again || again->toJson() != m->toJson() || again->totalBytes() != m->totalBytes())
            __builtin_trap();
        if (m->totalBytes() > maxImagesBytes)
            __builtin_trap();
        checkForLink(*m, 1);
        checkForLink(*m, 2);
    } else if (error.code != QLatin1String(invalidCode) || error.rule.isEmpty()) {
        __builtin_trap();
    }

    OpenOptions options;
    options.stageImages = false;
    static const TrustStore noKeys;
    const std::unique_ptr<Bundle> b = Bundle::openBytes(bytes, noKeys, options, &error);
    if (b) {
        // Taken: every listed image was there with its checksum.
        if (b->manifest().images.isEmpty() || b->signature().state == Signature::State::Bad)
            __builtin_trap();
    } else if (error.rule.isEmpty() || error.text.isEmpty()) {
        __builtin_trap();
    }
    return 0;
}
