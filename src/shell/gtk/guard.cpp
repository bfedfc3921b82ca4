#include "shell/gtk/guard.hpp"

#include <cstdio>
#include <string>

#include "state/logging.hpp"

namespace tuckvault::shell::gtk {

namespace {

std::string what_was_thrown() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

}  // namespace

void log_escaped_exception(std::string_view callback) noexcept {
  try {
    state::log::error("shell", "A window callback failed; the program goes on",
                      {{"callback", callback}, {"error", what_was_thrown()}});
  } catch (...) {
    // The log itself failed (out of memory, most likely): standard error is all that is left.
    std::fprintf(stderr, "TuckVault: the window callback %.*s failed\n",
                 static_cast<int>(callback.size()), callback.data());
  }
}

}  // namespace tuckvault::shell::gtk
