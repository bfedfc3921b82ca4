#include "commands/dispatcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "commands/table.hpp"
#include "runs/long_steps.hpp"

namespace tuckvault::commands {

namespace {

// A refusal travels as a JSON string. A sentence can carry a file name that is not valid UTF-8
// (any byte string is a name on Linux); it is shown with replacement characters rather than
// leaving the call unanswered.
std::string refusal_json(const std::string& sentence) {
  return nlohmann::json(sentence).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void answer(const CommandCall& call, Reply reply) {
  if (reply)
    call.reply(true, std::move(*reply));
  else
    call.reply(false, refusal_json(reply.error()));
}

// The call's task: it owns the call, runs the row to its end and answers once. A body that
// throws ends as a step that panicked, so the window still gets its one answer.
runs::Task<void> run_call(const Command& row, Context cx, CommandCall call, std::uint64_t task) {
  Reply reply;
  try {
    auto body = row.run(row, cx, CallInput{call.args, task});
    reply = co_await std::move(body);
  } catch (...) {
    reply = std::unexpected(runs::unfinished_task_message(
        row.name, runs::detail::panic_error(std::current_exception(), task).reason));
  }
  answer(call, std::move(reply));
  if (std::function<void()> after = cx.after_answer->take()) {
    // Made before it is awaited: GCC 12 destroys an owning temporary of a co_await twice.
    auto step = runs::run_blocking(std::move(after));
    (void)co_await std::move(step);
  }
  runs::note_work_done();
}

}  // namespace

void start_command(const Command& row, const Context& base, CommandCall call) {
  if (row.answer_inline) {
    answer(call, row.answer_inline(base));
    return;
  }
  Context cx = base;
  cx.window = std::move(call.window);
  cx.after_answer = std::make_shared<AfterAnswer>();
  const std::uint64_t task = runs::next_task_number();
  boost::asio::co_spawn(base.app.tasks_executor(),
                        run_call(row, std::move(cx), std::move(call), task), boost::asio::detached);
}

bool dispatch_command(const Context& base, CommandCall call) {
  const Command* row = find_command(call.name);
  if (!row) return false;
  start_command(*row, base, std::move(call));
  return true;
}

}  // namespace tuckvault::commands
