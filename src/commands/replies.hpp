// Replies of the source and drive commands, written compactly through their field tables
// (json::write_compact): `guess_postgres` and `drive_of_folder`.
#pragma once

#include <optional>
#include <string>

#include "util/json/record.hpp"

namespace tuckvault::commands {

// The database container, database and user guessed from a Compose application; each is none
// when nothing was found for it, and is then written as null.
struct PostgresGuess {
  std::optional<std::string> container;
  std::optional<std::string> database;
  std::optional<std::string> user;
};

// The drive that holds a folder: its filesystem UUID and where it is mounted.
struct FolderDrive {
  std::string uuid;
  std::string mount_point;
};

}  // namespace tuckvault::commands

namespace tuckvault::json {

template <>
struct Record<commands::PostgresGuess> {
  using R = commands::PostgresGuess;
  static constexpr std::string_view name = "PostgresGuess";
  static constexpr auto fields = std::tuple{
      field("container", &R::container),
      field("database", &R::database),
      field("user", &R::user),
  };
};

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
