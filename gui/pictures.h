#pragma once
// The GUI's pictures, drawn at start: the idle picture (the product name on
// black), the four calibration poses (a left and a right hand flat on the
// table and raised at the wrist) and the window icon.
#include <QIcon>
#include <QPixmap>

QPixmap Glove_Picture(int picture);
QIcon Window_Icon();
