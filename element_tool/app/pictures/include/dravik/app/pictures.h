// The element tool's own pictures, drawn rather than shipped as files.
// Both are made on the QApplication's thread (they are pixmaps) and belong
// to the caller.
#pragma once

#include <QPixmap>
#include <QSize>

namespace dravik::app {

// The splash and About picture, filling `frmHelp`: 559 x 391 pixels. Its
// lowest kSplashButtonAreaHeight rows carry nothing but the background, so
// the "&Close" button at the bottom centre covers no drawing.
inline constexpr int kSplashWidth = 559;
inline constexpr int kSplashHeight = 391;
inline constexpr int kSplashButtonAreaHeight = 64;
QPixmap SplashPicture();

// The small logo at the main window's top right, drawn to fill `size`.
QPixmap LogoPicture(QSize size);

}  // namespace dravik::app
