/*
 * Picks the platform in use: a replacement installed by a test, else a LinuxPlatform built lazily.
 * Also runs the single-instance start: the marker, then a hand-over to a running copy or listening
 * for later starts.
 */
#include "platform/Platform.h"

#include "platform/LinuxPlatform.h"

#include <atomic>

namespace quill {

namespace {

// Atomic so that platform() can read it while a test swaps it. The object it points to is not
// owned.
std::atomic<Platform *> replacementPlatform{nullptr};

} // namespace

Platform &platform()
{
    if (Platform *replacement = replacementPlatform.load())
        return *replacement;
    static LinuxPlatform linuxPlatform;
    return linuxPlatform;
}

InstanceStart ClaimSingleInstance(Platform &platform, const QString &marker, const QString &title,
                                  ActivationHandler onActivate, const QByteArray &mail)
{
    if (platform.instanceMarkerExists(marker)) {
        if (platform.activateRunningInstance(title, mail))
            return InstanceStart::HandedOver;
    } else if (!platform.addInstanceMarker(marker)) {
        return InstanceStart::CannotStart;
    }
    // A failed listen means another copy answers. If activating it also fails, a second listen
    // decides: failing again hands over, succeeding runs.
    if (!platform.listenForActivation(title, onActivate)) {
        // Another copy started at the same moment and answers already.
        if (platform.activateRunningInstance(title, mail)
            || !platform.listenForActivation(title, std::move(onActivate)))
            return InstanceStart::HandedOver;
    }
    return InstanceStart::Run;
}

void setPlatform(Platform *replacement)
{
    replacementPlatform.store(replacement);
}

} // namespace quill
