// The PostgreSQL and system description stagers against stand-in programs. The dump against a
// real PostgreSQL server is the black-box test's (tests/integration/test_sources.py).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "fixtures.hpp"
#include "sources/postgres.hpp"
#include "sources/system_info.hpp"

namespace tuckvault::sources {
namespace {
namespace TUCKVAULT_THIS_FILE {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_program;

// The id has to match the last part of Stage::folder; the tests pass "job" for the part before it.
settings::Source source_of(settings::SourceKind kind) {
  settings::Source s;
  s.id = "src";
  s.name = "Source";
  s.kind = std::move(kind);
  return s;
}

// The surroundings of one stager run. The order of the members matters, since each path is built
// from one above it. Only bin is made here: config and root are left to the stager, so a test can
// tell from their absence that it stopped before changing anything.
struct Stage {
  TempDir dir;
  std::filesystem::path config = dir / "cfg";
  std::filesystem::path root = dir / "staging";
  std::filesystem::path folder = root / "job" / "src";
  std::filesystem::path bin = dir / "bin";
  Stage() { std::filesystem::create_directories(bin); }
  std::string journal() const { return read_file(config / "releases.json"); }
};

// What the journal holds after an entry was owed and then settled. A stager that fails must leave
// this, having removed its folder itself.
const std::string kEmptyJournal = "{\n  \"owed\": []\n}";

// The permission bits of a path.
mode_t mode_of(const std::filesystem::path& p) {
  // Filled with zeros, so a failed stat gives mode 0 and not stray memory. The mask below drops
  // the file type and keeps the permission, setuid, setgid and sticky bits.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DumpIsComplete, FindsTheMarkerPastTheUnrestrictLine) {
  const std::string marker(kDumpCompleteMarker);
  EXPECT_TRUE(dump_is_complete("SELECT 1;\n" + marker + "\n\n"));
  EXPECT_TRUE(dump_is_complete(marker + "\n \n\t"));
  EXPECT_TRUE(dump_is_complete(marker + "\n\n\\unrestrict Zx81abc\n\n"));
  EXPECT_TRUE(dump_is_complete("\xA9" + marker));  // the tail may begin inside a character
  EXPECT_FALSE(dump_is_complete(""));
  EXPECT_FALSE(dump_is_complete("INSERT INTO t VALUES (1"));
  EXPECT_FALSE(dump_is_complete(marker + "\nSELECT 2;\n"));
  EXPECT_FALSE(dump_is_complete(marker + "\n\\unrestrict\n"));
}

TEST(DumpPostgres, RefusesNamesBeforeAnythingRuns) {
  Stage stage;
  // This docker only leaves a trace: the file would appear if anything ran before the names were
  // checked.
  write_program(stage.bin, "docker", "echo called >> " + (stage.dir / "called").string());
  ScopedEnv path("PATH", stage.bin.string());
  // Each case breaks one of the three names. A leading dash could make docker or pg_dump read the
  // name as an option, so it is refused there although '-' is allowed further in.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases{
      {"-x", "db", "u", "The container \"-x\""},
      {"pg", "-x", "u", "The database \"-x\""},
      {"pg", "my db", "u", "The database \"my db\""},
      {"pg", "db", "--help", "The user \"--help\""},
  };
  for (const auto& [container, database, user, head] : cases) {
    settings::Postgres pg{container, database, user};
    auto r = dump_postgres(ProgramRunner(), "job", source_of(pg), pg, stage.config, stage.root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), head +
                                    " is not a name TuckVault will pass to Docker. Names may "
                                    "hold letters, digits, '.', '_' and '-', and start with a "
                                    "letter or digit.");
  }
  EXPECT_FALSE(std::filesystem::exists(stage.dir / "called"));
  EXPECT_FALSE(std::filesystem::exists(stage.root));
  EXPECT_FALSE(std::filesystem::exists(stage.config));
}

TEST(DumpPostgres, RefusesACutEmptyOrFailedDumpAndRemovesItsFolder) {
  const std::string marker(kDumpCompleteMarker);
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string stopped =
      "The dump of the database shop in pg stopped before the end, so it was not kept: a partial "
      "dump restores as a database with things missing.";
  // The first two exit with 0, so the exit code alone proves nothing: the missing marker gives
  // them away. The other two exit non-zero, and the error repeats what came on stderr, or says
  // that there was no reason.
  const std::vector<Case> cases{
      {"printf 'CREATE TABLE t (a int);\\nINSERT INTO t VALUES (1'", stopped},
      {"true", stopped},
      {"echo 'Error response from daemon: No such container: pg' >&2; exit 1",
       "The dump of the database shop in pg failed: Error response from daemon: No such "
       "container: pg"},
      {"exit 2", "The dump of the database shop in pg failed: Docker gave no reason."},
  };
  for (const Case& c : cases) {
    Stage stage;
    write_program(stage.bin, "docker", c.body);
    ScopedEnv path("PATH", stage.bin.string());
    settings::Postgres pg{"pg", "shop", "admin"};
    auto r = dump_postgres(ProgramRunner(), "job", source_of(pg), pg, stage.config, stage.root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_FALSE(std::filesystem::exists(stage.folder));
    EXPECT_EQ(stage.journal(), kEmptyJournal);
  }

  // The empty bin folder is the whole PATH, so no docker can be found.
  Stage missing;
  ScopedEnv path("PATH", missing.bin.string());
  settings::Postgres pg{"pg", "shop", "admin"};
  auto r = dump_postgres(ProgramRunner(), "job", source_of(pg), pg, missing.config, missing.root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "docker is not installed on this computer, or is not where TuckVault can find it.");
  EXPECT_FALSE(std::filesystem::exists(missing.folder));
}

TEST(DumpPostgres, KeepsACompleteDumpAndOwesItsFolder) {
  Stage stage;
  write_program(stage.bin, "docker",
                "printf '%s\\n' \"$@\" > " + (stage.dir / "args").string() +
                    "\nprintf 'SELECT 1;\\n--\\n-- PostgreSQL database dump complete\\n--\\n\\n"
                    "\\\\unrestrict abc\\n'");
  ScopedEnv path("PATH", stage.bin.string());
  settings::Postgres pg{"pg", "shop", "admin"};
  auto r = dump_postgres(ProgramRunner(), "job", source_of(pg), pg, stage.config, stage.root);
  ASSERT_TRUE(r) << r.error().text();
  // The database and user names are joined to their options with '=', so each option and its value
  // stay one argument.
  EXPECT_EQ(read_file(stage.dir / "args"),
            "exec\npg\npg_dump\n--clean\n--if-exists\n--dbname=shop\n--username=admin\n");
  EXPECT_EQ(r->folder_to_back_up, stage.folder);
  EXPECT_FALSE(r->recorded);
  EXPECT_TRUE(r->notes.empty());
  // The folder must stay until it has been backed up, so success leaves its removal owed. The
  // caller gets the entry with the journal's own token, which is what settle_release needs.
  ASSERT_EQ(r->owed.size(), 1u);
  EXPECT_EQ(r->owed[0].release, Release(release::RemoveDir{stage.folder.string()}));
  auto ledger = read_release_ledger(stage.config);
  ASSERT_EQ(ledger->owed.size(), 1u);
  EXPECT_EQ(ledger->owed[0].token, r->owed[0].token);
  EXPECT_TRUE(read_file(stage.folder / "shop.sql").starts_with("SELECT 1;\n"));
  // A user's data: the dump and every folder made for it are its owner's alone.
  EXPECT_EQ(mode_of(stage.folder / "shop.sql"), 0600u);
  for (const auto& f : {stage.root, stage.root / "job", stage.folder})
    EXPECT_EQ(mode_of(f), 0700u) << f;
}

TEST(DumpPostgres, ACancelledRunEndsTheDumpAndRemovesItsFolder) {
  Stage stage;
  // A dump that never ends, as behind a Docker daemon that hangs.
  write_program(stage.bin, "docker", "printf 'SELECT 1;\\n'; exec sleep 600");
  // The system folders are needed because sleep is a program, not a shell builtin. The exec puts
  // it in the shell's place, so stopping that process ends the sleep itself and leaves no child
  // behind.
  ScopedEnv path("PATH", stage.bin.string() + ":/usr/bin:/bin");
  std::stop_source cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.request_stop();
  });
  settings::Postgres pg{"pg", "shop", "admin"};
  auto r = dump_postgres(ProgramRunner(cancel.get_token()), "job", source_of(pg), pg, stage.config,
                         stage.root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "docker was stopped because the backup was cancelled or TuckVault is closing.");
  EXPECT_FALSE(std::filesystem::exists(stage.folder));
  EXPECT_EQ(stage.journal(), kEmptyJournal);
}

