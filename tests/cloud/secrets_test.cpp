/*
 * Tests how cloud secrets move between settings and the credential store. Settings hold either the
 * secret itself or a reference, "keyring:" plus an account name; storing returns such a reference,
 * and resolving or forgetting follows it. An in-memory store stands in for the system's, and
 * fail_with makes its calls fail until it is cleared. The last test runs the whole path through a
 * saved configuration, replacing plain secrets with references.
 */
#include "cloud/secrets.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "state/settings_store.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::cloud {
namespace {
namespace TUCKVAULT_THIS_FILE {

constexpr const char* kId = "0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
// The account is "cloud_" plus the destination's id, and the reference is built from it, so these
// definitions must stay in this order.
const std::string kAccount = std::string("cloud_") + kId;
const std::string kRef = "keyring:" + kAccount;

// Storing twice under one id overwrites: the reference stays the same, one account exists, and the
// second value is the one read back.
TEST(CloudSecrets, StoreResolveForget) {
  platform::MemoryCredentialStore store;
  EXPECT_EQ(store_cloud_token(store, kId, "first").value(), kRef);
  EXPECT_EQ(store_cloud_token(store, kId, "second").value(), kRef);
  EXPECT_EQ(store.accounts(), std::vector<std::string>{kAccount});
  EXPECT_EQ(resolve_cloud_token(store, kRef)->view(), "second");
  forget_cloud_token(store, kRef);
  EXPECT_TRUE(store.accounts().empty());
  forget_cloud_token(store, kRef);  // already gone: nothing to report
  EXPECT_EQ(resolve_cloud_token(store, kRef).error(),
            "Failed to retrieve token from keyring: No matching entry found in secure storage");
}

TEST(CloudSecrets, PlainValuesAreTheirOwnSecret) {
  platform::MemoryCredentialStore store;
  // Set to fail so that any lookup would surface as an error in place of the expected plain value.
  store.fail_with(util::make_error(util::ErrorCode::unavailable, "no bus"));
  // None of these touches the store, which would fail.
  for (std::string_view plain : {"", "keyring", "Keyring:cloud_x", "a plain token"}) {
    EXPECT_EQ(resolve_cloud_token(store, plain)->view(), plain) << plain;
    forget_cloud_token(store, plain);
  }
}

// A reference comes from the settings, so the account it names is checked before use: it must be
// "cloud_" plus a UUID. Without that rule, a reference could read or delete entries belonging to
// other features, such as the backup key stored here.
TEST(CloudSecrets, OnlyACloudDestinationsEntryIsReadOrDeleted) {
  platform::MemoryCredentialStore store;
  ASSERT_TRUE(store.set_secret("repokey_0123", "backup key"));
  ASSERT_TRUE(store.set_secret("home-assistant:src", "ha token"));
  ASSERT_TRUE(store.set_secret("cloud_not-a-uuid", "x"));
  // The first three exist in the store, so refusing them is not merely a failed lookup. The last
  // is a valid account with one character too many.
  for (std::string_view account : {"repokey_0123", "home-assistant:src", "cloud_not-a-uuid", "",
                                   "cloud_", "cloud_0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6x"}) {
    const std::string ref = "keyring:" + std::string(account);
    auto got = resolve_cloud_token(store, ref);
    ASSERT_FALSE(got) << account;
    EXPECT_EQ(got.error(), "The secret reference names the credential-store entry \"" +
                               std::string(account) +
                               "\", which is not a cloud destination's, so TuckVault will not use "
                               "it. Open the destination and enter its secret again.");
    forget_cloud_token(store, ref);
  }
  // All three entries survive the forget calls in the loop.
  EXPECT_EQ(store.accounts().size(), 3u);
  EXPECT_FALSE(store_cloud_token(store, "not-a-uuid", "x"));
}

// An unavailable store and one that refuses a request are worded differently, both when saving and
// when reading.
TEST(CloudSecrets, StoreFailuresAreWorded) {
  platform::MemoryCredentialStore store;
  store.fail_with(util::make_error(util::ErrorCode::unavailable, "no bus"));
  EXPECT_EQ(store_cloud_token(store, kId, "s").error(),
            "The OS credential store is unavailable, so this cloud sign-in cannot be saved "
            "securely (no bus). Nothing was written. Try connecting again once the credential "
            "store is running.");
  EXPECT_EQ(resolve_cloud_token(store, kRef).error(), "Keyring unavailable: no bus");
  store.fail_with(util::make_error(util::ErrorCode::io, "refused"));
  EXPECT_EQ(store_cloud_token(store, kId, "s").error(),
            "Failed to store token in keyring: refused");
  EXPECT_EQ(resolve_cloud_token(store, kRef).error(),
            "Failed to retrieve token from keyring: refused");
}

TEST(CloudSecrets, TheStartUpMoveReplacesPlainSecretsAndSavesEvenWhenTheStoreFails) {
  state::testing::TempDir dir;
  // Points the configuration at the temporary folder. Declared after dir, it is destroyed first,
  // so the variable is restored before the folder goes.
  state::testing::ScopedEnv env("TUCKVAULT_CONFIG_DIR", dir.path().string());
  auto job = [](std::vector<settings::CloudDestination> dests) {
    settings::BackupJob j;
    j.id = "j";
    j.name = "J";
    j.cloud_destinations = std::move(dests);
    return j;
  };
  auto dest = [](std::string id, std::string token) {
    settings::CloudDestination d;
    d.id = std::move(id);
    d.name = "D";
    d.refresh_token = settings::SecretField(token);
    return d;
  };
  const std::string other = "1f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
  ASSERT_TRUE(state::update_config([&](settings::AppConfig& c) {
    // Four cases over two jobs: a plain token, an empty one, a plain one that merely resembles a
    // reference, and a true reference.
    c.jobs = {job({dest(kId, "plain drive token"), dest("x", "")}),
              job({dest(other, "Keyring:plain"), dest("y", "keyring:cloud_y")})};
  }));
  // Loads the configuration anew on each call, so the checks see what was saved, in job and
  // destination order.
  auto tokens = [] {
    std::vector<std::string> out;
    for (const auto& j : state::load_config().jobs)
      for (const auto& d : j.cloud_destinations) out.emplace_back(d.refresh_token.reveal());
    return out;
  };

  platform::MemoryCredentialStore store;
  store.fail_with(util::make_error(util::ErrorCode::unavailable, "no bus"));
  // With the store failing, nothing is moved and the plain tokens stay in the settings, so no
  // secret is lost.
  EXPECT_EQ(move_cloud_tokens_to_keyring(store), false);
  EXPECT_EQ(tokens(), (std::vector<std::string>{"plain drive token", "", "Keyring:plain",
                                                "keyring:cloud_y"}));

  // Clears the failure, so the same move can now succeed.
  store.fail_with(std::nullopt);
  EXPECT_EQ(move_cloud_tokens_to_keyring(store), true);
  // Both plain tokens became references under their own ids. The empty one and the existing
  // reference are untouched, although "y" is not a UUID.
  EXPECT_EQ(tokens(),
            (std::vector<std::string>{kRef, "", "keyring:cloud_" + other, "keyring:cloud_y"}));
  EXPECT_EQ(store.get_secret(kAccount)->view(), "plain drive token");
  // The whole text was stored, including the part that looks like a prefix.
  EXPECT_EQ(store.get_secret("cloud_" + other)->view(), "Keyring:plain");
  // False means that nothing was moved, whether because the store failed, as above, or because
  // only references and empty tokens remain.
  EXPECT_EQ(move_cloud_tokens_to_keyring(store), false);  // nothing left to move
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::cloud
