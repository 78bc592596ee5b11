// Frame-sized copies of still pictures and overlay-sized ones: the JPEG
// marker walk, Exif orientation, ffmpeg's cover and scale sizes, and copies
// that look like what ffmpeg shows from the picture itself.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <jpeglib.h>

#include "render/still_copy.h"
#include "ffmpeg_frames.h"
#include "render_parts.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::Be16;
using rb::testing::FramePsnr;
using rb::testing::ReadFile;
using rb::testing::RgbFrames;
using rb::testing::RunFfmpegOk;
using rb::testing::TempDir;
using rb::testing::WriteFile;

// Low byte first, so 0x0112 becomes the bytes 12 01. Values must fit in 16 bits, as higher bits
// are dropped.
std::string Le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// An APP1 Exif block with one IFD0 entry (orientation), in either byte order.
std::string ExifBlock(unsigned orientation, bool little) {
  // The conditional picks a function pointer, which works because both helpers take one unsigned
  // and return a string. Changing the signature of just one breaks the build here.
  auto u16 = little ? Le16 : Be16;
  // Both the bytes within a half and the order of the halves depend on the byte order: 8 becomes
  // 08 00 00 00 in little-endian and 00 00 00 08 in big-endian.
  auto u32 = [&](unsigned v) { return little ? u16(v & 0xFFFF) + u16(v >> 16) : u16(v >> 16) + u16(v & 0xFFFF); };
  // The offset 8 counts from the byte order mark and points just past the 8-byte TIFF header,
  // where the entry count stands. The entry is tag 0x0112, type 3 (a 16-bit value) and count 1.
  // The value fills the first two bytes of a four-byte field, so u16(0) pads it. The last u32(0)
  // says that no further IFD follows. In all this is 26 bytes.
  std::string tiff = std::string(little ? "II" : "MM") + u16(42) + u32(8) + u16(1) + u16(0x0112) +
                     u16(3) + u32(1) + u16(orientation) + u16(0) + u32(0);
  // The explicit length keeps the two zero bytes; built from the bare literal, the string would
  // end at "Exif".
  const std::string data = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment length counts its own two bytes but not the marker: 6 + 26 + 2 = 34 here.
  return "\xFF\xE1" + Be16(static_cast<unsigned>(data.size() + 2)) + data;
}

// Puts the Exif block straight after the two SOI bytes, ahead of whatever segments the picture
// already has. The input must therefore begin with SOI. The rest of the file is kept byte for
// byte, so the pixels are still stored unturned and just the tag asks for a turn.
std::string WithExif(const std::string& jpeg, unsigned orientation, bool little = false) {
  return jpeg.substr(0, 2) + ExifBlock(orientation, little) + jpeg.substr(2);
}

// SOI, an APP0, then a frame header of `w` x `h` with `components`.
std::string BareJpeg(unsigned w, unsigned h, unsigned components) {
  // Length 7 is the two length bytes plus the five of "JFIF" and its zero. With SOI and the marker
  // this makes 11 bytes before the frame header.
  std::string app0 = "\xFF\xE0" + Be16(7) + std::string("JFIF\0", 5);
  // The length covers itself (2), the precision (1), height and width (4), the component count (1)
  // and three bytes per component, so 17 for three components. JPEG stores the height before the
  // width, hence Be16(h) first. The component entries are filler.
  std::string sof = "\xFF\xC2" + Be16(8 + 3 * components) + std::string(1, 8) + Be16(h) + Be16(w) +
                    std::string(1, static_cast<char>(components)) + std::string(3 * components, '\1');
  // The scan marker ends the string with no scan data after it, so these bytes suit a reader of
  // the head but not a decoder.
  return "\xFF\xD8" + app0 + sof + "\xFF\xDA";
}

