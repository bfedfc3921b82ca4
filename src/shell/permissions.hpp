// Which of the shell's facility commands ("plugin:" + module + "|" + command) a window may call.
// The program's own commands are not gated here: they go to the dispatcher by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tuckvault::shell {

// True for a facility command name ("plugin:…"); anything else is one of the program's commands.
bool is_facility_command(std::string_view name);

// None when the facility command `name` is granted to the window labelled `window_label` showing
// a page of the program's own interface (`own_page`); otherwise the refusal
// "Command " + name + " not allowed by ACL".
std::optional<std::string> facility_refusal(std::string_view name, std::string_view window_label,
                                            bool own_page);

}  // namespace tuckvault::shell
