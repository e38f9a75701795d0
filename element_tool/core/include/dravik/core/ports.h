// What the windows supply to the core: a sink for message boxes and a waiter
// that lets window events run. Neither needs a window toolkit here.
#pragma once

#include <cstdint>
#include <string>

namespace dravik::core {

// No icon, the information, exclamation and critical-error icons.
enum class MessageIcon { None, Information, Exclamation, Critical };

// One message box: one OK button, a title, a text and an icon.
// `beep` sounds the short warning first.
struct Message {
  std::string title;
  std::string text;
  MessageIcon icon = MessageIcon::Information;
  bool beep = false;
  bool operator==(const Message&) const = default;
};

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void Show(const Message& message) = 0;
  // The short warning sound of a refused action.
  virtual void Beep() = 0;
};

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Returns once the given seconds have passed; window events go on meanwhile.
  virtual void WaitSeconds(double seconds) = 0;
};

// A colour of a status box or bar.
struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

}  // namespace dravik::core
