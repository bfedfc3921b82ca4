// The rules of a job with several sources, as one table of cases in the order the rules are
// checked: each case changes a valid job and names the sentence it must get.
#include "sources/validation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "fixtures.hpp"
#include "sources/ha_session.hpp"

namespace tuckvault::sources {
namespace {
namespace TUCKVAULT_THIS_FILE {

using testing::TempDir;
using testing::write_program;

// Sets just the three fields that identify a source. Flags such as privileged, and the exclusions,
// keep their defaults, so a case that needs one sets it itself.
settings::Source source(std::string id, std::string name, settings::SourceKind kind) {
  settings::Source s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.kind = std::move(kind);
  return s;
}

// Gives a job that passes every rule, with one source of each kind used here. The cases reach the
// sources by index and expect them by name: 0 is the folder "Photos", 1 the app "App", 2 the
// database "DB", 3 the Home Assistant "Home". A new source therefore belongs at the end. The ids
// matter too: the notify test needs "d" to be the Home Assistant source and "a" to be another
// kind.
settings::BackupJob valid_job() {
  settings::BackupJob job;
  job.id = "job";
  job.name = "Home server";
  job.destination_path = "/mnt/backup";
  job.sources = {source("a", "Photos", settings::Folder{"/home/me/Photos"}),
                 source("b", "App", settings::DockerApp{"immich", "/srv/immich"}),
                 source("c", "DB", settings::Postgres{"immich_postgres", "immich", "postgres"}),
                 source("d", "Home", settings::HomeAssistant{"http://homeassistant.local:8123"}),
                 source("e", "Machine", settings::SystemInfo{})};
  return job;
}

// Builds the whole expected sentence around a reason. The name goes in unchanged, so a case with a
// tab or a control character also checks that the refusal quotes the name as it was typed.
std::string cannot_be_called(const std::string& name, const std::string& reason) {
  return "A source cannot be called \"" + name + "\": " + reason +
         ". Each source is backed up into a folder of its own name inside the backup folder.";
}

// Starts with a space because it is appended straight after the full stop of another sentence. The
// Compose project cases and the Postgres cases share it.
const std::string kDockerRule =
    " Names may hold letters, digits, '.', '_' and '-', and start with a letter or digit.";

// Runs the table against services that have a helper, then repeats one privileged job with the
// helper missing and with the platform switched off. Cases that break two rules at once pin the
// order: encryption with auto_sync must get the encryption sentence, so moving one check before
// the other fails here.
TEST(SourcesRefusal, ChecksEveryRuleInOrder) {
  TempDir dir;
  const auto helper = dir / "tuckvault-stage";
  // The helper has to exist before the table runs: the case that makes sources 0 and 1 privileged
  // expects no refusal, which holds only while this file is found.
  write_program(dir.path(), "tuckvault-stage", "exit 0");
  RefusalServices services;
  services.stage_helper = helper;

  using Change = std::function<void(settings::BackupJob&)>;
  // Captures the name by value because the returned change runs long after this call has ended; a
  // reference to the parameter would dangle. It renames source 0, so the other four names stay
  // valid and distinct.
  auto rename = [](std::string name) {
    return [name](settings::BackupJob& j) { j.sources[0].name = name; };
  };
  // This and the next four strings are the reasons handed to cannot_be_called, which adds the name
  // before them and the closing sentence after.
  const std::string separator = "it contains a folder separator";
  const std::string windows_char =
      "it contains a character Windows does not allow in a folder name";
  const std::string every_system = "a folder cannot be called that on every system";
  const std::string records = "TuckVault keeps its own records under that name";
  const std::string reserved = "Windows reserves that name";
  // Used after the table, since the table's services do have the helper.
  const std::string deb =
      "Reading files this user cannot read needs TuckVault installed from its .deb package, "
      "which installs the helper that does it. The AppImage cannot carry that permission.";
  // One ending serves every bad id: a repeated one, one with a character that is not allowed such
  // as "a.b", and one that is too long. 64 characters pass and 65 do not. For a repeated id the
  // later source is named: giving source 1 the id "a" blames "App", not "Photos".
  const std::string no_id =
      " has no id of its own, so its history could not be told apart from another's. Remove it "
      "and add it again.";
  const std::string follows =
      " is set to follow into other drives mounted inside it, which only a folder read without "
      "extra permission can do.";

  // Pairs a change with the sentence it must get; nullopt means the job is accepted. The second
  // case empties the sources and breaks two other rules as well, yet passes: a job without sources
  // is not held to these rules. The comma operator lets one short lambda make several changes.
  const std::vector<std::pair<Change, std::optional<std::string>>> cases{
      {[](auto&) {}, std::nullopt},
      {[](auto& j) { j.sources.clear(), j.destination_path.reset(), j.encryption_enabled = true; },
       std::nullopt},
      // The backup folder comes first, even with encryption on.
      {[](auto& j) { j.destination_path = " \t", j.encryption_enabled = true; },
       "A job with several sources needs a backup folder: each source is backed up into a folder "
       "of its own inside it."},
      {[](auto& j) { j.destination_path.reset(); },
       "A job with several sources needs a backup folder: each source is backed up into a folder "
       "of its own inside it."},
      {[](auto& j) { j.encryption_enabled = true, j.auto_sync = true; },
       "A job with several sources cannot be encrypted yet: each source keeps its own backup "
       "folder, and the encryption key belongs to one. Turn encryption off to use sources."},
      {[](auto& j) { j.cloud_destinations.resize(2), j.cloud_destinations[1].enabled = true; },
       "A job with several sources cannot upload to a cloud destination yet: the upload reads "
       "the job's one source folder, so it would upload that and none of the others. Turn the "
       "cloud destination off to use sources."},
      {[](auto& j) { j.cloud_destinations.resize(2); }, std::nullopt},  // disabled ones are fine
      {[](auto& j) { j.verification.enabled = true; },
       "A job with several sources cannot be checked on a schedule yet: the check reads one "
       "backup, and each source is a backup of its own. Turn scheduled checking off to use "
       "sources."},
      {[](auto& j) { j.auto_sync = true; },
       "A job with several sources cannot back up whenever files change: that watches one "
       "folder, and a database or an app is not a folder to watch. Use a schedule instead."},
      {rename("   "), cannot_be_called("   ", "it is empty")},
      {rename("../x"), cannot_be_called("../x", separator)},
      {rename("a\\b"), cannot_be_called("a\\b", separator)},
      {rename("a:b"), cannot_be_called("a:b", windows_char)},
      {rename("what?"), cannot_be_called("what?", windows_char)},
      {rename("tab\there"), cannot_be_called("tab\there", windows_char)},
      {rename("c1\xC2\x85"), cannot_be_called("c1\xC2\x85", windows_char)},  // U+0085, decoded
      {rename("\xC3\xA9t\xC3\xA9"), std::nullopt},  // "été": its bytes are no control characters
      {rename(".."), cannot_be_called("..", every_system)},
      {rename("Photos."), cannot_be_called("Photos.", every_system)},
      {rename("Photos "), cannot_be_called("Photos ", every_system)},
      {rename("Restore.md"), cannot_be_called("Restore.md", records)},
      {rename(".TuckVault"), cannot_be_called(".TuckVault", records)},
      {rename("RECOVERED-without-NAMES"), cannot_be_called("RECOVERED-without-NAMES", records)},
      {rename(".TuckVault-Key.json.bak"), cannot_be_called(".TuckVault-Key.json.bak", records)},
      {rename("CON"), cannot_be_called("CON", reserved)},
      {rename("com1.txt"), cannot_be_called("com1.txt", reserved)},
      {rename("COM0"), std::nullopt},
      {[](auto& j) { j.sources[1].name = "photos"; },
       "Two sources are called \"photos\". Each source is backed up into a folder of its own "
       "name, so two with one name would write into one folder."},
      // Unicode's case rules: "Ä" and "ä", "ΣΑΣ" and "σας" (a final sigma) are one name each.
      {[](auto& j) { j.sources[0].name = "\xC3\x84pfel", j.sources[1].name = "\xC3\xA4pfel"; },
       "Two sources are called \"\xC3\xA4pfel\". Each source is backed up into a folder of its own "
       "name, so two with one name would write into one folder."},
      {[](auto& j) {
         // In UTF-8 these are capital sigma, alpha, sigma; the other name ends in CF 82, the final
         // sigma, where a plain lower-casing of the capital gives CF 83. Comparing lower-cased
         // letters would miss the match, so both small sigmas must fold to one form. The sentence
         // quotes the second name as written.
         j.sources[0].name = "\xCE\xA3\xCE\x91\xCE\xA3";
         j.sources[1].name = "\xCF\x83\xCE\xB1\xCF\x82";
       },
       "Two sources are called \"\xCF\x83\xCE\xB1\xCF\x82\". Each source is backed up into a "
       "folder "
       "of its own name, so two with one name would write into one folder."},
      {[](auto& j) { j.sources[1].id = "a"; }, "The source \"App\"" + no_id},
      {[](auto& j) { j.sources[0].id = "A"; }, std::nullopt},  // ids are compared exactly
      {[](auto& j) { j.sources[0].id = "a.b"; }, "The source \"Photos\"" + no_id},
      {[](auto& j) { j.sources[0].id = std::string(65, 'a'); }, "The source \"Photos\"" + no_id},
      {[](auto& j) { j.sources[0].id = std::string(64, 'a'); }, std::nullopt},
      {[](auto& j) { j.sources[0].kind = settings::Folder{" "}; },
       "The source \"Photos\" has no folder chosen."},
      {[](auto& j) { j.sources[2].exclusions = {"[unclosed"}; },
       "The source \"DB\" has an exclusion pattern TuckVault cannot read. Check each one is a "
       "pattern like *.log or cache."},
      {[](auto& j) { j.exclusion_patterns = {"[unclosed"}; }, std::nullopt},
      // A plain folder that follows other drives is done: its later checks are skipped.
      {[](auto& j) {
         // Differs from the next case in the privileged flag alone: following other drives is
         // accepted for a folder read without extra permission and refused with it.
         j.sources[0].other_filesystems = true;
         j.sources[0].privileged = false;
       },
       std::nullopt},
      {[](auto& j) { j.sources[0].other_filesystems = true, j.sources[0].privileged = true; },
       "The source \"Photos\"" + follows},
      {[](auto& j) { j.sources[1].other_filesystems = true; }, "The source \"App\"" + follows},
      {[](auto& j) { j.sources[0].privileged = true, j.sources[1].privileged = true; },
       std::nullopt},
      {[](auto& j) { j.sources[2].privileged = true; },
       "The source \"DB\": A Postgres database is not something TuckVault reads with extra "
       "permission."},
      {[](auto& j) { j.sources[3].kind = settings::HomeAssistant{"https://ha.local"}; },
       "The source \"Home\": TuckVault can reach Home Assistant only at its http:// address on "
       "the local network, and \"https://ha.local\" is not one."},
      {[](auto& j) {
         // Every character of "-immich" is allowed; its place at the start is what breaks the
         // rule.
         j.sources[1].kind = settings::DockerApp{"-immich", "/srv/immich"};
       },
       "The source \"App\" names a Compose project TuckVault will not pass to Docker." +
           kDockerRule},
      {[](auto& j) {
         // A relative path counts as no folder at all, so it gets the same words as a missing one
         // would.
         j.sources[1].kind = settings::DockerApp{"immich", "srv/immich"};
       },
       "The source \"App\" has no folder for its app."},
      {[](auto& j) {
         // An absolute path passes although nothing exists there: this check judges the form of
         // the path and does not look at the disk.
         j.sources[1].kind = settings::DockerApp{"immich", "/does/not/exist"};
       },
       std::nullopt},
      {[](auto& j) {
         // The space in the second value is refused here, and the leading '-' of the third value
         // in the next case. Both get one sentence, which does not say which of the three values
         // is at fault.
         j.sources[2].kind = settings::Postgres{"pg", "my db", "postgres"};
       },
       "The source \"DB\" names a container, database or user TuckVault will not pass to Docker." +
           kDockerRule},
      {[](auto& j) {
         j.sources[2].kind = settings::Postgres{"pg", "db", "--user"};
       },
       "The source \"DB\" names a container, database or user TuckVault will not pass to Docker." +
           kDockerRule},
  };
  // Each case starts from a fresh valid job, so changes cannot add up. EXPECT_EQ lets the
  // remaining cases run after a failure, and the index printed counts from 0.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    settings::BackupJob job = valid_job();
    cases[i].first(job);
    EXPECT_EQ(sources_refusal(job, services), cases[i].second) << "case " << i;
  }

