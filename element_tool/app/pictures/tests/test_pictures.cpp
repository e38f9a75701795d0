#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QSet>
#include <cstdlib>
#include <string>

#include "dravik/app/pictures.h"
#include "dravik/testing/offscreen_app.h"

namespace {

QApplication& App() { return dravik::testing::OffscreenApp(); }

int DistinctColours(const QImage& image) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) colours.insert(image.pixel(x, y));
  }
  return static_cast<int>(colours.size());
}

TEST(SplashPicture, FillsTheWindowAndLeavesTheButtonStripPlain) {
  App();
  const QImage splash = dravik::app::SplashPicture().toImage();
  ASSERT_EQ(splash.size(), QSize(559, 391));
  // Name, drawing and line, not one flat colour.
  EXPECT_GT(DistinctColours(splash), 50);
  // The "&Close" button sits at the bottom centre: each row there is the
  // background's one colour, nothing drawn across it.
  for (int y = dravik::app::kSplashHeight - dravik::app::kSplashButtonAreaHeight;
       y < dravik::app::kSplashHeight; ++y) {
    const QRgb left = splash.pixel(dravik::app::kSplashWidth / 4, y);
    for (int x = dravik::app::kSplashWidth / 4; x < 3 * dravik::app::kSplashWidth / 4; ++x) {
      ASSERT_EQ(splash.pixel(x, y), left) << "drawn over the button's place at " << x << "," << y;
    }
  }
}

struct LogoCase {
  std::string name;
  QSize size;
};

class LogoPicture : public testing::TestWithParam<LogoCase> {};

TEST_P(LogoPicture, HasTheAskedSizeAndIsNotBlank) {
  App();
  const QImage logo = dravik::app::LogoPicture(GetParam().size).toImage();
  ASSERT_EQ(logo.size(), GetParam().size);
  EXPECT_GT(DistinctColours(logo), 10);
  EXPECT_NE(qAlpha(logo.pixel(logo.width() / 2, logo.height() / 2)), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LogoPicture,
                         testing::Values(LogoCase{"MainWindowCorner", QSize(208, 41)},
                                         LogoCase{"Square", QSize(64, 64)},
                                         LogoCase{"Narrow", QSize(40, 12)}),
                         [](const auto& p) { return p.param.name; });

// At 150% and 200% scaling a window pixel is 1.5 or 2 device pixels: the
// pictures are drawn on that finer grid, not drawn at 1 and stretched.
struct ScaledCase {
  std::string name;
  double ratio;
  bool splash;  // else the main window's logo
};

class PictureAtScaling : public testing::TestWithParam<ScaledCase> {};

QPixmap Draw(bool splash, double ratio) {
  return splash ? dravik::app::SplashPicture(ratio)
                : dravik::app::LogoPicture(QSize(386, 56), ratio);
}

// The share of pixels whose colour differs by more than `tolerance` in a
// channel.
double Differing(const QImage& a, const QImage& b, int tolerance) {
  int differing = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y);
      const QRgb q = b.pixel(x, y);
      if (std::abs(qRed(p) - qRed(q)) > tolerance || std::abs(qGreen(p) - qGreen(q)) > tolerance ||
          std::abs(qBlue(p) - qBlue(q)) > tolerance ||
          std::abs(qAlpha(p) - qAlpha(q)) > tolerance) {
        ++differing;
      }
    }
  }
  return static_cast<double>(differing) / (a.width() * a.height());
}

TEST_P(PictureAtScaling, IsDrawnOnTheFinerGrid) {
  App();
  const ScaledCase& c = GetParam();
  const QPixmap plain = Draw(c.splash, 1.0);
  const QPixmap fine = Draw(c.splash, c.ratio);
  // The same window size, with ratio times the device pixels.
  EXPECT_DOUBLE_EQ(fine.devicePixelRatio(), c.ratio);
  EXPECT_EQ(fine.deviceIndependentSize().toSize(), plain.size());
  EXPECT_EQ(fine.size(), plain.size() * c.ratio);
  // The same drawing: brought back to window pixels it looks as the plain one.
  const QImage back =
      fine.toImage().scaled(plain.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  EXPECT_LT(Differing(back, plain.toImage(), 48), 0.05);
  // Not the plain one stretched: its edges and letters are finer.
  const QImage stretched =
      plain.toImage().scaled(fine.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
  EXPECT_GT(Differing(fine.toImage(), stretched, 24), 0.005);
}

INSTANTIATE_TEST_SUITE_P(Ratios, PictureAtScaling,
                         testing::Values(ScaledCase{"Splash150", 1.5, true},
                                         ScaledCase{"Splash200", 2.0, true},
                                         ScaledCase{"Logo150", 1.5, false},
                                         ScaledCase{"Logo200", 2.0, false}),
                         [](const auto& p) { return p.param.name; });

TEST(ProgramIcon, OffersTheSizesDesktopsAskFor) {
  App();
  const QIcon icon = dravik::app::ProgramIcon();
  ASSERT_FALSE(icon.isNull());
  for (const int side : {16, 32, 64, 256}) {
    EXPECT_TRUE(icon.availableSizes().contains(QSize(side, side))) << side;
  }
  EXPECT_GT(DistinctColours(icon.pixmap(QSize(64, 64)).toImage()), 10);
}

TEST(LogoPictureEdge, EmptySizeGivesNoPicture) {
  App();
  EXPECT_TRUE(dravik::app::LogoPicture(QSize(0, 10)).isNull());
}

}  // namespace
