// The one error value of the core. A failure carries what kind of failure it is (the code that
// decisions are made from: "locked", "out of room", "not found"), the operating system's error
// number where the failure came from the system, and the full sentence shown to the user. Code
// never decides anything by searching the sentence.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tuckvault::util {

enum class ErrorCode : std::uint8_t {
  not_found,    // the file, folder, key or item does not exist
  permission,   // refused by access rights, or the file is held open by another program
  out_of_room,  // the disk or the quota is full
  corrupt,      // the bytes are there but not what they must be (checksum, format, size)
  invalid,      // the request itself cannot be carried out (a bad path, name or value)
  unavailable,  // the service, drive or program needed is not there or not answering
  timed_out,
  cancelled,
  io,  // any other failure of reading or writing
};

// "not_found", "permission", ...: for logs and the test host.
std::string_view error_code_name(ErrorCode code);

// The code an operating system error number falls under (ENOENT: not_found, EACCES and EPERM:
// permission, ENOSPC and EDQUOT: out_of_room, ...; anything unlisted: io).
ErrorCode error_code_for_errno(int err);

struct Error {
  ErrorCode code = ErrorCode::io;
  int os_error = 0;     // errno, 0 when the failure did not come from the system
  std::string message;  // the full sentence

  const std::string& text() const noexcept { return message; }
  bool is(ErrorCode c) const noexcept { return code == c; }
  bool operator==(const Error&) const = default;

  // The system's own text for `err` as the sentence ("Permission denied").
  static Error from_errno(int err);
  // Our sentence, with the code and number taken from `err`.
  static Error from_errno(int err, std::string message);
  // As from_errno for a std::error_code of the system category; not_regular_file_error() gives
  // invalid, other categories io.
  static Error from_error_code(const std::error_code& ec, std::string message);
  static Error from_error_code(const std::error_code& ec);

  // The same failure told with our own words in front: "<words><message>".
  Error prefixed(std::string_view words) const&;
  Error prefixed(std::string_view words) &&;
};

inline Error make_error(ErrorCode code, std::string message) {
  return Error{code, 0, std::move(message)};
}

template <class T>
using Result = std::expected<T, Error>;

}  // namespace tuckvault::util
