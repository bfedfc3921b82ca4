/*
 * Puts a store through one sequence of reads, writes and deletes by way of the CredentialStore
 * interface, then checks how stores report failure. The in-memory store is told to fail and later
 * to recover, while the Secret Service store is pointed at a bus socket that does not exist. Each
 * test builds its own store.
 */
#include "platform/credential_store.hpp"

#include <gtest/gtest.h>

#include "state/temp_dir.hpp"

namespace tuckvault::platform {
namespace {
namespace TUCKVAULT_THIS_FILE {

using Code = util::ErrorCode;

// What every credential store must do; the real one meets the same steps in the black-box
// tests, against a real keyring.
void meets_the_contract(CredentialStore& store) {
  // The store must hold no "acct" on entry, since both the read and the delete have to report
  // not_found before anything is written.
  EXPECT_EQ(store.get_secret("acct").error().code, Code::not_found);
  EXPECT_EQ(store.get_secret("acct").error().text(), "No matching entry found in secure storage");
  EXPECT_EQ(store.delete_secret("acct").error().code, Code::not_found);

  ASSERT_TRUE(store.set_secret("acct", "first"));
  // A second account shows that replacing and deleting "acct" leaves other entries alone.
  ASSERT_TRUE(store.set_secret("other", "kept"));
  ASSERT_TRUE(store.set_secret("acct", "second"));  // replaces
  EXPECT_EQ(store.get_secret("acct")->view(), "second");

  ASSERT_TRUE(store.delete_secret("acct"));
  EXPECT_EQ(store.get_secret("acct").error().code, Code::not_found);
  EXPECT_EQ(store.get_secret("other")->view(), "kept");
}

TEST(CredentialStore, MemoryStoreMeetsTheContract) {
  MemoryCredentialStore store;
  meets_the_contract(store);
}

TEST(CredentialStore, MemoryStoreFailsLikeALockedStoreWhenAsked) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.set_secret("acct", "x"));
  store.fail_with(util::make_error(Code::timed_out, "the credential store did not answer"));
  EXPECT_EQ(store.get_secret("acct").error().code, Code::timed_out);
  EXPECT_EQ(store.set_secret("acct", "y").error().code, Code::timed_out);
  EXPECT_EQ(store.delete_secret("acct").error().code, Code::timed_out);
  // Clearing the error brings back "x", which also shows that the refused set of "y" and the
  // refused delete changed nothing.
  store.fail_with(std::nullopt);
  EXPECT_EQ(store.get_secret("acct")->view(), "x");
}

TEST(CredentialStore, SecretServiceWithoutABusIsUnavailableNotAHang) {
  // Declared before the store, so the address is in place when the store is built and for as long
  // as it lives.
  state::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tuckvault-bus");
  SecretServiceStore store(std::chrono::seconds(5));
  auto get = store.get_secret("acct");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().code, Code::unavailable);
  EXPECT_FALSE(get.error().text().empty());
  EXPECT_EQ(store.set_secret("acct", "x").error().code, Code::unavailable);
  EXPECT_EQ(store.delete_secret("acct").error().code, Code::unavailable);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::platform
