/*
 * Turns an encoder entry into its names and into the ffmpeg options that run it. The names come
 * from one static table indexed by the enum's value, while lookups by id walk a second list in
 * another order. Options for x264 use a fixed quality and the caller's preset; hardware entries
 * get bit rates worked out from the picture size and frame rate. No state is kept between calls.
 */
#include "render/encoder.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/ffmpeg.h"
#include "core/number_text.h"
#include "core/process.h"

namespace rb {
namespace {

struct EncoderRow {
  std::string_view id;
  std::string_view label;
  std::string_view family;
  std::string_view codec;
};

// Rows must stand in the order of the Encoder enum, since Row() indexes by the enum's value: a row
// out of place would give an encoder another one's id and codec.
constexpr std::array<EncoderRow, kEncoderCount> kRows = {{
    {"cpu", "CPU (x264)", "cpu", "libx264"},
    {"nvenc", "NVIDIA NVENC", "nvenc", "h264_nvenc"},
    {"nvenc-basic", "NVIDIA NVENC (basic)", "nvenc", "h264_nvenc"},
    {"qsv", "Intel Quick Sync", "qsv", "h264_qsv"},
    {"qsv-basic", "Intel Quick Sync (basic)", "qsv", "h264_qsv"},
    {"amf", "AMD AMF", "amf", "h264_amf"},
    {"amf-basic", "AMD AMF (basic)", "amf", "h264_amf"},
    {"videotoolbox", "Apple VideoToolbox", "videotoolbox", "h264_videotoolbox"},
    {"videotoolbox-basic", "Apple VideoToolbox (basic)", "videotoolbox", "h264_videotoolbox"},
    {"vaapi", "VA-API", "vaapi", "h264_vaapi"},
    {"vaapi-basic", "VA-API (basic)", "vaapi", "h264_vaapi"},
    {"nvenc-old", "NVIDIA NVENC (older driver)", "nvenc", "h264_nvenc"},
    {"qsv-old", "Intel Quick Sync (older driver)", "qsv", "h264_qsv"},
    {"amf-old", "AMD AMF (older driver)", "amf", "h264_amf"},
}};

const EncoderRow& Row(Encoder encoder) { return kRows[static_cast<std::size_t>(encoder)]; }

// The rate texts of hardware encodes, in kbit/s: target, peak, buffer.
struct Rates {
  std::string target;
  std::string peak;
  std::string buffer;
  // Not a rate but the -g value: the frames from one key frame to the next, two seconds' worth.
  std::string keyframes;
};

Rates RatesFor(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  // 0.15 bits per pixel, in kbit/s. 1080x1920 at 30 gives 9331.2, so the target is 9331k, the peak
  // 13996k and the buffer 18662k. The factors become doubles first because their product can pass
  // 32 bits.
  const double product = static_cast<double>(width) * static_cast<double>(height) *
                         static_cast<double>(fps) * 0.15 / 1000.0;
  const std::uint64_t b =
      std::clamp<std::uint32_t>(SaturatingCast<std::uint32_t>(std::trunc(product)), 1500, 40000);
  // Doubled in 64 bits, so a huge frame rate can't wrap; a rate of 0 ends up as "2" below.
  const std::uint64_t keyframes = 2ULL * fps;
  return {fmt::format("{}k", b), fmt::format("{}k", b + b / 2), fmt::format("{}k", 2 * b),
          keyframes < 2 ? std::string("2") : std::to_string(keyframes)};
}

}  // namespace

std::string_view encoder_id(Encoder encoder) { return Row(encoder).id; }
std::string_view encoder_label(Encoder encoder) { return Row(encoder).label; }
std::string_view encoder_family(Encoder encoder) { return Row(encoder).family; }
std::string_view encoder_codec(Encoder encoder) { return Row(encoder).codec; }
bool encoder_is_hardware(Encoder encoder) { return encoder != Encoder::kCpu; }
bool encoder_is_old(Encoder encoder) {
  return encoder == Encoder::kNvencOld || encoder == Encoder::kQsvOld ||
         encoder == Encoder::kAmfOld;
}
bool encoder_is_vaapi(Encoder encoder) {
  return encoder == Encoder::kVaapi || encoder == Encoder::kVaapiBasic;
}

const std::array<Encoder, kEncoderCount>& all_encoders() {
  // This order differs from the enum's, so the list must be walked and not indexed by an encoder.
  // An entry left out here could not be found by encoder_from_id.
  static constexpr std::array<Encoder, kEncoderCount> kLookup = {
      Encoder::kCpu,          Encoder::kNvenc,    Encoder::kNvencBasic,        Encoder::kNvencOld,
      Encoder::kQsv,          Encoder::kQsvBasic, Encoder::kQsvOld,            Encoder::kAmf,
      Encoder::kAmfBasic,     Encoder::kAmfOld,   Encoder::kVideoToolbox,      Encoder::kVideoToolboxBasic,
      Encoder::kVaapi,        Encoder::kVaapiBasic,
  };
  return kLookup;
}

std::optional<Encoder> encoder_from_id(std::string_view id) {
  for (Encoder encoder : all_encoders()) {
    if (encoder_id(encoder) == id) return encoder;
  }
  return std::nullopt;
}

std::string_view preference_label(std::string_view family) {
  // One plain entry per family, so the label comes without "(basic)" or "(older driver)".
  for (Encoder encoder : {Encoder::kCpu, Encoder::kNvenc, Encoder::kQsv, Encoder::kAmf,
                          Encoder::kVideoToolbox, Encoder::kVaapi}) {
    if (encoder_family(encoder) == family) return encoder_label(encoder);
  }
  return "Automatic";
}

std::vector<std::string> encoder_args(Encoder encoder, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t fps, std::string_view preset,
                                      std::string_view render_node) {
  if (encoder == Encoder::kCpu) {
    return {"-c:v", "libx264", "-preset", std::string(preset), "-crf", "20",
            "-pix_fmt", "yuv420p", "-threads", "0"};
  }
  const Rates r = RatesFor(width, height, fps);
  // The basic entries leave out the preset, profile and peak rate, so an encoder that refuses one
  // of those can still open.
  switch (encoder) {
    case Encoder::kNvenc:
    case Encoder::kNvencOld:
      return {"-c:v", "h264_nvenc", "-preset", "medium", "-rc", "vbr", "-b:v", r.target,
              "-maxrate", r.peak, "-bufsize", r.buffer, "-profile:v", "main", "-pix_fmt",
              "yuv420p", "-bf", "0", "-g", r.keyframes};
    case Encoder::kNvencBasic:
      return {"-c:v", "h264_nvenc", "-b:v", r.target, "-pix_fmt", "yuv420p", "-g", r.keyframes};
    case Encoder::kQsv:
    case Encoder::kQsvOld:
      return {"-c:v", "h264_qsv", "-preset", "medium", "-b:v", r.target, "-maxrate", r.peak,
              "-profile:v", "main", "-pix_fmt", "nv12", "-bf", "0", "-g", r.keyframes};
    case Encoder::kQsvBasic:
      return {"-c:v", "h264_qsv", "-b:v", r.target, "-pix_fmt", "nv12"};
    case Encoder::kAmf:
    case Encoder::kAmfOld:
      return {"-c:v", "h264_amf", "-usage", "transcoding", "-quality", "balanced", "-b:v",
              r.target, "-maxrate", r.peak, "-profile:v", "main", "-pix_fmt", "nv12", "-g",
              r.keyframes};
    case Encoder::kAmfBasic:
      return {"-c:v", "h264_amf", "-b:v", r.target, "-pix_fmt", "nv12"};
    case Encoder::kVideoToolbox:
      return {"-c:v", "h264_videotoolbox", "-b:v", r.target, "-maxrate", r.peak, "-bufsize",
              r.buffer, "-profile:v", "main", "-allow_sw", "1", "-pix_fmt", "yuv420p", "-g",
              r.keyframes};
    case Encoder::kVideoToolboxBasic:
      return {"-c:v", "h264_videotoolbox", "-b:v", r.target, "-allow_sw", "1", "-pix_fmt",
              "yuv420p"};
    // No -pix_fmt here: the encoder takes frames already uploaded to the GPU, which the caller's
    // filter chain has to do.
    case Encoder::kVaapi:
      return {"-vaapi_device", std::string(render_node), "-c:v", "h264_vaapi", "-b:v", r.target,
              "-maxrate", r.peak, "-profile:v", "main", "-g", r.keyframes};
    case Encoder::kVaapiBasic:
      return {"-vaapi_device", std::string(render_node), "-c:v", "h264_vaapi", "-b:v", r.target};
    // Handled before the switch; listed so that the switch names every encoder.
    case Encoder::kCpu:
      break;
  }
  return {};
}

Result<std::filesystem::path> ffmpeg_for_encoder(const AppContext& app, Encoder encoder) {
  // Refused before the lookup, so the answer is the same whether or not the companion ffmpeg is
  // there.
  if (encoder_is_old(encoder)) return Fail("the older ffmpeg is not installed");
  return companion_ffmpeg(app);
}

}  // namespace rb
