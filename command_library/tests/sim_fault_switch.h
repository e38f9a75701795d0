// Switches a fault of the simulated phone behind a driver library that the
// test has loaded from the program folder: the devices library's first
// phone, the support-tool stand-in's phone or the sequencer stand-in's.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "corvel/sim/control.h"

namespace talvix::testing {

// The control entry `name` of the library `handle`, typed as control.h
// declares it.
#define TALVIX_SIM_CONTROL_ENTRY(handle, name) \
  reinterpret_cast<decltype(&name)>(::dlsym(handle, #name))

// `library` is one of the CORVEL_SIM_*_LIBRARY names in `binDir`; `fault` a
// fault switch as phone-sim takes it, or "clear".
inline void switchSimFault(const std::string& binDir, const std::string& library,
                           const std::string& fault) {
  const std::string path = binDir + "/" + library;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr) << path;
  if (library == CORVEL_SIM_BRONTIQ_LIBRARY) {
    auto fn = TALVIX_SIM_CONTROL_ENTRY(handle, BrontiqSimFault);
    ASSERT_NE(fn, nullptr);
    ASSERT_EQ(fn(fault.c_str()), 0);
  } else if (library == CORVEL_SIM_KJW_LIBRARY) {
    auto fn = TALVIX_SIM_CONTROL_ENTRY(handle, KjwSimControl);
    ASSERT_NE(fn, nullptr);
    ASSERT_EQ(fn(("phone " + fault).c_str()), 0);
  } else {
    auto fn = TALVIX_SIM_CONTROL_ENTRY(handle, CorvelSimPhoneFault);
    ASSERT_NE(fn, nullptr);
    ASSERT_EQ(fn(0, fault.c_str()), 0);
  }
  ::dlclose(handle);
}

}  // namespace talvix::testing
