// A small owner of an open file descriptor, for the store's streaming reads and writes. Every call
// retries on EINTR and reports the OS error as a std::error_code; nothing throws.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "util/posix.hpp"

namespace tuckvault::store {

class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept = default;
  File& operator=(File&& other) noexcept = default;

  // Opens an existing file for reading.
  [[nodiscard]] static std::expected<File, std::error_code> open_read(const std::filesystem::path& path);
  // Opens a file for writing, creating it (mode 0600) or emptying a file of that name.
  [[nodiscard]] static std::expected<File, std::error_code> create_write(const std::filesystem::path& path);

  bool is_open() const noexcept { return fd_.valid(); }
  int fd() const noexcept { return fd_.get(); }

  // Reads up to `out.size()` bytes; 0 means the end of the file.
  [[nodiscard]] std::expected<std::size_t, std::error_code> read(std::span<std::byte> out);
  // Writes every byte of `data`, looping over short writes.
  [[nodiscard]] std::expected<void, std::error_code> write_all(std::span<const std::byte> data);
  // Flushes the file's data and metadata to the device.
  [[nodiscard]] std::expected<void, std::error_code> sync();
  // Closes the descriptor and reports a failure of the close itself (NFS and some FUSE
  // filesystems only report a failed write there).
  [[nodiscard]] std::expected<void, std::error_code> close();

 private:
  explicit File(util::UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

// The whole file in one plain read: no size cap and no second try. The store's records are
// read this way; they stay small next to the data they describe.
[[nodiscard]] std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace tuckvault::store
