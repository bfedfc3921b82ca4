// SecretField: the text of a settings field that may hold a secret in clear.
//
// Current settings hold only "keyring:" references, but a cloud destination's `refresh_token`
// and the user's OAuth client secret can still carry the secret itself when an older document
// wrote it so (it is moved into the credential store at start). Such text is kept in a
// util::SecretText, which wipes it and cannot be printed. Settings records are copied whole (a
// job's copy shares nothing with it), so unlike util::SecretText this field can be copied: each
// copy is a wiped buffer of its own. reveal() is for the settings writer and the credential-store
// code; replies to the window are written from window copies, which blank these fields.
#pragma once

#include <openssl/crypto.h>

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "util/json/record.hpp"
#include "util/secret_text.hpp"

namespace tuckvault::settings {

class SecretField {
 public:
  SecretField() = default;
  explicit SecretField(std::string_view text) : text_(text) {}

  SecretField(const SecretField& other) : text_(other.text_.view()) {}
  SecretField& operator=(const SecretField& other) {
    if (this != &other) text_ = util::SecretText(other.text_.view());
    return *this;
  }
  SecretField(SecretField&&) noexcept = default;
  SecretField& operator=(SecretField&&) noexcept = default;

  std::string_view reveal() const noexcept { return text_.view(); }
  bool empty() const noexcept { return text_.empty(); }
  bool starts_with(std::string_view prefix) const noexcept {
    return text_.view().starts_with(prefix);
  }

  friend bool operator==(const SecretField&, const SecretField&) = default;
  friend std::ostream& operator<<(std::ostream&, const SecretField&) = delete;

 private:
  util::SecretText text_;
};

}  // namespace tuckvault::settings

namespace tuckvault::json {

// Read and written as a plain JSON string: the settings file keeps the text as held.
template <>
struct Codec<settings::SecretField> {
  static constexpr std::string_view expecting = "a string";
  template <class In>
  [[nodiscard]] static Result<settings::SecretField> read(In& in) {
    auto s = in.read_string(expecting);
    if (!s) return std::unexpected(s.error());
    settings::SecretField field(*s);
    OPENSSL_cleanse(s->data(), s->size());  // the reader's own copy of the text
    return field;
  }
  static void write(Writer& w, const settings::SecretField& v) { w.string(v.reveal()); }
};

}  // namespace tuckvault::json
