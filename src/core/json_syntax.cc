// A syntax check of JSON text that reports the first fault the way the rest of
// the program's texts expect: "expected value at line 1 column 1". Positions
// follow the reader's convention: a fault found on a byte that was only looked
// at reports the column of that byte; a fault found after a byte was taken
// reports the column of the last byte taken.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json.h"

namespace rb {
namespace {

// Deepest nesting of arrays and objects: 128 open levels pass, and the bracket that would open the
// 129th is the fault.
constexpr int kRecursionLimit = 128;

// A recursive descent over the text in one pass that builds no value. The parsing methods share
// i_, the next byte to read: they return true with i_ just past what they accepted, or false with
// error_ set, and callers must then return at once so that the first fault is the one reported.
class SyntaxChecker {
 public:
  explicit SyntaxChecker(std::string_view text) : s_(text) {}

  std::optional<std::string> Run() {
    if (!Value()) return error_;
    SkipWhiteSpace();
    if (i_ < s_.size()) return PeekError("trailing characters");
    return std::nullopt;
  }

 private:
  std::string At(std::size_t index, std::string_view message) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return fmt::format("{} at line {} column {}", message, line, index - line_start);
  }
  bool Error(std::string_view message) {
    error_ = At(i_, message);
    return false;
  }
  bool PeekErrorBool(std::string_view message) {
    // The clamp matters at the end of the text, where there is no byte to look at: "[1" reports
    // column 2, its last byte.
    error_ = At(std::min(s_.size(), i_ + 1), message);
    return false;
  }
  std::string PeekError(std::string_view message) {
    return At(std::min(s_.size(), i_ + 1), message);
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  // REQUIRES: not AtEnd().
  char Peek() const { return s_[i_]; }
  void SkipWhiteSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Chooses the rule by the first byte. Letters, quotes and '-' are taken here, so the methods
  // called see only the rest; a leading digit is left for Number.
  bool Value() {
    SkipWhiteSpace();
    if (AtEnd()) return PeekErrorBool("EOF while parsing a value");
    switch (Peek()) {
      case 'n': ++i_; return Ident("ull");
      case 't': ++i_; return Ident("rue");
      case 'f': ++i_; return Ident("alse");
      case '"': ++i_; return String();
      case '[': return Nested([this] { return Array(); });
      case '{': return Nested([this] { return Object(); });
      case '-': ++i_; return Number();
      default:
        if (IsDigit(Peek())) return Number();
        return PeekErrorBool("expected value");
    }
  }

  template <typename F>
  bool Nested(F body) {
    // Tested before the bracket is taken, so the fault points at that bracket. The count drops
    // again after the body, so siblings do not add up. The limit also bounds the recursion of this
    // checker.
    if (++depth_ > kRecursionLimit) return PeekErrorBool("recursion limit exceeded");
    ++i_;
    const bool ok = body();
    --depth_;
    return ok;
  }

  bool Ident(std::string_view rest) {
    for (char expected : rest) {
      if (AtEnd()) return Error("EOF while parsing a value");
      // The byte is taken before it is compared, so "nulx" is reported at the x, column 4.
      const char c = s_[i_++];
      if (c != expected) return Error("expected ident");
    }
    return true;
  }

  // Requires at least one digit, which is what refuses "1." and "1e".
  bool Digits() {
    if (AtEnd()) return Error("EOF while parsing a value");
    if (!IsDigit(Peek())) return PeekErrorBool("invalid number");
    while (!AtEnd() && IsDigit(Peek())) ++i_;
    return true;
  }

  // Reads a number whose '-' is already taken. It stops at the first byte that cannot continue the
  // number and leaves that byte to the caller, so "1x" fails as trailing characters.
  bool Number() {
    if (AtEnd()) return Error("EOF while parsing a value");
    if (Peek() == '0') {
      ++i_;
      // A leading zero must stand alone: "0.5" passes, "01" is refused at column 2.
      if (!AtEnd() && IsDigit(Peek())) return PeekErrorBool("invalid number");
    } else if (!Digits()) {
      return false;
    }
    if (!AtEnd() && Peek() == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++i_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++i_;
      if (!Digits()) return false;
    }
    return true;
  }

  // Reads four hex digits of either case into `value`: "00e9" gives 14 * 16 + 9 = 233.
  bool Hex4(unsigned& value) {
    value = 0;
    for (int k = 0; k < 4; ++k) {
      if (AtEnd()) return Error("EOF while parsing a string");
      const char c = s_[i_++];
      unsigned digit;
      if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
      else return Error("invalid escape");
      value = value * 16 + digit;
    }
    return true;
  }

  // Starts after the opening quote and takes the closing one. Bytes from 0x80 up pass without a
  // UTF-8 check.
  bool String() {
    for (;;) {
      if (AtEnd()) return Error("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return Error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') continue;
      if (AtEnd()) return Error("EOF while parsing a string");
      const char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u': {
          unsigned unit;
          if (!Hex4(unit)) return false;
          // A low surrogate is valid only as the second half of a pair, so meeting one first is a
          // fault.
          if (unit >= 0xDC00 && unit <= 0xDFFF) return Error("lone leading surrogate in hex escape");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (AtEnd()) return Error("EOF while parsing a string");
            if (s_[i_] != '\\') return Error("unexpected end of hex escape");
            ++i_;
            if (AtEnd()) return Error("EOF while parsing a string");
            if (s_[i_++] != 'u') return Error("unexpected end of hex escape");
            unsigned low;
            if (!Hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Error("lone leading surrogate in hex escape");
          }
          break;
        }
        default:
          return Error("invalid escape");
      }
    }
  }

