/*
 * Keeps backup copies in Google Drive as files of one folder, each named by its whole relative
 * path. drive_client settles which OAuth client is used when the backend is made;
 * fetch_access_token then trades the destination's refresh token for an access token, which the
 * other operations take as an argument. ensure_folder yields the folder id that the lookup and the
 * upload need. Both pass names through drive_file_name, so that a file stored by one is found by
 * the other. The HTTP client is shared by the operations of a backend.
 */
#include "cloud/drive_backend.hpp"

#include <span>
#include <utility>

#include "cloud/drive_records.hpp"
#include "cloud/drive_upload.hpp"
#include "platform/credential_store.hpp"
#include "state/logging.hpp"
#include "state/settings_store.hpp"

#ifndef TUCKVAULT_DRIVE_API_URL
#define TUCKVAULT_DRIVE_API_URL ""
#endif
#ifndef TUCKVAULT_DRIVE_OAUTH_URL
#define TUCKVAULT_DRIVE_OAUTH_URL ""
#endif
#ifndef TUCKVAULT_DRIVE_ACCOUNTS_URL
#define TUCKVAULT_DRIVE_ACCOUNTS_URL ""
#endif

namespace tuckvault::cloud {

namespace log = state::log;

namespace {

constexpr std::string_view kDriveBackendModule = "cloud";
constexpr std::string_view kFolderMime = "application/vnd.google-apps.folder";

// A view, not a copy: the text must stay alive and unchanged until the request has been sent.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string files_url(const DriveOptions& options) { return options.api_url + "/drive/v3/files"; }

// The id of the first drive file of that name in the folder, or none.
std::expected<std::optional<std::string>, std::string> find_file(HttpClient& http,
                                                                 const DriveOptions& options,
                                                                 const util::SecretText& access,
                                                                 std::string_view folder_id,
                                                                 const std::string& drive_name) {
  // The request holds only a pointer to this header, so it has to live until send returns.
  const util::SecretText auth = bearer_header(access);
  HttpRequest req;
  req.url = files_url(options);
  req.authorization = &auth;
  // Drive finds files by query, not by path. Both values are quoted, and files in the trash are
  // left out, so that an upload does not put its content into a trashed file.
  req.query = {{"q", drive_query_quote(folder_id) + " in parents and name = " +
                         drive_query_quote(drive_name) + " and trashed = false"},
               {"fields", "files(id)"}};
  auto reply = http.send(req);
  if (!reply) return std::unexpected("Failed to query files: " + reply.error());
  auto list = json::read_text<FolderList>(reply->body);
  if (!list) return std::unexpected("Failed to parse response: " + list.error().message);
  if (list->files.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(list->files.front().id));
}

}  // namespace

DriveOptions built_in_drive_options() {
  DriveOptions options;
  options.api_url = TUCKVAULT_DRIVE_API_URL;
  options.oauth_url = TUCKVAULT_DRIVE_OAUTH_URL;
  options.accounts_url = TUCKVAULT_DRIVE_ACCOUNTS_URL;
  // Without a built-in client the id and secret keep their defaults, and the user's own settings
  // have to supply them in drive_client.
  if (auto builtin = settings::builtin_oauth_client()) {
    options.client_id = builtin->client_id;
    options.client_secret = builtin->client_secret;
  }
  return options;
}

// Settings are loaded on each call, so a backend made later picks up changed credentials while an
// existing one keeps its own. The id and the secret are chosen separately: the user's own value
// wins for each, and the built-in one fills in where none is set.
DriveClient drive_client(const DriveOptions& options) {
  const settings::AppConfig config = state::load_config();
  const auto& own = config.cloud_credentials;
  DriveClient client;
  client.id = own.google_client_id ? *own.google_client_id : options.client_id;
  if (!own.google_client_secret) {
    client.secret = util::SecretText(options.client_secret.reveal());
  } else if (own.google_client_secret->starts_with("keyring:")) {
    // Only an entry of the cloud copies may be sent to the drive as its client secret: a
    // settings value naming any other account (this computer's backup key, a Home Assistant
    // token) would otherwise hand that secret to the server.
    const std::string account(own.google_client_secret->reveal().substr(8));
    platform::SecretServiceStore store;
    auto secret = account.starts_with("cloud_")
                      ? store.get_secret(account)
                      : std::unexpected(util::make_error(
                            util::ErrorCode::invalid,
                            "the reference names an entry that is not the cloud copies' own"));
    if (secret) {
      client.secret = std::move(*secret);
    } else {
      // The client then goes on with its id and an empty secret. The built-in secret is not used
      // instead, as it belongs to another client id.
      log::warn(kDriveBackendModule, "Could not read the cloud drive's own client secret",
                {{"error", secret.error().text()}});
    }
  } else {
    client.secret = util::SecretText(own.google_client_secret->reveal());
  }
  return client;
}

std::unique_ptr<backup::CloudBackend> make_drive_backend(const settings::CloudDestination&,
                                                         const DriveOptions& options) {
  return std::make_unique<DriveBackend>(options, drive_client(options));
}

// The folder on the drive is flat, so slashes are plain characters of the file name. "/a//b/"
// becomes "a/b": the leading slash and the second of the pair are skipped, and the last is removed
// at the end.
std::string drive_file_name(std::string_view remote_name) {
  std::string name;
  name.reserve(remote_name.size());
  for (char c : remote_name) {
#ifdef _WIN32
    if (c == '\\') c = '/';
#endif
    // Empty components ("a//b", a leading or trailing "/") carry nothing.
    if (c == '/' && (name.empty() || name.back() == '/')) continue;
    name += c;
  }
  // One removal is enough, because the loop never lets two slashes stand together.
  if (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

// Backslash and single quote are the characters that would end or alter a literal in the drive's
// query language, so each gets a backslash before it: it's becomes 'it\'s'. Without this, a file
// name could change the meaning of the query.
std::string drive_query_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// http_ is built from the member options_, not from the parameter, which has already been moved
// from. This relies on options_ being declared before http_.
DriveBackend::DriveBackend(DriveOptions options, DriveClient client)
    : options_(std::move(options)), client_(std::move(client)), http_(options_.http) {}

std::expected<util::SecretText, std::string> DriveBackend::fetch_access_token(
    const util::SecretText& refresh_token) {
  // The pairs only view the client's and the caller's texts; form_body joins them into one body.
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"client_id", client_.id},
      {"client_secret", client_.secret.view()},
      {"refresh_token", refresh_token.view()},
      {"grant_type", "refresh_token"}};
  std::string text = form_body(fields);
  // The body contains the client secret and the refresh token, so it is held as a secret. It must
  // outlive the send, as the request only views it.
  const util::SecretText body = into_secret(text);
  HttpRequest req;
  req.method = "POST";
  req.url = options_.oauth_url + "/token";
  req.body = bytes_of(body.view());
  req.content_type = "application/x-www-form-urlencoded";
  auto reply = http_.send(req);
  if (!reply) return std::unexpected("Failed to refresh token: " + reply.error());
  // Checked before parsing, because an error answer holds no token; its text goes into the message
  // to say why the refresh was refused.
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected("Token refresh failed (" + status_text(reply->status) +
                           "): " + reply->body);
  auto token = json::read_text<TokenReply>(reply->body);
  // The answer holds the access token in clear. It is wiped after parsing but before the result is
  // checked, so a failed parse wipes it too; unlike a plain memset, this call is not optimised
  // away.
  OPENSSL_cleanse(reply->body.data(), reply->body.size());
  if (!token) return std::unexpected("Failed to parse token response: " + token.error().message);
  return util::SecretText(token->access_token.reveal());
}

// Finds the folder by name and creates it only when the search comes back empty, so later runs
// reuse it. The path is not split: "/Backups/PC/" means one folder named "Backups/PC", not a
// folder within another.
std::expected<std::string, std::string> DriveBackend::ensure_folder(
    const util::SecretText& access_token, std::string_view folder_path) {
  std::string_view trimmed = folder_path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string name(trimmed);
  const util::SecretText auth = bearer_header(access_token);

  HttpRequest search;
  search.url = files_url(options_);
  search.authorization = &auth;
  // No parent is named, so a folder of this name matches wherever it lies on the drive. The type
  // condition keeps out ordinary files with the same name.
  search.query = {{"q", "name = " + drive_query_quote(name) + " and mimeType = '" +
                            std::string(kFolderMime) + "' and trashed = false"},
                  {"fields", "files(id)"}};
  auto found = http_.send(search);
  if (!found) return std::unexpected("Failed to search for folder: " + found.error());
  auto list = json::read_text<FolderList>(found->body);
  if (!list) return std::unexpected("Failed to parse search response: " + list.error().message);
  // Drive allows several folders with one name; the first one listed is used.
  if (!list->files.empty()) return std::move(list->files.front().id);

  const std::string body = json::write_compact(FolderBody{name});
  HttpRequest create;
  create.method = "POST";
  create.url = files_url(options_);
  create.authorization = &auth;
  create.body = bytes_of(body);
  create.content_type = "application/json";
  auto made = http_.send(create);
  if (!made) return std::unexpected("Failed to create folder: " + made.error());
  auto created = json::read_text<CreateReply>(made->body);
  if (!created)
    return std::unexpected("Failed to parse create response: " + created.error().message);
  log::info(kDriveBackendModule, "Created Google Drive folder",
            {{"folder", name}, {"id", created->id}});
  return std::move(created->id);
}

// Finds the file by folder and name and asks for its checksum in the same request, so no content
// is downloaded.
std::expected<std::optional<std::string>, std::string> DriveBackend::fetch_remote_checksum(
    const util::SecretText& access_token, std::string_view folder_id, std::string_view name) {
  const util::SecretText auth = bearer_header(access_token);
  HttpRequest req;
  req.url = files_url(options_);
  req.authorization = &auth;
  req.query = {{"q", drive_query_quote(folder_id) + " in parents and name = " +
                         drive_query_quote(drive_file_name(name)) + " and trashed = false"},
               {"fields", "files(id,md5Checksum)"}};
  auto reply = http_.send(req);
  if (!reply) return std::unexpected("Failed to query files: " + reply.error());
  auto list = json::read_text<ChecksumList>(reply->body);
  if (!list) return std::unexpected("Failed to parse response: " + list.error().message);
  // An empty list means that nothing of this name is stored, which is an answer and not an error.
  if (list->files.empty()) return std::optional<std::string>();
  return std::move(list->files.front().md5Checksum);
}

// Looks for a file of the same name first, then hands over to upload_to_drive. The MD5 given by
// the caller is not used here.
std::expected<void, std::string> DriveBackend::upload_file(const util::SecretText& access_token,
                                                           std::string_view folder_id,
                                                           const std::filesystem::path& source,
                                                           std::string_view name,
                                                           std::string_view) {
  DriveUpload upload;
  upload.api_url = options_.api_url;
  // Only the address is stored, which is enough because the upload ends before this call returns.
  upload.access_token = &access_token;
  upload.folder_id = std::string(folder_id);
  upload.drive_name = drive_file_name(name);
  upload.source = source;
  upload.remote_name = std::string(name);
  // A file of this name already in the folder gets the new content: one drive file per path.
  auto existing = find_file(http_, options_, access_token, folder_id, upload.drive_name);
  // A failed lookup stops the upload: Drive accepts two files with one name in a folder, so going
  // on without knowing could leave a duplicate.
  if (!existing) return std::unexpected(existing.error());
  // Stays empty when no such file was found.
  upload.replace_id = std::move(*existing);
  return upload_to_drive(http_, upload);
}

}  // namespace tuckvault::cloud
