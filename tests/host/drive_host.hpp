// The cloud drive's test settings: where the fake drive listens, its certificate authority, the
// client values and shorter waits, as a JSON object {api_url, oauth_url, accounts_url, client_id,
// client_secret, ca_file, connect_timeout_ms, request_timeout_ms, callback_ports, wait_ms}, each
// optional (absent: the build's value). The drive ops take it as their `drive` argument; whole
// runs read it from TUCKVAULT_TEST_DRIVE, which only the test host reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cloud/drive_backend.hpp"
#include "settings/cloud_records.hpp"
#include "util/json/record.hpp"

namespace tuckvault::host {

struct DriveTestSettings {
  std::optional<std::string> api_url, oauth_url, accounts_url, client_id, client_secret, ca_file;
  std::optional<std::uint64_t> connect_timeout_ms, request_timeout_ms, wait_ms;
  std::optional<std::vector<std::uint16_t>> callback_ports;
  static constexpr auto fields =
      std::tuple{tuckvault::json::field("api_url", &DriveTestSettings::api_url),
                 tuckvault::json::field("oauth_url", &DriveTestSettings::oauth_url),
                 tuckvault::json::field("accounts_url", &DriveTestSettings::accounts_url),
                 tuckvault::json::field("client_id", &DriveTestSettings::client_id),
                 tuckvault::json::field("client_secret", &DriveTestSettings::client_secret),
                 tuckvault::json::field("ca_file", &DriveTestSettings::ca_file),
                 tuckvault::json::field("connect_timeout_ms", &DriveTestSettings::connect_timeout_ms),
                 tuckvault::json::field("request_timeout_ms", &DriveTestSettings::request_timeout_ms),
                 tuckvault::json::field("wait_ms", &DriveTestSettings::wait_ms),
                 tuckvault::json::field("callback_ports", &DriveTestSettings::callback_ports)};
};

inline cloud::DriveOptions options_from(const std::optional<DriveTestSettings>& given) {
  cloud::DriveOptions o = cloud::built_in_drive_options();
  if (!given) return o;
  const auto& t = *given;
  if (t.api_url) o.api_url = *t.api_url;
  if (t.oauth_url) o.oauth_url = *t.oauth_url;
  if (t.accounts_url) o.accounts_url = *t.accounts_url;
  if (t.client_id) o.client_id = *t.client_id;
  if (t.client_secret) o.client_secret = settings::SecretField(*t.client_secret);
  if (t.ca_file) o.http.ca_file = *t.ca_file;
  if (t.connect_timeout_ms)
    o.http.connect_timeout = std::chrono::milliseconds(*t.connect_timeout_ms);
  if (t.request_timeout_ms)
    o.http.request_timeout = std::chrono::milliseconds(*t.request_timeout_ms);
  if (t.wait_ms) o.sign_in_wait = std::chrono::milliseconds(*t.wait_ms);
  if (t.callback_ports) o.callback_ports = *t.callback_ports;
  return o;
}

}  // namespace tuckvault::host
