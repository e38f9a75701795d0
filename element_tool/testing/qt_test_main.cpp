// GoogleTest main for window tests: one offscreen application for the whole
// binary, with the leak check's exceptions for the font library.
#include <gtest/gtest.h>

#include "dravik/testing/offscreen_app.h"

int main(int argc, char** argv) {
  dravik::testing::OffscreenApp();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
