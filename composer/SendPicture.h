#pragma once

#include <QPixmap>

namespace composer {

// The composer's own picture, a paper plane leaving an envelope, drawn at
// any size: the face of SendButton (42 x 42).
QPixmap SendPicture(int size);

} // namespace composer
