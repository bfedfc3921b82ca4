/*
 * Lists the snapshot files of a backup folder, puts them in order of time and picks or describes
 * those of one job. The listings and searches start from list_snapshot_files, which gives
 * ascending name order, and read file heads for what a name cannot tell: the job, and the order
 * within one second, which written_before settles. The search for a job's newest snapshot reads
 * heads alone and opens just the chosen file in full. Nothing is kept between calls, so each sees
 * the folder as it then stands.
 */
#include "store/points.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "util/json/text_in.hpp"

namespace tuckvault::store {

namespace fs = std::filesystem;

namespace {

// The UTC time of a snapshot name's stamp "YYYYMMDDTHHMMSSZ", when it is a real date and time.
std::optional<util::Instant> name_stamp_time(std::string_view name) {
  // The shape check comes first because the fixed offsets below rely on it.
  if (!is_snapshot_file_name(name)) return std::nullopt;
  // "20240305T141509Z" at the start of a name becomes "2024-03-05T14:15:09Z". The parser then
  // turns down digits that form no real date, such as month 13.
  std::string text = std::string(name.substr(0, 4)) + "-" + std::string(name.substr(4, 2)) + "-" +
                     std::string(name.substr(6, 2)) + "T" + std::string(name.substr(9, 2)) + ":" +
                     std::string(name.substr(11, 2)) + ":" + std::string(name.substr(13, 2)) + "Z";
  return util::parse_rfc3339(text);
}

// The UTC offset, in minutes, at the end of an RFC 3339 text that parsed.
std::int32_t rfc3339_offset_minutes(std::string_view text) {
  // The digits below are not checked, so the text must have been parsed already. "+05:30" gives 5
  // * 60 + 30 = 330 and "-03:30" gives -210.
  if (text.size() < 6 || text.back() == 'Z' || text.back() == 'z') return 0;
  std::string_view tail = text.substr(text.size() - 6);
  std::int32_t minutes =
      ((tail[1] - '0') * 10 + (tail[2] - '0')) * 60 + (tail[4] - '0') * 10 + (tail[5] - '0');
  return tail[0] == '-' ? -minutes : minutes;
}

}  // namespace

bool is_snapshot_file_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.symlink_status(ec).type() != fs::file_type::regular || ec) return false;
  // A snapshot name is ASCII, so a name that is not text never has the shape.
  return is_snapshot_file_name(entry.path().filename().native());
}

std::vector<fs::path> list_snapshot_files(const fs::path& backup_folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(snapshots_dir(backup_folder), ec);
  // An error from opening the folder ends the loop before its first pass, which leaves the list
  // empty.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (is_snapshot_file_entry(*it)) files.push_back(it->path());
  // Directory iteration has no defined order, and find_newest_of_job needs names ascending to walk
  // back from the newest.
  std::sort(files.begin(), files.end());
  return files;
}

PointOrder point_order(std::string name, std::string_view head_taken_at) {
  std::optional<util::Instant> taken_at = util::parse_rfc3339(head_taken_at);
  return PointOrder{std::move(name), taken_at};
}

// An empty optional compares less than one with a value, which puts a point without takenAt first
// in its second. The name as last resort keeps the order strict and repeatable when two times are
// equal.
bool written_before(const PointOrder& a, const PointOrder& b) {
  constexpr std::size_t kStampLength = 16;  // "YYYYMMDDTHHMMSSZ"
  const std::string_view a_second = std::string_view(a.name).substr(0, kStampLength);
  const std::string_view b_second = std::string_view(b.name).substr(0, kStampLength);
  if (a_second != b_second) return a_second < b_second;
  if (a.taken_at != b.taken_at) return a.taken_at < b.taken_at;
  return a.name < b.name;
}

std::expected<std::vector<PlacedSnapshot>, fs::path> place_snapshots_in_time(
    const fs::path& backup_folder, const crypto::Key32* key) {
  std::vector<PlacedSnapshot> placed;
  for (fs::path& path : list_snapshot_files(backup_folder)) {
    PlacedSnapshot one;
    if (auto head = open_snapshot_head(path, key)) one.head = std::move(*head);
    one.order = point_order(path.filename().native(), one.head ? one.head->taken_at : "");
    // Set only when the head was read and its takenAt parsed, so the head can be used unchecked in
    // the branch below.
    std::optional<util::Instant> at = one.order.taken_at;
    if (at) {
      one.offset_minutes = rfc3339_offset_minutes(one.head->taken_at);
    } else {
      // Only the placed time falls back to the stamp: order.taken_at stays empty, so this file
      // still sorts first within its second, and its offset stays 0.
      at = name_stamp_time(path.filename().native());
      if (!at) return std::unexpected(std::move(path));
    }
    one.taken_at = *at;
    // Moved last, since the steps above still read the file name from it.
    one.path = std::move(path);
    placed.push_back(std::move(one));
  }
  std::sort(placed.begin(), placed.end(),
            [](const auto& a, const auto& b) { return written_before(a.order, b.order); });
  return placed;
}

