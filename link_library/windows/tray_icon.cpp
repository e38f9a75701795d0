/*
 * Maps tray states to a tip and an icon id, and drives the notifier's tray icon from them. Update
 * decides whether a state may be shown at all. Show then builds the tip, appends the count and
 * note, cuts it to kTrayTipLimit, and sends it only when it differs from current_. SetNote stores
 * the note and redraws the last state so that the note appears at once.
 */
#include "windows/tray_icon.h"

#include <cstdio>

namespace zenlo {

namespace {

constexpr const char* kNotFound = "Zenlo: Quorvane USB Device Not Found.";

}  // namespace

std::optional<TrayLook> TrayLookOf(int state) {
  switch (state) {
    case kTrayAdd:
    case kTrayNothing:
      // State 0 shows the same look as state 3, so a newly added icon starts with the not-found
      // tip.
      return TrayLook{kNotFound, 123};
    case kTrayModem:
      return TrayLook{"Zenlo: Quorvane USB Modem Detected.", 129};
    case kTrayMassStorage:
      return TrayLook{"Zenlo: Quorvane Mass Storage Device (MSD) detected.", 130};
    case kTrayTestCommand:
      return TrayLook{"Zenlo: Test Command Interface enabled.", 125};
    case kTrayTestAndDatalog:
      return TrayLook{"Zenlo: USB Test Commands and MCU/DSP Datalog enabled.", 127};
    case kTrayFlash:
      return TrayLook{"Zenlo: Quorvane USB flash device detected.", 121};
    case kTrayLanConnected:
      return TrayLook{"Zenlo: Quorvane USB LAN Link device connected.", 119};
    case kTrayLanDetected:
      return TrayLook{"Zenlo: Quorvane USB LAN Link device detected.", 120};
    case kTrayCommunicating:
      return TrayLook{"Zenlo: Quorvane USB device and PC communicating.", 128};
    case kTrayTiEtm:
      return TrayLook{"Zenlo: Texas Instruments ETM device detected.", 135};
    case kTrayMtp:
      return TrayLook{"Zenlo: MTP device interface connected.", 137};
    case kTrayApFlash:
      return TrayLook{"Zenlo: AP Flash device connected.", 138};
    case kTrayBpFlash:
      return TrayLook{"Zenlo: BP flash device connected.", 139};
    case kTrayTrayCommunicating:
      return TrayLook{"Zenlo: Quorvane phone tray and PC communicating.", 140};
    default:
      return std::nullopt;
  }
}

TrayIcon::TrayIcon(std::shared_ptr<corvel::notify::Notifier> notifier)
    : notifier_(std::move(notifier)) {}

int TrayIcon::Update(int state, int count) {
  if (!notifier_) return 0;
  try {
    if (state == kTrayDelete) {
      if (!shown_) return 0;
      notifier_->removeTray();
      shown_ = false;
      // Clearing current_ makes the next add send its look even when it matches the look just
      // removed.
      current_.reset();
      return 1;
    }
    if (state == kTrayAdd && shown_) return 0;
    // Only an add may show a hidden icon; any other state is refused until then.
    if (state != kTrayAdd && !shown_) return 0;
    return Show(state, count);
  } catch (...) {
    // A notifier that fails leaves the tray as it was.
    return 0;
  }
}

void TrayIcon::SetNote(std::string note) {
  // A repeated note changes nothing and causes no redraw.
  if (note == note_) return;
  note_ = std::move(note);
  if (!shown_ || !notifier_) return;
  try {
    Show(lastState_, lastCount_);
  } catch (...) {
    // The note shows with the next state instead.
  }
}

int TrayIcon::Show(int state, int count) {
  const auto look = TrayLookOf(state);
  if (!look) return 0;
  corvel::notify::TrayIcon icon;
  icon.iconId = look->iconId;
  icon.tip = look->tip;
  if (state == kTrayTestCommand || state == kTrayFlash) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, " (%d)", count);
    icon.tip += suffix;
  }
  // The note comes first when the limit cuts, so that it is never lost.
  if (!note_.empty()) {
    // With the 29-character log note, room is 127 - 30 = 97, so the tip keeps 97 characters and
    // the tip, newline and note total exactly 127.
    const size_t room = kTrayTipLimit > note_.size() + 1 ? kTrayTipLimit - note_.size() - 1 : 0;
    if (icon.tip.size() > room) icon.tip.resize(room);
    icon.tip += '\n';
    icon.tip += note_;
  }
  if (icon.tip.size() > kTrayTipLimit) icon.tip.resize(kTrayTipLimit);
  lastState_ = state;
  lastCount_ = count;
  // lastState_ is recorded before this check, so an unchanged look still returns 1 without calling
  // the notifier.
  if (current_ && current_->iconId == icon.iconId && current_->tip == icon.tip) return 1;
  if (!notifier_->showTray(icon)) return 0;
  current_ = icon;
  // Only an add marks the icon shown; other states reach this line only when it already is.
  if (state == kTrayAdd) shown_ = true;
  return 1;
}

}  // namespace zenlo
