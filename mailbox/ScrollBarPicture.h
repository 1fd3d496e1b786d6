#pragma once

class QAbstractScrollArea;

namespace mailbox {

// The area's vertical scroll bar is drawn from a picture of it, made again
// only when what it shows changes, so that painting it never waits for Qt's
// pool threads.
void DrawScrollBarFromPicture(QAbstractScrollArea *area);

} // namespace mailbox