// Each row gives the bytes and the head expected from them, or nullopt where no head can be read.
// An absent or out-of-range orientation must come back as 1. The cut row keeps 14 bytes: the 11
// before the frame header, its marker and one length byte, so the size fields are gone.
TEST(StillCopy, JpegHead) {
  struct Row {
    const char* name;
    std::string bytes;
    std::optional<JpegHead> want;
  } rows[] = {
      {"plain", BareJpeg(4000, 3000, 3), JpegHead{4000, 3000, 3, 1}},
      {"grey", BareJpeg(10, 20, 1), JpegHead{10, 20, 1, 1}},
      {"cmyk", BareJpeg(10, 20, 4), JpegHead{10, 20, 4, 1}},
      {"exif big-endian 6", WithExif(BareJpeg(10, 20, 3), 6), JpegHead{10, 20, 3, 6}},
      {"exif little-endian 8", WithExif(BareJpeg(10, 20, 3), 8, true), JpegHead{10, 20, 3, 8}},
      {"orientation out of range", WithExif(BareJpeg(10, 20, 3), 9), JpegHead{10, 20, 3, 1}},
      {"fill bytes before a marker", "\xFF\xD8\xFF" + BareJpeg(5, 6, 3).substr(2), JpegHead{5, 6, 3, 1}},
      {"cut before the frame header", BareJpeg(10, 20, 3).substr(0, 14), std::nullopt},
      {"scan before any frame", std::string("\xFF\xD8\xFF\xDA\0\2", 6), std::nullopt},
      {"not a jpeg", "\x89PNG", std::nullopt},
  };
  // Rows are told apart by the trace name, since they all fail on the same lines.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<JpegHead> got = read_jpeg_head(row.bytes);
    // Has to stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    // Reached with no value just when none was wanted, which is a pass for that row.
    if (!got) continue;
    EXPECT_EQ(got->width, row.want->width);
    EXPECT_EQ(got->height, row.want->height);
    EXPECT_EQ(got->components, row.want->components);
    EXPECT_EQ(got->orientation, row.want->orientation);
  }
}

// One side matches the frame exactly and the other is rounded to the nearest whole pixel, not cut
// off. 333 x 500 covering 640 x 360 gives 640 * 500 / 333 = 960.96, so 961; 1001 x 1000 covering
// 100 x 100 gives 100.1, so 100. Odd results are allowed here, unlike in overlay_copy_size.
TEST(StillCopy, CoverSizeRoundsAsFfmpeg) {
  EXPECT_EQ(cover_size(4000, 3000, 1080, 1920), (PictureSize{2560, 1920}));
  EXPECT_EQ(cover_size(4000, 3000, 1920, 1080), (PictureSize{1920, 1440}));
  EXPECT_EQ(cover_size(333, 500, 640, 360), (PictureSize{640, 961}));
  EXPECT_EQ(cover_size(1001, 1000, 100, 100), (PictureSize{100, 100}));
  EXPECT_EQ(cover_size(3, 2, 640, 360), (PictureSize{640, 427}));
}

// Runs all eight Exif orientations on a picture small enough to check by hand. It isn't square, so
// a turn that forgets to swap the sides shows up in the size as well. Orientation 6 is a quarter
// turn clockwise: the left column 0, 3 read upwards becomes the first row 3, 0, and the whole
// reads 30 41 52.
TEST(StillCopy, OrientationTurnsAndMirrors) {
  // 3 x 2: pixel values 0..5 in reading order.
  Picture p;
  p.width = 3;
  p.height = 2;
  // 3 * 2 pixels of four bytes each, zeroed by resize.
  p.rgba.resize(24);
  // Just the red byte carries the pixel's number; the other channels stay 0 and aren't compared.
  for (int i = 0; i < 6; ++i) p.rgba[i * 4] = static_cast<std::uint8_t>(i);
  // Writes the size and then one digit per pixel, so a failure prints the whole layout. It works
  // for values up to 9.
  auto reds = [](const Picture& q) {
    std::string out = fmt::format("{}x{}:", q.width, q.height);
    for (std::size_t i = 0; i < q.rgba.size(); i += 4) out += static_cast<char>('0' + q.rgba[i]);
    return out;
  };
  EXPECT_EQ(reds(orient_picture(p, 1)), "3x2:012345");
  EXPECT_EQ(reds(orient_picture(p, 2)), "3x2:210543");
  EXPECT_EQ(reds(orient_picture(p, 3)), "3x2:543210");
  EXPECT_EQ(reds(orient_picture(p, 4)), "3x2:345012");
  EXPECT_EQ(reds(orient_picture(p, 5)), "2x3:031425");
  EXPECT_EQ(reds(orient_picture(p, 6)), "2x3:304152");
  EXPECT_EQ(reds(orient_picture(p, 7)), "2x3:524130");
  EXPECT_EQ(reds(orient_picture(p, 8)), "2x3:251403");
}

