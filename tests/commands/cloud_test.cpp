/*
 * Tests the commands that manage cloud destinations and their secrets, with a store in place of
 * the system's credential store and the settings kept in a real file. The rule behind most tests
 * is that a secret goes into the store while the settings hold a reference to it, "keyring:"
 * followed by the account name. A change therefore touches two places, and when the settings
 * cannot be saved the store has to return to what it held before. Tests write a job to the
 * settings file, call a command by name with the window's JSON arguments, and compare the answer,
 * the file and the store.
 */
#include "commands/cloud.hpp"

#include <gmock/gmock.h>

#include <regex>
#include <string>

#include "cloud/secrets.hpp"
#include "commands/with_store.hpp"
#include "state/logging.hpp"

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

using nlohmann::json;
using state::testing::read_file;
using testing::Answer;
namespace log = state::log;

// The id of the destination that is already in the settings. Its account in the store is "cloud_"
// plus this id, and its settings entry holds "keyring:" plus that account. The three constants
// must stay in this order, as each is built from the one before.
constexpr const char* kSaved = "0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
const std::string kSavedAccount = std::string("cloud_") + kSaved;
const std::string kSavedRef = "keyring:" + kSavedAccount;
// Made a std::string so that it can be joined to the "keyring:" text with a plain plus.
const std::string kOwnSecret(cloud::kOwnClientSecretAccount);

// A text that is not UTF-8 cannot be written into the settings: the save of a change that holds
// one fails after the change was made. (The window's JSON cannot carry such a text; a test's
// arguments can.)
const std::string kUnsavable = "caf\xe9";
// Compared in full by the tests, so it must match the command's wording exactly.
const std::string kUnsavableAnswer =
    "Failed to serialize config: a text in the settings is not valid UTF-8";

// The defaults make a complete set that passes the checks for missing values; a test blanks the
// one it is about. The endpoint is on this machine, so no test reaches an outside service.
json bucket_settings(std::string bucket = "backups", std::string region = "us-east-1",
                     std::string key = "AKID") {
  return {{"endpoint", "http://127.0.0.1:1"},
          {"region", region},
          {"bucket", bucket},
          {"access_key_id", key},
          {"append_only", false}};
}

// A destination in the form the settings file has, with the stored provider name "B2" where the
// command takes "b2". Its values all differ from those of save_args, apart from the parts of the
// bucket settings, so a change can be told from what was there.
json saved_bucket(bool enabled = true, std::string ref = kSavedRef) {
  return {{"id", kSaved},
          {"provider", "B2"},
          {"name", "Old"},
          {"enabled", enabled},
          {"folder_path", "old/"},
          {"refresh_token", ref},
          {"bucket", bucket_settings("old-bucket")}};
}

// A drive has no bucket, and the file says so with a null. The ref may be a reference or a plain
// token.
json drive_destination(std::string id, std::string ref) {
  return {{"id", id},         {"provider", "GoogleDrive"},   {"name", "Drive"},
          {"enabled", true},  {"folder_path", "/TuckVault"}, {"refresh_token", ref},
          {"bucket", nullptr}};
}

class CloudCommands : public testing::CommandTestWithStore {
 protected:
  // The short time limits keep the bucket test from waiting long on an endpoint that does not
  // answer. The browser is shared with the facilities, so the test can read its counter after a
  // command; the member is already set when this body runs.
  CloudCommands() {
    auto facilities = std::make_shared<CloudFacilities>();
    facilities->bucket_timeouts = {std::chrono::milliseconds(2000),
                                   std::chrono::milliseconds(2000)};
    facilities->browser = browser;
    cx.cloud = facilities;
  }

  // One job "job" with these destinations, and a second job after it.
  void write_job(const std::vector<json>& destinations) {
    // Written straight to the file, so the starting state does not depend on the commands under
    // test. The second job has no destinations, which lets a test name a job that exists but lacks
    // the one asked for.
    write_settings({{"version", 3},
                    {"jobs",
                     {{{"id", "job"},
                       {"name", "Job"},
                       {"source_path", "/src"},
                       {"cloud_destinations", destinations}},
                      {{"id", "other"}, {"name", "Other"}, {"source_path", "/o"}}}}});
  }
  // Reads the file again each time, and takes the first job, which write_job makes "job".
  json destinations_on_disk() { return settings_on_disk()["jobs"][0]["cloud_destinations"]; }

