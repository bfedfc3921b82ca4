// Ops of the OS layers: the credential store the host was started with (see credentials.hpp),
// and which drive holds a folder.
#include "credentials.hpp"
#include "host.hpp"
#include "platform/drives.hpp"

namespace {
using namespace tuckvault::host;
using nlohmann::json;

Reply credential_result(const tuckvault::util::Result<void>& r) {
  if (!r) return std::unexpected(r.error().text());
  return std::string("null");
}

TUCKVAULT_HOST_OP("credential_get_secret", [](const json& args) -> Reply {
  auto secret = host_credential_store().get_secret(arg_string(args, "account"));
  if (!secret) return std::unexpected(secret.error().text());
  return json_text(std::string(secret->view()));
});

TUCKVAULT_HOST_OP("credential_set_secret", [](const json& args) -> Reply {
  return credential_result(
      host_credential_store().set_secret(arg_string(args, "account"), arg_string(args, "secret")));
});

TUCKVAULT_HOST_OP("credential_delete_secret", [](const json& args) -> Reply {
  return credential_result(host_credential_store().delete_secret(arg_string(args, "account")));
});

// The reply keeps the record's key order: uuid, then mountPoint.
std::string folder_drive_json(const tuckvault::platform::FolderDrive& drive) {
  return nlohmann::ordered_json{{"uuid", drive.uuid}, {"mountPoint", drive.mount_point}}.dump();
}

TUCKVAULT_HOST_OP("drive_of_folder", [](const json& args) -> Reply {
  auto drive = tuckvault::platform::drive_of_folder(arg_string(args, "folder"));
  if (!drive) return std::unexpected(drive.error().text());
  return folder_drive_json(*drive);
});

TUCKVAULT_HOST_OP("filesystem_uuid_of_device", [](const json& args) -> Reply {
  auto uuid = tuckvault::platform::filesystem_uuid_of_device(arg_string(args, "device"));
  if (!uuid) return std::unexpected(uuid.error().text());
  return json_text(*uuid);
});

}  // namespace
