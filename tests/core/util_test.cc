/*
 * Checks the helpers of core/util.h against exact results: model options written as JSON, JSON
 * scalars read as text, word splitting, file extensions and media kinds, and two ways of
 * percent-encoding. The tables put the edge cases beside the plain ones, and SCOPED_TRACE adds the
 * row's name or input to a failure. Two of the helpers fit together: file_extension_lower gives a
 * lower-case extension without its dot, which is the form that media_kind_for_ext looks up.
 */
#include "core/util.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rb {
namespace {

// Id, label and description are fixed, so the rows differ only in the two optional fields. They
// mark absence differently: max_refs does it with 0, the price with nullopt.
ModelOption Priced(std::uint32_t max_refs, std::optional<float> cost) {
  ModelOption option = model_option("m1", "Model One", "fast");
  option.max_refs = max_refs;
  option.cost_per_1k = cost;
  return option;
}

// A price of 0 is a stated price and is written, while 0 refs leave maxRefs out. Infinity and NaN
// have no JSON form, so the key stays with null. The float 0.1 must print as 0.1; plain widening
// to double would give 0.10000000149011612.
TEST(ModelOptionsToJson, OptionalFieldsOnlyWhenStated) {
  struct Row {
    const char* name;
    ModelOption option;
    const char* json;
  } rows[] = {
      {"refs and price", Priced(4, 0.5f),
       R"([{"id":"m1","label":"Model One","description":"fast","maxRefs":4,"costPer1k":0.5}])"},
      {"neither", Priced(0, std::nullopt),
       R"([{"id":"m1","label":"Model One","description":"fast"}])"},
      {"price only", Priced(0, 0.1f),
       R"([{"id":"m1","label":"Model One","description":"fast","costPer1k":0.1}])"},
      {"zero price is stated", Priced(0, 0.0f),
       R"([{"id":"m1","label":"Model One","description":"fast","costPer1k":0.0}])"},
      {"infinite price", Priced(2, std::numeric_limits<float>::infinity()),
       R"([{"id":"m1","label":"Model One","description":"fast","maxRefs":2,"costPer1k":null}])"},
      {"nan price", Priced(0, std::nanf("")),
       R"([{"id":"m1","label":"Model One","description":"fast","costPer1k":null}])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WriteJsonCompact(model_options_to_json({row.option})), row.json);
  }
}

// The order is the caller's, not sorted by id or label, and an empty list is written as [] rather
// than null.
TEST(ModelOptionsToJson, KeepsListOrder) {
  EXPECT_EQ(WriteJsonCompact(model_options_to_json(
                {model_option("b", "B", ""), model_option("a", "A", "")})),
            R"([{"id":"b","label":"B","description":""},{"id":"a","label":"A","description":""}])");
  EXPECT_EQ(WriteJsonCompact(model_options_to_json({})), "[]");
}

// An integer has to fit a signed 64-bit value: 9223372036854775807 gives its text, one more gives
// none. 12.0 and -0 give none although their values are whole. An empty JSON string is still a
// text, so it gives "" and not nullopt.
TEST(JsonValueText, StringsAndSigned64BitIntegersOnly) {
  struct Row {
    const char* json;
    std::optional<std::string> text;
  } rows[] = {
      {"12", "12"},
      {"-3", "-3"},
      {"0", "0"},
      {"-0", std::nullopt},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1.5", std::nullopt},
      {"12.0", std::nullopt},
      {R"("voice-1")", "voice-1"},
      {R"("")", ""},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    // The parse result is dereferenced without a check, so a new row must hold valid JSON.
    EXPECT_EQ(json_value_text(*ParseJson(row.json)), row.text);
  }
}

// The words, and the written words where a no-break space holds them together.
TEST(SplitWords, RunsWithoutUnicodeWhiteSpace) {
  using Words = std::vector<std::string_view>;
  struct Row {
    const char* name;
    std::string_view text;
    Words words;
    std::optional<Words> written = std::nullopt;  // none: the same words
  } rows[] = {
      {"empty", "", {}},
      {"only white space", " \t\n\v\f\r  ", {}},
      {"ascii separators", "  one\ttwo\nthree  ", {"one", "two", "three"}},
      {"no-break space", "a\u00A0b", {"a", "b"}, Words{"a\u00A0b"}},
      {"next line", "a\u0085b", {"a", "b"}},
      {"ogham space", "a\u1680b", {"a", "b"}},
      {"en quad and hair space", "a\u2000b\u200Ac", {"a", "b", "c"}},
      {"line and paragraph separators", "a\u2028b\u2029c", {"a", "b", "c"}},
      {"narrow no-break, math, ideographic", "a\u202Fb\u205Fc\u3000d", {"a", "b", "c", "d"},
       Words{"a\u202Fb", "c", "d"}},
      {"zero width space is no white space", "a\u200Bb", {"a\u200Bb"}},
      {"mongolian vowel separator is no white space", "a\u180Eb", {"a\u180Eb"}},
      {"multibyte words", "héllo 世界", {"héllo", "世界"}},
      {"invalid bytes stay in their word", "\xFF" "a b\xC3", {"\xFF" "a", "b\xC3"}},
      {"a no-break space in a written word", "pas\u00A0: non", {"pas", ":", "non"},
       Words{"pas\u00A0:", "non"}},
      {"a narrow no-break space in a written word", "jamais\u202F!", {"jamais", "!"},
       Words{"jamais\u202F!"}},
      {"a figure space in a written word", "10\u2007000 km", {"10", "000", "km"},
       Words{"10\u2007000", "km"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(split_words(row.text), row.words);
    EXPECT_EQ(split_written_words(row.text), row.written.value_or(row.words));
  }
}

// The words are views and not copies: the second must start at offset 6 of the text, after five
// letters and a blank. A caller therefore has to keep the text alive as long as the words.
TEST(SplitWords, SlicesPointIntoTheText) {
  const std::string text = "alpha beta";
  const auto words = split_words(text);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1].data(), text.data() + 6);
}

// Trailing slashes and a final "/." are dropped before the last component is taken, so "a/b.jpg/."
// gives jpg. A dot at the start marks a hidden file and not an extension, which is why ".hidden"
// gives nothing but ".hidden.TXT" gives txt. Lowering touches ASCII letters alone. Invalid UTF-8
// empties the result when it is in the extension, not when it is in the name before it.
TEST(FileExtensionLower, FinalComponentOnly) {
  struct Row {
    const char* path;
    const char* ext;
  } rows[] = {
      {"/a/archive.tar.gz", "gz"},
      {".hidden", ""},
      {"/home/u/.hidden", ""},
      {".hidden.TXT", "txt"},
      {"shot.PNG", "png"},
      {"clip.Mp4", "mp4"},
      {"noext", ""},
      {"dir.d/file", ""},
      {"trailing.", ""},
      {"a/b.JPG/", "jpg"},
      {"a/b.jpg/.", "jpg"},
      {"..", ""},
      {"a/..", ""},
      {".", ""},
      {"/", ""},
      {"", ""},
      {"name.\xFF", ""},
      {"na\xFFme.png", "png"},
      {"photo.JPÉG", "jpÉg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(file_extension_lower(row.path), row.ext);
  }
}

// The lookup does no folding or trimming of its own: "JPG" and ".jpg" are unknown, so callers must
// lower the extension and strip the dot first.
TEST(MediaKindForExt, ExactLowerCaseTable) {
  struct Row {
    const char* ext;
    std::optional<std::string_view> kind;
  } rows[] = {
      {"jpg", "image"},  {"jpeg", "image"}, {"png", "image"},  {"webp", "image"},
      {"bmp", "image"},  {"gif", "image"},  {"mp4", "video"},  {"webm", "video"},
      {"mov", "video"},  {"mkv", "video"},  {"avi", "video"},  {"m4v", "video"},
      {"mp3", "audio"},  {"wav", "audio"},  {"m4a", "audio"},  {"aac", "audio"},
      {"ogg", "audio"},  {"flac", "audio"}, {"JPG", std::nullopt}, {".jpg", std::nullopt},
      {"", std::nullopt}, {"tiff", std::nullopt}, {"txt", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ext);
    EXPECT_EQ(media_kind_for_ext(row.ext), row.kind);
  }
}

// Form encoding works on bytes, so é becomes two escapes. A space turns into +, which is why a
// real + must become %2B.
TEST(FormUrlencode, Bytes) {
  struct Row {
    const char* text;
    const char* encoded;
  } rows[] = {
      {"", ""},
      {"a b", "a+b"},
      {"rock&roll", "rock%26roll"},
      {"é", "%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b?c=d+e*", "a%2Fb%3Fc%3Dd%2Be%2A"},
      {"\n", "%0A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(form_urlencode(row.text), row.encoded);
  }
}

// A space becomes %20 here, not +, because + stands for itself in a path. A segment that is
// exactly "." or ".." is escaped since those are steps in a path; "..." is not one and stays. In
// "a/../../v1/x" the slashes are escaped, so the dots are only part of a longer segment.
TEST(EncodeUrlPathSegment, OneSegment) {
  struct Row {
    const char* text;
    const char* encoded;
  } rows[] = {
      {"abc_DEF-1.2~", "abc_DEF-1.2~"},
      {"a b/c", "a%20b%2Fc"},
      {"a?b#c", "a%3Fb%23c"},
      {"a/../../v1/x", "a%2F..%2F..%2Fv1%2Fx"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"é+", "%C3%A9%2B"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(encode_url_path_segment(row.text), row.encoded);
  }
}

}  // namespace
}  // namespace rb