  // Without the helper a privileged folder is refused.
  settings::BackupJob job = valid_job();
  // Source 0 is the only one made privileged, so both refusals below must name "Photos".
  job.sources[0].privileged = true;
  RefusalServices no_helper;
  no_helper.stage_helper = dir / "missing";
  EXPECT_EQ(sources_refusal(job, no_helper), "The source \"Photos\": " + deb);
  // Copies the services that have the helper, so the platform alone causes this refusal.
  RefusalServices elsewhere = services;
  elsewhere.on_linux = false;
  EXPECT_EQ(sources_refusal(job, elsewhere),
            "The source \"Photos\": Reading files this user cannot read is available only on "
            "Linux.");
}

// The address rule is the connection's own (check_home_assistant_address, the URL standard's
// reading), not another parser's: its words, and what it accepts.
TEST(SourcesRefusal, ChecksHomeAssistantAddressesByTheConnectionsRule) {
  // The second value is the problem without the source's name, or nullopt for an address that is
  // accepted. Surrounding spaces and an upper-case scheme pass; 99999 fails because ports end at
  // 65535.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"http://ha.local:8123/", std::nullopt},
      {"http:ha.local", std::nullopt},  // the slashes are optional for http
      {" HTTP://10.0.0.5 ", std::nullopt},
      {"http://ha.local:99999", "\"http://ha.local:99999\" is not an address: invalid port number"},
      {"http://", "\"http://\" is not an address: empty host"},
      {"10.0.0.5/ha", "\"10.0.0.5/ha\" is not an address: relative URL without a base"},
  };
  for (const auto& [url, problem] : cases) {
    settings::BackupJob job = valid_job();
    job.sources[3].kind = settings::HomeAssistant{url};
    const auto refusal = sources_refusal(job);
    if (!problem) {
      EXPECT_EQ(refusal, std::nullopt) << url;
      continue;
    }
    EXPECT_EQ(refusal, "The source \"Home\": " + *problem) << url;
    // Asks the address check directly as well, which shows that the job's refusal is that check's
    // own text with the source's name put before it. The assertion must come before error() is
    // read, as a success holds no error.
    auto checked = check_home_assistant_address(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error().text(), *problem);
  }
}

// The second argument says whether the platform is Linux. No UUID at all is accepted; a job that
// names one must pass three checks in turn.
TEST(CheckDestinationUuid, ChecksFormThenPlatformThenFolder) {
  settings::BackupJob job = valid_job();
  EXPECT_EQ(check_destination_uuid(job, true), std::nullopt);
  job.destination_uuid = "0aF9-BC12-de34";
  EXPECT_EQ(check_destination_uuid(job, true), std::nullopt);
  EXPECT_EQ(check_destination_uuid(job, false),
            "Naming the backup drive by its filesystem is available only on Linux.");
  // In turn: a character that is not allowed, an empty text, one character over the limit of 64,
  // and a letter beyond 'f'. Passing false breaks the platform rule too, so getting the form
  // sentence shows that the form is checked first. The vector type is spelled out because a bare
  // list mixing literals and a std::string has no single type to deduce.
  for (const std::string& bad :
       std::vector<std::string>{"ab:cd", "", std::string(65, 'a'), "g123"}) {
    job.destination_uuid = bad;
    EXPECT_EQ(check_destination_uuid(job, false), "\"" + bad + "\" is not a filesystem UUID.");
  }
  // 64 characters is the longest accepted form, so the missing backup folder is the one rule left
  // to break.
  job.destination_uuid = std::string(64, 'A');
  job.destination_path.reset();
  EXPECT_EQ(check_destination_uuid(job, true),
            "A backup drive is named, but there is no backup folder on it.");
  EXPECT_EQ(drive_by_filesystem_refusal("1234-ABCD"),
            "This job names its backup drive by filesystem (1234-ABCD), which TuckVault can check "
            "only on Linux. Nothing was written.");
}

// Not asking for notifications is fine. Otherwise the service name must be well formed, and the id
// must belong to a source of the right kind.
TEST(CheckHomeAssistantNotify, NeedsAServiceNameAndOneOfTheJobsHomeAssistantSources) {
  settings::BackupJob job = valid_job();
  EXPECT_EQ(check_home_assistant_notify(job), std::nullopt);
  job.notify_home_assistant = settings::HomeAssistantNotify{"d", "mobile_app_pixel_8"};
  EXPECT_EQ(check_home_assistant_notify(job), std::nullopt);
  // The source is still "d", which was just accepted, so the capital letter alone causes the
  // refusal.
  job.notify_home_assistant->service = "Mobile_app";
  EXPECT_EQ(check_home_assistant_notify(job),
            "\"Mobile_app\" is not a Home Assistant notify service. It is the part after "
            "\"notify.\" in Home Assistant, such as mobile_app_pixel_8.");
  // "a" is an id in this job, but it belongs to a folder: matching an id is not enough.
  job.notify_home_assistant = settings::HomeAssistantNotify{"a", "mobile_app_pixel_8"};
  EXPECT_EQ(check_home_assistant_notify(job),
            "Notifications are sent through one of this job's Home Assistant sources, and the one "
            "chosen is not among them.");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::sources
