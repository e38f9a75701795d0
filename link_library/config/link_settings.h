// Settings of the link library kept in the settings store (section "Zenlo"),
// each with a default: the maker's USB vendor id that device paths must
// carry, the support contact named in the catch-all error text, the port of
// the datalog relay server, and the folder for test-command logs and
// datalog files.
#pragma once

#include <cstdint>
#include <string>

namespace zenlo {

inline constexpr const char* kSettingsSection = "Zenlo";

// `PhoneVendorId`: the maker's USB vendor id, "PhoneVendorId" in the store
// as hex text ("0x" allowed; default 2e5a, the device seam's
// kDefaultPhoneVendorId). Read at every call so that a test can change it;
// the device backend the link chooses is asked for this vendor's phones.
unsigned PhoneVendorIdValue();
// The same as four lower-case hex digits, as device paths carry it.
std::string PhoneVendorId();

// "SupportContact" in the store.
std::string SupportContact();

// "RelayPort" in the store: the loopback port of the datalog relay server,
// 0-65535 (0: the system picks one); 5200 when unset or not a port number.
int32_t RelayPortSetting();

// "LogFolder" in the store, else $XDG_DATA_HOME/corvel/logs/ (or
// ~/.local/share/corvel/logs/, or $XDG_RUNTIME_DIR/corvel/logs/); ends in
// "/". Empty, with one line on standard error, when none of them is set.
std::string DefaultLogFolder();

}  // namespace zenlo
