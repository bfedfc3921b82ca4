// What the shell's GLib, GTK and WebKit callbacks run their work through. An exception that
// unwinds into GLib's C frames ends the process with std::terminate, and every backup running
// at that moment with it; caught here, it is logged and the callback gives GLib its fallback
// answer, and the program goes on.
#pragma once

#include <exception>
#include <string_view>
#include <type_traits>

namespace tuckvault::shell::gtk {

// Logs the exception being handled, naming the callback it was stopped at; never throws.
void log_escaped_exception(std::string_view callback) noexcept;

template <class Body>
void guarded(std::string_view callback, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    log_escaped_exception(callback);
  }
}

template <class Result, class Body>
Result guarded(std::string_view callback, Result fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    log_escaped_exception(callback);
    return fallback;
  }
}

}  // namespace tuckvault::shell::gtk
