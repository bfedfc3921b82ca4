// The Docker Compose source against the stand-in docker (tests/fakes/docker): the exact calls,
// the pause held only around the copy, and what is left owed after each outcome.
#include "sources/compose.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "sources/docker.hpp"

namespace tuckvault::sources {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_program;

// Full-length ids of 64 characters, as the listing asks for with --no-trunc; messages to the user
// shorten them to 12.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// Left open after the last comma, so that the two listings below can each add their own final
// arguments and the closing bracket.
const std::string kPs =
    R"(["ps", "--no-trunc", "--format", "{{.ID}}", "--filter", "label=com.docker.compose.project=shop", )";
const std::string kRunning = kPs + R"("--filter", "status=running"])"
                                   "\n";
const std::string kAll = kPs + R"("--all"])"
                               "\n";
std::string call(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? ", \"" : "\"") + args[i] + "\"";
  return out + "]\n";
}
std::string paused_check(const std::string& id) {
  return call({"inspect", "--format", "{{.State.Paused}}", id});
}

// One project with its own folders, docker state and log. The order of members matters: dir comes
// first because the paths are built from it, and the environment members after it are undone
// before the folder goes away.
struct Compose {
  TempDir dir;
  fs::path app = dir / "app";
  fs::path config = dir / "cfg";
  fs::path root = dir / "staging";
  fs::path folder = root / "job" / "src";
  fs::path state = dir / "docker";
  ScopedEnv path{"PATH", testing::fakes_dir().string() + ":/usr/bin:/bin"};
  ScopedEnv log{"TUCKVAULT_FAKE_DOCKER_LOG", (dir / "log").string()};
  ScopedEnv docker_state{"TUCKVAULT_FAKE_DOCKER_STATE", state.string()};
  settings::Source source;
  settings::DockerApp kind{"shop", app.string()};

  Compose() {
    fs::create_directories(app / "data");
    fs::create_directories(state);
    write_file(app / "compose.yaml", "services: {}\n");
    write_file(app / "data" / "db.bin", "rows");
    source.id = "src";
    source.name = "Shop";
    source.kind = kind;
  }
  void containers(std::vector<std::pair<std::string, std::string>> ids) {
    std::string all, running;
    for (const auto& [id, st] : ids) {
      all += id + "\n";
      if (st == "running") running += id + "\n";
      if (!st.empty()) write_file(state / id, st);
    }
    write_file(state / "ps-all", all);
    write_file(state / "ps-running", running);
  }
  util::Result<StagedSource> stage(const fs::path& helper = kStageHelperProgram) {
    return stage_compose_app(ProgramRunner(), "job", source, kind, config, root,
                             settings::ExclusionMatcher(), helper);
  }
  // Without a log file docker was not called at all, which reads as the empty string.
  std::string calls() const {
    return fs::exists(dir / "log") ? read_file(dir / "log") : std::string();
  }
  // Reads the ledger from disk, so it shows what a later start would find, not what the returned
  // source holds.
  std::size_t owed() const { return read_release_ledger(config)->owed.size(); }
};

