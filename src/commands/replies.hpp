// The reply of `drive_of_folder`, written compactly through its field table
// (json::write_compact). `guess_postgres` answers with sources::PostgresGuess.
#pragma once

#include <string>

#include "util/json/record.hpp"

namespace tuckvault::commands {

// The drive that holds a folder: its filesystem UUID and where it is mounted.
struct FolderDrive {
  std::string uuid;
  std::string mount_point;
};

}  // namespace tuckvault::commands

namespace tuckvault::json {

template <>
struct Record<commands::FolderDrive> {
  using R = commands::FolderDrive;
  static constexpr std::string_view name = "FolderDrive";
  static constexpr auto fields = std::tuple{
      field("uuid", &R::uuid).required(),
      field("mountPoint", &R::mount_point).required(),
  };
};

}  // namespace tuckvault::json
