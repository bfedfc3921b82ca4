/*
 * Keeps a journal of the clean-up a backup still owes, so that it can be found and done later, and
 * converts its entries to and from JSON. An entry is added under a fresh token before the thing it
 * undoes is made, and erased by that token once the undo is done. Both changes go through
 * change_release_ledger, which loads, edits and rewrites the whole journal under the document's
 * lock. The codec at the end handles the entries: a kind name selects the record type, whose own
 * fields are then read or written through its field table.
 */
#include "sources/releases.hpp"

#include <cerrno>
#include <system_error>

#include "crypto/hex.hpp"
#include "sources/programs.hpp"
#include "state/config_dir.hpp"
#include "state/document.hpp"
#include "util/json/text_in.hpp"
#include "util/random.hpp"
#include "util/time_text.hpp"
#include "util/utf8.hpp"

namespace tuckvault::sources {

namespace {

const state::StateDocument<Ledger> kJournal{
    state::DocumentKind{.file_name = kLedgerFileName,
                        .module = "releases",
                        .not_utf8 = "a text in the journal is not valid UTF-8",
                        .log_path = true,
                        .keeps_bak = false},
    &parse_release_ledger};

std::filesystem::path journal_path(const std::filesystem::path& folder) {
  return folder / kLedgerFileName;
}

// A damaged journal gets code corrupt and a sentence about what can no longer be known; any other
// load failure gets code io and the loader's own reason.
util::Error read_error(const std::filesystem::path& path, const state::DocumentError& e) {
  const std::string head =
      "The record of what earlier backups still have to undo (" + display_path(path) + ")";
  if (e.damaged)
    return util::make_error(util::ErrorCode::corrupt,
                            head +
                                " was damaged, so it cannot say whether something is still "
                                "paused. It has been kept as it was.");
  return util::make_error(util::ErrorCode::io, head + " could not be read: " + e.reason);
}

util::Error system_error(int err) { return util::Error::from_errno(err, os_error_sentence(err)); }

}  // namespace

// A bare file name has an empty parent path. "." names the same folder and, unlike an empty path,
// can be passed to create_directories.
std::filesystem::path config_folder() {
  std::filesystem::path parent = state::config_file_path().parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string describe_release(const Release& release) {
  // std::visit needs an overload for every alternative of Release, so a new kind does not compile
  // until it has its sentence here.
  struct Describe {
    std::string operator()(const release::Unpause& u) const {
      std::string text = "unpause ";
      for (std::size_t i = 0; i < u.containers.size(); ++i)
        text += (i ? ", " : "") + u.containers[i];
      return text;
    }
    std::string operator()(const release::RemoveFile& f) const {
      return "remove the temporary file " + util::utf8_lossy(f.path);
    }
    std::string operator()(const release::RemoveDir& d) const {
      return "remove the temporary folder " + util::utf8_lossy(d.path);
    }
    std::string operator()(const release::DeleteHaBackup& h) const {
      return "delete the Home Assistant backup " + h.backup_id;
    }
  };
  return std::visit(Describe{}, release);
}

std::expected<Ledger, std::string> parse_release_ledger(std::string_view bytes) {
  auto ledger = json::read_text<Ledger>(bytes);
  if (!ledger) return std::unexpected(std::move(ledger.error().message));
  return std::move(*ledger);
}

util::Result<Ledger> read_release_ledger(const std::filesystem::path& folder) {
  const auto path = journal_path(folder);
  auto ledger = kJournal.load_for_update(path);
  if (!ledger) return std::unexpected(read_error(path, ledger.error()));
  return std::move(*ledger);
}

// Replaces the whole journal and takes no lock itself. Changing a ledger that was read earlier
// belongs in change_release_ledger: an entry added by someone else between a separate read and
// this write would be lost.
util::Result<void> write_release_ledger(const std::filesystem::path& folder, const Ledger& ledger) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(system_error(ec.value()));
  auto text = kJournal.serialize(ledger);
  if (!text)
    return std::unexpected(util::make_error(util::ErrorCode::invalid, text.error().reason));
  if (auto written = state::write_file_atomically(journal_path(folder), *text); !written) {
    const auto& e = written.error();
    // Without a system error number the error keeps its own message; with one it is rebuilt so
    // that its sentence ends like "(os error 13)".
    if (e.os_error == 0) return std::unexpected(e);
    return std::unexpected(system_error(e.os_error));
  }
  return {};
}

std::expected<void, JournalError> change_release_ledger(
    const std::filesystem::path& folder, const std::function<void(Ledger&)>& change) {
  // The document's update holds its lock across the load and the change; the change writes the
  // journal itself so that a failed write keeps the system's error number in its sentence.
  std::optional<util::Error> write_failure;
  auto loaded = kJournal.update(journal_path(folder), [&](Ledger& ledger) {
    change(ledger);
    if (auto written = write_release_ledger(folder, ledger); !written)
      write_failure = std::move(written.error());
    return false;  // written above
  });
  // The callback returns false and puts its own failure in write_failure, so an error from update
  // itself is reported as the read step.
  if (!loaded)
    return std::unexpected(
        JournalError{JournalError::Step::read, read_error(journal_path(folder), loaded.error())});
  if (write_failure)
    return std::unexpected(JournalError{JournalError::Step::write, std::move(*write_failure)});
  return {};
}

// The token is handed out only after the journal has been written. Callers owe the undo first and
// act afterwards: a run that dies in between then leaves an entry for something that may not
// exist, rather than a leftover nobody knows about.
util::Result<std::string> owe_release(const std::filesystem::path& folder, std::string_view job_id,
                                      const Release& release, const util::Clock& clock) {
  std::string token = util::uuid_v4();
  auto changed = change_release_ledger(folder, [&](Ledger& ledger) {
    ledger.owed.push_back(
        Owed{token, std::string(job_id), util::rfc3339_utc(clock.now()), release});
  });
  if (!changed) return std::unexpected(std::move(changed.error().error));
  return token;
}

// Call it after the undo has been done. A token that matches no entry erases nothing and still
// succeeds, so settling twice does no harm.
util::Result<void> settle_release(const std::filesystem::path& folder, std::string_view token) {
  auto changed = change_release_ledger(folder, [&](Ledger& ledger) {
    std::erase_if(ledger.owed, [&](const Owed& o) { return o.token == token; });
  });
  if (!changed) return std::unexpected(std::move(changed.error().error));
  return {};
}

}  // namespace tuckvault::sources