// A one-component JPEG of the green channel of a PPM (ffmpeg only writes
// three components).
void WriteGreyJpeg(const fs::path& ppm, const fs::path& out) {
  const std::string bytes = ReadFile(ppm);
  unsigned w = 0, h = 0, max = 0;
  int used = 0;
  // The %n conversion isn't counted in sscanf's result, so three means width, height and maximum
  // were read. It stores how many characters the header took up to there.
  ASSERT_EQ(std::sscanf(bytes.c_str(), "P6 %u %u %u%n", &w, &h, &max, &used), 3);
  // A single whitespace byte separates the maximum from the samples in a PPM.
  const std::size_t start = static_cast<std::size_t>(used) + 1;
  std::vector<unsigned char> grey(std::size_t{w} * h);
  // Samples lie as R, G, B triples, so + 1 picks the green one.
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<unsigned char>(bytes[start + i * 3 + 1]);
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before jpeg_create_compress, which may already report
  // through it, and must live as long as cinfo.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  FILE* file = std::fopen(out.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  jpeg_stdio_dest(&cinfo, file);
  // Size, component count and colour space must be set before jpeg_set_defaults, which chooses the
  // file's colour space from in_color_space. Greyscale in gives the one-component file this helper
  // is for.
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  // Comes after jpeg_set_defaults, which would otherwise put its own quality back.
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  for (unsigned y = 0; y < h; ++y) {
    // libjpeg takes an array of row pointers; this passes one row at a time, starting at y * w as
    // the rows have no padding.
    JSAMPROW row = &grey[std::size_t{y} * w];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Closed last, because jpeg_finish_compress still writes through it and the stdio destination
  // leaves closing to its owner.
  std::fclose(file);
}

// The picture as the scene chain shows it, as raw frames.
RgbFrames Shown(const AppContext& app, const fs::path& input, const TempDir& dir) {
  // Loops the picture for 0.1 s at 10 fps, which makes one frame, scaled to cover 64 x 36 and
  // cropped to it. A picture and its copy both go through this same chain, so a difference between
  // the results comes from the copying. Alpha is dropped by the final yuv420p.
  return RgbFrames(app,
                   {"-loop", "1", "-t", "0.1", "-i", input.string(), "-vf",
                    "scale=64:36:force_original_aspect_ratio=increase,crop=64:36,fps=10,format=yuv420p"},
                   64, 36, dir);
}

// A smooth picture without fine detail, so that resamplers agree.
constexpr const char* kSmooth = "testsrc2=s=100x75,scale=400:300:flags=bicubic,gblur=sigma=3";

// wide.jpg (400 x 300) and tall.jpg (300 x 400) of the smooth picture.
void WriteWideAndTall(const AppContext& app, const TempDir& dir) {
  const std::string smooth = kSmooth;
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", smooth, "-frames:v", "1", (dir / "wide.jpg").string()});
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", smooth + ",transpose=1", "-frames:v", "1",
                    (dir / "tall.jpg").string()});
}

