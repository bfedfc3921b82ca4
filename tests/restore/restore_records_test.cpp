/*
 * Compares the compact JSON of the restore records with exact text, so a change in key order,
 * spacing or escaping fails a test.
 */
#include "restore/restore_records.hpp"

#include <gtest/gtest.h>

namespace tuckvault::restore {
namespace {
namespace TUCKVAULT_THIS_FILE {

TEST(RestoreRecords, AreWrittenCompactInTheirKeyOrder) {
  // The absent comparison is written as null, not left out, and é stays as it is.
  SingleFileRestore unknown_size{"/home/u/ré sumé.txt", 42, true, false, std::nullopt};
  EXPECT_EQ(json::write_compact(unknown_size),
            R"({"writtenTo":"/home/u/ré sumé.txt","bytes":42,"wasEncrypted":true,)"
            R"("wasCompressed":false,"matchesRecordedSize":null})");
  // C\x"y gains two backslashes and becomes C\\x\"y.
  SingleFileRestore compared{"C\\x\"y", 0, false, true, false};
  EXPECT_EQ(json::write_compact(compared),
            R"({"writtenTo":"C\\x\"y","bytes":0,"wasEncrypted":false,"wasCompressed":true,)"
            R"("matchesRecordedSize":false})");

  // The percentage is 3 of 4, given as 75.
  RestoreProgressPayload progress{"job-1", 3, 4, "a/b.txt", 75, 2, 1};
  EXPECT_EQ(json::write_compact(progress),
            R"({"jobId":"job-1","current":3,"total":4,"fileName":"a/b.txt","percentage":75,)"
            R"("filesRestored":2,"filesSkipped":1})");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::restore