TEST(DumpPostgres, ADamagedJournalStopsTheStageBeforeAnyChange) {
  Stage stage;
  std::filesystem::create_directories(stage.config);
  // The removal must be on record before the folder is made, so a journal that cannot take the
  // entry stops the stage first. The other way round, a crash in between would leave a folder that
  // no record knows of.
  write_file(stage.config / "releases.json", "not json");
  settings::Postgres pg{"pg", "shop", "admin"};
  auto r = dump_postgres(ProgramRunner(), "job", source_of(pg), pg, stage.config, stage.root);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().ends_with("It has been kept as it was."));
  EXPECT_FALSE(std::filesystem::exists(stage.root));
}

// A folder of stand-ins for the thirteen commands: each prints its name and arguments.
void stand_ins(const std::filesystem::path& bin) {
  // The echoed text ends up in the stager's files, so each file shows which command filled it.
  for (const char* p : {"dpkg", "apt-mark", "systemctl", "uname", "ip", "lsblk", "docker"})
    write_program(bin, p, std::string("echo ") + p + " \"$@\"");
  // Having no crontab is a usual state, although crontab exits with 1 for it. The stager has to
  // note it and go on.
  write_program(bin, "crontab", "echo 'no crontab for root' >&2; exit 1");
  // "snap" is left out: not installed.
}

