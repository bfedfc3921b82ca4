/*
 * Runs the key commands by name with JSON arguments and compares their answers with what they left
 * in three places: the key file in the backup folder, the keys held in memory and the accounts in
 * the credential store. The fixture gives the app handle a `sessions` and a `store` that the test
 * also holds, so both can be inspected after a call. Set-up leaves the key held, so a test that
 * wants to show an unlock working locks the key first. Refusals are compared by their wording,
 * often followed by a check that nothing changed.
 */
#include "commands/keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <iterator>
#include <sstream>

#include "commands/fixture.hpp"
#include "crypto/keyfile.hpp"
#include "crypto/keyload.hpp"
#include "crypto/keystore.hpp"
#include "runs/key_fetch.hpp"

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using nlohmann::json;
using state::testing::read_file;
using state::testing::write_file;
using testing::Answer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kPass = "a long enough passphrase";
// The answer to a wrong passphrase and to well-formed but wrong recovery words alike.
const std::string kWrongSecret =
    "That did not unlock this backup. Check the passphrase or recovery key, and that this is the "
    "drive you set it up on.";
// A change refused on its current passphrase says so in its own words.
const std::string kWrongCurrentPassphrase =
    "That is not this backup's current passphrase, so nothing was changed. Type the passphrase "
    "that opens it now.";
// The tests try it with "fourteen chars", which is 14 characters, one short of the limit.
const std::string kTooShort = "A passphrase must be at least 15 characters.";

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), {}};
}

class KeyCommands : public testing::CommandTest {
 protected:
  KeyCommands() {
    // The fifth and sixth members hand over this test's sessions and store. Both exist by now, as
    // members are made before the constructor body runs.
    cx.app = runs::AppHandle(
        shell, runtime->executor(),
        runs::ManagedState{nullptr, nullptr, nullptr, nullptr, sessions, store, {}});
    // The back-off outlives a single test, so it is cleared before and after each one; otherwise a
    // wait begun in one test could reach the next.
    runs::key_store_backoff().clear();
  }
  ~KeyCommands() override { runs::key_store_backoff().clear(); }

  // Jobs "a", "b" and "c", each with a backup folder of its own, and "none" without one.
  void SetUp() override {
    save_jobs({job("a", folder("a")), job("b", folder("b")), job("c", folder("c")),
               job("none", std::nullopt)});
  }

  fs::path folder(const std::string& name) const { return dir / "drive" / name; }

  // Creates the backup folder as well, so the job looks like one whose drive is connected. The id
  // is set to the name that tests pass as jobId.
  settings::BackupJob job(const std::string& id, std::optional<fs::path> to) {
    auto j = settings::BackupJob::make(id, (dir / "source").string(),
                                       to ? std::optional(to->string()) : std::nullopt);
    j.id = id;
    if (to) fs::create_directories(*to);
    return j;
  }
  void save_jobs(std::vector<settings::BackupJob> jobs) {
    ASSERT_TRUE(state::update_config([&](settings::AppConfig& c) { c.jobs = jobs; }));
  }

  // Returns the parsed answer. A test that needs the recovery words later must keep them from
  // here, as the key file and the state do not give them back.
  json set_up(const std::string& id, bool keep = false, const std::string& pass = kPass) {
    return ok("set_up_repository_key",
              {{"jobId", id}, {"passphrase", pass}, {"keepUnlockedOnThisComputer", keep}});
  }
  Answer unlock(const std::string& id, const std::string& kind, const std::string& secret) {
    return call("unlock_repository_key", {{"jobId", id}, {"kind", kind}, {"secret", secret}});
  }
  json state_of(const std::string& id) { return ok("get_repository_key_state", {{"jobId", id}}); }

