// The Home Assistant pieces that need no server: the address rule, the token entry, the
// refusal sentence, the generate command, the tar check and the notice's message, address and
// warnings.
#include "sources/home_assistant.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "runs/app.hpp"
#include "runs/runtime.hpp"
#include "sources/ha_notice.hpp"
#include "sources/ha_session.hpp"

namespace tuckvault::sources {
namespace {
namespace TUCKVAULT_THIS_FILE {

// An address is reduced to host and port. Path, query, fragment and user name are dropped, the
// host is lower-cased, surrounding spaces are trimmed, and a missing port becomes 80. An IPv6 host
// keeps its brackets.
TEST(HomeAssistantAddress, OnlyHttpWithAHostPasses) {
  struct Ok {
    std::string address, host;
    std::uint16_t port;
  };
  for (const Ok& c :
       {Ok{"http://10.0.0.5:8123/", "10.0.0.5", 8123}, Ok{"http://10.0.0.5", "10.0.0.5", 80},
        Ok{"HTTP://Home.Local:8123/path?q#f", "home.local", 8123},
        Ok{"http://[FE80::1]:8123", "[fe80::1]", 8123}, Ok{"http://user:pw@ha:81", "ha", 81},
        Ok{"  http://ha:80  ", "ha", 80}}) {
    auto r = check_home_assistant_address(c.address);
    ASSERT_TRUE(r) << c.address << ": " << r.error().text();
    EXPECT_EQ(*r, (HomeAssistantAddress{c.host, c.port})) << c.address;
  }
  // Opens the refusal for an address that parses as a URL but has another scheme. Text that does
  // not parse gets the parser's reason instead.
  const std::string http_only =
      "TuckVault can reach Home Assistant only at its http:// address on the local network, and ";
  struct Bad {
    std::string address, sentence;
  };
  // "ha.local:8123" has no scheme in the everyday sense, yet the part before its colon reads as
  // one, so it gets the scheme sentence. "home assistant" has no colon and fails as a relative
  // URL. Port 99999 is above 65535 and 256 is above the 255 an IPv4 part can hold.
  for (const Bad& c : {
           Bad{"https://ha:8123", http_only + "\"https://ha:8123\" is not one."},
           Bad{"ws://ha", http_only + "\"ws://ha\" is not one."},
           Bad{"ha.local:8123", http_only + "\"ha.local:8123\" is not one."},
           Bad{"home assistant",
               "\"home assistant\" is not an address: relative URL without a base"},
           Bad{"http://", "\"http://\" is not an address: empty host"},
           Bad{"http://ha:99999", "\"http://ha:99999\" is not an address: invalid port number"},
           Bad{"http://ha:80a", "\"http://ha:80a\" is not an address: invalid port number"},
           Bad{"http://[::1", "\"http://[::1\" is not an address: invalid IPv6 address"},
           Bad{"http://1.2.3.256", "\"http://1.2.3.256\" is not an address: invalid IPv4 address"},
           Bad{"http://h<a", "\"http://h<a\" is not an address: invalid domain character"},
       }) {
    auto r = check_home_assistant_address(c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().text(), c.sentence);
  }
}

// A token is stored under "home-assistant:" plus the source id. Id and token are checked before
// anything is written, so a refused call adds no account.
TEST(HomeAssistantToken, KeptTrimmedUnderTheSourceIdAndCheckedFirst) {
  platform::MemoryCredentialStore store;
  ASSERT_TRUE(keep_home_assistant_token(store, "ha-1", "  abc.def  \n"));
  EXPECT_EQ(store.accounts(), std::vector<std::string>{"home-assistant:ha-1"});
  EXPECT_EQ(read_home_assistant_token(store, "ha-1")->view(), "abc.def");

  // Only spaces, so trimming leaves nothing and the call is refused.
  EXPECT_EQ(
      keep_home_assistant_token(store, "ha-1", "   ").error().text(),
      "The token is empty. Paste a long-lived access token from your Home Assistant profile.");
  // A dot, a length of 65 and an empty id are each refused by both functions, with a sentence that
  // fits saving or reading.
  for (const std::string& id :
       std::vector<std::string>{"a.b", std::string(65, 'a'), std::string()}) {
    EXPECT_EQ(keep_home_assistant_token(store, id, "t").error().text(),
              "This Home Assistant source has no id to keep a token under.");
    EXPECT_EQ(read_home_assistant_token(store, id).error().text(),
              "This Home Assistant source has no token TuckVault can look up.");
  }
  // Still the one account from the first call, so none of the refused ones was written.
  EXPECT_EQ(store.accounts().size(), 1u);
  // "other" is a well-formed id, so this lookup does reach the store, and the store's own words
  // appear in the brackets.
  EXPECT_EQ(read_home_assistant_token(store, "other").error().text(),
            "No Home Assistant token is saved for this source (No matching entry found in secure "
            "storage). Add the token in the source's settings.");
  // Id and token are both acceptable here, so the failure comes from the store and its reason ends
  // the sentence.
  store.fail_with(util::make_error(util::ErrorCode::unavailable, "locked"));
  EXPECT_EQ(keep_home_assistant_token(store, "ha-1", "t").error().text(),
            "The token could not be kept in this computer's credential store: locked");
}

// Only the "unauthorized" code is replaced by an explanation. Another refusal is passed on whole,
// code included, so that it can be looked up.
TEST(HomeAssistantRefusal, UnauthorizedGetsTheAdministratorSentence) {
  EXPECT_EQ(explain_home_assistant_refusal("unauthorized: Unauthorized"),
            "Home Assistant refused: the token TuckVault has is not an administrator's. Backups "
            "can only be made and downloaded with a long-lived token created by an administrator.");
  EXPECT_EQ(explain_home_assistant_refusal("unknown_command: Unknown command."),
            "Home Assistant refused: unknown_command: Unknown command.");
}

// The agent id decides the request: "hassio.local" adds the add-ons and folders, while
// "backup.local" leaves those keys out altogether rather than sending false. Comparing text works
// because dump writes object keys in sorted order.
TEST(HomeAssistantBackup, GenerateAsksForAddonsAndFoldersOnlyOfTheSupervisor) {
  EXPECT_EQ(
      generate_backup_command("hassio.local", "TuckVault x").dump(),
      R"({"agent_ids":["hassio.local"],"include_all_addons":true,"include_database":true,)"
      R"("include_folders":["share","ssl","addons/local","media"],"include_homeassistant":true,)"
      R"("name":"TuckVault x","type":"backup/generate"})");
  EXPECT_EQ(generate_backup_command("backup.local", "n").dump(),
            R"({"agent_ids":["backup.local"],"include_database":true,"include_homeassistant":true,)"
            R"("name":"n","type":"backup/generate"})");
  EXPECT_TRUE(
      home_assistant_backup_name(std::chrono::system_clock::now()).starts_with("TuckVault 2"));
  // "TuckVault " takes 10 of the 29 characters, leaving 19 for the time. The length must be the
  // same at any moment, so single-digit months or hours have to be padded.
  EXPECT_EQ(home_assistant_backup_name(std::chrono::system_clock::now()).size(), 29u);
}

TEST(HomeAssistantBackup, TarCheckReadsTheUstarMagic) {
  testing::TempDir dir;
  // The stream is a temporary that is closed at the end of its statement, so the bytes are on disk
  // before the path is handed to the check.
  auto write = [&](const char* name, std::string bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  // One tar header block is 512 bytes, and the ustar format puts its magic at offset 257. The rest
  // can stay zero because the check looks at nothing else.
  std::string header(512, '\0');
  header.replace(257, 5, "ustar");
  EXPECT_TRUE(is_tar_archive(write("ok.tar", header)));
  // The magic is still present at bytes 257 to 261, but a file one byte short of a full header is
  // refused.
  EXPECT_FALSE(is_tar_archive(write("short.tar", header.substr(0, 511))));
  EXPECT_FALSE(is_tar_archive(write("zip.tar", std::string(1024, 'z'))));
  // A file that cannot be opened gives false, not an error.
  EXPECT_FALSE(is_tar_archive(dir.path() / "missing.tar"));
}

// A cancelled run sends no message, even when it has reasons. Otherwise the first reason is quoted
// and the rest are counted: three reasons give "a (and 2 more)". A failure without reasons still
// gets a full sentence.
TEST(HomeAssistantNotice, OutcomeMessages) {
  EXPECT_EQ(run_outcome_message("cancelled", {"x"}), std::nullopt);
  EXPECT_EQ(run_outcome_message("success", {}), "The backup is complete.");
  EXPECT_EQ(run_outcome_message("failed", {}), "The backup failed: no reason was given");
  EXPECT_EQ(run_outcome_message("partial_failure", {"one"}), "The backup is not complete: one");
  EXPECT_EQ(run_outcome_message("failed", {"a", "b", "c"}), "The backup failed: a (and 2 more)");
}

TEST(HomeAssistantNotice, NotifyAddress) {
  // All trailing slashes go before the path is added, so two of them do not leave an empty segment
  // in the URL.
  EXPECT_EQ(home_assistant_notify_url("http://ha:8123//", "mobile_app_phone").value(),
            "http://ha:8123/api/services/notify/mobile_app_phone");
  // Capitals, dots, spaces, an empty name and 129 characters are refused, which keeps the name a
  // single plain path segment. 128 is the longest that passes.
  for (const std::string& bad :
       std::vector<std::string>{"Phone", "a.b", "a b", "", std::string(129, 'a')})
    EXPECT_EQ(home_assistant_notify_url("http://ha", bad).error().text(),
              "\"" + bad + "\" is not a Home Assistant notify service name.");
  EXPECT_TRUE(home_assistant_notify_url("http://ha", std::string(128, 'a')));
  EXPECT_FALSE(home_assistant_notify_url("https://ha", "x"));
}

// Keeps the messages of the "backup-warning" events sent.
class WarningShell final : public runs::Shell {
 public:
  // Takes the lock because a notice runs on the runtime's threads while the test reads from its
  // own. Other events are dropped before their payload is parsed.
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    if (event == "backup-warning")
      messages_.push_back(nlohmann::json::parse(payload)["message"].get<std::string>());
  }
  void exit(int) override {}
  // Returns a copy made under the lock, so the caller never holds a reference into the guarded
  // list.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  // Guards messages_.
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// The warnings of one notice, once its task has ended.
std::vector<std::string> notice_warnings(platform::CredentialStore& store,
                                         std::string_view message) {
  runs::Runtime runtime;
  auto shell = std::make_shared<WarningShell>();
  runs::AppHandle app(shell, runtime.executor(), runs::ManagedState{});
  // "ha" is the source id the token is looked up under, so a test that wants to get past that step
  // must keep a token for exactly this id.
  settings::HomeAssistantNotifyTarget target{"http://127.0.0.1:1", "ha", "phone"};
  std::promise<void> ended;
  // The coroutine reaches its captures through this lambda object and this frame, so both have to
  // stay alive until it has ended.
  auto notice = [&]() -> runs::Task<void> {
    co_await send_home_assistant_notification(app, store, target, "job-1", "TuckVault: J",
                                              std::string(message));
    // Set only after the send has finished, so each warning it gave is already in the shell when
    // the wait below returns.
    ended.set_value();
  };
  (void)runtime.spawn(notice());
  // Waiting here keeps the locals above, which the task uses by reference, from going out of scope
  // under it.
  ended.get_future().wait();
  return shell->messages();
}

// Three notices fail one step later each time: no token to read, a body that cannot be written,
// and a server that does not answer. Each must give one warning that names its own step, and none
// may escape as an exception.
TEST(HomeAssistantNotice, EachStepThatFailsIsToldAsThatStep) {
  platform::MemoryCredentialStore store;
  // Must run before a token is kept, as an empty store is what makes this first step fail.
  EXPECT_EQ(notice_warnings(store, "m"),
            std::vector<std::string>{
                "Home Assistant was not told: No Home Assistant token is saved for this source "
                "(No matching entry found in secure storage). Add the token in the source's "
                "settings."});
  // From here on the token lookup succeeds, so later failures belong to the sending.
  ASSERT_TRUE(keep_home_assistant_token(store, "ha", "t"));
  // A message that is not UTF-8 cannot be written as JSON: the POST's step breaks on the pool,
  // after the token was read.
  const auto broken = notice_warnings(store, "bad \xff byte");
  ASSERT_EQ(broken.size(), 1u);
  // The task number differs from run to run, so it is matched as digits. The pattern has to cover
  // the whole message, hence the open end.
  EXPECT_THAT(broken[0], ::testing::MatchesRegex("Home Assistant was not told: The notification "
                                                "could not be sent to Home Assistant: task [0-9]+ "
                                                "panicked with message .*"));
  // Nothing listens at port 1.
  const auto unreachable = notice_warnings(store, "m");
  ASSERT_EQ(unreachable.size(), 1u);
  // Only the start is compared, because the reason after it comes from the network layer.
  EXPECT_TRUE(unreachable[0].starts_with(
      "Home Assistant was not told: Home Assistant could not be reached to send a notification: "))
      << unreachable[0];
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::sources
