// The element tool's own pictures, drawn rather than shipped as files.
// They are made on the QApplication's thread (they are pixmaps) and belong
// to the caller. `ratio` is the screen's device pixel ratio (1.5 at 150%
// scaling, 2 at 200%): the drawing is made at that many device pixels per
// window pixel, so it stays sharp where a picture drawn at 1 would be
// stretched.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>

namespace dravik::app {

// The splash and About picture, filling `frmHelp`: 559 x 391 pixels. Its
// lowest kSplashButtonAreaHeight rows carry nothing but the background, so
// the "&Close" button at the bottom centre covers no drawing.
inline constexpr int kSplashWidth = 559;
inline constexpr int kSplashHeight = 391;
inline constexpr int kSplashButtonAreaHeight = 64;
QPixmap SplashPicture(double ratio = 1.0);

// The small logo at the main window's top right, drawn to fill `size`.
QPixmap LogoPicture(QSize size, double ratio = 1.0);

// The windows' icon: the logo's handset on its background, in the sizes
// desktops ask for.
QIcon ProgramIcon();

}  // namespace dravik::app