  std::string key_file_text(const std::string& name) const {
    return read_file(folder(name) / crypto::KEY_FILE_NAME);
  }
  // Dereferences the result without a check, so the folder must hold a readable key file.
  crypto::KeyFile key_file(const std::string& name) const {
    return *crypto::decode_key_file(key_file_text(name));
  }
  // Keeps the file's order, which lets a test see that a new slot was added at the end.
  std::vector<std::string> kinds(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& slot : key_file(name).slots) out.emplace_back(slot.kind.word());
    return out;
  }
  // Takes the first slot of that kind. Tests read an id back from the file rather than assume one.
  std::string slot_id(const std::string& name, std::string_view kind) const {
    for (const auto& slot : key_file(name).slots)
      if (slot.kind.word() == kind) return slot.id;
    return {};
  }
  // Takes the key id from the file in the backup folder, so it works only while that file is there
  // and readable.
  bool held(const std::string& name) const { return sessions->is_key_held(key_file(name).key_id); }

  std::shared_ptr<crypto::KeySessions> sessions = std::make_shared<crypto::KeySessions>();
  std::shared_ptr<platform::MemoryCredentialStore> store =
      std::make_shared<platform::MemoryCredentialStore>();
};

// What a command answers when it succeeds and has nothing to report.
const Answer kNull{true, "null"};

TEST_F(KeyCommands, SetUpHoldsTheKeyAndAnswersTheWordsOnce) {
  const Answer made =
      call("set_up_repository_key",
           {{"jobId", "a"}, {"passphrase", kPass}, {"keepUnlockedOnThisComputer", true}});
  ASSERT_TRUE(made.ok) << made.text;
  // `ordered_json` keeps the members as sent; plain `json` would sort them by name and hide their
  // order.
  const auto reply = nlohmann::ordered_json::parse(made.text);
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply.begin().key(), "recoveryWords");
  const std::string words = reply["recoveryWords"];
  EXPECT_EQ(words_of(words).size(), 24u);
  // Joining the split words with single spaces must give the same text back, so a leading,
  // trailing or double space would fail.
  EXPECT_EQ(words, [&] {
    std::string joined;
    for (const auto& w : words_of(words)) joined += (joined.empty() ? "" : " ") + w;
    return joined;
  }());
  const crypto::KeyFile kf = key_file("a");
  // The short id is the first 8 hexadecimal digits of the key id.
  EXPECT_EQ(reply["keyIdShort"], crypto::key_id_hex(kf.key_id).substr(0, 8));
  EXPECT_TRUE(held("a"));
  // Keeping it unlocked stores one secret, under an account name derived from this key's id.
  EXPECT_EQ(store->accounts(), std::vector<std::string>{crypto::machine_secret_account(kf.key_id)});

  const auto state =
      nlohmann::ordered_json::parse(call("get_repository_key_state", {{"jobId", "a"}}).text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : state.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"configured", "unlocked", "keyIdShort", "source", "slots",
                                      "hasRecovery", "hasMachine", "hasLocalCopy", "problem"}));
  EXPECT_EQ(state["configured"], true);
  EXPECT_EQ(state["unlocked"], true);
  EXPECT_EQ(state["keyIdShort"], reply["keyIdShort"]);
  EXPECT_EQ(state["source"], "destination");
  ASSERT_EQ(state["slots"].size(), 3u);
  // Comparing dumped text fixes the member order and also shows that a slot reveals nothing beyond
  // these three members.
  EXPECT_EQ(
      state["slots"][0].dump(),
      nlohmann::ordered_json(
          {{"id", kf.slots[0].id}, {"kind", "passphrase"}, {"createdAt", kf.slots[0].created_at}})
          .dump());
  EXPECT_EQ(state["slots"][1]["kind"], "recovery");
  EXPECT_EQ(state["slots"][2]["kind"], "machine");
  EXPECT_EQ(state["hasRecovery"], true);
  EXPECT_EQ(state["hasMachine"], true);
  EXPECT_EQ(state["hasLocalCopy"], true);
  EXPECT_TRUE(state["problem"].is_null());

  // Without keeping it unlocked: two ways in, nothing in the credential store, still held.
  set_up("b");
  EXPECT_EQ(kinds("b"), (std::vector<std::string>{"passphrase", "recovery"}));
  EXPECT_TRUE(held("b"));
  const json b = state_of("b");
  EXPECT_EQ(b["hasMachine"], false);
  EXPECT_EQ(b["unlocked"], true);
  EXPECT_EQ(store->accounts().size(), 1u);
}

