/*
 * Converts key files between JSON text and KeyFile values. The Record tables pair each member with
 * a field and, where the plain reading of its type will not do, with one of the codecs defined
 * here. Reading runs the text through those tables and codecs first and checks version and slot
 * count last; writing makes the same two checks before it produces any text. Failures inside a
 * codec are reported through the reader, and they leave this code as a KeyFileError or as its
 * sentence.
 */
#include "crypto/keyfile.hpp"

#include <fmt/format.h>

#include <limits>

#include "crypto/hex.hpp"
#include "util/json/record.hpp"

namespace tuckvault::crypto {

// A known word keeps only its tag and leaves other_ empty, so two kinds read from the same known
// word compare equal. Matching is exact: "Passphrase" becomes Tag::Other with its text kept.
SlotKind SlotKind::from_word(std::string word) {
  if (word == "passphrase") return passphrase();
  if (word == "recovery") return recovery();
  if (word == "machine") return machine();
  return SlotKind(Tag::Other, std::move(word));
}

// For an unknown kind the view points into this object's own string, so it must not outlive the
// SlotKind.
std::string_view SlotKind::word() const {
  switch (tag_) {
    case Tag::Passphrase:
      return "passphrase";
    case Tag::Recovery:
      return "recovery";
    case Tag::Machine:
      return "machine";
    case Tag::Other:
      break;
  }
  return other_;
}

std::string key_error_text(const KeyFileError& error) {
  using K = KeyFileError::Kind;
  // There is no default case: a Kind added without a sentence here would come out as the empty
  // text returned at the end.
  switch (error.kind) {
    case K::Unreadable:
      return "The key file is not readable: " + error.detail;
    case K::WrongSecret:
      return "That did not unlock this backup. Check the passphrase or recovery key, and that "
             "this is the drive you set it up on.";
    case K::Inconsistent:
      return "This key file is inconsistent: the key it holds is not the key it names. It has "
             "been edited or two files have been mixed.";
    case K::PassphraseTooShort:
      return "A passphrase must be at least 15 characters.";
    case K::SecretDoesNotFitSlot:
      return "That kind of secret does not open that kind of slot.";
    case K::NewerSlot:
      return "This key file holds a slot written by a newer version of TuckVault. Update "
             "TuckVault, or use a passphrase or recovery key this version understands.";
    case K::SlotNeedsOtherSecret:
      return "That kind of slot needs a different kind of secret.";
    case K::LastWayIn:
      return "That is the only way into this backup. Removing it would make every encrypted "
             "file on this drive permanently unreadable. Add another passphrase or recovery key "
             "first.";
    // The limit is spelled out in the sentence, so it has to change together with MAX_SLOTS.
    case K::TooManySlots:
      return "A key file may hold at most 16 ways in.";
  }
  return {};
}

std::string KeyFileError::text() const { return key_error_text(*this); }

namespace {

// ---- codecs of the key file's own fields -------------------------------------------------------

// A byte field written as exactly 2N lowercase hex characters; a hex failure is reported with
// the field's prefix in front of the hex detail.
template <std::size_t N, class Prefix>
struct HexCodec {
  static constexpr std::string_view expecting = "a string";
  template <class In>
  static json::Result<std::array<std::uint8_t, N>> read(In& in) {
    auto text = in.read_string(expecting);
    if (!text) return std::unexpected(text.error());
    std::array<std::uint8_t, N> out{};
    // The array's size sets the expected length. With N = 12, a text of 20 characters fails as
    // "wrap nonce: expected 24 hex characters (12 bytes), found 20".
    if (auto ok = decode_hex_into(*text, out); !ok)
      return std::unexpected(in.fail(std::string(Prefix::text) + ok.error().detail));
    return out;
  }
  static void write(json::Writer& w, const std::array<std::uint8_t, N>& v) {
    w.string(encode_hex(v));
  }
};

// The prefix is a type because HexCodec takes it as a template argument, which a string literal
// cannot be. The colon and space belong to the text, since the hex detail is appended directly.
struct KeyIdPrefix {
  static constexpr std::string_view text = "key id: ";
};
struct CommitmentPrefix {
  static constexpr std::string_view text = "slot commitment: ";
};
struct NoncePrefix {
  static constexpr std::string_view text = "wrap nonce: ";
};
struct WrappedPrefix {
  static constexpr std::string_view text = "wrapped repository key: ";
};

// Any string is accepted as a kind. An unknown word is written back through word() just as it was
// read, which is what lets a newer build's slot survive a rewrite.
struct SlotKindCodec {
  static constexpr std::string_view expecting = "a string";
  template <class In>
  static json::Result<SlotKind> read(In& in) {
    auto word = in.read_string(expecting);
    if (!word) return std::unexpected(word.error());
    return SlotKind::from_word(std::move(*word));
  }
  static void write(json::Writer& w, const SlotKind& kind) { w.string(kind.word()); }
};

using Members = std::map<std::string, nlohmann::ordered_json>;
using MembersCodec = json::Codec<Members>;

// The key-derivation record is read whole as an object (a repeated member keeps its last
// value), then examined: its "alg" picks the form, and a form this build does not know is kept
// as read. The faults found while examining it are reported where the reader stands, just after
// the record.
struct KdfCodec {
  static constexpr std::string_view expecting = "a map";