namespace tuckvault::json {

namespace {

using sources::Release;

// A path field's bytes: "path_bytes" (hexadecimal) when present, else "path" as text.
std::expected<void, std::string> exact_path(const nlohmann::ordered_json& members,
                                            std::string& path) {
  auto it = members.find("path_bytes");
  if (it == members.end()) return {};
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `path_bytes`"));
  const auto& hex = it->get_ref<const std::string&>();
  auto bytes = crypto::decode_hex_exact(hex, hex.size() / 2);
  // The halved length rounds down, so 5 digits would ask for 2 bytes; the separate odd-length test
  // refuses such a text whatever the decoder made of it.
  if (!bytes || hex.size() % 2 != 0)
    return std::unexpected(std::string("invalid value for `path_bytes`"));
  path.assign(bytes->begin(), bytes->end());
  return {};
}

template <class T>
std::expected<Release, std::string> own_keys(const nlohmann::ordered_json& members,
                                             const std::vector<std::string>& repeated) {
  using Table = RecordCodec<T>;
  // A repeated key is an error only if it is one of T's fields or "path_bytes", which is refused
  // for every kind, even one without a path. Other repeated keys are ignored.
  for (const std::string& key : repeated)
    if (Table::index_of(key) != Table::N || key == "path_bytes")
      return std::unexpected("duplicate field `" + key + "`");
  BasicValueIn<nlohmann::ordered_json> in(members);
  auto v = Table::read_object(in);
  if (!v) return std::unexpected(std::move(v.error().message));
  if constexpr (requires { v->path; }) {
    if (auto exact = exact_path(members, v->path); !exact) return std::unexpected(exact.error());
  }
  return Release(std::move(*v));
}

// The array form has no place for "path_bytes", so a path read here is just its text.
template <class T>
std::expected<Release, std::string> own_values(const nlohmann::ordered_json& values) {
  BasicValueIn<nlohmann::ordered_json> in(values);
  auto v = RecordCodec<T>::read_array(in);
  if (!v) return std::unexpected(std::move(v.error().message));
  return Release(std::move(*v));
}

template <class T>
void write_own_keys(Writer& w, const T& v) {
  using Table = RecordCodec<T>;
  [&]<std::size_t... I>(std::index_sequence<I...>) { (Table::template write_one<I>(w, v), ...); }
  (std::make_index_sequence<Table::N>{});
}

// A path that is valid UTF-8 is written as plain text. Otherwise "path" holds the readable form
// and "path_bytes" the exact one: the bytes 2f 61 ff are shown as "/a" plus U+FFFD and stored as
// six hex digits, which exact_path turns back into three bytes.
template <class T>
void write_path_kind(Writer& w, const T& v) {
  if (util::utf8_lossy(v.path) == v.path) return write_own_keys(w, v);
  // Only the path is carried over, so a path kind that gains another field must have it copied
  // here too.
  T shown{util::utf8_lossy(v.path)};
  write_own_keys(w, shown);
  w.key("path_bytes");
  w.string(crypto::encode_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(v.path.data()), v.path.size())));
}

}  // namespace

