#pragma once

class QAbstractScrollArea;
class QHeaderView;

namespace mailbox {

// The area's scroll bars are drawn from pictures of them, made again only
// when what they show changes, so that painting them never waits for Qt's
// pool threads.
void DrawScrollBarFromPicture(QAbstractScrollArea *area);

// A horizontal header's sections are drawn as narrow pieces side by side,
// which the same engine fills on the window's thread alone.
void DrawHeaderSectionsNarrow(QHeaderView *header);

} // namespace mailbox
