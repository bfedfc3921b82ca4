// The JSON records of the drive's replies and of the bodies sent to it. Each lookup reads only
// the keys it asks the drive for; unknown keys are skipped, a key given twice or a missing
// required key refuses the reply.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "settings/secret_field.hpp"
#include "util/json/record.hpp"

namespace tuckvault::cloud {

struct TokenReply {
  settings::SecretField access_token;
};
struct FolderItem {
  std::string id;
};
struct FolderList {
  std::vector<FolderItem> files;
};
struct ChecksumItem {
  std::optional<std::string> md5Checksum;
};
struct ChecksumList {
  std::vector<ChecksumItem> files;
};
struct CreateReply {
  std::string id;
};
struct FolderBody {
  std::string name;
  std::string mimeType = "application/vnd.google-apps.folder";
};
struct NewFileMetadata {
  std::string name;
  std::vector<std::string> parents;
};
struct ReplacedFileMetadata {
  std::string name;
};

}  // namespace tuckvault::cloud

namespace tuckvault::json {

template <>
struct Record<cloud::TokenReply> {
  static constexpr std::string_view name = "TokenResponse";
  static constexpr auto fields =
      std::tuple{field("access_token", &cloud::TokenReply::access_token).required()};
};
template <>
struct Record<cloud::FolderItem> {
  static constexpr std::string_view name = "FileItem";
  static constexpr auto fields = std::tuple{field("id", &cloud::FolderItem::id).required()};
};
template <>
struct Record<cloud::FolderList> {
  static constexpr std::string_view name = "FilesResponse";
  static constexpr auto fields = std::tuple{field("files", &cloud::FolderList::files).required()};
};
template <>
struct Record<cloud::ChecksumItem> {
  static constexpr std::string_view name = "FileItem";
  static constexpr auto fields =
      std::tuple{field("md5Checksum", &cloud::ChecksumItem::md5Checksum)};
};
template <>
struct Record<cloud::ChecksumList> {
  static constexpr std::string_view name = "FilesResponse";
  static constexpr auto fields = std::tuple{field("files", &cloud::ChecksumList::files).required()};
};
template <>
struct Record<cloud::CreateReply> {
  static constexpr std::string_view name = "CreateResponse";
  static constexpr auto fields = std::tuple{field("id", &cloud::CreateReply::id).required()};
};
template <>
struct Record<cloud::FolderBody> {
  static constexpr std::string_view name = "FolderBody";
  static constexpr auto fields = std::tuple{field("name", &cloud::FolderBody::name),
                                            field("mimeType", &cloud::FolderBody::mimeType)};
};
template <>
struct Record<cloud::NewFileMetadata> {
  static constexpr std::string_view name = "FileMetadata";
  static constexpr auto fields = std::tuple{field("name", &cloud::NewFileMetadata::name),
                                            field("parents", &cloud::NewFileMetadata::parents)};
};
template <>
struct Record<cloud::ReplacedFileMetadata> {
  static constexpr std::string_view name = "FileMetadata";
  static constexpr auto fields = std::tuple{field("name", &cloud::ReplacedFileMetadata::name)};
};

}  // namespace tuckvault::json
