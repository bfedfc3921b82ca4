/*
 * Checks how a command gets from a job id to its backup folder, and how a folder's encryption key
 * is looked up and kept. The first test writes jobs into the settings through the fixture and
 * reads them back through the lookups, whose error sentences are part of what is checked. The
 * others call the key functions, with handles that do and do not carry a KeySessions, because both
 * kinds must answer without failing.
 */
#include "commands/frame.hpp"

#include <fstream>

#include "commands/fixture.hpp"

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

using testing::CommandTest;

class Frame : public CommandTest {
 protected:
  void write_jobs(std::vector<settings::BackupJob> jobs) {
    auto saved = state::update_config([&](settings::AppConfig& c) { c.jobs = jobs; });
    ASSERT_TRUE(saved) << saved.error().text();
  }
  // The folder is stored as given, blanks included, so a test can see what the lookups do with
  // padding.
  static settings::BackupJob job(std::string id, std::optional<std::string> folder,
                                 std::string name = "J") {
    settings::BackupJob j;
    j.id = std::move(id);
    j.name = std::move(name);
    j.source_path = "/data";
    j.destination_path = std::move(folder);
    return j;
  }
};

constexpr std::string_view kNoFolder =
    "This job has no backup folder, so there is no history to look at.";

TEST_F(Frame, JobsAreFoundByExactIdFirstInSettingsOrder) {
  auto several = job("s", std::nullopt);
  several.sources.emplace_back();
  write_jobs({job("a", " /mnt/b ", "first"), job("a", "/other", "second"), job("blank", "   "),
              several, job("none", std::nullopt)});

  // Two jobs share the id "a" and the earlier one wins; a different case or a trailing space finds
  // nothing.
  EXPECT_EQ(find_job("a")->name, "first");
  EXPECT_EQ(find_job("A").error(), "Job not found");
  EXPECT_EQ(find_job("a ").error(), "Job not found");

  // `destination` keeps a job without a folder (empty optional) apart from a missing job (error);
  // `single` turns both into errors.
  struct Case {
    std::string id;
    std::expected<std::optional<std::string>, std::string> destination;
    std::expected<std::string, std::string> single;
  };
  // Taken from the call itself, then pinned by its opening and its length, so the table below can
  // reuse the text without spelling it out.
  const std::string several_sources(single_folder_destination("s").error());
  EXPECT_TRUE(several_sources.starts_with("This job backs up several sources"));
  EXPECT_EQ(several_sources.size(), 226u);
  const Case cases[] = {
      {"a", std::optional<std::string>("/mnt/b"), std::string("/mnt/b")},
      {"blank", std::optional<std::string>(), std::unexpected(std::string(kNoFolder))},
      {"none", std::optional<std::string>(), std::unexpected(std::string(kNoFolder))},
      // Sources come first, even for a job without a folder.
      {"s", std::optional<std::string>(), std::unexpected(several_sources)},
      {"missing", std::unexpected(std::string("Job not found")),
       std::unexpected(std::string("Job not found"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(job_destination(c.id), c.destination) << c.id;
    EXPECT_EQ(single_folder_destination(c.id), c.single) << c.id;
  }
}

TEST_F(Frame, AnUnencryptedRunNeedsNoKeyFileAndReadsNothing) {
  // A folder that cannot be reached at all: nothing is looked at.
  for (const auto& folder :
       {std::optional<std::string>("/proc/self/fd/no/such/folder"), std::optional<std::string>()}) {
    auto none = runs::key_file_for_encrypted_run(false, folder);
    ASSERT_TRUE(none);
    // The outer result is a success and the inner one is empty: no key file is wanted, which is
    // not an error.
    EXPECT_FALSE(*none);
  }
}

TEST_F(Frame, AHeldKeyIsOnlyEverAKeyAlreadyInKeySessions) {
  const auto folder = dir / "backup";
  std::filesystem::create_directories(folder);
  // No KeySessions at all, then no key file.
  EXPECT_FALSE(held_key_for_folder(cx.app, folder.string()));
  // The sessions go in by position, as the fifth member. They are empty, so there is no key that a
  // lookup could rightly return.
  runs::AppHandle with_keys(shell, runtime->executor(),
                            runs::ManagedState{nullptr,
                                               nullptr,
                                               nullptr,
                                               nullptr,
                                               std::make_shared<crypto::KeySessions>(),
                                               nullptr,
                                               {}});
  EXPECT_FALSE(held_key_for_folder(with_keys, folder.string()));
  // A key file that cannot be read gives none, not its sentence.
  std::ofstream(folder / ".tuckvault-key.json") << "{damaged";
  EXPECT_FALSE(held_key_for_folder(with_keys, folder.string()));
}

TEST_F(Frame, KeepingAKeyReplacesTheOneHeldUnderItsId) {
  auto sessions = std::make_shared<crypto::KeySessions>();
  runs::AppHandle app(
      shell, runtime->executor(),
      runs::ManagedState{nullptr, nullptr, nullptr, nullptr, sessions, nullptr, {}});
  crypto::KeyId id{};
  id[0] = 7;
  auto key_of = [](std::uint8_t b) {
    crypto::Key32 k;
    k.mutable_bytes()[0] = b;
    return k;
  };
  // Same id twice, with keys told apart by their first byte: 1 goes in, then 2, and 2 is what must
  // be read back.
  runs::keep_unlocked_key(app, id, key_of(1));
  runs::keep_unlocked_key(app, id, key_of(2));
  ASSERT_TRUE(sessions->get_held_key(id));
  EXPECT_EQ(sessions->get_held_key(id)->bytes()[0], 2);
  // Without KeySessions the key is dropped, and nothing fails.
  runs::keep_unlocked_key(cx.app, id, key_of(3));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