  template <class In>
  static json::Result<Kdf> read(In& in) {
    auto members = MembersCodec::read(in);
    if (!members) return std::unexpected(members.error());
    auto examined = examine(*members);
    // examine() knows nothing of the reader and returns a bare message; passing it through
    // in.fail() turns it into the reader's own kind of error.
    if (!examined) return std::unexpected(in.fail(std::move(examined.error())));
    return std::move(*examined);
  }

  // Members go out in a fixed order, so equal records give equal text. The code in keyload.cpp
  // relies on this when it compares two key files by their serialized form.
  static void write(json::Writer& w, const Kdf& kdf) {
    if (const auto* a = std::get_if<Argon2idKdf>(&kdf)) {
      w.begin_object();
      w.key("alg");
      w.string("argon2id");
      const std::initializer_list<std::pair<const char*, std::uint32_t>> params = {
          {"v", a->v}, {"m", a->m}, {"t", a->t}, {"p", a->p}};
      for (auto [name, value] : params) {
        w.key(name);
        w.number(static_cast<std::uint64_t>(value));
      }
      w.key("salt");
      w.string(encode_hex(a->salt));
      w.end_object();
    } else if (const auto* h = std::get_if<HkdfKdf>(&kdf)) {
      w.begin_object();
      w.key("alg");
      w.string("hkdf-sha256");
      w.key("salt");
      w.string(encode_hex(h->salt));
      w.end_object();
    } else {
      // "alg" is already one of the kept members, so it is not written separately.
      MembersCodec::write(w, std::get<OtherKdf>(kdf).members);
    }
  }

 private:
  // Takes the map by mutable reference because the last branch moves it into the result; the
  // caller must not use the members afterwards.
  static std::expected<Kdf, std::string> examine(Members& members) {
    auto alg = members.find("alg");
    // A non-string "alg" counts as absent, so an OtherKdf that comes from reading has a string
    // there.
    if (alg == members.end() || !alg->second.is_string()) return fail("a slot's kdf has no `alg`");
    const std::string& name = alg->second.get_ref<const std::string&>();
    if (name == "hkdf-sha256") {
      HkdfKdf kdf;
      if (auto ok = read_salt(members, kdf.salt); !ok) return std::unexpected(ok.error());
      return kdf;
    }
    if (name == "argon2id") {
      Argon2idKdf kdf;
      // Each name is paired with the address of its field, so one loop fills all four. The first
      // bad one in this order is reported: with both "m" and "t" missing, the message names `m`.
      const std::initializer_list<std::pair<const char*, std::uint32_t*>> params = {
          {"v", &kdf.v}, {"m", &kdf.m}, {"t", &kdf.t}, {"p", &kdf.p}};
      for (auto [key, out] : params) {
        auto value = read_u32(members, key);
        if (!value) return fail(fmt::format("kdf parameter `{}` is missing or not a u32", key));
        *out = *value;
      }
      // The upper bound, 1048576 KiB, is 1 GiB. Checking it here stops a file from asking a later
      // derivation for more memory than that; 8 is accepted and 7 is refused.
      if (kdf.m < 8 || kdf.m > 1048576)
        return fail(fmt::format(
            "Argon2 memory cost {} KiB is outside the range this build will accept (8..=1048576)",
            kdf.m));
      if (kdf.t < 1 || kdf.t > 32)
        return fail(fmt::format("Argon2 iteration count {} is outside 1..=32", kdf.t));
      if (kdf.p < 1 || kdf.p > 64)
        return fail(fmt::format("Argon2 parallelism {} is outside 1..=64", kdf.p));
      if (auto ok = read_salt(members, kdf.salt); !ok) return std::unexpected(ok.error());
      return kdf;
    }
    // Nothing beyond a string "alg" is checked for an unknown form: it needs no salt, and its
    // numbers have no range.
    return OtherKdf{std::move(members)};
  }

  static std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
  }

  // A non-negative integer of at most 2^32 - 1; a number written with a fraction or an exponent
  // is not one.
  static std::optional<std::uint32_t> read_u32(const Members& members, const char* key) {
    auto it = members.find(key);
    if (it == members.end()) return std::nullopt;
    const auto& v = it->second;
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    // 4294967295 is accepted; 4294967296 is not, rather than being cut down to 0 by the cast.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= kMax)
      return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    // is_number_integer() is also true for unsigned values, which the test above has settled, so
    // this branch handles signed storage alone. The sign is checked before the cast, which would
    // turn -1 into 4294967295.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
        v.get<std::int64_t>() <= static_cast<std::int64_t>(kMax))
      return static_cast<std::uint32_t>(v.get<std::int64_t>());
    return std::nullopt;
  }