// Makes a copy of each picture and compares how ffmpeg shows the two. The match is judged by PSNR
// and not byte for byte, since two resamplers don't round alike.
TEST(StillCopy, CopiesLookLikeThePictures) {
  TempDir dir;
  rb::testing::TestProgram program;
  const AppContext& app = program.app();
  const std::string smooth = kSmooth;
  WriteWideAndTall(app, dir);
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", smooth, "-frames:v", "1", (dir / "grey.ppm").string()});
  WriteGreyJpeg(dir / "grey.ppm", dir / "grey.jpg");
  // Makes sure the grey case really has one component; a three-component file would pass below
  // without testing grey at all.
  ASSERT_EQ(read_jpeg_head(ReadFile(dir / "grey.jpg"))->components, 1);
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", smooth + ",format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X'",
                    "-frames:v", "1", (dir / "alpha.png").string()});
  std::vector<std::pair<std::string, fs::path>> cases = {
      {"grey jpeg", dir / "grey.jpg"}, {"png with alpha", dir / "alpha.png"}};
  for (unsigned o = 1; o <= 8; ++o) {
    const fs::path tagged = dir / fmt::format("o{}.jpg", o);
    // Orientations 5 to 8 swap the sides, so they go on the 300 x 400 picture and every tagged
    // file is shown as 400 x 300. Even numbers get a little-endian tag and odd ones a big-endian
    // tag, so both byte orders are decoded from real files.
    WriteFile(tagged, WithExif(ReadFile(dir / (o >= 5 ? "tall.jpg" : "wide.jpg")), o, o % 2 == 0));
    cases.push_back({fmt::format("orientation {}", o), tagged});
  }
  for (const auto& [name, picture] : cases) {
    SCOPED_TRACE(name);
    const fs::path out = dir / "copy.pgmyuv";
    // The copy is asked for by a path without extension, and make_still_copy returns it with the
    // one for the format it chose. Each round writes the same file again.
    ASSERT_EQ(make_still_copy(picture, 64, 36, dir / "copy"), out);
    const std::string yuv = ReadFile(out);
    // The height in the header is that of all planes together: 36 rows of luma and 18 rows holding
    // the two half-width chroma planes side by side, so 54.
    EXPECT_TRUE(yuv.starts_with("P5\n64 54\n255\n")) << yuv.substr(0, 16);
    // The header is 13 bytes and yuv420p takes one and a half bytes per pixel: 13 + 3456 = 3469.
    EXPECT_EQ(yuv.size(), 13 + 64 * 36 * 3 / 2u);
    EXPECT_GE(FramePsnr(Shown(app, picture, dir), Shown(app, out, dir)), 35);
  }
}

// Covers which files get a copy and in which format. A JPEG or PNG smaller than the frame gets
// none, while a GIF of that size does. Files that can't be read must give nullopt, not an
// exception.
TEST(StillCopy, WhichPicturesAreCopied) {
  TempDir dir;
  rb::testing::TestProgram program;
  const AppContext& app = program.app();
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", "testsrc2=s=40x30", "-frames:v", "1", (dir / "small.jpg").string()});
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", "testsrc2=s=40x30", "-frames:v", "1", (dir / "small.png").string()});
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", "testsrc2=s=40x30:r=5:d=0.6", (dir / "anim.gif").string()});
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", "color=c=orange:s=64x48,format=rgb24,scale=41:31", "-frames:v", "1", (dir / "odd.gif").string()});
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", "testsrc2=s=200x150:r=5:d=0.6", "-c:v", "libwebp_anim",
                    "-loop", "0", (dir / "anim.webp").string()});
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", "testsrc2=s=200x150", "-frames:v", "1", (dir / "big.bmp").string()});
  // Starts like a JPEG, but the two bytes after the APP0 marker, a space and an "n", read as a
  // length of 8302, far past the end of the file.
  WriteFile(dir / "broken.jpg", "\xFF\xD8\xFF\xE0 not really");
  struct Row {
    std::string file;
    bool copied;
    const char* header;
  } rows[] = {
      {"small.jpg", false, ""},      {"small.png", false, ""},
      {"anim.gif", true, "P5\n40 45\n255\n"},  // smaller than the cover: kept at its size
      {"odd.gif", true, "P6\n41 31\n255\n"},   // yuv420p needs even sides: RGB
      {"anim.webp", true, "P5\n64 54\n255\n"}, {"big.bmp", false, ""},
      {"broken.jpg", false, ""},     {"missing.jpg", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const fs::path stem = dir / row.file.substr(0, row.file.find('.'));
    const std::optional<fs::path> copy = make_still_copy(dir / row.file, 64, 36, stem);
    EXPECT_EQ(copy.has_value(), row.copied);
    if (copy) {
      EXPECT_EQ(copy->parent_path(), dir.path());
      EXPECT_TRUE(ReadFile(*copy).starts_with(row.header));
    }
  }
}

