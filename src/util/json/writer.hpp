// The one writer of JSON records: compact (replies, events, records in a backup folder) or
// indented by two spaces (state files). Text escapes only the quotation mark, the backslash and
// control characters; every other character is written as itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tuckvault::json {

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  bool pretty() const { return pretty_; }

  void null() { scalar("null"); }
  void boolean(bool v) { scalar(v ? "true" : "false"); }
  void number(std::uint64_t v);
  void number(std::int64_t v);
  void number(double v);
  void string(std::string_view v);
  // A value given as finished JSON text (compact), written as it stands.
  void raw(std::string_view json_text) { scalar(json_text); }

  void begin_object() { open('{'); }
  void key(std::string_view k);
  // A key already quoted and escaped (record tables make theirs once).
  void quoted_key(std::string_view quoted);
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

  // How many elements of a long array or map are written before the room for the rest is judged.
  static constexpr std::size_t kSampleRun = 16;
  // Makes room once for the rest of a long array or map, `done` of whose `total` elements took
  // the text from `start` to here, judging the rest alike (plus an eighth to spare). A record of
  // many megabytes is then not copied at each doubling of its buffer.
  void reserve_like(std::size_t start, std::size_t done, std::size_t total);

 private:
  void before_value();
  void scalar(std::string_view text) {
    before_value();
    out_.append(text);
  }
  template <class Int>
  void integer(Int v);
  void open(char c);
  void close(char c);
  void newline_indent(std::size_t depth);

  struct Level {
    bool empty = true;
    bool object = false;
  };
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> stack_;
  std::string out_;
};

void append_escaped(std::string& out, std::string_view s);

}  // namespace tuckvault::json