  // The destination id is JSON so that a test can pass null, which asks for a new destination. The
  // defaults are acceptable arguments, so a test changes just what it is about.
  json save_args(json destination_id, std::string secret, std::string provider = "s3",
                 json settings = bucket_settings()) {
    return {{"jobId", "job"},           {"destinationId", destination_id}, {"provider", provider},
            {"name", "Offsite"},        {"folderPath", "nightly/"},        {"settings", settings},
            {"secretAccessKey", secret}};
  }

  // Counts the sign-ins that got as far as the browser.
  struct CountingBrowser : cloud::BrowserOpener {
    // Counts the attempt and then fails, so no real browser opens.
    std::expected<void, std::string> open(const std::string&) override {
      ++opened;
      return std::unexpected(std::string("no browser here"));
    }
    int opened = 0;
  };
  std::shared_ptr<CountingBrowser> browser = std::make_shared<CountingBrowser>();
};

// Accepts a random UUID in lower case, with 4 as its version digit and 8, 9, a or b at the start
// of the fourth group. The saved id has that form too, so it is ruled out by name.
bool is_new_id(const std::string& id) {
  return std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                         "[0-9a-f]{12}")) &&
         id != kSaved;
}

// ---- the user's own client ---------------------------------------------------------------------

TEST_F(CloudCommands, TheOwnClientSecretGoesToTheStoreAndNeverBack) {
  // Before anything is saved both values are null, not empty texts.
  const json none = {{"google_client_id", nullptr}, {"google_client_secret", nullptr}};
  EXPECT_EQ(ok("get_cloud_credentials"), none);

  // The blanks around both values must survive, as neither is trimmed.
  EXPECT_EQ(call("save_cloud_credentials",
                 {{"googleClientId", " my.apps "}, {"googleClientSecret", " s3cret "}}),
            (Answer{true, "null"}));
  EXPECT_EQ(secret_of(kOwnSecret), " s3cret ");
  // The settings get the identifier itself but just a reference in place of the secret.
  EXPECT_EQ(
      settings_on_disk()["cloud_credentials"],
      (json{{"google_client_id", " my.apps "}, {"google_client_secret", "keyring:" + kOwnSecret}}));
  // The secret reads as null even though one is stored, and the reference is not shown either.
  EXPECT_EQ(ok("get_cloud_credentials"),
            (json{{"google_client_id", " my.apps "}, {"google_client_secret", nullptr}}));

  // A blank secret keeps the stored one, and an empty identifier is stored as it is.
  for (const char* blank : {"", "  \t", "\u00a0\u2003"}) {
    // The third blank is a no-break space and an em space, so being blank is judged by Unicode's
    // spaces and not just by ASCII's.
    EXPECT_EQ(
        call("save_cloud_credentials", {{"googleClientId", ""}, {"googleClientSecret", blank}}),
        (Answer{true, "null"}));
    EXPECT_EQ(secret_of(kOwnSecret), " s3cret ");
    // The reference stays although the same save emptied the identifier.
    EXPECT_EQ(settings_on_disk()["cloud_credentials"]["google_client_secret"],
              "keyring:" + kOwnSecret);
  }
  EXPECT_EQ(ok("get_cloud_credentials"),
            (json{{"google_client_id", ""}, {"google_client_secret", nullptr}}));
}