namespace {

// What the search does at a head it cannot read: go on to older files, or give up with the error.
enum class UnreadableHead { pass_over, stop };

std::expected<std::optional<Snapshot>, util::Error> find_newest_of_job(
    const fs::path& backup_folder, std::string_view job_id, const crypto::Key32* key,
    UnreadableHead unreadable) {
  std::vector<fs::path> files = list_snapshot_files(backup_folder);
  // Only the newest second that holds one of the job's snapshots needs reading: name order is
  // the order of points in time everywhere but within one second.
  constexpr std::size_t kStampLength = 16;
  std::optional<fs::path> newest;
  std::optional<PointOrder> newest_order;
  // Newest name first. The walk crosses as many seconds as it takes to find the job, then finishes
  // the second of the first match, where a lower name may still have a later takenAt, and breaks
  // at the next older one.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    std::string name = it->filename().native();
    if (newest_order && name.compare(0, kStampLength, newest_order->name, 0, kStampLength) != 0)
      break;
    auto head = open_snapshot_head(*it, key);
    if (!head) {
      // This holds also when a candidate is already found: an unreadable file in the same second
      // could be a later one of the job.
      if (unreadable == UnreadableHead::stop) return std::unexpected(std::move(head.error()));
      continue;
    }
    if (head->job_id != job_id) continue;
    PointOrder order = point_order(std::move(name), head->taken_at);
    // Replaces the candidate only when this one is later. With takenAt 05.2 held and 05.7 read
    // from the same second, the second wins although its name sorts lower.
    if (newest_order && !written_before(*newest_order, order)) continue;
    newest = *it;
    newest_order = std::move(order);
  }
  // A success that holds no snapshot, not an error.
  if (!newest) return std::nullopt;
  auto snapshot = open_snapshot(*newest, key);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return std::move(*snapshot);
}

}  // namespace

std::optional<Snapshot> latest_snapshot_of_job(const fs::path& backup_folder,
                                               std::string_view job_id, const crypto::Key32* key) {
  auto found = find_newest_of_job(backup_folder, job_id, key, UnreadableHead::pass_over);
  // Both a failed search and a job without snapshots come out as none here.
  return found ? std::move(*found) : std::nullopt;
}

std::expected<std::optional<Snapshot>, util::Error> newest_snapshot_of_job(
    const fs::path& backup_folder, std::string_view job_id, const crypto::Key32* key) {
  return find_newest_of_job(backup_folder, job_id, key, UnreadableHead::stop);
}

std::optional<fs::path> snapshot_path(const fs::path& backup_folder, std::string_view name) {
  // The shape admits no separator, so a name from the window never leads out of the folder.
  if (!is_snapshot_file_name(name)) return std::nullopt;
  fs::path path = snapshots_dir(backup_folder) / name;
  std::error_code ec;
  // A failure to look at the path also counts as not existing, as the error code is not examined.
  if (!fs::exists(path, ec)) return std::nullopt;
  return path;
}

std::expected<std::optional<SnapshotSummary>, util::Error> summarise_job_snapshot(
    const fs::path& path, std::string_view job_id, const crypto::Key32* key) {
  std::string name = path.filename().native();
  // The name becomes a JSON string in the reply, so it must be valid UTF-8. The file is not opened
  // when it is not.
  if (name.empty() || !json::is_valid_utf8(name)) return std::nullopt;
  auto head = open_snapshot_head(path, key);
  if (!head) return std::unexpected(head.error());
  if (head->job_id != job_id) return std::nullopt;
  return SnapshotSummary{std::move(name),
                         std::move(head->run_id),
                         std::move(head->taken_at),
                         std::move(head->started_at),
                         head->sealed,
                         std::move(head->source_path)};
}

PointsInTime list_snapshots_newest_first(const fs::path& backup_folder, std::string_view job_id,
                                         const crypto::Key32* key) {
  PointsInTime points;
  std::vector<std::pair<PointOrder, SnapshotSummary>> rows;
  for (const fs::path& path : list_snapshot_files(backup_folder)) {
    auto row = summarise_job_snapshot(path, job_id, key);
    // An error goes to the unreadable list, a row is kept, and an empty optional, meaning another
    // job's file, is dropped. The order key copies its strings before emplace_back moves the
    // summary.
    if (!row)
      points.unreadable.push_back({path.filename().string(), row.error().text()});
    else if (*row)
      rows.emplace_back(point_order((*row)->id, (*row)->taken_at), std::move(**row));
  }
  // The arguments are swapped to sort newest first.
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return written_before(b.first, a.first); });
  for (auto& [order, row] : rows) points.rows.push_back(std::move(row));
  // These were gathered in ascending name order and have no takenAt to sort by, so reversing is
  // enough.
  std::reverse(points.unreadable.begin(), points.unreadable.end());
  return points;
}

std::string snapshot_summaries_json(const std::vector<SnapshotSummary>& rows) {
  return json::write_compact(rows);
}

}  // namespace tuckvault::store
