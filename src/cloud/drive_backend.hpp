// The cloud-drive destination: a backup::CloudBackend over the drive's REST API (version 3) and
// its OAuth token endpoint.
//
// Every drive file is named by the file's whole path relative to the source folder, with "/"
// between components, so that files of the same name in different folders stay apart; an
// upload of a name already in the folder replaces that file's content instead of adding a
// second file. All files of a destination live in one flat folder of the drive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/cloud_phase.hpp"
#include "cloud/drive_http.hpp"
#include "settings/cloud_records.hpp"
#include "settings/secret_field.hpp"

namespace tuckvault::cloud {

// Where the drive is and whose client the program signs in as. The built-in values are settings
// of the build (empty unless whoever builds the program supplies them); tests point every
// address at a fake server and give its certificate authority.
struct DriveOptions {
  std::string api_url;       // the REST API host, as "https://host[:port]"
  std::string oauth_url;     // the token endpoint's host; the endpoint is oauth_url + "/token"
  std::string accounts_url;  // the sign-in page's host; the page is + "/o/oauth2/v2/auth"
  std::string client_id;     // the built-in client, used when the settings name none
  settings::SecretField client_secret;
  HttpSettings http;  // time-outs and the CA bundle
  // The sign-in's loopback ports, tried in order, and how long it waits for the browser.
  std::vector<std::uint16_t> callback_ports{8888, 8889, 8890, 8891};
  std::chrono::milliseconds sign_in_wait{120'000};
};

// The options this build was made with.
DriveOptions built_in_drive_options();

// The OAuth client to use: the settings' own identifier and secret where present (each on its
// own, exactly as stored, a "keyring:" secret read from the credential store), else the
// built-in ones.
struct DriveClient {
  std::string id;
  util::SecretText secret;
};
DriveClient drive_client(const DriveOptions& options);

// A drive backend for the destination. The folder and the secret reach it through the
// operations; this never fails.
std::unique_ptr<backup::CloudBackend> make_drive_backend(const settings::CloudDestination& dest,
                                                         const DriveOptions& options);

// The drive file name of a remote name: the path relative to the source folder, with "/"
// between components (a Windows "\" becomes "/"), without a leading or trailing "/".
std::string drive_file_name(std::string_view remote_name);

// A value as a quoted text of the drive's query language: in single quotes, with a backslash
// before every backslash and every single quote.
std::string drive_query_quote(std::string_view value);

class DriveBackend final : public backup::CloudBackend {
 public:
  DriveBackend(DriveOptions options, DriveClient client);

  [[nodiscard]] std::expected<util::SecretText, std::string> fetch_access_token(
      const util::SecretText& refresh_token) override;
  [[nodiscard]] std::expected<std::string, std::string> ensure_folder(const util::SecretText& access_token,
                                                        std::string_view folder_path) override;
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> fetch_remote_checksum(
      const util::SecretText& access_token, std::string_view folder_id,
      std::string_view name) override;
  // A drive upload carries no checksum for the service to check, so `md5` goes unused here.
  [[nodiscard]] std::expected<void, std::string> upload_file(const util::SecretText& access_token,
                                               std::string_view folder_id,
                                               const std::filesystem::path& source,
                                               std::string_view name,
                                               std::string_view md5) override;

 private:
  DriveOptions options_;
  DriveClient client_;
  HttpClient http_;
};

}  // namespace tuckvault::cloud