// Follows one StillCopies through a pass. A copy is named after the first scene that shows the
// picture, shared by later scenes with the same path, and removed once the last of them is done.
// The blocks after that check that the destructor clears what is left, wherever the pass stopped.
TEST(StillCopy, OneCopyPerPictureGoneAfterItsLastScene) {
  TempDir dir;
  rb::testing::TestProgram program;
  for (const char* name : {"a.jpg", "c.jpg"}) {
    RunFfmpegOk(program.app(), {"-y", "-f", "lavfi", "-i", "testsrc2=s=200x150", "-frames:v", "1",
                                (dir / name).string()});
  }
  RunFfmpegOk(program.app(), {"-y", "-f", "lavfi", "-i", "testsrc2=s=40x30", "-frames:v", "1",
                              (dir / "b.jpg").string()});
  std::vector<RenderScene> scenes(7);
  scenes[0].visual_path = (dir / "a.jpg").string();
  scenes[1].visual_path = (dir / "b.jpg").string();
  scenes[2].visual_path = (dir / "a.jpg").string();
  scenes[3].visual_path = (dir / "a.jpg").string();
  // Same path as the still scenes but another kind, so it must neither get a copy nor keep a's
  // alive past scene 2.
  scenes[3].visual_kind = "video";
  scenes[5].visual_path = (dir / "c.jpg").string();
  scenes[6].visual_path = (dir / "c.jpg").string();
  // A directory of its own, apart from the pictures, so that is_empty can show any leftover file.
  const fs::path segments = dir / "segments";
  fs::create_directories(segments);
  const fs::path a = segments / "still_000.pgmyuv";
  const fs::path c = segments / "still_005.pgmyuv";
  {
    StillCopies copies(scenes, 64, 36, segments);
    EXPECT_EQ(copies.For(0), a);
    copies.Done(0);
    // Scene 2 shows the same picture, so finishing scene 0 must not remove the copy.
    EXPECT_TRUE(fs::exists(a));
    EXPECT_EQ(copies.For(1), std::nullopt);  // small: read as it is
    EXPECT_EQ(copies.For(2), a);             // and c's copy is begun
    copies.Done(2);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(copies.For(3), std::nullopt);  // a clip
    EXPECT_EQ(copies.For(4), std::nullopt);  // a colour
    EXPECT_EQ(copies.For(5), c);
    EXPECT_TRUE(fs::exists(c));
    EXPECT_EQ(copies.For(6), c);
    // Done(5) isn't called: finishing the last scene that uses a copy is enough to remove it.
    copies.Done(6);
    EXPECT_FALSE(fs::exists(c));
    // A pass that starts over makes the copies again.
    EXPECT_EQ(copies.For(0), a);
    EXPECT_TRUE(fs::exists(a));
  }
  // The copy of a was made again and not marked done, so its removal is the destructor's work.
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(c));
  {
    // Copies begun ahead for scenes never reached are gone with the pass.
    StillCopies copies(scenes, 64, 36, segments);
    // The block ends right after this, so the destructor has to deal with a copy that was begun
    // but not asked for.
    copies.Begin();  // a's
  }
  EXPECT_TRUE(fs::is_empty(segments));
  {
    StillCopies copies(scenes, 64, 36, segments);
    copies.Begin();
    EXPECT_EQ(copies.For(0), a);  // the one begun
    EXPECT_EQ(copies.For(2), a);  // and c's begun
  }
  EXPECT_TRUE(fs::is_empty(segments));
}

