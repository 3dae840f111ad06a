/*
 * Saves an environment variable's prior value, sets or unsets it, and puts it back on destruction.
 * ScopedTZ does the same for TZ and calls tzset each time so that local-time conversions follow.
 */
#include "support/recording.h"

#include <stdlib.h>
#include <time.h>

namespace tarnvell::testing {

ScopedTZ::ScopedTZ(const char* tz) {
  if (const char* v = getenv("TZ")) {
    had_ = true;
    old_ = v;
  }
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTZ::~ScopedTZ() {
  if (had_) {
    setenv("TZ", old_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* v = getenv(name)) {
    had_ = true;
    old_ = v;
  }
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace tarnvell::testing