TEST_F(KeyCommands, AFailedSetUpWritesNothingAndHoldsNothing) {
  // Keeping the key unlocked is asked for as well, so the checks below also show that a refused
  // passphrase leaves no secret in the credential store.
  EXPECT_EQ(refused("set_up_repository_key", {{"jobId", "a"},
                                              {"passphrase", "fourteen chars"},
                                              {"keepUnlockedOnThisComputer", true}}),
            kTooShort);
  EXPECT_FALSE(fs::exists(folder("a") / crypto::KEY_FILE_NAME));
  EXPECT_EQ(sessions->held_count(), 0u);
  EXPECT_TRUE(store->accounts().empty());

  set_up("a");
  const std::string before = key_file_text("a");
  const std::string again =
      refused("set_up_repository_key",
              {{"jobId", "a"}, {"passphrase", kPass}, {"keepUnlockedOnThisComputer", false}});
  EXPECT_THAT(again, StartsWith("This folder is already set up for encrypted backup (key " +
                                crypto::short_key_id(key_file("a").key_id) +
                                "), and its key file is "
                                "on the backup drive"));
  // The existing key file must stay byte for byte the same; replacing it would cut off whatever
  // was encrypted under its key.
  EXPECT_EQ(key_file_text("a"), before);
  // The one key is from the first set-up; the refused attempt left none of its own.
  EXPECT_EQ(sessions->held_count(), 1u);

  // A key file that cannot be read is never set up over.
  write_file(folder("b") / crypto::KEY_FILE_NAME, "{ not a key file");
  const std::string unreadable =
      refused("set_up_repository_key",
              {{"jobId", "b"}, {"passphrase", kPass}, {"keepUnlockedOnThisComputer", false}});
  EXPECT_THAT(unreadable, HasSubstr("is damaged"));
  EXPECT_EQ(key_file_text("b"), "{ not a key file");
  EXPECT_EQ(sessions->held_count(), 1u);
}

TEST_F(KeyCommands, WithoutACredentialStoreOnlyKeepingItUnlockedIsRefused) {
  cx.app = runs::AppHandle(
      shell, runtime->executor(),
      runs::ManagedState{nullptr, nullptr, nullptr, nullptr, sessions, nullptr, {}});
  EXPECT_THAT(
      refused("set_up_repository_key",
              {{"jobId", "a"}, {"passphrase", kPass}, {"keepUnlockedOnThisComputer", true}}),
      StartsWith("The operating system's credential store is unavailable, so TuckVault "
                 "could not save this computer's key for the encrypted backup (this "
                 "computer's credential store is not available). Nothing was changed."));
  // Checks for an empty folder and not just a missing key file, so leftovers of a half-done set-up
  // would fail too.
  EXPECT_TRUE(fs::is_empty(folder("a")));
  EXPECT_EQ(sessions->held_count(), 0u);
  set_up("a");
  EXPECT_TRUE(held("a"));
}

TEST_F(KeyCommands, EveryKeyCommandAnswersTheJobLookupAndTheMissingFolder) {
  const std::vector<std::pair<std::string, json>> commands = {
      {"set_up_repository_key", {{"passphrase", kPass}, {"keepUnlockedOnThisComputer", true}}},
      {"unlock_repository_key", {{"kind", "passphrase"}, {"secret", kPass}}},
      {"change_repository_passphrase", {{"current", kPass}, {"next", kPass + "!"}}},
      {"replace_recovery_key", {{"passphrase", kPass}}},
      {"forget_repository_slot", {{"slotId", "x"}}},
      {"lock_repository_key", json::object()},
      {"get_repository_key_state", json::object()},
  };
  for (auto [name, args] : commands) {
    args["jobId"] = "A";  // ids are compared exactly
    EXPECT_EQ(refused(name, args), "Job not found") << name;
    args["jobId"] = "none";
    if (name == "lock_repository_key") {
      // Locking and asking for the state are answered without a folder; the commands that need a
      // key file are refused.
      EXPECT_EQ(call(name, args), kNull);
    } else if (name == "get_repository_key_state") {
      EXPECT_EQ(call(name, args).text,
                R"({"configured":false,"unlocked":false,"keyIdShort":null,"source":"none",)"
                R"("slots":[],"hasRecovery":false,"hasMachine":false,"hasLocalCopy":false,)"
                R"("problem":null})");
    } else {
      EXPECT_EQ(refused(name, args), kNoFolderForKey) << name;
    }
  }
  EXPECT_TRUE(store->accounts().empty());
}

