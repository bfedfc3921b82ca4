/*
 * Checks how system error numbers and std::error_code values become the project's own Error, which
 * carries a code, an os_error number and a text. The first test goes through errno values one by
 * one, both by the bare mapping and through Error::from_errno. The second starts from error codes
 * of several categories, then puts a prefix on a finished error.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <system_error>

#include "util/posix.hpp"

namespace tuckvault::util {
namespace {
namespace TUCKVAULT_THIS_FILE {

// Numbers with no closer match come out as io, and so does 0. With no words given, from_errno
// takes its text from os_error_text.
TEST(ErrorCodeForErrno, SortsTheSystemsNumbersIntoOurCodes) {
  const std::pair<int, ErrorCode> cases[] = {
      {ENOENT, ErrorCode::not_found},
      {ENOTDIR, ErrorCode::not_found},
      {EACCES, ErrorCode::permission},
      {EPERM, ErrorCode::permission},
      {EROFS, ErrorCode::permission},
      {ENOSPC, ErrorCode::out_of_room},
      {EDQUOT, ErrorCode::out_of_room},
      {EFBIG, ErrorCode::out_of_room},
      {EISDIR, ErrorCode::invalid},
      {ENAMETOOLONG, ErrorCode::invalid},
      {ENXIO, ErrorCode::unavailable},
      {ECONNREFUSED, ErrorCode::unavailable},
      {ETIMEDOUT, ErrorCode::timed_out},
      {ECANCELED, ErrorCode::cancelled},
      {EBADMSG, ErrorCode::corrupt},
      {EIO, ErrorCode::io},
      {EINTR, ErrorCode::io},
      {0, ErrorCode::io},
  };
  for (const auto& [err, code] : cases) {
    EXPECT_EQ(error_code_for_errno(err), code) << err;
    const Error e = Error::from_errno(err);
    EXPECT_EQ(e.code, code) << err;
    EXPECT_EQ(e.os_error, err);
    EXPECT_EQ(e.text(), os_error_text(err));
  }
}

TEST(ErrorFromErrorCode, KeepsTheNumberOnlyForTheSystemsOwnCategories) {
  struct Case {
    std::error_code ec;
    ErrorCode code;
    int os_error;
  };
  // A value from another category is no errno, so its number must not end up in os_error:
  // broken_promise gives io and 0.
  const Case cases[] = {
      {{ENOSPC, std::system_category()}, ErrorCode::out_of_room, ENOSPC},
      {{ENOENT, std::generic_category()}, ErrorCode::not_found, ENOENT},
      {not_regular_file_error(), ErrorCode::invalid, 0},
      {std::make_error_code(std::future_errc::broken_promise), ErrorCode::io, 0},
  };
  for (const auto& c : cases) {
    const Error e = Error::from_error_code(c.ec, "Could not read /x: " + c.ec.message());
    EXPECT_EQ(e.code, c.code) << c.ec.message();
    EXPECT_EQ(e.os_error, c.os_error) << c.ec.message();
    EXPECT_EQ(e.text(), "Could not read /x: " + c.ec.message());
    EXPECT_EQ(Error::from_error_code(c.ec).text(), c.ec.message());
  }
  // A prefix changes the text alone; the code and ENOSPC stay.
  const Error words = Error::from_errno(ENOSPC, "full").prefixed("Could not write /x: ");
  EXPECT_EQ(words, (Error{ErrorCode::out_of_room, ENOSPC, "Could not write /x: full"}));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::util
