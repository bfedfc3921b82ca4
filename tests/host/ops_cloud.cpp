// Ops of the cloud destinations: the secrets in the host's credential store, the bucket
// backend's pieces, the connection test, create_backend, and one op per backend operation.
//
// The backend ops ("cloud_fetch_access_token", "cloud_ensure_folder",
// "cloud_fetch_remote_checksum", "cloud_upload_file") each make the destination's backend
// through create_backend, as a run does, with `secret` standing for what the destination's
// `refresh_token` resolves to (absent: the host's credential store resolves it), and call the
// one operation on it. The shared backend tests drive every backend through them.
#include <expected>
#include <optional>
#include <string>

#include "backup/cloud_phase.hpp"
#include "cloud/bucket_probe.hpp"
#include "cloud/create_backend.hpp"
#include "cloud/secrets.hpp"
#include "cloud_host.hpp"
#include "credentials.hpp"
#include "host.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
namespace cloud = tuckvault::cloud;
namespace settings = tuckvault::settings;
namespace tjson = tuckvault::json;
namespace util = tuckvault::util;
using nlohmann::json;

Reply text_reply(std::string_view text) { return json_text(json(std::string(text))); }
Reply optional_text(const std::optional<std::string>& text) {
  return text ? text_reply(*text) : std::string("null");
}

// ---- secrets ----

struct StoreArgs {
  std::string destination_id;
  util::SecretText secret;
  static constexpr auto fields =
      std::tuple{tjson::field("destination_id", &StoreArgs::destination_id).required(),
                 tjson::field<Secret>("secret", &StoreArgs::secret).required()};
};

TUCKVAULT_HOST_OP("store_cloud_token", [](const StoreArgs& a) -> Reply {
  auto ref = cloud::store_cloud_token(host_credential_store(), a.destination_id, a.secret.view());
  if (!ref) return std::unexpected(ref.error());
  return text_reply(*ref);
});

struct FieldArgs {
  std::string field;
  static constexpr auto fields = std::tuple{tjson::field("field", &FieldArgs::field).required()};
};

TUCKVAULT_HOST_OP("resolve_cloud_token", [](const FieldArgs& a) -> Reply {
  auto secret = cloud::resolve_cloud_token(host_credential_store(), a.field);
  if (!secret) return std::unexpected(secret.error());
  return text_reply(secret->view());
});

TUCKVAULT_HOST_OP("forget_cloud_token", [](const FieldArgs& a) -> Reply {
  cloud::forget_cloud_token(host_credential_store(), a.field);
  return std::string("null");
});

TUCKVAULT_HOST_OP("move_cloud_tokens_to_keyring", [](const NoArgs&) -> Reply {
  auto moved = cloud::move_cloud_tokens_to_keyring(host_credential_store());
  if (!moved) return std::unexpected(moved.error());
  return json_text(json(*moved));
});

TUCKVAULT_HOST_OP("move_cloud_tokens_at_start", [](const NoArgs&) -> Reply {
  cloud::move_cloud_tokens_at_start(host_credential_store());
  return std::string("null");
});

// ---- the bucket backend's pieces ----

struct PathArgs {
  std::string path;
  static constexpr auto fields = std::tuple{tjson::field("path", &PathArgs::path).required()};
};

TUCKVAULT_HOST_OP("hash_file_md5", [](const PathArgs& a) -> Reply {
  auto md5 = tuckvault::backup::hash_file_md5(a.path);
  if (!md5) return std::unexpected(md5.error());
  return text_reply(*md5);
});

struct KeyArgs {
  std::string prefix;
  std::string name;
  static constexpr auto fields = std::tuple{tjson::field("prefix", &KeyArgs::prefix).required(),
                                            tjson::field("name", &KeyArgs::name).required()};
};

TUCKVAULT_HOST_OP("object_key", [](const KeyArgs& a) -> Reply {
  return text_reply(cloud::object_key(a.prefix, a.name));
});

struct EtagArgs {
  std::string etag;
  static constexpr auto fields = std::tuple{tjson::field("etag", &EtagArgs::etag).required()};
};