TEST(StageComposeApp, PausesOnlyAroundTheCopyAndRecordsTheImages) {
  Compose c;
  c.containers({{kA, "running"}, {kB, "exited"}, {kC, "running"}});
  write_file(c.state / "images",
             "/shop-web-1 shop/web:1 sha256:1\n/shop-db-1 postgres:16 sha256:2\n");
  // The stand-in helper copies nothing but writes down, in docker's log, what it saw.
  write_program(c.dir.path(), "helper",
                "echo \"[\\\"copy\\\", \\\"$(cat " + (c.state / kA).string() + ")\\\"]\" >> " +
                    (c.dir / "log").string() +
                    "\nmkdir -p \"$3\"; echo '{\"recorded\": {\"compose.yaml\": {\"mode\": 33188, "
                    "\"uid\": 0, \"gid\": 0}}, \"not_copied\": [\"run.sock\"]}'");
  // The copy goes through the helper program given to stage() for such a source.
  c.source.privileged = true;
  auto r = c.stage(c.dir / "helper");
  ASSERT_TRUE(r) << r.error().text();
  // The helper's line falls between pause and unpause and shows the first container paused at that
  // moment. The stopped container is not paused but is still inspected for its image. Each unpause
  // is surrounded by a check of the state before and after it.
  EXPECT_EQ(c.calls(), kRunning + kAll + call({"pause", kA, kC}) + "[\"copy\", \"paused\"]\n" +
                           paused_check(kA) + call({"unpause", kA}) + paused_check(kA) +
                           paused_check(kC) + call({"unpause", kC}) + paused_check(kC) +
                           call({"inspect", "--format", "{{.Name}} {{.Config.Image}} {{.Image}}",
                                 kA, kB, kC}));
  EXPECT_EQ(read_file(c.folder / "docker-images.txt"),
            "/shop-web-1 shop/web:1 sha256:1\n/shop-db-1 postgres:16 sha256:2\n");
  EXPECT_EQ(read_file(c.folder / "not-backed-up.txt"),
            "These folders inside " + c.app.string() +
                " are other drives or filesystems, and were not backed up with it:\n" +
                (c.app / "run.sock").string() + "\n");
  EXPECT_EQ(r->notes, std::vector<std::string>{"Not backed up: " + (c.app / "run.sock").string() +
                                               " is another drive or filesystem, or not a file."});
  EXPECT_EQ(r->recorded->size(), 1u);
  // The helper reports paths relative to the app folder; the staged copy keeps them below
  // "project", so the prefix is added.
  EXPECT_TRUE(r->recorded->contains("project/compose.yaml"));
  ASSERT_EQ(r->owed.size(), 1u);  // the staging folder alone: the unpause is settled
  EXPECT_EQ(r->owed[0].release, Release(release::RemoveDir{c.folder.string()}));
  EXPECT_EQ(c.owed(), 1u);
  EXPECT_EQ(read_file(c.state / kA), "running");
}

TEST(StageComposeApp, CopiesStoppedOrEmptyProjectsWithoutAPause) {
  Compose c;
  c.containers({{kB, "exited"}});
  write_file(c.state / "images", "/shop-web-1 shop/web:1 sha256:1\n");
  // Not privileged and with the default helper, so the files are really copied here and their
  // content can be compared.
  auto r = c.stage();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(c.calls(),
            kRunning + kAll +
                call({"inspect", "--format", "{{.Name}} {{.Config.Image}} {{.Image}}", kB}));
  EXPECT_EQ(read_file(c.folder / "project" / "data" / "db.bin"), "rows");
  EXPECT_EQ(read_file(c.folder / "docker-images.txt"), "/shop-web-1 shop/web:1 sha256:1\n");
  EXPECT_FALSE(fs::exists(c.folder / "not-backed-up.txt"));
  EXPECT_TRUE(r->recorded->contains("project/data/db.bin"));
  EXPECT_TRUE(r->notes.empty());

  // A second fixture puts its own log and state variables over the first one's, so its calls are
  // recorded separately.
  Compose empty;
  empty.containers({});
  r = empty.stage();
  ASSERT_TRUE(r) << r.error().text();
  // No ids means no inspect call and no image list, but the folder itself is still copied.
  EXPECT_EQ(empty.calls(), kRunning + kAll);
  EXPECT_FALSE(fs::exists(empty.folder / "docker-images.txt"));
  EXPECT_TRUE(fs::exists(empty.folder / "project" / "compose.yaml"));
}

