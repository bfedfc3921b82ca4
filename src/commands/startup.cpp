/*
 * Reports standing trouble from state in memory and passes print requests to the shell. The two
 * commands share nothing but the context, whose notification policy and shell may both be absent.
 */
#include "commands/startup.hpp"

#include "state/settings_store.hpp"

namespace tuckvault::commands {

namespace {
// Without the shell's facilities there is no window to print; the same sentence tells the user.
constexpr std::string_view kNoShell = "there is no window here to print";
constexpr std::string_view kPrintedFileName = "TuckVault";
}  // namespace

Reply get_startup_warnings(const Context& cx) {
  StartupWarnings warnings;
  warnings.config_recovery = std::string(state::config_health_text(state::config_health()));
  // Without a policy the list stays empty, and the settings health is still reported.
  if (const state::NotificationPolicy* policy = cx.app.notification_policy())
    warnings.standing_problems = policy->standing_problems();
  return reply_json(warnings);
}

// Control characters are dropped and slashes become dashes before leading dots and spaces are cut,
// so "../Home" turns into "..-Home" and then "-Home". The cast keeps UTF-8 bytes, which are
// negative where char is signed, from counting as control characters. A name with nothing left
// falls back to the default.
std::string print_file_name(const std::optional<std::string>& file_name) {
  std::string name;
  for (char c : file_name.value_or("")) {
    if (static_cast<unsigned char>(c) < 0x20) continue;
    name += c == '/' ? '-' : c;
  }
  const auto kept = name.find_first_not_of(". ");
  return kept == std::string::npos ? std::string(kPrintedFileName) : name.substr(kept);
}

runs::Task<Reply> print_this_window(const Context& cx, std::optional<std::string> file_name) {
  auto printing = cx.shell ? cx.shell->print_window(cx.window, print_file_name(file_name))
                           : std::expected<void, std::string>(std::unexpect, kNoShell);
  if (!printing)
    co_return std::unexpected("Could not open the print dialog: " + printing.error() +
                              ". The recovery key is still on screen — write it down or save "
                              "it to a file instead.");
  co_return std::string(kNull);
}

}  // namespace tuckvault::commands