TEST_F(CloudCommands, AClientSecretIsPutBackWhenItsSaveFails) {
  // Stores a first secret, so there is an older value to go back to.
  ASSERT_TRUE(
      call("save_cloud_credentials", {{"googleClientId", "a"}, {"googleClientSecret", "first"}})
          .ok);
  const std::string before = read_file(config_file());

  // The identifier makes the settings save fail, by which time the new secret has gone into the
  // store and has to be undone.
  EXPECT_EQ(call("save_cloud_credentials",
                 {{"googleClientId", kUnsavable}, {"googleClientSecret", "second"}}),
            (Answer{false, kUnsavableAnswer}));
  EXPECT_EQ(secret_of(kOwnSecret), "first");
  // The file is compared byte for byte, so a failed save may not even rewrite it with the same
  // content.
  EXPECT_EQ(read_file(config_file()), before);

  // With nothing stored before, nothing stays.
  ASSERT_TRUE(store->delete_secret(kOwnSecret));
  EXPECT_FALSE(call("save_cloud_credentials",
                    {{"googleClientId", kUnsavable}, {"googleClientSecret", "second"}})
                   .ok);
  EXPECT_EQ(secret_of(kOwnSecret), "<none>");

  // Now the store itself refuses. The answer quotes its reason, and the new identifier "b" is not
  // saved either.
  store->fail_with(util::make_error(util::ErrorCode::unavailable, "the keyring is locked"));
  EXPECT_EQ(call("save_cloud_credentials", {{"googleClientId", "b"}, {"googleClientSecret", "x"}}),
            (Answer{false,
                    "The client secret could not be kept in this computer's credential store (the "
                    "keyring is locked). Nothing was saved."}));
  EXPECT_EQ(read_file(config_file()), before);
}

// ---- the drive's sign-in -----------------------------------------------------------------------

TEST_F(CloudCommands, OnlyTheDriveIsSignedInTo) {
  // The last two are near misses of "google_drive", in capitals and with a blank at the end: the
  // name is matched exactly.
  for (const char* provider : {"onedrive", "dropbox", "", "Google_Drive", "google_drive "}) {
    EXPECT_EQ(call("connect_cloud_provider", {{"provider", provider}}),
              (Answer{false, "Unsupported provider"}));
    // No job has been written in this test, yet the answer is about the provider, so the provider
    // is judged before the job is looked up.
    EXPECT_EQ(call("connect_and_add_cloud_destination", {{"jobId", "job"},
                                                         {"provider", provider},
                                                         {"name", "D"},
                                                         {"folderPath", "/TuckVault"}}),
              (Answer{false, "Unsupported provider"}));
  }
  // The refusals came before any sign-in was begun.
  EXPECT_EQ(browser->opened, 0);
}

// ---- adding, removing and switching ------------------------------------------------------------

TEST_F(CloudCommands, AnAddedDestinationNamesItsSecretInTheStore) {
  write_job({});
  // The name the window uses, the name the settings keep, and the token. Two tokens begin with
  // "rt-" for the search of the log below; the third is empty.
  const struct {
    const char* provider;
    const char* stored;
    const char* token;
  } added[] = {{"google_drive", "GoogleDrive", "rt-1"},
               {"onedrive", "OneDrive", "rt-2"},
               {"dropbox", "Dropbox", ""}};
  // Has to be in place before the commands run, to catch what they log.
  log::Capture capture;
  for (const auto& a : added)
    EXPECT_EQ(call("add_cloud_destination", {{"jobId", "job"},
                                             {"provider", a.provider},
                                             {"name", " Same "},
                                             {"folderPath", "/TuckVault"},
                                             {"refreshToken", a.token}}),
              (Answer{true, "null"}))
        << a.provider;
  const json dests = destinations_on_disk();
  ASSERT_EQ(dests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The command chooses the id and answers just null, so the test learns it from the file and
    // builds the expected entry around it.
    const std::string id = dests[i]["id"];
    EXPECT_TRUE(is_new_id(id)) << id;
    // The three destinations share one name, blanks included: names are kept as typed and need not
    // be unique.
    EXPECT_EQ(dests[i], (json{{"id", id},
                              {"provider", added[i].stored},
                              {"name", " Same "},
                              {"enabled", true},
                              {"folder_path", "/TuckVault"},
                              {"refresh_token", "keyring:cloud_" + id},
                              {"bucket", nullptr}}));
    EXPECT_EQ(secret_of("cloud_" + id), added[i].token);
  }
  EXPECT_NE(dests[0]["id"], dests[1]["id"]);

  const auto lines = capture.with_message("Adding cloud destination");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].field("job_id"), "job");
  // The log has the window's spelling of the provider, not the "OneDrive" of the settings.
  EXPECT_EQ(lines[1].field("provider"), "onedrive");
  EXPECT_EQ(lines[1].field("name"), " Same ");
  // Looks through the fields of every captured event, not just the three above, since a token
  // could slip out in any of them.
  for (const auto& e : capture.events())
    for (const auto& [name, value] : e.fields)
      EXPECT_EQ(value.find("rt-"), std::string::npos) << e.message;
}

