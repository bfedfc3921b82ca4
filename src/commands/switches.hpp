// The program-wide switches: desktop notifications, the ransomware scan and the upload speed
// limit, each with a reader and a writer. The writers set the value given (the "toggle" names
// are the window's: they do not flip), checking and clamping nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "commands/frame.hpp"

namespace tuckvault::commands {

runs::Task<Reply> get_desktop_notifications(const Context& cx);
runs::Task<Reply> toggle_desktop_notifications(const Context& cx, bool enabled);
runs::Task<Reply> get_ransomware_protection(const Context& cx);
runs::Task<Reply> toggle_ransomware_protection(const Context& cx, bool enabled);
// The limit in kilobits per second as stored, or null.
runs::Task<Reply> get_upload_speed_limit(const Context& cx);
// Null removes the limit.
runs::Task<Reply> set_upload_speed_limit(const Context& cx, std::optional<std::uint32_t> kbps);

}  // namespace tuckvault::commands