// The height is rounded to an even number by rounding half of it and doubling. For 1000 x 333 at
// width 100 the exact height is 33.3, half is 16.65, rounded 17, so 34. A very flat picture can
// come out with height 0, and a picture of width 0 gives height 0 too; the requested width is
// returned in both cases.
TEST(StillCopy, OverlaySizeRoundsAsFfmpeg) {
  struct Row {
    const char* name;
    PictureSize picture;
    std::uint32_t width;
    std::uint32_t height;
  } rows[] = {
      {"4:3 photograph", {4000, 3000}, 640, 480},
      {"rounded to even", {1000, 333}, 100, 34},    // 16.65 pairs
      {"halves go up", {1000, 330}, 100, 34},       // 16.5 pairs
      {"just under a half", {1000, 329}, 100, 32},  // 16.45 pairs
      {"portrait", {3000, 4000}, 96, 128},
      {"too wide for a row", {3000, 1}, 2, 0},
      {"no width", {0, 10}, 64, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PictureSize size = overlay_copy_size(row.picture, row.width);
    EXPECT_EQ(size.width, row.width);
    EXPECT_EQ(size.height, row.height);
  }
}

// The picture as the overlay chain draws it `width` wide, laid on grey.
RgbFrames DrawnAsOverlay(const AppContext& app, const fs::path& input, int width, int height,
                         const TempDir& dir) {
  // The grey ground makes the alpha count, since a wrong transparency changes the blended colour.
  // The -2 asks ffmpeg for the even height that overlay_copy_size has to match. The colour source
  // has no end of its own, so -frames:v 1 stops the run.
  return RgbFrames(app,
                   {"-loop", "1", "-t", "0.1", "-i", input.string(), "-filter_complex",
                    fmt::format("color=c=gray:s={}x{}[bg];[0:v]scale={}:-2:flags=bicubic,format=rgba[o];"
                                "[bg][o]overlay=format=auto,format=yuv420p",
                                width, height, width),
                    "-frames:v", "1"},
                   width, height, dir);
}

// Overlay copies keep their alpha and are written as PAM with four bytes per pixel. Heights follow
// from a width of 64: 400 x 300 gives 48, and 300 x 400 gives 85.33, half of which rounds to 43,
// so 86. The turned file is stored as 300 x 400 but must be copied as 400 x 300.
TEST(StillCopy, OverlayCopiesLookLikeThePicturesDrawn) {
  TempDir dir;
  rb::testing::TestProgram program;
  const AppContext& app = program.app();
  const std::string smooth = kSmooth;
  WriteWideAndTall(app, dir);
  WriteFile(dir / "turned.jpg", WithExif(ReadFile(dir / "tall.jpg"), 6));
  // Alpha climbs evenly from 0 at the left edge to about 254 at the right, which the two checks at
  // the end of the loop rely on.
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", smooth + ",format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*255/W'",
                    "-frames:v", "1", (dir / "alpha.png").string()});
  struct Row {
    const char* name;
    const char* file;
    int height;  // drawn 64 wide
  } rows[] = {{"jpeg", "wide.jpg", 48}, {"turned by its Exif tag", "turned.jpg", 48},
              {"portrait", "tall.jpg", 86}, {"png with alpha", "alpha.png", 48}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path out = dir / "copy.pam";
    // Unlike make_still_copy, this takes the full output path, extension included.
    ASSERT_EQ(make_overlay_copy(dir / row.file, 64, out), out);
    const std::string pam = ReadFile(out);
    const std::string header = fmt::format(
        "P7\nWIDTH 64\nHEIGHT {}\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", row.height);
    ASSERT_TRUE(pam.starts_with(header)) << pam.substr(0, 64);
    EXPECT_EQ(pam.size(), header.size() + 64 * 4 * static_cast<std::size_t>(row.height));
    EXPECT_GE(FramePsnr(DrawnAsOverlay(app, dir / row.file, 64, row.height, dir),
                   DrawnAsOverlay(app, out, 64, row.height, dir)),
              35);
    // Compared as a string_view, since == on two char pointers would compare addresses.
    if (std::string_view(row.file) == "alpha.png") {
      // Transparent on the left, opaque on the right, as the picture.
      EXPECT_LT(static_cast<std::uint8_t>(pam[header.size() + 3]), 16);
      // Each pixel is four bytes with alpha last, so this is the alpha of pixel 63, the end of the
      // first row.
      EXPECT_GT(static_cast<std::uint8_t>(pam[header.size() + 63 * 4 + 3]), 240);
    }
  }
}

