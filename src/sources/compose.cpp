/*
 * Stages one Docker Compose project for backup: its working folder is copied to "project" inside a
 * fresh stage folder, with text files beside it for skipped paths and container images. Running
 * containers are paused only around the copy, and the unpause is recorded as owed before the
 * pause. Once the stage exists, every failure goes through abandon_stage; on success the stage's
 * own owed entry passes to the caller in the StagedSource.
 */
#include "sources/compose.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sources/docker.hpp"
#include "sources/undo.hpp"
#include "state/logging.hpp"

namespace tuckvault::sources {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogModule = "sources";

// A new file holding `text`, for its owner only like everything staged; the error is the
// operating system's text.
util::Result<void> write_new_file(const fs::path& path, std::string_view text) {
  int fd;
  // O_EXCL makes an existing file an error instead of overwriting it, and O_NOFOLLOW refuses a
  // symbolic link as the last part of the path.
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(util::Error::from_errno(errno, os_error_sentence(errno)));
  util::UniqueFd out(fd);
  while (!text.empty()) {
    const ssize_t w = ::write(out.get(), text.data(), text.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::Error::from_errno(errno, os_error_sentence(errno)));
    }
    // A write may take only part of the text: if 4096 of 10000 bytes went out, the loop goes on
    // with the remaining 5904.
    text.remove_prefix(static_cast<std::size_t>(w));
  }
  // Closed by hand because some filesystems report a failed write only at close, which a
  // destructor could not pass on.
  if (out.close() != 0)
    return std::unexpected(util::Error::from_errno(errno, os_error_sentence(errno)));
  return {};
}

util::Error stage_error(std::string text) {
  return util::make_error(util::ErrorCode::io, std::move(text));
}

}  // namespace

// Copies directly when the source is not privileged, otherwise through the helper program; both
// ways end in the same TreeCopy, so the caller need not know which one ran.
util::Result<TreeCopy> copy_project_folder(const ProgramRunner& runner, bool privileged,
                                           const settings::ExclusionMatcher& matcher,
                                           const fs::path& working_folder,
                                           const fs::path& destination, const fs::path& helper) {
  if (!privileged) return copy_keeping_times(working_folder, destination, "project", matcher);
  auto read = read_with_helper(runner, helper, working_folder, destination, "project");
  if (!read) return std::unexpected(std::move(read.error()));
  // The helper's notes are not passed on: the stager words its own from the paths left out.
  return TreeCopy{std::move(read->left_out), std::move(read->recorded)};
}

util::Result<StagedSource> stage_compose_app(
    const ProgramRunner& runner, std::string_view job_id, const settings::Source& source,
    const settings::DockerApp& app, const fs::path& config_folder, const fs::path& staging_root,
    const settings::ExclusionMatcher& matcher, const fs::path& helper) {
  const std::string& project = app.project;
  if (!check_docker_name(project))
    return std::unexpected(util::make_error(
        util::ErrorCode::invalid,
        "The project \"" + project +
            "\" is not a name TuckVault will pass to Docker. Names may hold letters, digits, "
            "'.', '_' and '-', and start with a letter or digit."));
  const fs::path working(app.working_dir);
  std::error_code ec;
  if (!working.is_absolute() || !fs::is_directory(working, ec))
    return std::unexpected(
        util::make_error(util::ErrorCode::not_found,
                         "The folder of " + project + ", " + app.working_dir + ", is not there."));

  // Two lists with different uses: the running containers are paused and unpaused, while the full
  // list, stopped ones included, serves the image record. Both are fetched before the stage
  // begins, so a failure here has nothing to undo.
  auto running = list_project_containers(runner, project, true);
  if (!running) return std::unexpected(std::move(running.error()));
  auto all = list_project_containers(runner, project, false);
  if (!all) return std::unexpected(std::move(all.error()));

  auto stage = begin_stage(config_folder, staging_root, job_id, source.id);
  if (!stage) return std::unexpected(std::move(stage.error()));
  const fs::path& folder = stage->folder;
  auto abandon = [&](util::Error error) {
    return std::unexpected(abandon_stage(stage->owed, config_folder, std::move(error)));
  };
  const fs::path destination = folder / "project";

  // Stays empty when the pause fails, so that case must return before the copy is dereferenced
  // below.
  std::optional<util::Result<TreeCopy>> copy;
  if (!running->empty()) {
    // Recorded before the pause: if the process died while the containers were paused, the next
    // start would still know which ones to release.
    auto unpause_token = owe_release(config_folder, job_id, release::Unpause{*running});
    if (!unpause_token) return abandon(std::move(unpause_token.error()));
    auto paused = run_docker(runner, docker_args::pause(*running));
    if (paused)
      copy = copy_project_folder(runner, source.privileged, matcher, working, destination, helper);
    // Also after a failed pause: it may have paused some of them. And also when the run was
    // cancelled meanwhile, so the unpause is not ended by the cancellation.
    auto unpaused = unpause_containers(runner.for_undo(), *running);
    // Returning here leaves the owed release unsettled, which the promised retry depends on. The
    // stage is given up even when the copy itself succeeded.
    if (!unpaused)
      return abandon(stage_error(unpaused.error().text() +
                                 " TuckVault will try again the next time it starts. Unpause "
                                 "them with `docker unpause` if they are needed before then."));
    (void)settle_release(config_folder, *unpause_token);
    // Reported only after the unpause, since a failed pause may still have stopped some
    // containers.
    if (!paused)
      return abandon(stage_error("Could not pause " + project + ": " + paused.error().text()));
  } else {
    copy = copy_project_folder(runner, source.privileged, matcher, working, destination, helper);
  }
  // The first dereference opens the optional, set on both paths that reach this point; the test is
  // on the Result inside it.
  if (!*copy)
    return abandon(stage_error("Could not stage " + project + ": " + copy->error().text()));
  TreeCopy& copied = **copy;

  // Each skipped path is told three times: comma-separated in the log, one per line in a file that
  // is backed up too, and as a note on the result. The file lies beside "project", not in it, so
  // it cannot clash with one of the app's own.
  if (!copied.left_out.empty()) {
    std::string paths, list;
    for (const fs::path& p : copied.left_out) {
      list += display_path(p) + "\n";
      paths += (paths.empty() ? "" : ", ") + display_path(p);
    }
    state::log::warn(kLogModule, "Not backed up: other filesystems mounted inside the app's folder",
                     {{"project", project}, {"not_followed", paths}});
    auto written = write_new_file(folder / "not-backed-up.txt",
                                  "These folders inside " + app.working_dir +
                                      " are other drives or filesystems, and were not backed up "
                                      "with it:\n" +
                                      list);
    if (!written)
      return abandon(
          stage_error("Could not record what was not backed up: " + written.error().text()));
  }

  // A project without containers gets no image file, and that is not an error.
  if (!all->empty()) {
    const std::string what = "Could not record which images " + project + " runs: ";
    auto images = run_docker(runner, docker_args::inspect_images(*all));
    if (!images) return abandon(stage_error(what + images.error().text()));
    if (auto written = write_new_file(folder / "docker-images.txt", *images); !written)
      return abandon(stage_error(what + written.error().text()));
  }

  StagedSource staged;
  staged.recorded = std::move(copied.recorded);
  staged.folder_to_back_up = folder;
  staged.owed.push_back(stage->owed);
  for (const fs::path& p : copied.left_out)
    staged.notes.push_back("Not backed up: " + display_path(p) +
                           " is another drive or filesystem, or not a file.");
  return staged;
}

}  // namespace tuckvault::sources
