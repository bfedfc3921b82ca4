/*
 * Sorts system errors into the program's few error codes and builds Error values from them. Both
 * errno and std::error_code inputs end in error_code_for_errno, so its switch alone decides how an
 * errno is classed.
 */
#include "util/error.hpp"

#include <cerrno>

#include "util/posix.hpp"

namespace tuckvault::util {

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::not_found:
      return "not_found";
    case ErrorCode::permission:
      return "permission";
    case ErrorCode::out_of_room:
      return "out_of_room";
    case ErrorCode::corrupt:
      return "corrupt";
    case ErrorCode::invalid:
      return "invalid";
    case ErrorCode::unavailable:
      return "unavailable";
    case ErrorCode::timed_out:
      return "timed_out";
    case ErrorCode::cancelled:
      return "cancelled";
    case ErrorCode::io:
      return "io";
  }
  // Reached only by a value outside the enumerators; with no default case above, compilers can
  // warn about a new one left out.
  return "io";
}

ErrorCode error_code_for_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorCode::not_found;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return ErrorCode::permission;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ErrorCode::out_of_room;
    case EINVAL:
    case EISDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EEXIST:
    case ENOTEMPTY:
      return ErrorCode::invalid;
    case ENODEV:
    case ENXIO:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN:
    case ESTALE:
      return ErrorCode::unavailable;
    case ETIMEDOUT:
      return ErrorCode::timed_out;
    case ECANCELED:
      return ErrorCode::cancelled;
    case EBADMSG:
      return ErrorCode::corrupt;
    // An errno not listed above counts as a general I/O failure; its number is still kept in the
    // Error.
    default:
      return ErrorCode::io;
  }
}

Error Error::from_errno(int err) {
  return Error{error_code_for_errno(err), err, os_error_text(err)};
}

Error Error::from_errno(int err, std::string message) {
  return Error{error_code_for_errno(err), err, std::move(message)};
}

Error Error::from_error_code(const std::error_code& ec, std::string message) {
  // On Linux both categories carry errno values, so ENOSPC from either becomes out_of_room.
  // Numbers from other categories mean something else and must not go through the errno table, so
  // the errors below store 0.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value(), std::move(message));
  }
  // A pipe, a device or a socket where a file to read should be: the path names the wrong thing.
  if (ec == not_regular_file_error()) return Error{ErrorCode::invalid, 0, std::move(message)};
  return Error{ErrorCode::io, 0, std::move(message)};
}

Error Error::from_error_code(const std::error_code& ec) {
  return from_error_code(ec, ec.message());
}

// Leaves this error unchanged: the copy is turned into an rvalue to pick the overload below, which
// edits the message in place.
Error Error::prefixed(std::string_view words) const& {
  Error copy = *this;
  return std::move(copy).prefixed(words);
}

Error Error::prefixed(std::string_view words) && {
  // Inserted as given, so the caller supplies any separator: "Save: " before "disk full" reads
  // "Save: disk full".
  message.insert(0, words);
  return std::move(*this);
}

}  // namespace tuckvault::util