  static std::expected<void, std::string> read_salt(const Members& members, KdfSalt& salt) {
    auto it = members.find("salt");
    if (it == members.end()) return fail("kdf salt is missing");
    // A salt that is not a string gets the reader's own wording for a wrong type.
    json::BasicValueIn<nlohmann::ordered_json> value(it->second);
    auto text = json::Codec<std::string>::read(value);
    if (!text) return fail(text.error().message);
    // KDF_SALT_LEN is 16, so the text must have exactly 32 characters. The salt is filled in
    // place, and the error stays a plain string until KdfCodec::read reports it.
    if (auto ok = decode_hex_into(*text, salt); !ok) return fail("kdf salt: " + ok.error().detail);
    return {};
  }
};

}  // namespace
}  // namespace tuckvault::crypto

namespace tuckvault::json {

// This specialization and the next must stand before decode_key_file, whose read_text call uses
// them. Members listed without a codec, such as "id", are read by the default for their C++ type.
template <>
struct Record<crypto::Slot> {
  using S = crypto::Slot;
  static constexpr std::string_view name = "Slot";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field("id", &S::id).required(),
      field<crypto::SlotKindCodec>("kind", &S::kind).required(),
      field("created_at", &S::created_at).required(),
      field<crypto::KdfCodec>("kdf", &S::kdf).required(),
      field<crypto::HexCodec<crypto::COMMITMENT_LEN, crypto::CommitmentPrefix>>("commitment",
                                                                                &S::commitment)
          .required(),
      field<crypto::HexCodec<crypto::WRAP_NONCE_LEN, crypto::NoncePrefix>>("nonce", &S::nonce)
          .required(),
      field<crypto::HexCodec<crypto::WRAPPED_KEY_LEN, crypto::WrappedPrefix>>("wrapped",
                                                                              &S::wrapped)
          .required(),
  };
};

// Only the shape is described here. A wrong version number or a bad slot count still reads
// successfully and is caught by validate().
template <>
struct Record<crypto::KeyFile> {
  using K = crypto::KeyFile;
  static constexpr std::string_view name = "KeyFile";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field("version", &K::version).required(),
      field<crypto::HexCodec<crypto::KEY_ID_LEN, crypto::KeyIdPrefix>>("key_id", &K::key_id)
          .required(),
      field("slots", &K::slots).required(),
  };
};

}  // namespace tuckvault::json

namespace tuckvault::crypto {

namespace {

std::expected<void, KeyFileError> validate(const KeyFile& key_file) {
  // The version is judged after the whole document has been read, so a file of another version
  // whose layout does not fit these tables fails with a read error instead of this message.
  if (key_file.version != KEY_FILE_VERSION)
    return std::unexpected(KeyFileError::unreadable(
        fmt::format("key file version {} was written by a different build of TuckVault (this "
                    "one writes version {})",
                    key_file.version, KEY_FILE_VERSION)));
  // An empty list gets the same error as removing the final slot, so serializing a document whose
  // last slot was taken out is refused with that sentence.
  if (key_file.slots.empty())
    return std::unexpected(KeyFileError::of(KeyFileError::Kind::LastWayIn));
  // 16 slots pass and 17 are refused.
  if (key_file.slots.size() > MAX_SLOTS)
    return std::unexpected(KeyFileError::of(KeyFileError::Kind::TooManySlots));
  return {};
}

}  // namespace

std::expected<KeyFile, KeyFileError> decode_key_file(std::string_view bytes) {
  auto key_file = json::read_text<KeyFile>(bytes);
  if (!key_file) return std::unexpected(KeyFileError::unreadable(key_file.error().message));
  if (auto ok = validate(*key_file); !ok) return std::unexpected(ok.error());
  // The local result carries the JSON reader's error type, so it cannot be returned as it is; the
  // document is moved out of it.
  return std::move(*key_file);
}

std::expected<std::string, KeyFileError> serialize_key_file(const KeyFile& key_file) {
  // Checked before any text exists, so save_key_file returns on a refused document without having
  // touched the drive.
  if (auto ok = validate(key_file); !ok) return std::unexpected(ok.error());
  return json::write_pretty(key_file);
}

std::expected<KeyFile, std::string> parse_key_file(std::string_view bytes) {
  auto key_file = decode_key_file(bytes);
  if (!key_file) return std::unexpected(key_error_text(key_file.error()));
  return std::move(*key_file);
}

}  // namespace tuckvault::crypto
