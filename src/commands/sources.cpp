/*
 * Answers the questions asked while a job's sources are set up, by pairing plain blocking
 * functions with thin coroutines. The functions in the unnamed namespace do the waiting work: they
 * look up drives, run other programs, talk to Home Assistant or use the credential store. Each
 * coroutine moves its arguments into a closure, hands that to blocking_reply with a label, and
 * awaits the step. Replies are JSON text on success and a sentence for the user on failure, and
 * the first step that fails ends the work.
 */
#include "commands/sources.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "commands/replies.hpp"
#include "platform/drives.hpp"
#include "sources/compose_listing.hpp"
#include "sources/elevated.hpp"
#include "sources/ha_session.hpp"
#include "sources/home_assistant.hpp"
#include "sources/programs.hpp"

namespace tuckvault::commands {

namespace {

// The two checks run before the drive lookup, and both kinds of failure go through `unknown`, so a
// bad path and a failed lookup read alike: the folder, then the reason in brackets. "data/x" is
// refused for lacking the leading slash; an empty string is refused by the same test.
Reply folder_drive(const std::string& folder) {
  auto unknown = [&](const std::string& why) {
    return std::unexpected("TuckVault could not tell which drive holds " + folder + " (" + why +
                           ").");
  };
  // A relative path would name the drive of wherever the program happens to run, and a NUL would
  // cut the path short: either answer would be about another folder.
  if (!folder.starts_with('/') || folder.find('\0') != std::string::npos)
    return unknown("it is not the full path of a folder");
  auto drive = platform::drive_of_folder(folder);
  if (!drive) return unknown(drive.error().text());
  return reply_json(FolderDrive{std::move(drive->uuid), std::move(drive->mount_point)});
}

Reply compose_projects() {
  auto projects = sources::read_compose_projects(sources::ProgramRunner());
  if (!projects) return std::unexpected(projects.error().text());
  return reply_json(*projects);
}

Reply postgres_guess(const std::string& name) {
  // A listing of its own: the app may have changed since the window last listed them.
  auto projects = sources::read_compose_projects(sources::ProgramRunner());
  if (!projects) return std::unexpected(projects.error().text());
  // The match is on the exact project name, and the refusal must come before the dereference
  // below, since `find` returns the end iterator when the app is no longer listed.
  const auto project = std::ranges::find(*projects, name, &sources::ComposeProject::project);
  if (project == projects->end()) return std::unexpected("Docker has no app called " + name + ".");
  return reply_json(
      sources::guess_postgres_in_project(*project, sources::read_project_env(*project)));
}

// The order matters: the token is read before any connection is made, so a source without a
// readable token is answered from the credential store's error alone. The agent is then picked
// over the open session, and which one it is decides what the answer promises.
Reply home_assistant_check(platform::CredentialStore& store, const std::string& url,
                           const std::string& source_id) {
  // The token and the session wipe and close themselves on every way out.
  auto token = sources::read_home_assistant_token(store, source_id);
  if (!token) return std::unexpected(token.error().text());
  auto session = sources::connect_home_assistant(url, token->view());
  if (!session) return std::unexpected(session.error().text());
  auto agent = sources::pick_backup_agent(*session);
  if (!agent) return std::unexpected(agent.error().text());
  // The sentence goes through nlohmann::json so that it leaves as a quoted JSON string; a success
  // reply is parsed as JSON, unlike the error sentences above, which are returned as plain text.
  return nlohmann::json(*agent == sources::kHassioAgent
                            ? "Connected with an administrator's token. Backups will include Home "
                              "Assistant, its add-ons and its folders."
                            : "Connected with an administrator's token. Backups will include Home "
                              "Assistant and its database.")
      .dump();
}

// Staging the request comes first, because its result is the argument list pkexec is run with.
// After that there are two levels of failure: `run` holds an error when the program gave no result
// at all, while a result with `success` false means it ran and ended badly.
Reply allow_folder(const std::string& folder) {
  auto request = sources::stage_helper_allow_command(folder);
  if (!request) return std::unexpected(request.error().text());
  auto run = sources::ProgramRunner().run_captured("pkexec", *request);
  if (!run) return std::unexpected(run.error().text());
  if (run->success) return std::string(kNull);
  // This case is told apart only by the wording of the error output, so a different wording would
  // fall through to the general sentence below.
  if (run->stderr_text.find("not installed") != std::string::npos)
    return std::unexpected(
        std::string("Allowing a folder needs pkexec, which is not installed on this computer."));
  // With empty error output the user reads "The folder was not allowed: the request was
  // declined."; otherwise the program's own text follows the colon.
  return std::unexpected("The folder was not allowed: " + (run->stderr_text.empty()
                                                               ? "the request was declined."
                                                               : run->stderr_text));
}

}  // namespace

runs::Task<Reply> drive_of_folder(const Context&, std::string folder) {
  auto step = blocking_reply("Finding the drive",
                          [folder = std::move(folder)] { return folder_drive(folder); });
  co_return co_await std::move(step);
}

runs::Task<Reply> guess_postgres(const Context&, std::string project) {
  auto step = blocking_reply("Reading the app",
                          [project = std::move(project)] { return postgres_guess(project); });
  co_return co_await std::move(step);
}

runs::Task<Reply> list_compose_projects(const Context&) {
  auto step = blocking_reply("Listing the Docker apps", [] { return compose_projects(); });
  co_return co_await std::move(step);
}

runs::Task<Reply> check_home_assistant(const Context& cx, std::string url, std::string source_id) {
  auto store = credential_store(cx);
  if (!store) co_return std::unexpected(std::move(store.error()));
  // The closure takes its own copy of the store handle and owns both strings, so the work on the
  // pool holds no reference to `cx` or to this coroutine's parameters.
  auto step = blocking_reply("Checking Home Assistant",
                          [store = *store, url = std::move(url), source_id = std::move(source_id)] {
                            return home_assistant_check(*store, url, source_id);
                          });
  co_return co_await std::move(step);
}

runs::Task<Reply> save_home_assistant_token(const Context& cx, std::string source_id,
                                            std::string token) {
  // The token is moved into a SecretText before anything can return early. The shared pointer lets
  // copies of the closure share that one object instead of duplicating the token's text.
  auto secret = std::make_shared<util::SecretText>(util::take_secret(token));
  auto store = credential_store(cx);
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto step = blocking_reply(
      "Keeping the token", [store = *store, source_id = std::move(source_id), secret]() -> Reply {
        auto kept = sources::keep_home_assistant_token(*store, source_id, secret->view());
        if (!kept) return std::unexpected(kept.error().text());
        return std::string(kNull);
      });
  co_return co_await std::move(step);
}

runs::Task<Reply> allow_privileged_folder(const Context&, std::string folder) {
  // This step can last as long as the administrator takes to answer the pkexec prompt, which is
  // why it must not run on the calling thread.
  auto step = blocking_reply("Allowing the folder",
                          [folder = std::move(folder)] { return allow_folder(folder); });
  co_return co_await std::move(step);
}

}  // namespace tuckvault::commands
