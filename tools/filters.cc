// reelbinder-filters NAME 'JSON-ARRAY'
//
// Runs one of the render's filter-text builders on the arguments in the array
// (in the builder's own order; records in the job's JSON form) and prints the
// result as compact JSON on stdout: a text as a string, two texts or an
// argument list as an array of strings, a number in the program's float form
// ("12.0"), nothing as null. An unknown name or bad arguments print a message
// on stderr and exit with status 2. A developer and test tool for checking
// the generated texts from outside; never installed.
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/ffmpeg.h"
#include "core/json.h"
#include "core/record_reader.h"
#include "render/camera.h"
#include "render/caption_style.h"
#include "render/captions_ass.h"
#include "render/colour.h"
#include "render/filter_expr.h"
#include "render/graphic_card.h"
#include "render/looks.h"
#include "render/subtitles.h"
#include "render_model/scene.h"

namespace {

using rb::Json;

// A refused argument; caught in main and reported on stderr.
struct BadArgument : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Typed access to the argument array. Each accessor checks the JSON type before converting, since
// a text such as "3" must be refused rather than turned into a number, and a refusal counts
// arguments from 1. Indices are not checked against the operation here: main has already compared
// the array's size with the arity, so an entry in the table may use any index below its own arity.
class Args {
 public:
  explicit Args(const Json& array) : array_(array) {}

  std::string Text(std::size_t i) const {
    const Json& v = At(i);
    if (!v.is_string()) Refuse(i, "a text");
    return v.get<std::string>();
  }

  double F64(std::size_t i) const {
    const Json& v = At(i);
    // Whole numbers pass as well, so 3 and 3.0 give the same value.
    if (!v.is_number()) Refuse(i, "a number");
    return v.get<double>();
  }

  std::uint64_t U64(std::size_t i) const {
    const Json& v = At(i);
    // True only for integers written without a sign or a fraction, so -1 and 5.0 are both refused.
    if (!v.is_number_unsigned()) Refuse(i, "a whole number from 0 to 18446744073709551615");
    return v.get<std::uint64_t>();
  }

  std::uint32_t U32(std::size_t i) const {
    const Json& v = At(i);
    // Compared at 64 bits before narrowing; 4294967296 would otherwise wrap to 0 and pass
    // unnoticed.
    if (!v.is_number_unsigned() ||
        v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      Refuse(i, "a whole number from 0 to 4294967295");
    }
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }

  bool Bool(std::size_t i) const {
    const Json& v = At(i);
    // 0 and 1 are not taken for false and true.
    if (!v.is_boolean()) Refuse(i, "true or false");
    return v.get<bool>();
  }

  // A record, or none for null.
  template <typename T>
  std::optional<T> OptionalRecord(std::size_t i) const {
    // Null has to be written out, because leaving the argument away would change the count that
    // main checks.
    if (At(i).is_null()) return std::nullopt;
    return Record<T>(i);
  }

  // A list of records.
  template <typename T>
  std::vector<T> Records(std::size_t i) const {
    // An empty list is fine and gives no records; a single item that cannot be read refuses the
    // whole list.
    if (!At(i).is_array()) Refuse(i, "a list");
    std::vector<T> out;
    for (const Json& item : At(i)) {
      auto record = rb::Read<T>(item);
      if (!record) {
        // The number is that of the list among the arguments, not of the item within it.
        throw BadArgument(fmt::format("argument {}: {}", i + 1, record.error().message));
      }
      out.push_back(*std::move(record));
    }
    return out;
  }

  // Reads one record through rb::Read and turns its error into a BadArgument, so that a malformed
  // record is reported in the same way as a value of the wrong type.
  template <typename T>
  T Record(std::size_t i) const {
    auto record = rb::Read<T>(At(i));
    if (!record) {
      throw BadArgument(fmt::format("argument {}: {}", i + 1, record.error().message));
    }
    return *std::move(record);
  }

