// WebP through libwebp; an animated file gives its first frame composed on
// its canvas through the demuxer's animation decoder.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "picture/codecs.h"
#include "picture/picture.h"

namespace rb {
namespace {

// There is no default case, so a status outside the list falls out of the switch and is given by
// its number.
std::string StatusText(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK:
      return "no error";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "the bitstream is corrupt";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "a feature is not supported";
    case VP8_STATUS_SUSPENDED:
      return "decoding was suspended";
    case VP8_STATUS_USER_ABORT:
      return "decoding was aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "the data ends too soon";
  }
  return fmt::format("status {}", static_cast<int>(status));
}

// `picture` comes in already allocated at the size from the file's header and goes back filled.
// The decoder reads straight from `bytes`, so they must stay in place until it is deleted.
DecodeResult<Picture> DecodeFirstAnimationFrame(std::string_view bytes, Picture picture) {
  using picture_internal::DecodeFailure;
  WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) {
    return DecodeFailure(DecodeFault::kDamaged, "the WebP animation reader could not start");
  }
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  if (decoder == nullptr) {
    return DecodeFailure(DecodeFault::kDamaged, "damaged WebP data: the animation can't be read");
  }
  struct Delete {
    WebPAnimDecoder* decoder;
    ~Delete() { WebPAnimDecoderDelete(decoder); }
  } remove{decoder};
  WebPAnimInfo info;
  // This check guards the memcpy below: the frame holds canvas width x height x 4 bytes, and a
  // canvas smaller than the picture would make the copy read past its end.
  if (!WebPAnimDecoderGetInfo(decoder, &info) || info.canvas_width != picture.width ||
      info.canvas_height != picture.height) {
    return DecodeFailure(DecodeFault::kDamaged,
                         "damaged WebP data: the animation's canvas does not match its header");
  }
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder, &frame, &timestamp)) {
    return DecodeFailure(DecodeFault::kDamaged,
                         "damaged WebP data: the first frame of the animation can't be read");
  }
  // The frame belongs to the decoder and goes away with it, so the pixels are copied out before
  // `remove` runs.
  std::memcpy(picture.rgba.data(), frame, picture.rgba.size());
  return picture;
}

}  // namespace

namespace picture_internal {

// Works in stages: parse the header from a growing prefix, check the declared size, allocate, then
// either gather an animation whole or feed a still picture piece by piece. The bytes read for the
// header stay in `data` and open the second stage, so nothing is read twice.
DecodeResult<Picture> DecodeWebp(ByteSource& source, const DecodeLimits& limits) {
  auto damaged = [&](VP8StatusCode status) {
    return SourceFailure(source, "damaged WebP data: ",
                         DecodeFailure(DecodeFault::kDamaged,
                                       "damaged WebP data: " + StatusText(status)));
  };
  // The bytes read so far. A still picture is fed to the incremental decoder
  // as it arrives (which keeps what it still needs); an animation is read
  // whole, up to the decode limit.
  std::string data;
  constexpr size_t kChunk = size_t{64} << 10;
  auto read_more = [&]() -> bool {
    const size_t had = data.size();
    data.resize(had + kChunk);
    const size_t got = source.Read(data.data() + had, kChunk);
    data.resize(had + got);
    // False covers the end of the data, the ceiling and a read failure alike; callers ask the
    // source which it was.
    return got > 0;
  };

  // Metadata chunks may stand ahead of the picture's own header.
  source.SetCeiling(kHeaderBytesMost);
  WebPBitstreamFeatures features;
  VP8StatusCode status = VP8_STATUS_NOT_ENOUGH_DATA;
  // Each round parses again from the first byte with one more chunk. When nothing more comes, the
  // status still says the data is too short, and damaged() turns it into the source's fault if
  // there is one.
  for (bool more = read_more(); ; more = read_more()) {
    status = WebPGetFeatures(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &features);
    if (status != VP8_STATUS_NOT_ENOUGH_DATA || !more) break;
  }
  if (status != VP8_STATUS_OK) return damaged(status);
  source.LiftCeiling();

  const bool animated = features.has_animation != 0;
  // An animation counts as four bytes a pixel even without alpha, as its frames are composed in
  // RGBA.
  const uint32_t bytes_per_pixel = features.has_alpha != 0 || animated ? 4 : 3;
  // Must come before AllocatePicture, so that a huge declared size is refused before memory is
  // asked for. A negative side is raised to 0 first; cast directly, -1 would become 4294967295.
  TRY_DECODE(CheckDeclaredSize(static_cast<uint32_t>(std::max(features.width, 0)),
                               static_cast<uint32_t>(std::max(features.height, 0)),
                               bytes_per_pixel, limits));
  Picture picture = AllocatePicture(static_cast<uint32_t>(features.width),
                                    static_cast<uint32_t>(features.height));
  auto too_long = [&] {
    return DecodeFailure(DecodeFault::kTooLarge,
                         fmt::format("the picture's data is longer than the limit of {} bytes",
                                     limits.max_bytes));
  };
  if (animated) {
    while (read_more()) {
      if (data.size() > limits.max_bytes) return too_long();
    }
    // The loop also ends on a failed read, and without this check the part read so far would be
    // decoded as if it were the whole file.
    if (std::optional<DecodeError> fault = source.Fault()) {
      return std::unexpected<DecodeError>(std::move(*fault));
    }
    return DecodeFirstAnimationFrame(data, std::move(picture));
  }

  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    return DecodeFailure(DecodeFault::kDamaged, "the WebP reader could not start");
  }
  config.output.colorspace = MODE_RGBA;
  // libwebp writes straight into the picture's own pixels, so picture.rgba must not be resized
  // while the decoder lives. A row takes width x 4 bytes: 400 for a picture 100 wide.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = picture.rgba.data();
  config.output.u.RGBA.stride = static_cast<int>(picture.width * 4);
  config.output.u.RGBA.size = picture.rgba.size();
  WebPIDecoder* decoder = WebPIDecode(nullptr, 0, &config);
  if (decoder == nullptr) {
    return DecodeFailure(DecodeFault::kDamaged, "the WebP reader could not start");
  }
  // Declared after `config` and `picture`, so the decoder, which refers to both, is destroyed
  // before them.
  struct Delete {
    WebPIDecoder* decoder;
    ~Delete() { WebPIDelete(decoder); }
  } remove{decoder};
  // Rows are written into the picture as their data arrives.
  uint64_t fed = 0;
  for (;;) {
    // The first round passes on the bytes already read for the header; later rounds pass only the
    // newest chunk.
    status = WebPIAppend(decoder, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    fed += data.size();
    // Suspended means the decoder wants more input; any other status, success included, ends the
    // loop.
    if (status != VP8_STATUS_SUSPENDED) break;
    data.clear();
    if (!read_more()) {
      // Without this the message would say that decoding was suspended, not that the data ended
      // too soon.
      status = VP8_STATUS_NOT_ENOUGH_DATA;
      break;
    }
    if (fed > limits.max_bytes) return too_long();
  }
  if (status != VP8_STATUS_OK) return damaged(status);
  return picture;
}

}  // namespace picture_internal
}  // namespace rb
