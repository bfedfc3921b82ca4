#include "sources/docker.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace tuckvault::sources {
namespace {
namespace TUCKVAULT_THIS_FILE {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Full ids have 64 characters. One repeated letter keeps the three easy to tell apart in the log
// and in shortened messages.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// The stand-in docker first on PATH, its log and its state folder.
struct FakeDocker {
  // Must stay the first member: the log and state variables take their values from it. Members are
  // destroyed in reverse, so the environment is restored before the folder goes.
  TempDir dir;
  ScopedEnv path{"PATH", testing::fakes_dir().string() + ":/usr/bin:/bin"};
  ScopedEnv log{"TUCKVAULT_FAKE_DOCKER_LOG", (dir / "log").string()};
  ScopedEnv state{"TUCKVAULT_FAKE_DOCKER_STATE", dir.path().string()};

  void set(const std::string& id, std::string_view state) { write_file(dir / id, state); }
  // The log covers the fixture's whole life, so it holds every command since construction, not
  // just the last call's.
  std::string calls() const { return read_file(dir / "log"); }
};

// A name starts with an ASCII letter or digit; dots, dashes and underscores may only follow.
// Barring a leading dash keeps a name from being read as an option.
TEST(DockerNames, FollowTheRule) {
  for (std::string_view good : {"a", "db1", "my.db_2-x", "9lives"})
    EXPECT_TRUE(check_docker_name(good)) << good;
  for (std::string_view bad : {"", "-x", ".x", "_x", "a b", "caf\xC3\xA9", "a/b", "a;b"})
    EXPECT_FALSE(check_docker_name(bad)) << bad;
  // 128 characters is the last length allowed.
  EXPECT_TRUE(check_docker_name(std::string(128, 'a')));
  EXPECT_FALSE(check_docker_name(std::string(129, 'a')));
}

TEST(DockerArgs, AreTheExactLists) {
  using V = std::vector<std::string>;
  // With true the list is narrowed to running containers; with false that filter gives way to
  // --all.
  EXPECT_EQ(docker_args::project_containers("app", true),
            (V{"ps", "--no-trunc", "--format", "{{.ID}}", "--filter",
               "label=com.docker.compose.project=app", "--filter", "status=running"}));
  EXPECT_EQ(docker_args::project_containers("app", false),
            (V{"ps", "--no-trunc", "--format", "{{.ID}}", "--filter",
               "label=com.docker.compose.project=app", "--all"}));
  // Database and user are joined to their options with "=", so each stays one argument whatever it
  // begins with.
  EXPECT_EQ(
      docker_args::pg_dump("pg", "shop", "admin"),
      (V{"exec", "pg", "pg_dump", "--clean", "--if-exists", "--dbname=shop", "--username=admin"}));
  EXPECT_EQ(
      docker_args::compose_listing(),
      (V{"ps", "--all", "--filter", "label=com.docker.compose.project", "--format",
         "{{.Label \"com.docker.compose.project\"}}\t{{.Label "
         "\"com.docker.compose.project.working_dir\"}}\t{{.Names}}\t{{.Image}}\t{{.State}}"}));
  EXPECT_EQ(docker_args::containers(), (V{"ps", "--all", "--no-trunc", "--format",
                                          "{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Label "
                                          "\"com.docker.compose.project.working_dir\"}}"}));
  EXPECT_EQ(docker_args::inspect_images({kA}),
            (V{"inspect", "--format", "{{.Name}} {{.Config.Image}} {{.Image}}", kA}));
}

TEST(RunDocker, GivesStdoutOrTheReason) {
  FakeDocker docker;
  auto ok = run_docker(ProgramRunner(), {"version"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "fake docker: version\n");
  // A file named "fail-" plus the subcommand makes that subcommand fail with the file's text as
  // its reason, which comes back trimmed.
  write_file(docker.dir / "fail-volume", "  Cannot connect to the Docker daemon  ");
  auto failed = run_docker(ProgramRunner(), {"volume", "ls"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Cannot connect to the Docker daemon");
  write_file(docker.dir / "fail-network", "");
  EXPECT_EQ(run_docker(ProgramRunner(), {"network", "ls"}).error().text(),
            "Docker gave no reason.");

  // PATH now holds only the temporary folder, which has no docker in it. This is undone before the
  // fixture restores its own PATH.
  ScopedEnv nowhere("PATH", docker.dir.path().string());
  EXPECT_EQ(run_docker(ProgramRunner(), {"version"}).error().text(),
            "docker is not installed on this computer, or is not where TuckVault can find it.");
}

TEST(ListProjectContainers, ReadsIdsAndRefusesAnythingElse) {
  FakeDocker docker;
  // A carriage return, an empty line and padding around an id are all tolerated.
  write_file(docker.dir / "ps", kA + "\r\n\n  " + kB + "  \n");
  auto ids = list_project_containers(ProgramRunner(), "app", true);
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<std::string>{kA, kB}));

  // One character short of an id. The whole call fails, although the first line was valid.
  write_file(docker.dir / "ps", kA + "\n" + std::string(63, 'b') + "\n");
  EXPECT_EQ(list_project_containers(ProgramRunner(), "app", false).error().text(),
            "Docker listed a container as \"" + std::string(63, 'b') +
                "\", which is not a container id TuckVault recognises.");

  write_file(docker.dir / "fail-ps", "boom");
  EXPECT_EQ(list_project_containers(ProgramRunner(), "app", false).error().text(),
            "Could not list the containers of app: boom");
}

TEST(UnpauseContainers, TriesThreeTimesAndNamesWhatStaysPaused) {
  FakeDocker docker;
  docker.set(kA, "paused");  // unpaused by the first unpause
  docker.set(kB, "stuck");   // never unpauses
  // kC has no state file: removed since the pause, so it counts as unpaused.
  auto r = unpause_containers(ProgramRunner(), {kA, kB, kC});
  ASSERT_FALSE(r);
  // Ids are cut to their first 12 characters here. Only kB is named, since kA was unpaused and kC
  // is gone.
  EXPECT_EQ(r.error().text(), "These containers are still paused: bbbbbbbbbbbb.");
  EXPECT_EQ(read_file(docker.dir / kA), "running");

  std::string expected;
  // Builds one log line, such as ["unpause", "x"]. The size passes 1 once an item has been added,
  // which is when a comma is due.
  auto line = [&](std::initializer_list<std::string> a) {
    std::string s = "[";
    for (const auto& x : a) s += (s.size() > 1 ? ", \"" : "\"") + x + "\"";
    expected += s + "]\n";
  };
  // The second inspection confirms that the unpause worked, and ends the attempts for kA.
  line({"inspect", "--format", "{{.State.Paused}}", kA});
  line({"unpause", kA});
  line({"inspect", "--format", "{{.State.Paused}}", kA});
  // Each round looks first and then unpauses. After the third unpause there is no further look,
  // and kB is reported as still paused.
  for (int i = 0; i < 3; ++i) {
    line({"inspect", "--format", "{{.State.Paused}}", kB});
    line({"unpause", kB});
  }
  line({"inspect", "--format", "{{.State.Paused}}", kC});
  EXPECT_EQ(docker.calls(), expected);
}

TEST(UnpauseContainers, RefusesAnIdBeforeAnyCommandForIt) {
  FakeDocker docker;
  docker.set(kA, "running");
  // The bad id stops the list where it stands, so kB gets no command although it is well formed.
  auto r = unpause_containers(ProgramRunner(), {kA, "--help", kB});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "\"--help\" is not a container id TuckVault recognises.");
  EXPECT_EQ(docker.calls().find("--help"), std::string::npos);
  EXPECT_EQ(docker.calls().find(kB), std::string::npos);
  // Nothing to unpause counts as success.
  EXPECT_TRUE(unpause_containers(ProgramRunner(), {}));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::sources