TEST_F(KeyCommands, UnlockReadsTheKeyFileBeforeItLooksAtTheKind) {
  // The kind is wrong as well, since it has a capital letter, but the missing key file is what
  // gets reported.
  EXPECT_EQ(unlock("a", "Passphrase", kPass).text,
            "This backup folder is not set up for encryption, so there is nothing to unlock.");
  set_up("a");
  // Kinds are matched by exact case, and "machine" is refused although it is a slot kind: a person
  // has no such secret to type.
  for (const char* kind : {"Passphrase", "RECOVERY", "machine", ""})
    EXPECT_EQ(unlock("a", kind, kPass).text,
              std::string("TuckVault does not know how to unlock a backup with a \"") + kind +
                  "\". It can be unlocked with a passphrase or with a recovery key.");
  // A failed unlock keeps the key that was held.
  EXPECT_EQ(unlock("a", "passphrase", "not the passphrase at all"), (Answer{false, kWrongSecret}));
  EXPECT_TRUE(held("a"));
}

TEST_F(KeyCommands, UnlockTakesEitherSecretAsTypedAndEndsTheBackOff) {
  // The spaces are part of the passphrase: `kPass` without them must fail further down.
  const std::string spaced = "  " + kPass + " ";
  const std::string words = set_up("a", false, spaced)["recoveryWords"];
  ASSERT_EQ(call("lock_repository_key", {{"jobId", "a"}}), kNull);
  EXPECT_FALSE(held("a"));

  EXPECT_EQ(unlock("a", "passphrase", kPass), (Answer{false, kWrongSecret}));
  // Begins a back-off so the next successful unlock has one to end.
  runs::key_store_backoff().lengthen(std::chrono::steady_clock::now());
  EXPECT_EQ(unlock("a", "passphrase", spaced), kNull);
  EXPECT_TRUE(held("a"));
  EXPECT_FALSE(runs::key_store_backoff().current());
  EXPECT_EQ(unlock("a", "passphrase", spaced), kNull);  // already unlocked: still one key
  EXPECT_EQ(sessions->held_count(), 1u);

  // Recovery words with odd spacing and letter case open it too.
  ASSERT_EQ(call("lock_repository_key", {{"jobId", "a"}}), kNull);
  std::vector<std::string> list = words_of(words);
  std::string odd = "\n\t ";
  for (std::size_t i = 0; i < list.size(); ++i) odd += (i % 3 ? "  " : "\t\n") + list[i];
  // Separators go before the words, so the last character is a letter of the last word.
  odd[odd.size() - 1] = static_cast<char>(std::toupper(odd.back()));
  EXPECT_EQ(unlock("a", "recovery", odd + " \n"), kNull);
  EXPECT_TRUE(held("a"));

  // A word that is not on the list is named by its position only.
  ASSERT_EQ(call("lock_repository_key", {{"jobId", "a"}}), kNull);
  // Index 2, so the sentence must count it as word 3.
  list[2] = "zqxwv";
  std::string misspelt;
  for (const auto& w : list) misspelt += w + " ";
  const std::string sentence = unlock("a", "recovery", misspelt).text;
  EXPECT_EQ(sentence,
            "Word 3 of the recovery key is not on the recovery word list. Check its spelling. If "
            "you shortened it when you wrote it down, 4 letters are enough, but no fewer.");
  EXPECT_THAT(unlock("a", "recovery", "only three words").text,
              StartsWith("A recovery key is 24 words, and this is 3."));
  EXPECT_FALSE(held("a"));
}