TEST(SystemSetup, WritesEveryOutputNoteAndCopy) {
  Stage stage;
  stand_ins(stage.bin);
  write_file(stage.dir / "os-release", "ID=debian\n");
  const std::vector<SetupFile> files{{"os-release.txt", stage.dir / "os-release"},
                                     {"fstab.txt", stage.dir / "no-fstab"}};
  ScopedEnv path("PATH", stage.bin.string());
  auto r = write_down_system_setup(ProgramRunner(), "job", source_of(settings::SystemInfo{}),
                                   stage.config, stage.root, setup_commands(), files);
  ASSERT_TRUE(r) << r.error().text();
  const auto& f = stage.folder;
  EXPECT_EQ(read_file(f / "packages-selections.txt"), "dpkg --get-selections\n");
  // A missing program is only noted here, unlike in dump_postgres, which can do nothing without
  // docker.
  EXPECT_EQ(read_file(f / "snaps.txt"), "snap is not installed on this computer.\n");
  EXPECT_EQ(read_file(f / "crontab.txt"), "Nothing: no crontab for root\n");
  EXPECT_EQ(read_file(f / "systemd-enabled-units.txt"),
            "systemctl list-unit-files --state=enabled --no-pager\n");
  EXPECT_EQ(read_file(f / "disks.txt"), "lsblk -o NAME,SIZE,FSTYPE,UUID,MOUNTPOINTS\n");
  EXPECT_EQ(read_file(f / "docker-compose-version.txt"), "docker compose version\n");
  EXPECT_EQ(read_file(f / "docker-containers.txt"),
            "docker ps --all --no-trunc --format {{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Label "
            "\"com.docker.compose.project.working_dir\"}}\n");
  EXPECT_EQ(read_file(f / "os-release.txt"), "ID=debian\n");
  EXPECT_EQ(read_file(f / "fstab.txt"),
            (stage.dir / "no-fstab").string() + " is not on this computer.\n");
  // Thirteen commands and two files make 15. A missing program, an empty crontab and a missing
  // file still get a file each, so a reader can tell "not there" from "not looked at".
  EXPECT_EQ(state::testing::names_in(f).size(), 15u);
  EXPECT_EQ(mode_of(f), 0700u);
  for (const auto& name : state::testing::names_in(f)) EXPECT_EQ(mode_of(f / name), 0600u) << name;
  ASSERT_EQ(r->owed.size(), 1u);
}

TEST(SystemSetup, AFailedCommandOrUnreadableFileEndsTheStage) {
  Stage stage;
  stand_ins(stage.bin);
  write_program(stage.bin, "systemctl",
                "echo 'System has not been booted with systemd' >&2; exit 1");
  ScopedEnv path("PATH", stage.bin.string());
  auto r = write_down_system_setup(ProgramRunner(), "job", source_of(settings::SystemInfo{}),
                                   stage.config, stage.root, setup_commands(), setup_files());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "`systemctl list-unit-files --state=enabled --no-pager` failed while writing down this "
            "computer's setup: System has not been booted with systemd");
  // Whatever was already written goes with the folder, and the entry owed for it is settled.
  EXPECT_FALSE(std::filesystem::exists(stage.folder));
  EXPECT_EQ(stage.journal(), kEmptyJournal);

  // systemctl now succeeds without output, which is accepted, so the run gets as far as docker.
  write_program(stage.bin, "systemctl", "true");
  write_program(stage.bin, "docker", "exit 1");
  r = write_down_system_setup(ProgramRunner(), "job", source_of(settings::SystemInfo{}),
                              stage.config, stage.root, setup_commands(), setup_files());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "`docker version` failed while writing down this computer's setup: it gave no reason.");

  write_program(stage.bin, "docker", "true");
  std::filesystem::create_directories(stage.dir / "a-folder");  // unreadable as a file
  // With no command left to end the stage, the file does it. A missing file is just noted, but
  // this path exists and cannot be read as a file, which gives error 21 (EISDIR).
  const std::vector<SetupFile> files{{"fstab.txt", stage.dir / "a-folder"}};
  r = write_down_system_setup(ProgramRunner(), "job", source_of(settings::SystemInfo{}),
                              stage.config, stage.root, setup_commands(), files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Could not read " + (stage.dir / "a-folder").string() +
                                  ": Is a directory (os error 21)");
  EXPECT_FALSE(std::filesystem::exists(stage.folder));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::sources
