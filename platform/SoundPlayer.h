#pragma once

#include <QByteArray>

namespace quill::detail {

// Plays event sounds and wave files through libcanberra on a thread of its
// own, so that a slow or missing audio device never holds up the caller.
// Lives until the process ends and is never joined: a program that ends
// while a sound plays must not wait for it.
class SoundPlayer
{
public:
    static SoundPlayer &instance();

    // The desktop's new-mail sound, falling back to the display's bell.
    void playNewMailSound();
    // A sound file; failure is silent.
    void playFile(const QByteArray &path);

private:
    SoundPlayer() = default;
    struct State;
    State *state();
};

} // namespace quill::detail