TEST_F(KeyCommands, LockDropsOnlyAKeyItCanTellBelongsToThisBackup) {
  set_up("a");
  EXPECT_EQ(call("lock_repository_key", {{"jobId", "a"}}), kNull);
  EXPECT_FALSE(held("a"));
  EXPECT_EQ(call("lock_repository_key", {{"jobId", "a"}}), kNull);  // nothing held: still fine

  // No key file anywhere: fine while nothing is held, refused once any key is.
  EXPECT_EQ(call("lock_repository_key", {{"jobId", "b"}}), kNull);
  // Puts one key in memory, so that locking "b" can no longer succeed just because nothing is
  // held.
  ASSERT_EQ(unlock("a", "passphrase", kPass), kNull);
  EXPECT_EQ(refused("lock_repository_key", {{"jobId", "b"}}),
            "TuckVault could not find this backup's encryption key file, on the backup drive or on "
            "this computer, so it cannot tell which key belongs to this backup and could not lock "
            "it. If the backup drive is disconnected, reconnect it and try again. Closing "
            "TuckVault forgets every key it is holding.");
  // The lock of "b" could not identify its key, so it must not drop the one that belongs to "a".
  EXPECT_TRUE(held("a"));

  // A key file that cannot be read: a refusal for lock, a problem for the state.
  write_file(folder("c") / crypto::KEY_FILE_NAME, "[]");
  // The loader's own sentence, so the test checks how the commands pass it on and does not repeat
  // its wording.
  const std::string load = crypto::load_key_file(folder("c"), crypto::LoadMode::reading).error();
  EXPECT_EQ(refused("lock_repository_key", {{"jobId", "c"}}),
            load +
                " Because of that, TuckVault cannot tell which encryption key this backup uses and "
                "could not lock it. Closing TuckVault forgets every key it is holding.");
  // The same unreadable file does not fail the state call: it reports no key and carries the
  // loader's sentence in `problem`.
  const json state = state_of("c");
  EXPECT_EQ(state["configured"], false);
  EXPECT_EQ(state["source"], "none");
  EXPECT_EQ(state["problem"], load);
  // Neither wrote anything while reading.
  EXPECT_EQ(state::testing::names_in(folder("c")),
            std::vector<std::string>{std::string(crypto::KEY_FILE_NAME)});
  EXPECT_TRUE(held("a"));
}

TEST_F(KeyCommands, TheStateSaysWhereTheKeyFileCameFromAndListsEveryKind) {
  // Keeping it unlocked gives the file a third slot, of kind machine, which is the one renamed
  // below.
  set_up("a", true);
  // A slot of a kind this build does not know is listed by its own word and counts for nothing.
  json doc = json::parse(key_file_text("a"));
  doc["slots"][2]["kind"] = "quantum";
  write_file(folder("a") / crypto::KEY_FILE_NAME, doc.dump());
  json state = state_of("a");
  EXPECT_EQ(state["slots"][2]["kind"], "quantum");
  EXPECT_EQ(state["hasMachine"], false);
  EXPECT_EQ(state["hasRecovery"], true);
  EXPECT_TRUE(state["problem"].is_string());  // this computer's copy no longer matches

  // Only this computer's copy left: "mirror", with the load's notice.
  set_up("b");
  for (const auto& e : fs::directory_iterator(folder("b"))) fs::remove(e.path());
  state = state_of("b");
  EXPECT_EQ(state["configured"], true);
  EXPECT_EQ(state["source"], "mirror");
  // The key from set-up is still in memory, and the local copy gives the id to look it up by.
  EXPECT_EQ(state["unlocked"], true);
  EXPECT_EQ(state["hasLocalCopy"], true);
  EXPECT_THAT(state["problem"].get<std::string>(),
              StartsWith("There is no encryption key file on this backup drive"));

  // No change is made from this computer's copy, and the held key stays held.
  EXPECT_THAT(refused("change_repository_passphrase",
                      {{"jobId", "b"}, {"current", kPass}, {"next", kPass + " too"}}),
              StartsWith("The encryption key file on the backup drive could not be read, so "
                         "TuckVault opened this backup with the copy kept on this computer."));
  EXPECT_TRUE(fs::is_empty(folder("b")));
  // `held` cannot be used here, as it reads the file on the drive, so the id comes from the local
  // copy.
  const auto local = crypto::decode_key_file(read_file(crypto::local_key_copy_path(folder("b"))));
  ASSERT_TRUE(local);
  EXPECT_TRUE(sessions->is_key_held(local->key_id));
}

