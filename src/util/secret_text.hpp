// SecretText: a passphrase, a line of recovery words or a stored secret's text, held in memory
// that is overwritten with zeros when the text is dropped.
//
// Like crypto::Key32 it cannot be copied (each copy would be one more place to wipe), only
// moved, and it has no operator<<, no fmt formatter and no conversion to std::string, so it
// cannot reach a log line by accident. view() is for handing the text straight to the code that
// consumes it (a key derivation, the word reader, the credential store, a reply to the window).
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tuckvault::util {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) { assign(text); }
  ~SecretText() { clear(); }

  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  // Moving hands the buffer over; nothing is left behind to wipe.
  SecretText(SecretText&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      clear();
      data_ = std::move(other.data_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  // Takes over a secret that arrived in an ordinary string (a command's argument, say): the
  // string is wiped and left empty.
  static SecretText taken_from(std::string& text) {
    SecretText secret(text);
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
    return secret;
  }

  std::string_view view() const noexcept { return {data_.get(), size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  void clear() noexcept {
    if (data_) OPENSSL_cleanse(data_.get(), size_);
    data_.reset();
    size_ = 0;
  }

  friend bool operator==(const SecretText& a, const SecretText& b) noexcept {
    return a.size_ == b.size_ && CRYPTO_memcmp(a.data_.get(), b.data_.get(), a.size_) == 0;
  }

  // Secret text is never printed.
  friend std::ostream& operator<<(std::ostream&, const SecretText&) = delete;

 private:
  void assign(std::string_view text) {
    data_ = std::make_unique<char[]>(text.size());
    std::copy(text.begin(), text.end(), data_.get());
    size_ = text.size();
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// A secret that arrived in an ordinary string (a command's argument) moved into a SecretText:
// the string's bytes are overwritten with zeros and it is left empty.
inline SecretText take_secret(std::string& text) {
  SecretText secret(text);
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  return secret;
}

}  // namespace tuckvault::util
