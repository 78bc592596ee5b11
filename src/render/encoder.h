// The fixed catalogue of H.264 encoders every video of a render is written
// with: x264 and thirteen hardware encoders reached through ffmpeg. Each entry
// has an id (what the saved choice and the test list carry), a label for
// people, a family (the id without "-basic"/"-old") and ffmpeg's codec name.
// Here live the ffmpeg options each entry adds to an encode and which ffmpeg
// runs it. Which entry a render uses is decided in render/encoder_choice.h.
//
// Thread-safe: static tables and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/error.h"

namespace rb {

// In catalogue order; the value is the row of every per-encoder table.
enum class Encoder : std::uint8_t {
  kCpu,
  kNvenc,
  kNvencBasic,
  kQsv,
  kQsvBasic,
  kAmf,
  kAmfBasic,
  kVideoToolbox,
  kVideoToolboxBasic,
  kVaapi,
  kVaapiBasic,
  kNvencOld,
  kQsvOld,
  kAmfOld,
};

inline constexpr std::size_t kEncoderCount = 14;

// The render node VA-API encodes use unless the services context names another.
inline constexpr std::string_view kDefaultRenderNode = "/dev/dri/renderD128";

std::string_view encoder_id(Encoder encoder);
std::string_view encoder_label(Encoder encoder);
std::string_view encoder_family(Encoder encoder);
std::string_view encoder_codec(Encoder encoder);
bool encoder_is_hardware(Encoder encoder);
// nvenc-old, qsv-old and amf-old: they would need an older ffmpeg build.
bool encoder_is_old(Encoder encoder);
// The two VA-API entries, whose frames must be uploaded before the encoder.
bool encoder_is_vaapi(Encoder encoder);

// Every entry in id-lookup order (cpu, nvenc, nvenc-basic, nvenc-old, qsv, ...).
const std::array<Encoder, kEncoderCount>& all_encoders();

// The entry whose id equals `id` exactly; none otherwise.
std::optional<Encoder> encoder_from_id(std::string_view id);

// The label of a family or preference ("vaapi" -> "VA-API"); "Automatic" for
// "auto" and for anything that is not a family, compared byte for byte.
std::string_view preference_label(std::string_view family);

// The ffmpeg options that select and configure the video encoder, placed after
// the inputs and filters of an encode. The preset reaches only x264; hardware
// entries derive their bit rates from the size and frame rate.
std::vector<std::string> encoder_args(Encoder encoder, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t fps, std::string_view preset,
                                      std::string_view render_node = kDefaultRenderNode);

// The ffmpeg executable that runs an encode with `encoder`.
// Failure: "ffmpeg not found: {}" when the companion can't be resolved;
// "the older ffmpeg is not installed" for the three "-old" entries.
Result<std::filesystem::path> ffmpeg_for_encoder(const AppContext& app, Encoder encoder);

}  // namespace rb