TEST_F(KeyCommands, ChangingThePassphraseKeepsEveryOtherWayIn) {
  const std::string words = set_up("a", true)["recoveryWords"];
  const std::string before = key_file_text("a");
  const std::string next = "the next passphrase, quite long";
  // A trailing space makes it a different passphrase, and this command has its own sentence for
  // that.
  EXPECT_EQ(refused("change_repository_passphrase",
                    {{"jobId", "a"}, {"current", kPass + " "}, {"next", next}}),
            kWrongCurrentPassphrase);
  EXPECT_EQ(refused("change_repository_passphrase",
                    {{"jobId", "a"}, {"current", kPass}, {"next", "fourteen chars"}}),
            kTooShort);
  EXPECT_EQ(key_file_text("a"), before);

  EXPECT_EQ(
      call("change_repository_passphrase", {{"jobId", "a"}, {"current", kPass}, {"next", next}}),
      kNull);
  // The old passphrase slot is gone and the new one stands at the end: passphrase, recovery,
  // machine has become recovery, machine, passphrase.
  EXPECT_EQ(kinds("a"), (std::vector<std::string>{"recovery", "machine", "passphrase"}));
  EXPECT_TRUE(held("a"));
  // Dropped here so the unlock with the new passphrase has to open the key file again.
  ASSERT_EQ(call("lock_repository_key", {{"jobId", "a"}}), kNull);
  EXPECT_EQ(unlock("a", "passphrase", kPass), (Answer{false, kWrongSecret}));
  EXPECT_EQ(unlock("a", "passphrase", next), kNull);
  EXPECT_EQ(unlock("a", "recovery", words), kNull);
}

TEST_F(KeyCommands, ReplacingTheRecoveryKeyRetiresTheOldWords) {
  const json made = set_up("a");
  // Here a wrong passphrase gets the general sentence, not the one used by the passphrase change.
  EXPECT_EQ(refused("replace_recovery_key", {{"jobId", "a"}, {"passphrase", "not it at all, no"}}),
            kWrongSecret);
  const Answer replaced = call("replace_recovery_key", {{"jobId", "a"}, {"passphrase", kPass}});
  ASSERT_TRUE(replaced.ok) << replaced.text;
  EXPECT_THAT(replaced.text, StartsWith("{\"recoveryWords\":\""));
  const json reply = json::parse(replaced.text);
  EXPECT_EQ(reply["keyIdShort"], made["keyIdShort"]);
  EXPECT_NE(reply["recoveryWords"], made["recoveryWords"]);
  EXPECT_EQ(words_of(reply["recoveryWords"].get<std::string>()).size(), 24u);
  EXPECT_EQ(kinds("a"), (std::vector<std::string>{"passphrase", "recovery"}));

  ASSERT_EQ(call("lock_repository_key", {{"jobId", "a"}}), kNull);
  // The old words are still well formed, so they get as far as being tried and then fail like a
  // wrong passphrase.
  EXPECT_EQ(unlock("a", "recovery", made["recoveryWords"].get<std::string>()),
            (Answer{false, kWrongSecret}));
  EXPECT_EQ(unlock("a", "recovery", reply["recoveryWords"].get<std::string>()), kNull);
}