 private:
  // The bounds-checked lookup, so an index beyond the array throws instead of reading past its
  // end.
  const Json& At(std::size_t i) const { return array_.at(i); }
  // Never returns, which lets each accessor go straight on to the conversion after its check.
  [[noreturn]] static void Refuse(std::size_t i, std::string_view what) {
    throw BadArgument(fmt::format("argument {}: expected {}", i + 1, what));
  }
  // Only a reference: the parsed array belongs to main and has to outlive this object, as it does
  // for the length of one run.
  const Json& array_;
};

// One entry of the table. The arity is exact, with no optional arguments, and must match the
// indices that run uses: too small a number would let run ask for an argument that is not there.
struct Operation {
  std::size_t arity;
  std::function<Json(const Args&)> run;
};

// Taken by value so that both texts can be moved into the array.
Json Pair(std::pair<std::string, std::string> texts) {
  return Json::array({std::move(texts.first), std::move(texts.second)});
}

Json Strings(const std::vector<std::string>& texts) {
  // Starts as an array so that an empty list prints as [] and not as null, which is what a default
  // Json would give.
  Json out = Json::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

// Given to held_clip_chain as its way of finding a clip's length, in milliseconds, from the file
// at a path. The other entries take all they need from the arguments.
rb::Result<std::uint64_t> ProbeClipLength(const std::filesystem::path& path) {
  // Beside this tool, as the program finds its companions.
  return rb::audio_duration_ms(rb::AppContext{}, path);
}

// Built on the first call and kept for the life of the process, so main can hold a reference to it
// and an iterator into it. The transparent comparison lets a string_view be looked up without
// making a string. To add an operation, give its exact arity and a function that reads the
// arguments in the builder's own order and returns Json.
const std::map<std::string, Operation, std::less<>>& Operations() {
  static const std::map<std::string, Operation, std::less<>> table = {
      {"smoothstep_expr",
       {2, [](const Args& a) -> Json { return rb::smoothstep_expr(a.Text(0), a.F64(1)); }}},
      {"entrance_offsets", {6, [](const Args& a) {
         // C++ does not fix the order in which these accessors run, so with two bad arguments
         // either may be the one reported.
         return Pair(rb::entrance_offsets(a.Text(0), a.Text(1), a.Text(2), a.F64(3), a.U32(4),
                                          a.U32(5)));
       }}},
      {"escape_drawtext_text",
       {1, [](const Args& a) -> Json { return rb::escape_drawtext_text(a.Text(0)); }}},
      {"escape_filter_path",
       {1, [](const Args& a) -> Json { return rb::escape_filter_path(a.Text(0)); }}},
      {"fit_text_size", {3, [](const Args& a) -> Json {
         return rb::fit_text_size(a.Text(0), a.U32(1), a.F64(2));
       }}},
      {"input_decoder_args",
       {1, [](const Args& a) { return Strings(rb::input_decoder_args(a.Text(0))); }}},
      {"ass_clock", {1, [](const Args& a) -> Json { return rb::ass_clock(a.F64(0)); }}},
      {"parse_ass_clock", {1, [](const Args& a) -> Json {
         const auto seconds = rb::parse_ass_clock(a.Text(0));
         // Both branches are made Json so that the conditional has one type; a clock text that
         // cannot be parsed prints as null, which keeps it apart from a time of 0.
         return seconds ? Json(*seconds) : Json(nullptr);
       }}},
      {"ken_burns_chain", {5, [](const Args& a) -> Json {
         return rb::ken_burns_chain(a.Record<rb::KenBurnsSpec>(0), a.U32(1), a.U32(2), a.U32(3),
                                    a.F64(4));
       }}},
      {"held_clip_chain", {6, [](const Args& a) -> Json {
         return rb::held_clip_chain(a.Record<rb::RenderScene>(0), a.U32(1), a.U32(2), a.U32(3),
                                    a.F64(4), a.F64(5), ProbeClipLength);
       }}},
      {"punch_filter",
       {2, [](const Args& a) -> Json { return rb::punch_filter(a.F64(0), a.U32(1)); }}},
      {"centre_zoom", {1, [](const Args& a) -> Json { return rb::centre_zoom(a.Text(0)); }}},
      {"parse_hex_colour", {1, [](const Args& a) -> Json {
         const auto rgb = rb::parse_hex_colour(a.Text(0));
         // Three numbers in an array, or null for a text that is not a colour.
         return rgb ? Json::array({(*rgb)[0], (*rgb)[1], (*rgb)[2]}) : Json(nullptr);
       }}},
      {"contrast_text_colour",
       {1, [](const Args& a) -> Json { return rb::contrast_text_colour(a.Text(0)); }}},
      {"light_timing", {1, [](const Args& a) -> Json {
         const auto timing = rb::light_timing(a.Text(0));
         // Prints the pair as an array of two, or null when the name has no timing.
         return timing ? Json::array({timing->first, timing->second}) : Json(nullptr);
       }}},
      {"atmosphere_overlay", {5, [](const Args& a) -> Json {
         return rb::atmosphere_overlay(a.Text(0), a.Record<rb::AtmosLayerSpec>(1), a.U32(2),
                                       a.U32(3), a.U32(4));
       }}},
      {"apply_grade", {2, [](const Args& a) -> Json {
         // The look may be null, which passes no grade at all; the records in the entries around
         // it have to be present.
         return rb::apply_grade(a.Text(0), a.OptionalRecord<rb::LookSpec>(1));
       }}},
      {"light_in", {6, [](const Args& a) -> Json {
         return rb::light_in(a.Text(0), a.Record<rb::LightFxSpec>(1), a.U32(2), a.U32(3), a.U32(4),
                             a.F64(5));
       }}},
      {"light_out", {6, [](const Args& a) -> Json {
         return rb::light_out(a.Text(0), a.Record<rb::LightFxSpec>(1), a.U32(2), a.U32(3),
                              a.U32(4), a.F64(5));
       }}},
      {"light_leak_source", {7, [](const Args& a) -> Json {
         return rb::light_leak_source(a.U32(0), a.U32(1), a.U32(2), a.U32(3), a.F64(4), a.F64(5),
                                      a.F64(6));
       }}},
      {"bloom_filter", {1, [](const Args& a) -> Json { return rb::bloom_filter(a.U32(0)); }}},
      {"screen_blend", {5, [](const Args& a) -> Json {
         return rb::screen_blend(a.Text(0), a.Text(1), a.Text(2), a.F64(3), a.Bool(4));
       }}},
      {"card_background", {2, [](const Args& a) -> Json {
         return rb::card_background(a.Record<rb::GraphicCardSpec>(0), a.Text(1));
       }}},
      {"is_rtl_text", {1, [](const Args& a) -> Json { return rb::is_rtl_text(a.Text(0)); }}},
      {"ass_colour", {1, [](const Args& a) -> Json { return rb::ass_colour(a.Text(0)); }}},
      {"caption_anchor", {1, [](const Args& a) -> Json {
         const rb::CaptionAnchor anchor = rb::caption_anchor(a.Text(0));
         // Flattened into an array, alignment first, so the two fields are told apart only by
         // their place.
         return Json::array({anchor.alignment, anchor.margin_v});
       }}},
      {"caption_animation",
       {1, [](const Args& a) -> Json { return rb::caption_animation(a.Text(0)); }}},
      {"caption_is_rtl", {2, [](const Args& a) -> Json {
         return rb::caption_is_rtl(a.Text(0), a.Text(1));
       }}},
      {"escape_ass_text",
       {1, [](const Args& a) -> Json { return rb::escape_ass_text(a.Text(0)); }}},
      {"pop_tag", {2, [](const Args& a) -> Json { return rb::pop_tag(a.Text(0), a.U64(1)); }}},
      {"slide_up_tag", {5, [](const Args& a) -> Json {
         // Read as 32 bits and limited by hand, since there is no 8-bit accessor. Without the
         // check the cast below would turn 256 into 0.
         const std::uint32_t alignment = a.U32(2);
         // Written out in full, so its number must follow if the argument ever moves: index 2 is
         // argument 3.
         if (alignment > 255) throw BadArgument("argument 3: expected a whole number to 255");
         return rb::slide_up_tag(a.U32(0), a.U32(1), static_cast<std::uint8_t>(alignment),
                                 a.U32(3), a.U64(4));
       }}},
      {"fit_scene_words", {2, [](const Args& a) -> Json {
         Json out = Json::array();
         for (const rb::WordTiming& w : rb::fit_scene_words(a.Records<rb::WordTiming>(0), a.U64(1))) {
           // Each inner pair of braces is read as a key and its value, which makes the item an
           // object rather than an array of arrays.
           out.push_back({{"word", w.word}, {"startMs", w.start_ms}, {"endMs", w.end_ms}});
         }
         return out;
       }}},
      {"build_captions_ass", {1, [](const Args& a) -> Json {
         return rb::build_captions_ass(a.Record<rb::RenderRequest>(0), nullptr);
       }}},
      {"build_srt", {1, [](const Args& a) -> Json {
         // Takes the scenes as one list argument, hence an arity of 1 however many scenes there
         // are.
         return rb::build_srt(a.Records<rb::RenderScene>(0));
       }}},
      {"ends_sentence", {1, [](const Args& a) -> Json { return rb::ends_sentence(a.Text(0)); }}},
      {"srt_timestamp",
       {1, [](const Args& a) -> Json { return rb::srt_timestamp(a.U64(0)); }}},
      {"graphic_card_filters", {7, [](const Args& a) -> Json {
         return rb::graphic_card_filters(a.Record<rb::GraphicCardSpec>(0), a.U32(1), a.U32(2),
                                         a.F64(3), a.F64(4), a.Text(5), a.Text(6));
       }}},
  };
  return table;
}

// Returns the exit status so that main can leave with one statement. Everything goes to stderr,
// which keeps stdout empty for a caller that reads the result from there.
int Usage(std::string_view message) {
  std::cerr << "reelbinder-filters: " << message << "\n"
            << "usage: reelbinder-filters NAME 'JSON-ARRAY'\n";
  return 2;
}

}  // namespace

// The checks run from the cheapest to the most specific, each relying on the one before: the
// operation must be known before its arity can be compared, and the JSON must be an array before
// its size means a number of arguments.
int main(int argc, char** argv) {
  // The program's own name counts as one, so exactly two arguments follow it. Even an empty list
  // has to be passed, as [].
  if (argc != 3) return Usage("expected a name and a JSON array of arguments");
  const std::string_view name = argv[1];
  const auto& table = Operations();
  const auto op = table.find(name);
  if (op == table.end()) return Usage(fmt::format("unknown operation `{}`", name));
  auto args = rb::ParseJson(argv[2]);
  if (!args) return Usage(fmt::format("arguments are not JSON: {}", args.error().message));
  if (!args->is_array()) return Usage("the arguments must be a JSON array");
  // Too many arguments are refused as well as too few. For example, punch_filter with [1.5]
  // answers that it takes 2 arguments and got 1.
  if (args->size() != op->second.arity) {
    return Usage(fmt::format("`{}` takes {} arguments, got {}", name, op->second.arity,
                             args->size()));
  }
  // A refusal from any accessor ends here and gets the operation's name in front, as in
  // "`ass_clock`: argument 1: expected a number".
  try {
    // The whole result is worked out before anything is printed, so a refused argument leaves no
    // partial output.
    const Json result = op->second.run(Args(*args));
    std::cout << rb::WriteJsonCompact(result) << "\n";
  } catch (const BadArgument& fault) {
    return Usage(fmt::format("`{}`: {}", name, fault.what()));
  }
  return 0;
}
