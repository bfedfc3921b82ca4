/*
 * Compiles glob patterns into one matcher and runs paths through it. build_exclusion_matcher
 * decodes each pattern to code points, Parser turns them into tokens, and Compiled::add files the
 * tokens either in a list compared byte by byte or as states of a joint automaton. matches tries
 * the lists first and then the automaton; is_excluded calls it for the joined path and then for
 * single components. The compiled form does not change after the build, and what a match has to
 * write lives in a per-thread Scratch.
 */
#include "settings/exclusions.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tuckvault::settings {

namespace {

// ---- UTF-8 ---------------------------------------------------------------------------------

constexpr char32_t kReplacement = 0xFFFD;

// The code point at s[i] and its length in bytes. A byte that starts no well-formed sequence
// (overlong forms and surrogates included) is read as one U+FFFD, so every code point the
// decoder yields is encoded exactly as its canonical bytes.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = byte(0);
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  // Bounds for the second byte alone. The narrower limits below refuse overlong forms after E0 and
  // F0, surrogates after ED, and values above 10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  // A sequence cut off by the end of the text gives up one byte, not the rest, so a final E2 82
  // reads as two U+FFFD.
  if (i + len > s.size()) return {kReplacement, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {kReplacement, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// Turns E9 into C3 A9. The literal lists rely on this encoding, since they compare a pattern's
// characters with the raw bytes of the text.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---- parsing -------------------------------------------------------------------------------

struct CharClass {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool contains(char32_t c) const {
    bool in = false;
    for (auto [lo, hi] : ranges)
      if (c >= lo && c <= hi) {
        in = true;
        break;
      }
    return in != negated;
  }
};

struct Token {
  enum class Kind : std::uint8_t {
    literal,  // one character
    any,      // "?"
    star,     // "*", and "**" closing a pattern
    folders,  // "**/": nothing, or any text that ends in "/"
    klass,    // a character class
    group,    // {a,b}
  };
  Kind kind = Kind::literal;
  char32_t c = 0;
  std::size_t klass = 0;
  std::vector<std::vector<Token>> alternatives;
};

using Tokens = std::vector<Token>;

Token token_of(Token::Kind kind, char32_t c = 0, std::size_t klass = 0) {
  Token t;
  t.kind = kind;
  t.c = c;
  t.klass = klass;
  return t;
}

// Recursive descent over one pattern. sequence reads the top level and, called again, each
// alternative of a group, with i_ as the shared position. The classes go into a list owned by the
// caller, which must outlive the parser.
class Parser {
 public:
  Parser(std::u32string pattern, std::vector<CharClass>& classes)
      : p_(std::move(pattern)), classes_(classes) {}

  std::expected<Tokens, std::string> parse() { return sequence(false); }

 private:
  std::expected<Tokens, std::string> sequence(bool in_group) {
    Tokens out;
    while (i_ < p_.size()) {
      const char32_t c = p_[i_];
      // The delimiter stays unread so that the group's loop can tell "," from "}". Outside a group
      // "," is an ordinary character.
      if (in_group && (c == ',' || c == '}')) break;
      switch (c) {
        case '*': {
          if (i_ + 1 < p_.size() && p_[i_ + 1] == '*') {
            const std::size_t after = i_ + 2;
            const bool starts_component = i_ == 0 || p_[i_ - 1] == '/';
            const bool ends_component = after == p_.size() || p_[after] == '/';
            if (!starts_component || !ends_component)
              return std::unexpected("invalid use of **; must be one path component");
            if (after == p_.size()) {
              out.push_back(token_of(Token::Kind::star));
              i_ = after;
            } else {
              out.push_back(token_of(Token::Kind::folders));
              i_ = after + 1;  // the "/" belongs to the folders token
            }
          } else {
            out.push_back(token_of(Token::Kind::star));
            ++i_;
          }
          break;
        }
        case '?':
          out.push_back(token_of(Token::Kind::any));
          ++i_;
          break;
        case '[': {
          auto k = klass();
          if (!k) return std::unexpected(k.error());
          out.push_back(token_of(Token::Kind::klass, 0, *k));
          break;
        }
        case '{': {
          if (in_group) return std::unexpected("nested alternate groups are not allowed");
          ++i_;
          Token group = token_of(Token::Kind::group);
          for (;;) {
            auto alternative = sequence(true);
            if (!alternative) return alternative;
            group.alternatives.push_back(std::move(*alternative));
            if (i_ >= p_.size())
              return std::unexpected(
                  "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
            if (p_[i_++] == '}') break;  // else a ","
          }
          out.push_back(std::move(group));
          break;
        }
        case '}':
          return std::unexpected(
              "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
        default:
          out.push_back(token_of(Token::Kind::literal, c));
          ++i_;
      }
    }
    return out;
  }

  // At "[": reads the class up to its "]". A "]" right after "[" or "[!" is a member, and so is
  // a "-" that cannot start a range.
  std::expected<std::size_t, std::string> klass() {
    ++i_;
    CharClass k;
    if (i_ < p_.size() && p_[i_] == '!') {
      k.negated = true;
      ++i_;
    }
    bool first = true;
    for (;;) {
      if (i_ >= p_.size()) return std::unexpected("unclosed character class; missing ']'");
      const char32_t c = p_[i_];
      if (c == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      // A range needs an end other than "]": "[a-c]" is one range, but "[a-]" holds "a" and "-".
      if (i_ + 2 < p_.size() && p_[i_ + 1] == '-' && p_[i_ + 2] != ']') {
        const char32_t last = p_[i_ + 2];
        if (c > last) {
          std::string fault = "invalid range; '";
          append_utf8(fault, c);
          fault += "' > '";
          append_utf8(fault, last);
          fault += "'";
          return std::unexpected(fault);
        }
        k.ranges.emplace_back(c, last);
        i_ += 3;
      } else {
        k.ranges.emplace_back(c, c);
        ++i_;
      }
    }
    classes_.push_back(std::move(k));
    return classes_.size() - 1;
  }

  std::u32string p_;
  std::size_t i_ = 0;
  std::vector<CharClass>& classes_;
};

// ---- the automaton -------------------------------------------------------------------------

struct State {
  enum class Op : std::uint8_t { character, any, klass, split, match };
  Op op = Op::match;
  char32_t c = 0;
  std::uint32_t klass = 0;
  // Indices into Compiled::states, not pointers, because the vector may move its elements as it
  // grows. -1 leads nowhere.
  int out = -1;
  int out1 = -1;  // split only
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Per-thread working sets of the automaton, so a match allocates nothing once warm.
struct Scratch {
  std::vector<int> current, next, stack;
  // The generation in which each state was last put in a set. Raising the generation makes older
  // marks stale at once, with no clearing between characters or between matchers used on the same
  // thread.
  std::vector<std::uint32_t> mark;
  std::uint32_t generation = 0;
  std::string text;  // the text with "\" read as "/"

  std::uint32_t fresh_generation(std::size_t states) {
    if (mark.size() < states) mark.resize(states, 0);
    // Zero means unmarked, so it cannot serve as a generation. When the counter wraps, the marks
    // are wiped and counting restarts at 1; otherwise very old marks could pass for current ones.
    if (++generation == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      generation = 1;
    }
    return generation;
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// U+FFFD is not literal here because in a text it may stand for a faulty byte such as FF, which a
// byte comparison with EF BF BD would miss. Such patterns go to the automaton, which compares code
// points.
bool all_literal(const Tokens& t, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i)
    if (t[i].kind != Token::Kind::literal || t[i].c == kReplacement) return false;
  return true;
}

std::string literal_text(const Tokens& t, std::size_t from, std::size_t to) {
  std::string s;
  for (std::size_t i = from; i < to; ++i) append_utf8(s, t[i].c);
  return s;
}

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

}  // namespace

// Most patterns people keep are a plain name, "*.ext", "**/name" or "name*": those are answered
// by a hash lookup or one comparison on the text's bytes. Everything else runs on one combined
// automaton (Thompson's construction), one pass over the text whatever the patterns, so no
// pattern can make a match take exponential time.
struct ExclusionMatcher::Compiled {
  bool everything = false;
  std::unordered_set<std::string, StringHash, std::equal_to<>> literals;
  std::vector<std::string> suffixes;   // "*" + text
  std::vector<std::string> any_depth;  // "**/" + text
  std::vector<std::string> prefixes;   // text + "*"
  std::vector<State> states;
  std::vector<CharClass> classes;
  int start = -1;

  void add(const Tokens& t, int match_state, std::vector<int>& starts) {
    const std::size_t n = t.size();
    if (n == 1 && t[0].kind == Token::Kind::star) {
      everything = true;
    } else if (all_literal(t, 0, n)) {
      literals.insert(literal_text(t, 0, n));
    } else if (n >= 1 && t[0].kind == Token::Kind::star && all_literal(t, 1, n)) {
      suffixes.push_back(literal_text(t, 1, n));
    } else if (n >= 2 && t[0].kind == Token::Kind::folders && all_literal(t, 1, n)) {
      any_depth.push_back(literal_text(t, 1, n));
    } else if (n >= 1 && t[n - 1].kind == Token::Kind::star && all_literal(t, 0, n - 1)) {
      prefixes.push_back(literal_text(t, 0, n - 1));
    } else {
      starts.push_back(sequence(t, match_state));
    }
  }

  int push(State s) {
    states.push_back(s);
    return static_cast<int>(states.size()) - 1;
  }

  // Built back to front: each token is compiled knowing the state that follows it.
  int sequence(const Tokens& t, int next) {
    for (auto it = t.rbegin(); it != t.rend(); ++it) next = token(*it, next);
    return next;
  }

  int token(const Token& t, int next) {
    using Op = State::Op;
    switch (t.kind) {
      case Token::Kind::literal:
        return push({Op::character, t.c, 0, next});
      case Token::Kind::any:
        return push({Op::any, 0, 0, next});
      case Token::Kind::klass:
        return push({Op::klass, 0, static_cast<std::uint32_t>(t.klass), next});
      case Token::Kind::star: {
        const int loop = push({Op::split, 0, 0, -1, next});
        // The right side of an assignment is evaluated first (since C++17), so states[loop] is
        // looked up after push has finished growing the vector.
        states[loop].out = push({Op::any, 0, 0, loop});
        return loop;
      }
      case Token::Kind::folders: {
        // Either skip straight on, or any run of characters and then a "/".
        const int slash = push({Op::character, '/', 0, next});
        const int loop = push({Op::split, 0, 0, -1, slash});
        states[loop].out = push({Op::any, 0, 0, loop});
        return push({Op::split, 0, 0, loop, next});
      }
      case Token::Kind::group: {
        // Chained from last to first, each alternative leading to the same next. For {a,b,c} the
        // loop runs with i = 1 and 0: b is split with c, then a with that pair. The parser gives a
        // group at least one alternative, so back() exists.
        int chain = sequence(t.alternatives.back(), next);
        for (std::size_t i = t.alternatives.size() - 1; i-- > 0;)
          chain = push({Op::split, 0, 0, sequence(t.alternatives[i], next), chain});
        return chain;
      }
    }
    return next;
  }

  bool fast_match(std::string_view text) const {
    if (everything) return true;
    if (!literals.empty() && literals.contains(text)) return true;
    for (const std::string& s : suffixes)
      if (ends_with(text, s)) return true;
    // The entry must be the whole text or follow a "/". For ".git", the text "a/.git" (6 bytes
    // against 4) has its "/" at index 1 and matches; "my.git" has "y" there and does not.
    for (const std::string& s : any_depth)
      if (text == s ||
          (text.size() > s.size() && ends_with(text, s) && text[text.size() - s.size() - 1] == '/'))
        return true;
    for (const std::string& s : prefixes)
      if (text.starts_with(s)) return true;
    return false;
  }

  bool automaton_match(std::string_view text) const {
    if (start < 0) return false;
    Scratch& sc = scratch();
    // Adds the states reachable from `from` without consuming a character. Splits are followed but
    // not listed, and the marks keep a state from being listed twice.
    auto close_over = [&](std::vector<int>& list, int from, std::uint32_t gen) {
      sc.stack.push_back(from);
      while (!sc.stack.empty()) {
        const int s = sc.stack.back();
        sc.stack.pop_back();
        if (s < 0 || sc.mark[s] == gen) continue;
        sc.mark[s] = gen;
        if (states[s].op == State::Op::split) {
          sc.stack.push_back(states[s].out1);
          sc.stack.push_back(states[s].out);
        } else {
          list.push_back(s);
        }
      }
    };
    sc.current.clear();
    close_over(sc.current, start, sc.fresh_generation(states.size()));
    for (std::size_t i = 0; i < text.size() && !sc.current.empty();) {
      const auto [cp, len] = decode_utf8(text, i);
      i += len;
      sc.next.clear();
      // One generation covers the whole next set, so a state reached from several current ones
      // enters once. This bounds the work per character by the size of the automaton.
      const std::uint32_t gen = sc.fresh_generation(states.size());
      for (int s : sc.current) {
        const State& st = states[s];
        const bool takes = st.op == State::Op::any ||
                           (st.op == State::Op::character && st.c == cp) ||
                           (st.op == State::Op::klass && classes[st.klass].contains(cp));
        if (takes) close_over(sc.next, st.out, gen);
      }
      std::swap(sc.current, sc.next);
    }
    // A match state takes no character and drops out when more text follows, so finding one here
    // means the whole text was used. Empty text is judged by the start set alone.
    for (int s : sc.current)
      if (states[s].op == State::Op::match) return true;
    return false;
  }
};

ExclusionMatcher::ExclusionMatcher() = default;

bool ExclusionMatcher::matches(std::string_view text) const {
  if (!compiled_) return false;
  // Text without "\" is matched in place. Otherwise the view points into the thread's scratch
  // buffer, which the matching below must leave untouched.
  if (std::memchr(text.data(), '\\', text.size()) != nullptr) {
    std::string& copy = scratch().text;
    copy.assign(text);
    for (char& c : copy)
      if (c == '\\') c = '/';
    text = copy;
  }
  return compiled_->fast_match(text) || compiled_->automaton_match(text);
}

std::expected<ExclusionMatcher, ExclusionError> build_exclusion_matcher(
    std::span<const std::string> patterns) {
  if (patterns.empty()) return ExclusionMatcher();
  auto compiled = std::make_shared<ExclusionMatcher::Compiled>();
  const int match_state = compiled->push({State::Op::match});
  std::vector<int> starts;
  for (const std::string& pattern : patterns) {
    std::u32string points;
    for (std::size_t i = 0; i < pattern.size();) {
      auto [cp, len] = decode_utf8(pattern, i);
      points.push_back(cp == '\\' ? U'/' : cp);
      i += len;
    }
    auto tokens = Parser(std::move(points), compiled->classes).parse();
    if (!tokens)
      return std::unexpected(ExclusionError{"Invalid exclusion pattern '" + pattern +
                                            "': error parsing glob '" + pattern +
                                            "': " + tokens.error()});
    compiled->add(*tokens, match_state, starts);
  }
  // Splits join the entry states: s0 with the pair of s1 and s2, for three. When the lists took
  // every pattern, start stays -1 and automaton_match returns at once.
  if (!starts.empty()) {
    int chain = starts.back();
    for (std::size_t i = starts.size() - 1; i-- > 0;)
      chain = compiled->push({State::Op::split, 0, 0, starts[i], chain});
    compiled->start = chain;
  }
  return ExclusionMatcher(std::move(compiled));
}

bool is_excluded(const std::filesystem::path& folder, const std::filesystem::path& relative,
                 const ExclusionMatcher& matcher) {
  if (matcher.matches((folder / relative).native())) return true;
  // A name that is not UTF-8 is matched as it reads, as the backup's collection matches it.
  for (const std::filesystem::path& component : relative)
    if (matcher.matches(component.native())) return true;
  return false;
}

}  // namespace tuckvault::settings
