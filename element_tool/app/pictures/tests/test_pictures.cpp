#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QSet>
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

TEST(LogoPictureEdge, EmptySizeGivesNoPicture) {
  App();
  EXPECT_TRUE(dravik::app::LogoPicture(QSize(0, 10)).isNull());
}

}  // namespace
