#pragma once

#include "mailstore/Fd.h"

namespace quill {

// Closes a descriptor on a thread kept for that, so that the caller does
// not wait for it: closing a fanotify or inotify descriptor waits until the
// kernel has retired its marks, tens of milliseconds on a busy machine.
// Where no such thread can be had, it is closed at once.
void CloseAside(Fd fd);

} // namespace quill
