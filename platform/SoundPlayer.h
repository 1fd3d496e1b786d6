#pragma once

#include <QByteArray>

namespace quill::detail {

// Sounds go through libcanberra on a thread of their own, so that a slow or
// missing audio device never holds up the caller. That thread lives until
// the process ends and is never joined: a program that ends while a sound
// plays must not wait for it.

// The desktop's new-mail sound, falling back to the display's bell.
void PlayNewMailSound();
// A sound file; failure is silent.
void PlaySoundFile(const QByteArray &path);

} // namespace quill::detail
