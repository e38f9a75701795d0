// The notification-area icon of the main window: one of the tray states
// below, each a tip text and an icon of the library, shown through the
// notifier the host installed (the headless one records and logs it).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvel/notify/notify.h"

namespace zenlo {

enum TrayState : int {
  kTrayAdd = 0,
  kTrayModem = 1,
  kTrayMassStorage = 2,
  kTrayNothing = 3,
  kTrayTestCommand = 4,
  kTrayTestAndDatalog = 5,
  kTrayFlash = 6,
  kTrayLanConnected = 8,
  kTrayLanDetected = 9,
  kTrayCommunicating = 10,
  kTrayDelete = 11,
  kTrayTiEtm = 13,
  kTrayMtp = 14,
  kTrayApFlash = 15,
  kTrayBpFlash = 16,
  kTrayTrayCommunicating = 17,
};

// The tip is at most this many characters.
inline constexpr size_t kTrayTipLimit = 127;
// The note under the tip while the test-command log cannot be written.
inline constexpr const char* kTcLogFailingNote = "Test-command log not written!";

struct TrayLook {
  const char* tip;
  int iconId;
};
// The tip and icon of a state; nullopt for 11 and for states without a look.
std::optional<TrayLook> TrayLookOf(int state);

class TrayIcon {
 public:
  explicit TrayIcon(std::shared_ptr<corvel::notify::Notifier> notifier);

  // Shows a state: 1 done, 0 not. State 0 adds the icon (0 when it is shown
  // already or cannot be shown), 11 removes it; every other state changes
  // it while it is shown and does nothing otherwise. States 4 and 6 append
  // " (count)" to their tip.
  int Update(int state, int count);
  // A second line under every state's tip (empty: none); shown at once when
  // the icon is.
  void SetNote(std::string note);
  bool Shown() const noexcept { return shown_; }
  corvel::notify::Notifier& Notifier() { return *notifier_; }

 private:
  int Show(int state, int count);

  std::shared_ptr<corvel::notify::Notifier> notifier_;
  bool shown_ = false;
  std::string note_;
  // The state shown last, to show again under a new note.
  int lastState_ = kTrayAdd;
  int lastCount_ = 0;
  // What the notifier shows now: the same look is not sent again.
  std::optional<corvel::notify::TrayIcon> current_;
};

}  // namespace zenlo
