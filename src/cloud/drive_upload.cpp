/*
 * Sends one local file to the drive, either as a new file in a folder or as new content for a file
 * named by its id. upload_to_drive takes the size from stat and picks the way: multipart sends
 * metadata and content in one request, while resumable first announces metadata and size, then
 * sends the bytes to the session address from the reply. The file may change after the stat, so
 * both ways check how much they really read. Nothing is retried and no session is kept, so a new
 * call starts from the first byte.
 */
#include "cloud/drive_upload.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "cloud/drive_records.hpp"
#include "state/logging.hpp"
#include "util/posix.hpp"
#include "util/random.hpp"

namespace tuckvault::cloud {

namespace log = state::log;

namespace {

constexpr std::string_view kDriveUploadModule = "cloud";

std::span<const std::uint8_t> upload_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string metadata_json(const DriveUpload& up) {
  // A replaced file keeps its place: the drive takes no parents on an update.
  if (up.replace_id) return json::write_compact(ReplacedFileMetadata{up.drive_name});
  return json::write_compact(NewFileMetadata{up.drive_name, {up.folder_id}});
}

// The upload address: a new file is created in the folder, a replaced one named by its id.
std::string upload_url(const DriveUpload& up) {
  std::string url = up.api_url + "/upload/drive/v3/files";
  if (up.replace_id) url += "/" + form_encode(*up.replace_id);
  return url;
}

// PATCH changes the existing file and POST creates one; the choice must match upload_url, which
// adds the id under the same condition.
const char* upload_method(const DriveUpload& up) { return up.replace_id ? "PATCH" : "POST"; }

// A file name inside a quoted Content-Disposition parameter: quotes and line breaks escaped
// the way browsers write them in form data.
std::string disposition_name(std::string_view name) {
  // The name stands between quotes on a header line of the multipart body, so a bare quote would
  // end the parameter and a line break would end the header. A percent sign is left as it is.
  std::string out;
  for (char c : name) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

// Reads until `out` is full or the file ends; the count read, or the errno of a failed read.
std::expected<std::size_t, int> read_full(int fd, std::span<std::uint8_t> out) {
  // One read may return less than was asked for, so the loop goes on until the span is full. A
  // count below the span's size therefore means the file ended there, which both callers rely on.
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Needs a non-null access token. The size is only logged: the request carries the bytes read here,
// so a file that changed since the stat but stayed below the threshold goes up as it is now.
std::expected<void, std::string> multipart(HttpClient& http, const DriveUpload& up,
                                           std::uint64_t size) {
  auto fd = util::open_regular_for_reading(up.source);
  if (!fd) return std::unexpected("Failed to open file: " + fd.error().message());
  // One byte more than the threshold tells a file that grew past it while it was read.
  std::vector<std::uint8_t> data(kResumableFrom);
  auto got = read_full(fd->get(), data);
  if (!got) return std::unexpected("Failed to read file: " + util::os_error_text(got.error()));
  // A full buffer means at least 5,242,880 bytes were there, though this path is chosen for
  // 5,242,879 at most. How much lies beyond the buffer is unknown, so sending it could store a cut
  // file.
  if (*got == data.size())
    return std::unexpected(std::string(
        "Failed to read file: the file grew while it was read; it is sent at the next run"));
  data.resize(*got);
  log::debug(kDriveUploadModule, "Uploading file to Google Drive (simple)",
             {{"file", up.remote_name}, {"size", size}});

  // The boundary must not occur within the file's bytes, or the part would end early; a fresh
  // random one makes that practically impossible.
  const std::string boundary = "tuckvault-" + util::random_hex(32);
  std::string head = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n"
                     "Content-Type: application/json\r\n\r\n" +
                     metadata_json(up) + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                     disposition_name(up.drive_name) + "\"\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  std::vector<std::uint8_t> body;
  body.reserve(head.size() + data.size() + tail.size());
  body.insert(body.end(), head.begin(), head.end());
  body.insert(body.end(), data.begin(), data.end());
  body.insert(body.end(), tail.begin(), tail.end());
  // Swapping with an empty vector gives the memory back, where clear() would keep it; otherwise
  // two copies of the file would be held during the send.
  std::vector<std::uint8_t>().swap(data);

  const util::SecretText auth = bearer_header(*up.access_token);
  HttpRequest req;
  req.method = upload_method(up);
  req.url = upload_url(up);
  req.query = {{"uploadType", "multipart"}};
  req.authorization = &auth;
  req.body = std::span<const std::uint8_t>(body);
  req.content_type = "multipart/form-data; boundary=" + boundary;
  auto reply = http.send(req);
  if (!reply) return std::unexpected("Upload failed: " + reply.error());
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected("Upload failed (" + status_text(reply->status) + "): " + reply->body);
  log::info(kDriveUploadModule, "Successfully uploaded to Google Drive",
            {{"file", up.remote_name}});
  return {};
}

// Why a session address cannot be used, or none: only tab and visible ASCII may appear in a
// header value, and it must be an absolute https address.
std::optional<std::string> session_refusal(const std::string& uri) {
  for (unsigned char c : uri)
    if (c != '\t' && (c < 32 || c > 126)) return std::string("failed to parse header value");
  if (auto why = url_refusal(uri)) return why;
  if (!uri.starts_with("https://")) return std::string("not an https address");
  return std::nullopt;
}

std::expected<void, std::string> resumable(HttpClient& http, const DriveUpload& up,
                                           std::uint64_t size) {
  // Kept in a variable because the request body below is only a view of it.
  const std::string metadata = metadata_json(up);
  const util::SecretText auth = bearer_header(*up.access_token);
  HttpRequest start;
  start.method = upload_method(up);
  start.url = upload_url(up);
  start.query = {{"uploadType", "resumable"}};
  start.authorization = &auth;
  start.headers = {{"X-Upload-Content-Type", "application/octet-stream"},
                   {"X-Upload-Content-Length", std::to_string(size)}};
  start.body = upload_bytes(metadata);
  start.content_type = "application/json";
  auto started = http.send(start);
  if (!started) return std::unexpected("Failed to initiate resumable upload: " + started.error());
  if (started->status < 200 || started->status > 299)
    return std::unexpected("Resumable upload init failed (" + status_text(started->status) +
                           "): " + started->body);
  if (!started->location)
    return std::unexpected(std::string("No session URI in resumable upload response"));
  const std::string session = *started->location;
  if (auto why = session_refusal(session)) return std::unexpected("Invalid session URI: " + *why);

  auto fd = util::open_regular_for_reading(up.source);
  if (!fd) return std::unexpected("Failed to open file: " + fd.error().message());
  std::vector<std::uint8_t> buffer(kChunkSize);
  std::uint64_t offset = 0;
  while (offset < size) {
    // The last chunk is the rest. For 5,500,000 bytes, five chunks of 1,048,576 reach offset
    // 5,242,880; the sixth holds 257,120 bytes and goes out as bytes 5242880-5499999/5500000.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, size - offset));
    auto got = read_full(fd->get(), std::span(buffer.data(), want));
    if (!got)
      return std::unexpected("Failed to read file chunk: " + util::os_error_text(got.error()));
    // The session was announced with the size read before; a shorter file cannot fill it.
    if (*got < want)
      return std::unexpected("Failed to read file chunk: the file ended at byte " +
                             std::to_string(offset + *got) + " of the " + std::to_string(size) +
                             " announced");
    const std::uint64_t last = offset + want - 1;
    // No authorization is set here: the session address tells the drive which upload the bytes
    // belong to.
    HttpRequest chunk;
    chunk.method = "PUT";
    chunk.url = session;
    chunk.headers = {{"Content-Range", "bytes " + std::to_string(offset) + "-" +
                                           std::to_string(last) + "/" + std::to_string(size)}};
    chunk.body = std::span<const std::uint8_t>(buffer.data(), want);
    auto reply = http.send(chunk);
    if (!reply) return std::unexpected("Chunk upload failed: " + reply.error());
    const bool final_chunk = last + 1 == size;
    if (reply->status == 200 || reply->status == 201) {
      offset = last + 1;
      break;
    }
    // A 308 asks for more; after the last byte it means the drive did not take the file.
    if (reply->status != 308 || final_chunk)
      return std::unexpected("Chunk upload failed (" + std::to_string(reply->status) +
                             "): " + reply->body);
    offset = last + 1;
    const std::uint64_t pct = std::min<std::uint64_t>(offset * 100 / size, 255);
    log::debug(kDriveUploadModule, "Resumable upload chunk sent",
               {{"uploaded", offset}, {"total", size}, {"pct", pct}, {"file", up.remote_name}});
  }
  // Reached only after a 200 or 201: the last chunk either breaks out of the loop or returns an
  // error, and upload_to_drive never passes a size of zero.
  log::info(kDriveUploadModule, "Uploaded via resumable upload",
            {{"file", up.remote_name}, {"size", size}});
  return {};
}

}  // namespace

// The size is read once here and handed on. A file of 5,242,879 bytes goes to multipart, one of
// 5,242,880 to resumable.
std::expected<void, std::string> upload_to_drive(HttpClient& http, const DriveUpload& upload) {
  struct stat st {};
  if (::stat(upload.source.c_str(), &st) != 0) {
    // Saved at once, because calls made while the message is built may change errno.
    const int err = errno;
    return std::unexpected("Failed to read metadata: " + util::os_error_text(err));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kResumableFrom) return multipart(http, upload, size);
  return resumable(http, upload, size);
}

}  // namespace tuckvault::cloud