TUCKVAULT_HOST_OP("md5_of_etag", [](const EtagArgs& a) -> Reply {
  return optional_text(cloud::md5_of_etag(a.etag));
});

// ---- the connection test and create_backend ----

struct ProbeArgs {
  settings::CloudDestination destination;
  util::SecretText secret_access_key;
  static constexpr auto fields = std::tuple{
      tjson::field("destination", &ProbeArgs::destination).required(),
      tjson::field<Secret>("secret_access_key", &ProbeArgs::secret_access_key).required()};
};

TUCKVAULT_HOST_OP("probe_bucket", [](const ProbeArgs& a) -> Reply {
  auto probe = cloud::probe_bucket(a.destination, a.secret_access_key.view(),
                                   host_cloud_options().bucket_timeouts);
  if (!probe) return std::unexpected(probe.error());
  return cloud::serialize_bucket_probe(*probe);
});

// The destination, and what its secret resolves to.
struct BackendArgs {
  settings::CloudDestination destination;
  std::optional<std::string> secret;
  std::string access_token;
  std::string folder_path;
  std::string folder_id;
  std::string name;
  std::string path;
  using A = BackendArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("destination", &A::destination).required(),
      tjson::field("secret", &A::secret),
      tjson::field("access_token", &A::access_token),
      tjson::field("folder_path", &A::folder_path),
      tjson::field("folder_id", &A::folder_id),
      tjson::field("name", &A::name),
      tjson::field("path", &A::path),
  };
};

std::expected<std::unique_ptr<tuckvault::backup::CloudBackend>, std::string> backend_for(
    const BackendArgs& a) {
  cloud::TokenResolver resolve =
      [&](std::string_view field) -> std::expected<util::SecretText, std::string> {
    if (a.secret) return util::SecretText(*a.secret);
    return cloud::resolve_cloud_token(host_credential_store(), field);
  };
  return cloud::create_backend(a.destination, resolve, host_cloud_options());
}

TUCKVAULT_HOST_OP("create_backend", [](const BackendArgs& a) -> Reply {
  auto backend = backend_for(a);
  if (!backend) return std::unexpected(backend.error());
  return std::string("null");
});

TUCKVAULT_HOST_OP("cloud_fetch_access_token", [](const BackendArgs& a) -> Reply {
  auto backend = backend_for(a);
  if (!backend) return std::unexpected(backend.error());
  auto token = (*backend)->fetch_access_token(util::SecretText(a.secret.value_or("")));
  if (!token) return std::unexpected(token.error());
  return text_reply(token->view());
});

TUCKVAULT_HOST_OP("cloud_ensure_folder", [](const BackendArgs& a) -> Reply {
  auto backend = backend_for(a);
  if (!backend) return std::unexpected(backend.error());
  auto id = (*backend)->ensure_folder(util::SecretText(a.access_token), a.folder_path);
  if (!id) return std::unexpected(id.error());
  return text_reply(*id);
});

TUCKVAULT_HOST_OP("cloud_fetch_remote_checksum", [](const BackendArgs& a) -> Reply {
  auto backend = backend_for(a);
  if (!backend) return std::unexpected(backend.error());
  auto md5 =
      (*backend)->fetch_remote_checksum(util::SecretText(a.access_token), a.folder_id, a.name);
  if (!md5) return std::unexpected(md5.error());
  return optional_text(*md5);
});

// As a run offers a file: its MD5 taken just before, then the upload that carries it. A file
// that cannot be hashed is offered all the same, without an MD5, and the upload says why it
// cannot be read, as in a run.
TUCKVAULT_HOST_OP("cloud_upload_file", [](const BackendArgs& a) -> Reply {
  auto backend = backend_for(a);
  if (!backend) return std::unexpected(backend.error());
  const auto md5 = tuckvault::backup::hash_file_md5(a.path);
  auto up = (*backend)->upload_file(util::SecretText(a.access_token), a.folder_id, a.path, a.name,
                                    md5 ? std::string_view(*md5) : std::string_view());
  if (!up) return std::unexpected(up.error());
  return std::string("null");
});

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
