/*
 * Queries and switches CAP_DAC_READ_SEARCH in the process's own capability sets through libcap.
 */
#include "capability.hpp"

#include <sys/capability.h>
#include <unistd.h>

#include <cerrno>

#include "util/posix.hpp"

namespace tuckvault::stage_helper {

bool running_as_root() { return ::getuid() == 0 && ::geteuid() == 0; }

bool read_capability_permitted() {
  cap_t caps = ::cap_get_proc();
  if (caps == nullptr) return false;
  cap_flag_value_t value = CAP_CLEAR;
  const bool ok = ::cap_get_flag(caps, CAP_DAC_READ_SEARCH, CAP_PERMITTED, &value) == 0;
  ::cap_free(caps);
  return ok && value == CAP_SET;
}

// Changes only the effective flag in a copy of the current sets and then applies that copy. The
// permitted flag stays as it was, which is what lets a later call with true succeed after one with
// false.
std::expected<void, std::string> use_read_capability(bool on) {
  if (running_as_root()) return {};
  cap_t caps = ::cap_get_proc();
  if (caps == nullptr) return std::unexpected(util::os_error_text(errno));
  const cap_value_t wanted[] = {CAP_DAC_READ_SEARCH};
  int rc = ::cap_set_flag(caps, CAP_EFFECTIVE, 1, wanted, on ? CAP_SET : CAP_CLEAR);
  if (rc == 0) rc = ::cap_set_proc(caps);
  // Saved before cap_free(), which may overwrite it; it is used only when rc reports a failure.
  const int err = errno;
  ::cap_free(caps);
  if (rc != 0)
    return std::unexpected("The helper could not " + std::string(on ? "take up" : "put down") +
                           " its permission to read: " + util::os_error_text(err) + ".");
  return {};
}

}  // namespace tuckvault::stage_helper
