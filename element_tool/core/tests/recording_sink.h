// A message sink that keeps every box instead of showing it.
#pragma once

#include <vector>

#include "dravik/core/ports.h"

namespace dravik::core::testing {

class RecordingSink : public MessageSink {
 public:
  void Show(const Message& message) override { shown.push_back(message); }
  std::vector<Message> shown;
};

}  // namespace dravik::core::testing
