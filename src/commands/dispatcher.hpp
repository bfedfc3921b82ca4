// The one way a call of the window reaches the core: the command's name is matched in the
// command table, its arguments are read by their kinds, and its body runs as a task of its own;
// the reply goes back through the call's reply channel, once.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "commands/frame.hpp"

namespace tuckvault::commands {

// Raw bytes sent in place of a JSON value.
struct RawBytes {
  std::string bytes;
};

// One call as the shell delivers it.
struct CommandCall {
  std::string name;
  std::variant<nlohmann::json, RawBytes> args;
  // The calling window, handed to the body's Context.
  std::shared_ptr<void> window;
  // Answers the call exactly once, from any thread: success with the reply's JSON text, or
  // failure with a JSON value (the refusal's sentence as a JSON string).
  std::function<void(bool ok, std::string json_text)> reply;
};

// Starts the command's task (or, for get_startup_warnings, answers at once) and gives true; gives
// false and does nothing else for a name that is not one of the commands, which the shell then
// answers with "Command " + name + " not found". `base` is the Context every body gets; the
// call's window is put into the body's copy. Never blocks.
bool dispatch_command(const Context& base, CommandCall call);

}  // namespace tuckvault::commands
