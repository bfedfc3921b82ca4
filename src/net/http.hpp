// The few plain-HTTP requests the program makes to a device on the local network (Home
// Assistant's backup download and its notify service), through libcurl.
//
// Every request here carries a bearer token, so none follows a redirect (a redirect could hand
// the token to another host), none goes through a proxy, and only http:// is spoken.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tuckvault::net {

// The standard reason phrase of an HTTP status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(long status);

// "404 Not Found": the code, a space and its phrase.
std::string status_text(long status);

// How a download ended when it did not give a file.
struct DownloadFailure {
  enum class Kind {
    setup,        // the client could not be made: `reason` alone
    no_answer,    // not sent, or no status came back
    status,       // a status outside 200 to 299 (`status`); no file was written
    file,         // the file could not be created, written or flushed: `reason` alone
    body_broken,  // the answer began and then the transfer failed
    too_long,     // the body went on past `max_bytes`; the file holds no more than that
  };
  Kind kind;
  long status = 0;
  std::string reason;
};

// GET `url` with "Authorization: <authorization>" and stream a 2xx body into `path` (created,
// replacing any file there), flushed to the disk before this returns the number of bytes
// written. Only connecting is bounded (`connect_timeout`); a transfer that moves no byte for
// `stall_timeout` is given up, so a silent server cannot hold the caller forever. With
// `max_bytes`, the transfer stops as soon as the body goes past it, before the piece that
// passes it is written: a body without end cannot fill the disk.
[[nodiscard]] std::expected<std::uint64_t, DownloadFailure> download_to_file(
    const std::string& url, std::string_view authorization, const std::filesystem::path& path,
    std::chrono::milliseconds connect_timeout, std::chrono::milliseconds stall_timeout,
    std::optional<std::uint64_t> max_bytes);

// POST `json_body` as application/json with "Authorization: <authorization>"; the whole
// request may take at most `timeout`. Gives the status (the body is not read), or the client's
// reason when no answer came.
[[nodiscard]] util::Result<long> post_json(const std::string& url, std::string_view authorization,
                             std::string_view json_body, std::chrono::milliseconds timeout);

}  // namespace tuckvault::net
