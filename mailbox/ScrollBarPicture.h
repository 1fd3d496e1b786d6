#pragma once

class QAbstractScrollArea;

namespace mailbox {

// The area's scroll bars are drawn from pictures of them, made again only
// when what they show changes, so that painting them never waits for Qt's
// pool threads.
void DrawScrollBarFromPicture(QAbstractScrollArea *area);

} // namespace mailbox