// The index found here picks the case in both switches below, and write looks the name up by the
// variant's index. The names, the cases and the alternatives of Release must therefore stay in the
// same order.
std::optional<std::size_t> Codec<Release>::kind_index(std::string_view name) {
  for (std::size_t i = 0; i < sources::kReleaseKindNames.size(); ++i)
    if (sources::kReleaseKindNames[i] == name) return i;
  return std::nullopt;
}

std::string Codec<Release>::unknown_kind(std::string_view name) {
  return unknown_variant_of(name, sources::kReleaseKindNames);
}

std::expected<Release, std::string> Codec<Release>::from_members(
    std::size_t kind, const nlohmann::ordered_json& members,
    const std::vector<std::string>& repeated) {
  switch (kind) {
    case 0:
      return own_keys<sources::release::Unpause>(members, repeated);
    case 1:
      return own_keys<sources::release::RemoveFile>(members, repeated);
    case 2:
      return own_keys<sources::release::RemoveDir>(members, repeated);
    // Takes index 3 and anything above it, so a further kind needs its own case here and in
    // from_array.
    default:
      return own_keys<sources::release::DeleteHaBackup>(members, repeated);
  }
}

// The short form is the kind name followed by the field values in order: ["remove_dir", "/x"]
// leaves ["/x"] for the record's reader. The emptiness test must come before front(), which is
// undefined on an empty array.
std::expected<Release, std::string> Codec<Release>::from_array(
    const nlohmann::ordered_json& whole) {
  if (whole.empty()) return std::unexpected(std::string("invalid length 0, expected a kind"));
  const auto& first = whole.front();
  if (!first.is_string()) return std::unexpected(invalid_type("a sequence", "a kind name"));
  const auto& name = first.get_ref<const std::string&>();
  const auto kind = kind_index(name);
  if (!kind) return std::unexpected(unknown_kind(name));
  auto values = nlohmann::ordered_json::array();
  for (std::size_t i = 1; i < whole.size(); ++i) values.push_back(whole[i]);
  switch (*kind) {
    case 0:
      return own_values<sources::release::Unpause>(values);
    case 1:
      return own_values<sources::release::RemoveFile>(values);
    case 2:
      return own_values<sources::release::RemoveDir>(values);
    default:
      return own_values<sources::release::DeleteHaBackup>(values);
  }
}

void Codec<Release>::write(Writer& w, const Release& v) {
  w.begin_object();
  w.key("kind");
  w.string(sources::kReleaseKindNames[v.index()]);
  std::visit(
      [&](const auto& r) {
        // Chosen at compile time by whether the record has a path member, as in own_keys, so a new
        // kind with a path gets the exact-bytes handling both ways.
        if constexpr (requires { r.path; })
          write_path_kind(w, r);
        else
          write_own_keys(w, r);
      },
      v);
  w.end_object();
}

}  // namespace tuckvault::json
