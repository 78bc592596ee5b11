/*
 * Reads UTF-8 one character at a time through NextChar, on which counting, decoding, trimming and
 * prefix cutting rest, so they agree on where a character ends and how malformed bytes count.
 * Letter classes and case mapping go through ICU instead, and the validity check and path text
 * through LossyUtf8. RedactSecret joins several of these: it trims and measures the secret, adds
 * its JSON-escaped spellings and masks their occurrences in one pass. The string_view results
 * point into the argument's bytes, which must outlive them.
 */
#include "core/text.h"

#include "core/json.h"

#include <algorithm>

namespace rb {

bool IsUnicodeWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t CountChars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) NextChar(text, i);
  return count;
}

std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out += NextChar(text, i);
  return out;
}

// Reads text[i] unchecked, so i must be below text.size(). Each path moves i forward by at least
// one byte, which is what lets the callers' loops end.
char32_t NextChar(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need;
  char32_t c;
  // These bounds hold for the second byte only; later ones take 80 to BF. Some lead bytes narrow
  // them: E0 with A0 and F0 with 90 shut out overlong forms, ED with 9F the surrogates, F4 with 8F
  // values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) {
      i += k;
      return 0xFFFD;
    }
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      // Stops before the offending byte, which may itself start a character: E2 82 41 gives one
      // U+FFFD and then 'A'.
      i += k;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += need + 1;
  return c;
}

std::string_view TrimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!IsUnicodeWhiteSpace(NextChar(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    const char32_t c = NextChar(text, probe);
    // When probe falls short of end, stray continuation bytes follow the character. In an 'x', a
    // space and a lone byte 80, the step back lands on the space, and without this check the
    // malformed byte would be cut off along with it.
    if (probe != end || !IsUnicodeWhiteSpace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace rb

#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>

namespace rb {

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsUnicodeAlphanumeric(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(code);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {

// Maps the whole string at once, since a mapping can change the length or depend on neighbouring
// letters, as the Greek final sigma does. The root locale keeps the result the same whatever the
// machine's language.
std::string MapUnicodeCase(std::string_view text, bool upper) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (upper) {
    unicode.toUpper(icu::Locale::getRoot());
  } else {
    unicode.toLower(icu::Locale::getRoot());
  }
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

std::string LowercaseUnicode(std::string_view text) { return MapUnicodeCase(text, false); }

std::string UppercaseUnicode(std::string_view text) { return MapUnicodeCase(text, true); }

std::string_view FirstCodePoints(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) NextChar(text, i);
  return text.substr(0, i);
}

// Rests on the lossy conversion changing malformed bytes only; a U+FFFD properly encoded in the
// text still counts as valid.
bool IsValidUtf8(std::string_view text) { return LossyUtf8(text) == text; }

std::string PathText(const std::filesystem::path& path) { return LossyUtf8(path.native()); }

}  // namespace rb

namespace rb {

std::string RedactSecret(std::string_view text, std::string_view secret) {
  const std::string_view trimmed = TrimWhiteSpace(secret);
  if (CountChars(trimmed) < kShortestRedactedSecret) return std::string(text);
  constexpr std::string_view kMark = "[redacted]";
  // The key as sent and trimmed, each also as a JSON body quotes it (a '"' or
  // '\\' in it comes back escaped).
  std::vector<std::string> forms = {std::string(secret), std::string(trimmed)};
  // The bound stays at 2 while forms grows to 4, so the escaped forms are not escaped again. The
  // substr drops the enclosing quotes: ab"cdefg is added as ab\"cdefg.
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string quoted = WriteJsonCompact(Json(LossyUtf8(forms[i])));
    forms.push_back(quoted.substr(1, quoted.size() - 2));
  }
  // One pass, the longest form tried first at each place, so a shorter form
  // can neither leave the blanks of a full match nor match inside a mark.
  std::ranges::stable_sort(forms, std::ranges::greater{}, &std::string::size);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const auto found = std::ranges::find_if(forms, [&](const std::string& form) {
      return !form.empty() && rest.starts_with(form);
    });
    if (found != forms.end()) {
      out += kMark;
      i += found->size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string JoinTexts(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string JoinSkippingLeadingEmpty(const std::vector<std::string>& items,
                                     std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

bool HoldsText(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace rb
