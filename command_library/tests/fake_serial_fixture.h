// A test whose serial line is the scripted far end: the seam of
// scripted_serial_seam.h installed for the test and removed after it.
#pragma once

#include <gtest/gtest.h>

#include "scripted_serial_seam.h"

namespace talvix::testing {

class FakeSerialTest : public ::testing::Test, protected ScriptedSerialSeam {};

}  // namespace talvix::testing
