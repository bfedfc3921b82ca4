// Ops of the OS layers: the credential store the host was started with (see credentials.hpp).
#include "credentials.hpp"
#include "host.hpp"

namespace {
using namespace tuckvault::host;
using nlohmann::json;

Reply credential_result(const std::expected<void, tuckvault::platform::CredentialError>& r) {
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

}  // namespace