TEST_F(CloudCommands, AnAddThatIsNotSavedLeavesNoEntry) {
  write_job({});
  const std::string before = read_file(config_file());
  // Arguments that would succeed. A case replaces one of them, so its answer has a single cause.
  const json base = {{"jobId", "job"},
                     {"provider", "google_drive"},
                     {"name", "D"},
                     {"folderPath", "/TuckVault"},
                     {"refreshToken", "rt"}};
  // Buckets have a command of their own, so "s3" is unknown here, and so is "GoogleDrive", which
  // is the spelling of the settings file.
  const struct {
    json change;
    std::string answer;
  } cases[] = {
      {{{"provider", "s3"}}, "Unknown provider"},
      {{{"provider", "GoogleDrive"}}, "Unknown provider"},
      {{{"jobId", "JOB"}}, "Job not found"},
      {{{"name", kUnsavable}}, kUnsavableAnswer},
  };
  for (const auto& c : cases) {
    json args = base;
    args.update(c.change);
    EXPECT_EQ(call("add_cloud_destination", args), (Answer{false, c.answer})) << c.change;
    // Checked after each case, so that an entry left behind is blamed on the right one. In the
    // last case the save fails after the destination was made, and its secret must be gone too.
    EXPECT_TRUE(store->accounts().empty()) << c.change;
  }
  EXPECT_EQ(read_file(config_file()), before);

  // The remaining failure is the store's own. No destination may be saved without its secret, so
  // the file has to stay as it was.
  store->fail_with(util::make_error(util::ErrorCode::unavailable, "no bus"));
  EXPECT_EQ(call("add_cloud_destination", base),
            (Answer{false,
                    "The OS credential store is unavailable, so this cloud sign-in cannot be saved "
                    "securely (no bus). Nothing was written. Try connecting again once the "
                    "credential store is running."}));
  EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(CloudCommands, ARemovedDestinationsSecretIsForgottenOnceTheSettingsAreSaved) {
  const std::string plain = "9d1c2b3a-0000-4000-8000-000000000001";
  // The same id stands in the list twice, around another destination, to show that one removal
  // takes out both and leaves the one between.
  write_job({drive_destination(kSaved, kSavedRef), drive_destination(plain, "plain token"),
             drive_destination(kSaved, kSavedRef)});
  ASSERT_TRUE(store->set_secret(kSavedAccount, "rt"));
  // An entry under the account the second destination would have, though its settings hold a plain
  // token. It is there to show whether removal goes by the id or by the reference.
  ASSERT_TRUE(store->set_secret("cloud_" + plain, "untouched"));

  // The settings cannot be read for the update (a folder stands in the file's place): nothing is
  // saved, so the secret stays.
  const std::string readable = read_file(config_file());
  // Putting a folder where the file was makes reading fail, which is different from a missing
  // file.
  std::filesystem::remove(config_file());
  std::filesystem::create_directory(config_file());
  EXPECT_THAT(call("remove_cloud_destination", {{"jobId", "job"}, {"destinationId", kSaved}}).text,
              ::testing::StartsWith("Settings were not saved: TuckVault could not read its "
                                    "settings file"));
  EXPECT_EQ(secret_of(kSavedAccount), "rt");
  std::filesystem::remove(config_file());
  // Puts the same bytes back, so the calls below start from the three destinations again.
  state::testing::write_file(config_file(), readable);

  EXPECT_EQ(call("remove_cloud_destination", {{"jobId", "nobody"}, {"destinationId", kSaved}}),
            (Answer{false, "Job not found"}));
  // The id exists in another job than the one named, so nothing is removed and its secret stays.
  EXPECT_EQ(secret_of(kSavedAccount), "rt");

  EXPECT_EQ(call("remove_cloud_destination", {{"jobId", "job"}, {"destinationId", kSaved}}),
            (Answer{true, "null"}));
  EXPECT_EQ(destinations_on_disk(), json::array({drive_destination(plain, "plain token")}));
  // Forgotten this time, because the settings no longer refer to it once they are saved.
  EXPECT_EQ(secret_of(kSavedAccount), "<none>");

  // A plain token names no entry, and an id the job does not have changes nothing.
  EXPECT_EQ(call("remove_cloud_destination", {{"jobId", "job"}, {"destinationId", plain}}),
            (Answer{true, "null"}));
  // Whether to delete an entry is decided by the reference in the settings; the account name built
  // from the id is not enough.
  EXPECT_EQ(secret_of("cloud_" + plain), "untouched");
  // Removing what is not there succeeds, in contrast to naming a job that does not exist.
  EXPECT_EQ(call("remove_cloud_destination", {{"jobId", "job"}, {"destinationId", "gone"}}),
            (Answer{true, "null"}));
  EXPECT_EQ(destinations_on_disk(), json::array());
}

TEST_F(CloudCommands, ToggleSetsTheSwitchAndNothingElse) {
  write_job({saved_bucket(true)});
  EXPECT_EQ(call("toggle_cloud_destination",
                 {{"jobId", "job"}, {"destinationId", kSaved}, {"enabled", false}}),
            (Answer{true, "null"}));
  // The whole entry is compared, so a change to anything but the switch would show.
  json expected = saved_bucket(false);
  EXPECT_EQ(destinations_on_disk(), json::array({expected}));
  // The same value a second time is accepted and leaves the switch off: the command sets it and
  // does not flip it.
  EXPECT_EQ(call("toggle_cloud_destination",
                 {{"jobId", "job"}, {"destinationId", kSaved}, {"enabled", false}}),
            (Answer{true, "null"}));
  // The destination exists, but in the other job; the search stays within the job named. Unlike
  // removal, switching something that is not there is an error.
  EXPECT_EQ(call("toggle_cloud_destination",
                 {{"jobId", "other"}, {"destinationId", kSaved}, {"enabled", true}}),
            (Answer{false, "Destination not found"}));
  EXPECT_EQ(call("toggle_cloud_destination",
                 {{"jobId", "none"}, {"destinationId", kSaved}, {"enabled", true}}),
            (Answer{false, "Job not found"}));
  EXPECT_EQ(destinations_on_disk(), json::array({expected}));
}

// ---- buckets -----------------------------------------------------------------------------------

TEST_F(CloudCommands, ABucketSaveIsRefusedBeforeAnythingIsStored) {
  write_job({});
  const std::string before = read_file(config_file());
  // A blank text counts as missing, as the bucket " " and the key "\t" show, and what is missing
  // is listed in one sentence. The last case names an id that the job does not have, so there is
  // no stored key for an empty secret to keep.
  const struct {
    json args;
    std::string answer;
  } cases[] = {
      {save_args(nullptr, "k", "S3"), "That is not an object-storage provider."},
      {save_args(nullptr, "k", "google_drive"), "That is not an object-storage provider."},
      {save_args(nullptr, "k", "s3", bucket_settings(" ", "", "AKID")),
       "\"Offsite\" is missing its bucket and its region, so TuckVault cannot upload to it."},
      {save_args(nullptr, "k", "b2", bucket_settings("b", "r", "\t")),
       "\"Offsite\" is missing its access key, so TuckVault cannot upload to it."},
      {save_args(nullptr, " "),
       "This destination needs a secret access key; there is no stored one to keep."},
      {save_args(kSaved, ""),
       "This destination needs a secret access key; there is no stored one to keep."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("save_bucket_destination", c.args), (Answer{false, c.answer})) << c.args;
  // A refusal comes before the store is touched, so there is nothing to undo.
  EXPECT_TRUE(store->accounts().empty());
  EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(CloudCommands, ANewBucketDestinationIsAppendedWithItsSecretStored) {
  write_job({saved_bucket()});
  // Twice with no id, then with an id the job does not have: three new destinations.
  for (json id : {json(nullptr), json(nullptr), json("not-in-the-job")})
    EXPECT_EQ(call("save_bucket_destination", save_args(id, " key with spaces ")),
              (Answer{true, "null"}));
  const json dests = destinations_on_disk();
  ASSERT_EQ(dests.size(), 4u);
  // The destination that was there stays first and unchanged.
  EXPECT_EQ(dests[0], saved_bucket());
  for (std::size_t i = 1; i < 4; ++i) {
    const std::string id = dests[i]["id"];
    // The third call passed "not-in-the-job", which this check would reject, so an unknown id is
    // replaced by a new one and not taken over.
    EXPECT_TRUE(is_new_id(id)) << id;
    // A new destination starts switched on, and "s3" from the window is stored as "S3".
    EXPECT_EQ(dests[i], (json{{"id", id},
                              {"provider", "S3"},
                              {"name", "Offsite"},
                              {"enabled", true},
                              {"folder_path", "nightly/"},
                              {"refresh_token", "keyring:cloud_" + id},
                              {"bucket", bucket_settings()}}));
    // The key keeps its outer blanks; a key is refused for being blank but not trimmed otherwise.
    EXPECT_EQ(secret_of("cloud_" + id), " key with spaces ");
  }
  // The destination from the start has a reference but no entry in this test, so three accounts
  // belong to the three new ones.
  EXPECT_EQ(store->accounts().size(), 3u);
}

TEST_F(CloudCommands, AChangedBucketDestinationKeepsItsPlaceSwitchAndStoredKey) {
  // The bucket comes second and is switched off, so a save that moved it to another place or
  // switched it on would be noticed.
  write_job({drive_destination("9d1c2b3a-0000-4000-8000-000000000001", ""), saved_bucket(false)});
  ASSERT_TRUE(store->set_secret(kSavedAccount, "old key"));

  // A blank key keeps the reference as it is and leaves the store alone.
  store->fail_with(util::make_error(util::ErrorCode::unavailable, "not to be asked"));
  // The store is set to fail at this point. Success means that the command did not need it to keep
  // the old key.
  EXPECT_EQ(call("save_bucket_destination", save_args(kSaved, "  ")), (Answer{true, "null"}));
  // Makes the store work again, which reading the secret below depends on.
  store->fail_with(std::nullopt);
  // Everything comes from the arguments except the id, the switch and the reference, which are
  // carried over from the saved entry.
  json changed = {{"id", kSaved},
                  {"provider", "S3"},
                  {"name", "Offsite"},
                  {"enabled", false},
                  {"folder_path", "nightly/"},
                  {"refresh_token", kSavedRef},
                  {"bucket", bucket_settings()}};
  EXPECT_EQ(destinations_on_disk()[1], changed);
  EXPECT_EQ(secret_of(kSavedAccount), "old key");

  // A new key goes under the same account.
  EXPECT_EQ(call("save_bucket_destination", save_args(kSaved, "new key", "b2")),
            (Answer{true, "null"}));
  // The provider may change together with the key. The rest of the entry is as before, its
  // reference included, since the account name depends on the id alone.
  changed["provider"] = "B2";
  EXPECT_EQ(destinations_on_disk()[1], changed);
  // The entry was replaced where it stood and not added a second time.
  EXPECT_EQ(destinations_on_disk().size(), 2u);
  EXPECT_EQ(secret_of(kSavedAccount), "new key");
}

TEST_F(CloudCommands, ABucketSaveThatFailsPutsTheStoreBackAsItWas) {
  write_job({saved_bucket()});
  ASSERT_TRUE(store->set_secret(kSavedAccount, "old key"));
  const std::string before = read_file(config_file());

  // The changed destination still names its entry, so the entry gets its old key back.
  json args = save_args(kSaved, "new key");
  // The name is not checked before the key is stored, so the failure comes when the settings are
  // written.
  args["name"] = kUnsavable;
  EXPECT_EQ(call("save_bucket_destination", args), (Answer{false, kUnsavableAnswer}));
  EXPECT_EQ(secret_of(kSavedAccount), "old key");

  // A new destination's entry is removed again.
  args = save_args(nullptr, "new key");
  // An unknown job must not leave an entry behind either.
  args["jobId"] = "nobody";
  EXPECT_EQ(call("save_bucket_destination", args), (Answer{false, "Job not found"}));
  args = save_args(nullptr, "new key");
  args["folderPath"] = kUnsavable;
  EXPECT_EQ(call("save_bucket_destination", args), (Answer{false, kUnsavableAnswer}));
  // The ids of the failed destinations were not saved, so the test cannot look them up. Listing
  // the accounts finds any entry left over under whatever name.
  EXPECT_EQ(store->accounts(), std::vector<std::string>{kSavedAccount});
  EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(CloudCommands, ABucketTestTakesTheTypedKeyOrTheStoredOne) {
  write_job({saved_bucket(true, kSavedRef)});
  // This command takes no name, so its refusal speaks of "This destination" where a save would use
  // the name typed.
  const auto test_args = [](json destination_id, std::string secret, std::string provider = "s3",
                            json settings = bucket_settings()) {
    return json{{"jobId", "job"},       {"destinationId", destination_id},
                {"provider", provider}, {"folderPath", "p/"},
                {"settings", settings}, {"secretAccessKey", secret}};
  };
  const std::string no_key =
      "This destination needs a secret access key; there is no stored one to test with.";
  // The cases with no_key differ in why there is no stored key: no id, an id the job does not
  // have, and no destinationId at all for a job without destinations. In the last case the
  // settings do refer to a key but the store has none, and that gets a different answer.
  const struct {
    json args;
    std::string answer;
  } refused[] = {
      {test_args(nullptr, "k", "S3"), "That is not an object-storage provider."},
      {test_args(nullptr, "k", "s3", bucket_settings("b", " ")),
       "\"This destination\" is missing its region, so TuckVault cannot upload to it."},
      {test_args(nullptr, ""), no_key},
      {test_args("not-saved", " "), no_key},
      {{{"jobId", "other"},
        {"provider", "s3"},
        {"folderPath", ""},
        {"settings", bucket_settings()},
        {"secretAccessKey", ""}},
       no_key},
      // Saved, but its entry is not in the store.
      {test_args(kSaved, ""),
       "Failed to retrieve token from keyring: No matching entry found in secure storage"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(call("test_bucket_destination", r.args), (Answer{false, r.answer})) << r.args;

  // Nothing listens at the endpoint: the probe itself reports it, as its problem.
  ASSERT_TRUE(store->set_secret(kSavedAccount, "stored key"));
  // The two ways to a key: an empty secret with a saved destination uses the stored one, and a
  // typed secret needs no destination.
  for (const json& args : {test_args(kSaved, ""), test_args(nullptr, "typed key")}) {
    // The command succeeds although the upload does not; the failure is part of the result, so ok
    // is the right call here.
    const json probe = ok("test_bucket_destination", args);
    EXPECT_EQ(probe["wrote"], false) << args;
    // Nothing was written, so there is no test object to report as left behind.
    EXPECT_EQ(probe["leftBehind"], nullptr);
    // Compares the beginning alone, since the rest depends on how the connection failed.
    EXPECT_THAT(probe["problem"].get<std::string>(),
                ::testing::StartsWith("Could not upload a test object: "));
  }
  // Testing with other settings than the saved ones must not change what is saved.
  EXPECT_EQ(settings_on_disk()["jobs"][0]["cloud_destinations"], json::array({saved_bucket()}));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
