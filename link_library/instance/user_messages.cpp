#include "instance/user_messages.h"

#include "corvel/notify/notify.h"

namespace zenlo {

int ShowMessage(const std::string& title, const std::string& text, MessageIcon icon,
                MessageButtons buttons) {
  using corvel::notify::Buttons;
  using corvel::notify::Icon;
  const Icon shown = icon == MessageIcon::Error      ? Icon::Error
                     : icon == MessageIcon::Warning  ? Icon::Warning
                     : icon == MessageIcon::Question ? Icon::Question
                                                     : Icon::Information;
  try {
    corvel::notify::showMessage(corvel::notify::Message(
        text, title, shown, buttons == MessageButtons::OkCancel ? Buttons::OkCancel : Buttons::Ok));
  } catch (...) {
    // A notifier that fails must not stop the caller.
  }
  // Notifiers never wait for the answer: the caller goes on as after OK.
  return 1;
}

}  // namespace zenlo