  bool Array() {
    SkipWhiteSpace();
    // The empty array is accepted before the loop, because the loop insists on a value.
    if (!AtEnd() && Peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      if (!Value()) return false;
      SkipWhiteSpace();
      if (AtEnd()) return PeekErrorBool("EOF while parsing a list");
      if (Peek() == ']') {
        ++i_;
        return true;
      }
      if (Peek() != ',') return PeekErrorBool("expected `,` or `]`");
      ++i_;
      SkipWhiteSpace();
      // Looked for here because Value would otherwise report the bracket as "expected value".
      if (!AtEnd() && Peek() == ']') return PeekErrorBool("trailing comma");
    }
  }

  // Runs after Nested has taken the brace. Keys follow the same rules as string values, and a
  // repeated key is not a fault here.
  bool Object() {
    SkipWhiteSpace();
    if (!AtEnd() && Peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      if (AtEnd()) return PeekErrorBool("EOF while parsing an object");
      // White space has been skipped both before the loop and after each comma, so the next byte
      // must open a key.
      if (Peek() != '"') return PeekErrorBool("key must be a string");
      ++i_;
      if (!String()) return false;
      SkipWhiteSpace();
      if (AtEnd()) return PeekErrorBool("EOF while parsing an object");
      if (Peek() != ':') return PeekErrorBool("expected `:`");
      ++i_;
      if (!Value()) return false;
      SkipWhiteSpace();
      if (AtEnd()) return PeekErrorBool("EOF while parsing an object");
      if (Peek() == '}') {
        ++i_;
        return true;
      }
      if (Peek() != ',') return PeekErrorBool("expected `,` or `}`");
      ++i_;
      SkipWhiteSpace();
      if (!AtEnd() && Peek() == '}') return PeekErrorBool("trailing comma");
    }
  }

  // Borrowed: the text must outlive the checker.
  std::string_view s_;
  // Stays at or below s_.size(); reads of s_[i_] come after an end check.
  std::size_t i_ = 0;
  int depth_ = 0;
  std::string error_;
};

}  // namespace

std::optional<std::string> JsonSyntaxError(std::string_view text) {
  return SyntaxChecker(text).Run();
}

}  // namespace rb
