#pragma once
// The program's icon, drawn in code: a camera in 16 colours at 32 x 32 and 16 x 16 pixels.

#include <QIcon>
#include <QImage>

namespace corvisk {

QImage DrawAppIcon(int nSize);
QIcon MakeAppIcon();

}  // namespace corvisk