TEST(StageComposeApp, AFailedPauseStillUnpausesEveryContainer) {
  Compose c;
  c.containers({{kA, "running"}, {kB, "running"}, {kC, "running"}});
  fs::remove(c.state / kB);  // gone: the pause fails for it after pausing the others
  auto r = c.stage();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Could not pause shop: Error response from daemon: No such container: " + kB);
  EXPECT_EQ(read_file(c.state / kA), "running");
  EXPECT_EQ(read_file(c.state / kC), "running");
  // The third container comes after the missing one, so the release must go on past a container it
  // cannot find.
  EXPECT_TRUE(c.calls().find(call({"unpause", kC})) != std::string::npos);
  EXPECT_FALSE(fs::exists(c.folder));
  // The containers that exist run again and the missing one is not kept as a debt, so nothing is
  // left for the next start.
  EXPECT_EQ(c.owed(), 0u);
}

TEST(StageComposeApp, AContainerThatStaysPausedStaysOwed) {
  Compose c;
  c.containers({{kA, "running"}, {kB, "running"}});
  // The helper runs during the pause and changes the second container's state, after which
  // unpausing it does not succeed.
  write_program(
      c.dir.path(), "helper",
      "echo stuck > " + (c.state / kB).string() + "; mkdir -p \"$3\"; echo '{\"recorded\": {}}'");
  c.source.privileged = true;
  auto r = c.stage(c.dir / "helper");
  ASSERT_FALSE(r);
  // Only the container still paused is named, by the first 12 characters of its id. The copy
  // itself worked, yet staging fails and its folder is removed.
  EXPECT_EQ(r.error().text(),
            "These containers are still paused: bbbbbbbbbbbb. TuckVault will try again the next "
            "time it starts. Unpause them with `docker unpause` if they are needed before then.");
  EXPECT_FALSE(fs::exists(c.folder));
  auto ledger = read_release_ledger(c.config);
  ASSERT_EQ(ledger->owed.size(), 1u);
  // The entry stays whole, with both ids, although the first container already runs again. A later
  // attempt has to cope with a container that is no longer paused, which the check before each
  // unpause allows.
  EXPECT_EQ(ledger->owed[0].release, Release(release::Unpause{{kA, kB}}));
}

TEST(StageComposeApp, RefusesBadInputBeforeDockerAndReportsLaterFailures) {
  struct Case {
    settings::DockerApp kind;
    std::string error;
  };
  Compose probe;
  const std::string app = probe.app.string();
  write_file(probe.dir / "a-file", "x");
  const std::vector<Case> cases{
      {{"-shop", app},
       "The project \"-shop\" is not a name TuckVault will pass to Docker. Names may hold "
       "letters, digits, '.', '_' and '-', and start with a letter or digit."},
      {{"shop", "app"}, "The folder of shop, app, is not there."},
      {{"shop", (probe.dir / "a-file").string()},
       "The folder of shop, " + (probe.dir / "a-file").string() + ", is not there."},
  };
  for (const Case& k : cases) {
    probe.kind = k.kind;
    auto r = probe.stage();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), k.error);
  }
  // The name and the folder are checked first: docker was not called, and not even the
  // configuration folder with its ledger was created.
  EXPECT_EQ(probe.calls(), "");
  EXPECT_FALSE(fs::exists(probe.config));

  Compose failing;
  failing.containers({{kA, "exited"}});
  // The only container is stopped, so the first inspect is the one for the images. Its failure
  // must remove the staging folder and settle the ledger entry for it.
  write_file(failing.state / "fail-inspect", "daemon went away");
  auto r = failing.stage();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Could not record which images shop runs: daemon went away");
  EXPECT_FALSE(fs::exists(failing.folder));
  EXPECT_EQ(failing.owed(), 0u);

  Compose no_docker;
  no_docker.containers({});
  // Laid over the fixture's own PATH and naming a folder that was not created, so no docker can be
  // found. It is declared after the fixture and is therefore undone before it.
  ScopedEnv path("PATH", (no_docker.dir / "empty").string());
  r = no_docker.stage();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Could not list the containers of shop: docker is not installed on this computer, or "
            "is not where TuckVault can find it.");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::sources
