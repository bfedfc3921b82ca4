// Uploads to the cloud drive: below 5 MiB in one multipart request, from 5 MiB on through a
// resumable session in chunks of exactly 1 MiB (the last one the rest), read from the file one
// chunk at a time, so memory stays flat whatever the file's size.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/drive_http.hpp"
#include "util/secret_text.hpp"

namespace tuckvault::cloud {

// Files of this size and more go up through a resumable session.
inline constexpr std::uint64_t kResumableFrom = 5'242'880;
inline constexpr std::size_t kChunkSize = 1'048'576;

struct DriveUpload {
  std::string api_url;
  const util::SecretText* access_token = nullptr;
  std::string folder_id;
  std::string drive_name;                 // the name the file has in the folder
  std::optional<std::string> replace_id;  // the drive file whose content is replaced, if any
  std::filesystem::path source;
  std::string remote_name;  // as the caller gave it, for the log
};

[[nodiscard]] std::expected<void, std::string> upload_to_drive(HttpClient& http, const DriveUpload& upload);

}  // namespace tuckvault::cloud
