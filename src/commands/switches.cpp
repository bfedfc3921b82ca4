/*
 * Reads and writes three program-wide settings. Readers load the configuration anew on each call
 * and turn one field into JSON text; writers pass a small closure to set_setting, which applies it
 * through change_settings and turns the outcome into a reply.
 */
#include "commands/switches.hpp"

#include <nlohmann/json.hpp>

namespace tuckvault::commands {

namespace {

std::string flag_json(bool on) { return on ? "true" : "false"; }

// Sets one setting and answers null, or the sentence of the change.
template <class Set>
runs::Task<Reply> set_setting(Set set) {
  // `set` is moved on because the change may run after the writer that built it has returned; for
  // the same reason the writers' closures capture their value by copy.
  auto change = change_settings(std::move(set));
  auto saved = co_await std::move(change);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return std::string(kNull);
}

}  // namespace

runs::Task<Reply> get_desktop_notifications(const Context&) {
  co_return flag_json(state::load_config().desktop_notifications);
}

runs::Task<Reply> toggle_desktop_notifications(const Context&, bool enabled) {
  return set_setting([enabled](settings::AppConfig& c) { c.desktop_notifications = enabled; });
}

runs::Task<Reply> get_ransomware_protection(const Context&) {
  co_return flag_json(state::load_config().ransomware_protection);
}

runs::Task<Reply> toggle_ransomware_protection(const Context&, bool enabled) {
  return set_setting([enabled](settings::AppConfig& c) { c.ransomware_protection = enabled; });
}

runs::Task<Reply> get_upload_speed_limit(const Context&) {
  const auto limit = state::load_config().upload_speed_limit_kbps;
  // The test is for presence, not for zero: a stored 0 is answered as 0, and only an unset limit
  // as null.
  co_return limit ? nlohmann::json(*limit).dump() : std::string(kNull);
}

runs::Task<Reply> set_upload_speed_limit(const Context&, std::optional<std::uint32_t> kbps) {
  return set_setting([kbps](settings::AppConfig& c) { c.upload_speed_limit_kbps = kbps; });
}

}  // namespace tuckvault::commands