TEST_F(KeyCommands, ForgettingASlotKeepsAWayInThatAPersonCanType) {
  set_up("a", true);
  const std::string before = key_file_text("a");
  const std::string recovery = slot_id("a", "recovery");
  // Ids are compared exactly: one trailing space is enough to name no slot.
  EXPECT_EQ(refused("forget_repository_slot", {{"jobId", "a"}, {"slotId", recovery + " "}}),
            "The key file is not readable: no slot with id " + recovery + " ");
  EXPECT_EQ(key_file_text("a"), before);

  // Allowed, since the passphrase is still a way in that can be typed.
  EXPECT_EQ(call("forget_repository_slot", {{"jobId", "a"}, {"slotId", recovery}}), kNull);
  EXPECT_EQ(kinds("a"), (std::vector<std::string>{"passphrase", "machine"}));
  // Only the machine slot would be left, and nobody can type that one in.
  EXPECT_THAT(
      refused("forget_repository_slot", {{"jobId", "a"}, {"slotId", slot_id("a", "passphrase")}}),
      StartsWith("Removing this would leave no way into this backup that a person can "
                 "type in"));
  EXPECT_EQ(call("forget_repository_slot", {{"jobId", "a"}, {"slotId", slot_id("a", "machine")}}),
            kNull);
  // The same slot is refused with another sentence now that it is the last one of all.
  EXPECT_EQ(
      refused("forget_repository_slot", {{"jobId", "a"}, {"slotId", slot_id("a", "passphrase")}}),
      "That is the only way into this backup. Removing it would make every encrypted file on "
      "this drive permanently unreadable. Add another passphrase or recovery key first.");
  EXPECT_EQ(kinds("a"), std::vector<std::string>{"passphrase"});
  EXPECT_TRUE(held("a"));
}

// Two changes of one backup folder at the same time, from any spelling of its path, run one
// after the other: each sees what the one before wrote, so no key file whose key is in use is
// replaced and no change that was answered with success is lost.
TEST_F(KeyCommands, KeyFileChangesOfOneFolderNeverOverwriteEachOther) {
  const fs::path shared = folder("shared");
  fs::create_directories(shared);
  fs::create_directory_symlink(shared, folder("link"));
  // Four spellings of one folder: plain, with a trailing slash, with "/." at the end, and through
  // a symbolic link. Changes have to be kept apart by the folder itself, not by the path text.
  save_jobs({job("1", shared), job("2", fs::path(shared.string() + "/")), job("3", shared / "."),
             job("4", folder("link"))});
  std::vector<std::future<Answer>> setups;
  for (const char* id : {"1", "2", "3", "4"})
    setups.push_back(std::async(std::launch::async, [this, id] {
      return call("set_up_repository_key",
                  {{"jobId", id}, {"passphrase", kPass}, {"keepUnlockedOnThisComputer", false}});
    }));
  int succeeded = 0;
  std::string short_id;
  // Reading every future also waits for every call, so no set-up still runs when the file is
  // checked.
  for (auto& f : setups)
    if (Answer a = f.get(); a.ok) {
      ++succeeded;
      short_id = json::parse(a.text)["keyIdShort"];
    }
  // One set-up creates the key file; the other three must find it there and refuse.
  ASSERT_EQ(succeeded, 1);
  const crypto::KeyFile kf = *crypto::decode_key_file(read_file(shared / crypto::KEY_FILE_NAME));
  EXPECT_EQ(crypto::short_key_id(kf.key_id), short_id);
  // The refused calls may not leave a second key in memory, and the held one must match the file.
  EXPECT_EQ(sessions->held_count(), 1u);
  EXPECT_TRUE(sessions->is_key_held(kf.key_id));

  // Two passphrase changes from the same passphrase: the second finds it gone.
  std::vector<std::future<Answer>> changes;
  // Both name `kPass` as the current passphrase. If they overlapped, both could read the old file
  // and the later write would undo the earlier one.
  for (const char* id : {"1", "3"})
    changes.push_back(std::async(std::launch::async, [this, id] {
      return call(
          "change_repository_passphrase",
          {{"jobId", id}, {"current", kPass}, {"next", std::string("new passphrase of ") + id}});
    }));
  const Answer first = changes[0].get(), second = changes[1].get();
  // Either call may win, so the test asks for exactly one success and works out the two
  // passphrases from that.
  ASSERT_NE(first.ok, second.ok) << first.text << " / " << second.text;
  EXPECT_EQ((first.ok ? second : first).text, kWrongCurrentPassphrase);
  const std::string winner = std::string("new passphrase of ") + (first.ok ? "1" : "3");
  const std::string loser = std::string("new passphrase of ") + (first.ok ? "3" : "1");
  // The winner's passphrase must open the file and the loser's must not, which matches what each
  // call was told.
  EXPECT_EQ(unlock("1", "passphrase", winner), kNull);
  EXPECT_EQ(unlock("1", "passphrase", loser), (Answer{false, kWrongSecret}));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
