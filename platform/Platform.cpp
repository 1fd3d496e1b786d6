#include "platform/Platform.h"

#include "platform/LinuxPlatform.h"

#include <atomic>

namespace quill {

namespace {

std::atomic<Platform *> replacementPlatform{nullptr};

} // namespace

Platform &platform()
{
    if (Platform *replacement = replacementPlatform.load())
        return *replacement;
    static LinuxPlatform linuxPlatform;
    return linuxPlatform;
}

void setPlatform(Platform *replacement)
{
    replacementPlatform.store(replacement);
}

} // namespace quill