// A copy is made just for the still PNG wider than the 64 drawn. One exactly 64 wide gets none,
// and neither do the GIF, WebP and BMP, large as they are.
TEST(StillCopy, WhichOverlaysAreCopied) {
  TempDir dir;
  rb::testing::TestProgram program;
  const AppContext& app = program.app();
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1", (dir / "as_wide.jpg").string()});
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", "testsrc2=s=40x30", "-frames:v", "1", (dir / "small.png").string()});
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", "testsrc2=s=200x150", "-frames:v", "1", (dir / "big.png").string()});
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", "testsrc2=s=200x150:r=5:d=0.6", (dir / "anim.gif").string()});
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", "testsrc2=s=200x150", "-frames:v", "1", (dir / "big.webp").string()});
  RunFfmpegOk(app, {"-y", "-f", "lavfi", "-i", "testsrc2=s=200x150", "-frames:v", "1", (dir / "big.bmp").string()});
  WriteFile(dir / "broken.jpg", "\xFF\xD8\xFF\xE0 not really");
  struct Row {
    const char* file;
    bool copied;
  } rows[] = {
      {"as_wide.jpg", false}, {"small.png", false}, {"big.png", true},     {"anim.gif", false},
      {"big.webp", false},    {"big.bmp", false},   {"broken.jpg", false}, {"missing.jpg", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const fs::path out = dir / "copy.pam";
    // The path is shared by all rows, so the file left by big.png would otherwise make the exists
    // check fail for the rows after it.
    fs::remove(out);
    EXPECT_EQ(make_overlay_copy(dir / row.file, 64, out).has_value(), row.copied);
    // A refusal must also leave no partial file behind.
    EXPECT_EQ(fs::exists(out), row.copied);
  }
}

// Here a copy belongs to a picture and a drawn width, and its lifetime is measured in milliseconds
// of the output, not in scene numbers. The frame is 64 wide and 3000 ms long, so scale 0.5 means
// 32 pixels and 0.25 means 16.
TEST(StillCopy, OneCopyPerOverlayPictureAndWidthGoneAfterItsLastOverlay) {
  TempDir dir;
  rb::testing::TestProgram program;
  RunFfmpegOk(program.app(), {"-y", "-f", "lavfi", "-i", "testsrc2=s=200x150", "-frames:v", "1",
                              (dir / "a.jpg").string()});
  // All overlays use the same picture, so the kind, the scale and the times alone decide which
  // copies exist.
  auto overlay = [&](const char* kind, double scale, std::uint64_t start, std::uint64_t length) {
    OverlaySpec o;
    o.path = (dir / "a.jpg").string();
    o.kind = kind;
    o.scale = scale;
    o.start_ms = start;
    o.duration_ms = length;
    return o;
  };
  const std::vector<OverlaySpec> overlays = {
      overlay("image", 0.5, 0, 1000),     // 32 wide
      overlay("video", 0.5, 0, 1000),     // a clip: never copied
      overlay("image", 0.25, 500, 1000),  // 16 wide: a copy of its own
      overlay("image", 0.5, 2000, 9000),  // cut at the end, 3000 ms
      overlay("image", 0.49, 0, 500),     // 31 is drawn 32 wide: the first copy
  };
  const fs::path segments = dir / "segments";
  fs::create_directories(segments);
  // Numbered by the first overlay that uses each copy: 0 for the 32 wide one and 2 for the 16 wide
  // one.
  const fs::path wide = segments / "overlay_000.pam", narrow = segments / "overlay_002.pam";
  {
    OverlayCopies copies(overlays, 64, 3000, segments);
    EXPECT_EQ(copies.For(0), wide);
    EXPECT_EQ(copies.For(1), std::nullopt);
    EXPECT_EQ(copies.For(2), narrow);
    EXPECT_TRUE(ReadFile(wide).starts_with("P7\nWIDTH 32\nHEIGHT 24\n"));
    EXPECT_TRUE(ReadFile(narrow).starts_with("P7\nWIDTH 16\nHEIGHT 12\n"));
    // 0.49 * 64 is 31.36, which ends up at the even width 32, so overlay 4 shares the copy of
    // overlay 0.
    EXPECT_EQ(copies.For(4), wide);
    // The narrow overlay runs from 500 to 1500 ms, so one millisecond before its end the copy must
    // still be there, and at 1500 it must go.
    copies.Done(1499);
    EXPECT_TRUE(fs::exists(wide));
    EXPECT_TRUE(fs::exists(narrow));
    copies.Done(1500);
    EXPECT_TRUE(fs::exists(wide));  // the overlay at 2 s still needs it
    EXPECT_FALSE(fs::exists(narrow));
    EXPECT_EQ(copies.For(3), wide);
    // The last overlay would run to 11000 ms but is cut to the 3000 ms total; without that cut its
    // copy would outlast the pass.
    copies.Done(3000);
    EXPECT_FALSE(fs::exists(wide));
    // A pass that starts over makes the copy again.
    EXPECT_EQ(copies.For(2), narrow);
    EXPECT_TRUE(fs::exists(narrow));
  }
  // Made again after its overlay had ended and not released by Done, so the destructor has to
  // remove it.
  EXPECT_FALSE(fs::exists(narrow));
}

}  // namespace
}  // namespace rb
