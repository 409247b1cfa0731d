/*
 * Clears the mode-bypassing bits from the calling thread's effective capabilities in the
 * constructor and puts the saved word back in the destructor, each time starting from the sets as
 * they are now.
 */
#include "platform/fs/testing/modes_hold.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::fs::testing {

namespace {

// Bits 1 and 2, so the mask is 0b110 and lies in the first 32-bit word.
constexpr unsigned over_modes = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool get(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool set(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

ModesHold::ModesHold() {
  __user_cap_data_struct data[2]{};
  if (!get(data) || (data[0].effective & over_modes) == 0) return;
  effective_ = data[0].effective;
  data[0].effective &= ~over_modes;
  // The permitted set stays as it was, which is what lets the destructor raise the bits again.
  dropped_ = set(data);
}

ModesHold::~ModesHold() {
  if (!dropped_) return;
  __user_cap_data_struct data[2]{};
  if (!get(data)) return;
  data[0].effective = effective_;
  (void)set(data);
}

}  // namespace platform::fs::testing
