#include "restore/deletion.hpp"

#include <gtest/gtest.h>

#include "../store/fixtures.hpp"

namespace tuckvault::restore {
namespace {

TEST(UnsafeDestinationVerdict, RefusesRootsSystemFoldersAndHomes) {
  using V = DestinationVerdict;
  const std::optional<std::filesystem::path> profile = "/srv/people/ann";
  const std::pair<const char*, V> cases[] = {
      {"", V::NotAbsolute},
      {"backups/x", V::NotAbsolute},
      {"/", V::TooShallow},
      {"//", V::TooShallow},
      {"/etc/backup", V::Reserved},
      {"/usr/local/share/b", V::Reserved},
      {"/lib64/x", V::Reserved},
      {"/var/backups", V::Reserved},
      {"/home", V::Reserved},
      {"/home/ann", V::Reserved},
      {"/home/ann/", V::Reserved},
      {"/home/ann/Backups", V::Ok},
      {"/srv/people/ann", V::Reserved},  // the user's own home, wherever it lies
      {"/srv/people/ann/", V::Reserved},
      {"/srv/people/ann/b", V::Ok},
      {"/mnt/drive/../../etc", V::Unnormalized},
      {"/mnt/drive/./b", V::Unnormalized},
      {"/mnt/drive/..", V::Unnormalized},  // even where it would resolve somewhere harmless
      {"/mnt/drive/b", V::Ok},
      {"/library/b", V::Reserved},  // "lib*" is matched as the system's folders are
  };
  for (const auto& [path, verdict] : cases)
    EXPECT_EQ(unsafe_destination_verdict(path, profile), verdict) << path;
}

TEST(SamePathText, IgnoresSeparatorsCaseAndTrailingSlashes) {
  EXPECT_TRUE(same_path_text("D:\\Backup\\", "d:/backup"));
  EXPECT_FALSE(same_path_text("/mnt/a", "/mnt/ab"));
}

class SharingTest : public store::testing::TempDirTest {};

TEST_F(SharingTest, FindsAnotherJobByCanonicalFolderOrText) {
  auto folder = dir() / "backup";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directory_symlink(folder, dir() / "link");
  settings::BackupJob self, blank, linked;
  self.id = "1";
  self.destination_path = folder.string();
  blank.id = "2";
  blank.name = "blank";
  blank.destination_path = "  ";
  linked.id = "3";
  linked.name = "through a link";
  linked.destination_path = (dir() / "link").string() + "/";
  std::vector<settings::BackupJob> jobs{self, blank, linked};
  EXPECT_EQ(find_job_sharing_destination(jobs, "1", folder), "through a link");
  jobs.pop_back();
  EXPECT_EQ(find_job_sharing_destination(jobs, "1", folder), std::nullopt);
}

TEST(StoredUnderOtherNames, OnlyForTransformedCopiesWithoutStoredNames) {
  store::ManifestEntries entries;
  entries["a"].stored = "a.zst";
  entries["b"];
  EXPECT_TRUE(stored_under_other_names(entries, true, false));
  EXPECT_TRUE(stored_under_other_names(entries, false, true));
  EXPECT_FALSE(stored_under_other_names(entries, false, false));
  entries.erase("b");
  EXPECT_FALSE(stored_under_other_names(entries, true, true));
}

}  // namespace
}  // namespace tuckvault::restore
