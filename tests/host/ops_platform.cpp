// Ops of the OS layers: the credential store the host was started with (see credentials.hpp),
// and which drive holds a folder.
#include "credentials.hpp"
#include "host.hpp"
#include "platform/drives.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
namespace tjson = tuckvault::json;

// Maps a store call that yields no value onto a Reply: a failure becomes the error's text, success
// the JSON literal null. The set and delete ops both answer through it.
Reply credential_result(const tuckvault::util::Result<void>& r) {
  if (!r) return std::unexpected(r.error().text());
  // A successful Reply holds finished JSON text, so these four characters are the value null, not
  // a string to be quoted.
  return std::string("null");
}

// Shared by the get and delete ops, so a change to its fields alters the arguments of both.
struct AccountArgs {
  std::string account;
  static constexpr auto fields =
      std::tuple{tjson::field("account", &AccountArgs::account).required()};
};

TUCKVAULT_HOST_OP("credential_get_secret", [](const AccountArgs& a) -> Reply {
  auto secret = host_credential_store().get_secret(a.account);
  if (!secret) return std::unexpected(secret.error().text());
  // Copies the viewed secret into a plain std::string, which is then encoded as the reply.
  return json_text(std::string(secret->view()));
});

struct SetSecretArgs {
  std::string account;
  std::string secret;
  static constexpr auto fields =
      std::tuple{tjson::field("account", &SetSecretArgs::account).required(),
                 tjson::field("secret", &SetSecretArgs::secret).required()};
};

TUCKVAULT_HOST_OP("credential_set_secret", [](const SetSecretArgs& a) -> Reply {
  return credential_result(host_credential_store().set_secret(a.account, a.secret));
});

TUCKVAULT_HOST_OP("credential_delete_secret", [](const AccountArgs& a) -> Reply {
  return credential_result(host_credential_store().delete_secret(a.account));
});

// The reply keeps the record's key order: uuid, then mountPoint.
std::string folder_drive_json(const tuckvault::platform::FolderDrive& drive) {
  // A plain nlohmann::json object sorts its keys and would put mountPoint before uuid;
  // ordered_json keeps them as inserted.
  return nlohmann::ordered_json{{"uuid", drive.uuid}, {"mountPoint", drive.mount_point}}.dump();
}

struct FolderArgs {
  std::string folder;
  static constexpr auto fields = std::tuple{tjson::field("folder", &FolderArgs::folder).required()};
};

TUCKVAULT_HOST_OP("drive_of_folder", [](const FolderArgs& a) -> Reply {
  auto drive = tuckvault::platform::drive_of_folder(a.folder);
  // Has to come before the dereference below, since reading the value of a failed result is
  // undefined.
  if (!drive) return std::unexpected(drive.error().text());
  // Already serialised by the helper, so it goes out as it is; another pass through json_text
  // would encode it twice.
  return folder_drive_json(*drive);
});

struct DeviceArgs {
  std::string device;
  static constexpr auto fields = std::tuple{tjson::field("device", &DeviceArgs::device).required()};
};

TUCKVAULT_HOST_OP("filesystem_uuid_of_device", [](const DeviceArgs& a) -> Reply {
  auto uuid = tuckvault::platform::filesystem_uuid_of_device(a.device);
  if (!uuid) return std::unexpected(uuid.error().text());
  return json_text(*uuid);
});

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
