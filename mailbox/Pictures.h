#pragma once

#include <QPixmap>

namespace mailbox {

// The mailbox's pictures, drawn in code so that they need no image files:
// the toolbar pictures (42 x 42; 44 x 42 for forward and receivedFolder) on
// transparent ground, and the About box logo (190 x 77).
struct Pictures
{
    static QPixmap mail();           // envelope with a quill: write a mail
    static QPixmap reply();          // envelope with an arrow turning back
    static QPixmap forward();        // envelope with an arrow going on
    static QPixmap deleteMail();     // trash can
    static QPixmap receivedFolder(); // inbox tray, arrow coming in
    static QPixmap savedFolder();    // archive box
    static QPixmap sendedFolder();   // outbox tray, arrow going out
    static QPixmap aboutLogo();      // "Quillbox" with its envelope and quill
};

} // namespace mailbox
