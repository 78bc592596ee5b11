/*
 * Exercises the visual_thumb and video_frame commands together with the naming, thumbnail and log
 * helpers beside them. A fixture gives its tests a library in a temporary folder and a program
 * bound to it; a test puts files there, calls a command by name, then checks the JSON answer and
 * often what lies under .thumbs. Thumbnail names hash the resolved path, size and modification
 * time, so expected names are worked out from the file as it stands. Frame grabs run against a
 * real ffmpeg in one test and against small bash scripts in others.
 */
#include "projects/thumbs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/command_table.h"
#include "core/ffmpeg.h"
#include "core/settings.h"
#include "picture/fixtures.h"
#include "picture/picture.h"
#include "support/invoke.h"
#include "support/test_program.h"
#include "support/temp_dir.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::InvokeCommand;
using rb::testing::ReadFile;
using rb::testing::TempDir;
using rb::testing::WriteFile;

// A JPEG of one colour.
std::string JpegOfSize(uint32_t width, uint32_t height) {
  // size_t{width} widens the whole product, so the buffer length isn't computed in 32 bits. At
  // three bytes a pixel, 16001 x 1 gives 48003 bytes, each with the value 90.
  RgbPicture picture{width, height, std::vector<uint8_t>(size_t{width} * height * 3, 90)};
  Result<std::string> jpeg = EncodeJpeg(picture, 90);
  // An ASSERT can't be used in a function that returns a value, so a failed encode marks the test
  // as failed and goes on with an empty string.
  EXPECT_TRUE(jpeg.has_value());
  return jpeg.value_or("");
}

// Sorted because a directory is listed in no promised order. The error_code overload makes a
// folder that doesn't exist give an empty list instead of throwing, so checks for "no files" hold
// whether or not .thumbs was ever created.
std::vector<std::string> FileNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Uses stat and not lstat, so a link gives the size and time of the file it leads to. When the
// call fails the test is marked as failed and the zeroed struct is returned.
struct stat StatOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status;
}

// Checks that `answer` names a JPEG of `size` in the library's thumbnail
// folder, under the cache name of `source` as it is now.
void ExpectThumbnailOf(const Result<Json>& answer, const fs::path& library,
                       const fs::path& source, PictureSize size) {
  // A failed ASSERT here leaves only this helper; the calling test carries on with its next
  // statement.
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  const fs::path thumb = answer->get<std::string>();
  // The expected name is computed at this moment, from the resolved path and a new stat. The
  // source must therefore not be touched between the request and this check, or the two names
  // differ.
  EXPECT_EQ(thumb, library / ".thumbs" / thumb_file_name(fs::canonical(source), StatOf(source)));
  const std::string bytes = ReadFile(thumb);
  EXPECT_EQ(DetectPictureFormat(bytes), PictureFormat::kJpeg);
  DecodeResult<Picture> decoded = DecodePicture(bytes);
  ASSERT_TRUE(decoded.has_value());
  // The outer parentheses keep the comma inside the braces from being taken as a separator between
  // macro arguments.
  EXPECT_EQ((PictureSize{decoded->width, decoded->height}), size);
}

// Points the library at a fresh folder and binds the two commands.
rb::testing::TestProgramOptions LibraryAt(const fs::path& library) {
  rb::testing::TestProgramOptions options;
  options.library_root = library;
  return options;
}

// Runs requests through the command layer by name and JSON arguments, so argument parsing and
// error texts are tested along with the work itself. Each test gets its own instance, hence its
// own library and an empty cache.
class ThumbsTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so program_ is handed the library's path before this call
  // makes the folder.
  void SetUp() override { fs::create_directories(library_); }

  Result<Json> Thumb(const fs::path& path) {
    return program_.Invoke("visual_thumb", Json{{"path", path.string()}});
  }
  // The time travels in milliseconds under the key "atMs"; the conversion to the seconds ffmpeg
  // expects happens behind the command.
  Result<Json> Frame(const fs::path& path, uint64_t at_ms) {
    return program_.Invoke("video_frame", Json{{"path", path.string()}, {"atMs", at_ms}});
  }

  // The order of these three members matters: library_ is derived from root_, and program_ takes
  // library_. Members are destroyed in reverse, so the program goes before the folder it works in.
  TempDir root_;
  fs::path library_ = root_ / "library";
  rb::testing::TestProgram program_{LibraryAt(library_)};
};

// The longer side becomes 256 and the other keeps the proportion, upwards as well as downwards:
// 1000 x 500 is scaled by 0.256 to 256 x 128, and 100 x 50 by 2.56 to the same size. For 300 x 1
// the height works out at about 0.85, and the answer must still have one row of pixels.
TEST_F(ThumbsTest, ThumbnailFitsTheBox) {
  struct Row {
    const char* name;
    uint32_t width, height;
    PictureSize thumb;
  } rows[] = {
      {"wide picture shrunk", 1000, 500, {256, 128}},
      {"small picture enlarged", 100, 50, {256, 128}},
      {"one row stays one row", 300, 1, {256, 1}},
      {"exact box still re-encoded", 256, 256, {256, 256}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path picture = library_ / "p1" / "visuals" / (std::string(row.name) + ".jpg");
    WriteFile(picture, JpegOfSize(row.width, row.height));
    Result<Json> answer = Thumb(picture);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    const fs::path thumb = answer->get<std::string>();
    // The cache is flat: the picture lies in p1/visuals, yet its thumbnail goes straight into
    // .thumbs. Pictures from different folders are kept apart by the hash in the name alone.
    EXPECT_EQ(thumb.parent_path(), library_ / ".thumbs");
    EXPECT_TRUE(std::regex_match(thumb.filename().string(), std::regex("[0-9a-f]{32}\\.jpg")));
    const std::string bytes = ReadFile(thumb);
    EXPECT_EQ(DetectPictureFormat(bytes), PictureFormat::kJpeg);
    DecodeResult<Picture> decoded = DecodePicture(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ((PictureSize{decoded->width, decoded->height}), row.thumb);
  }
  // One file for each row means that no two pictures shared a name and that no temporary file
  // stayed behind.
  EXPECT_EQ(FileNames(library_ / ".thumbs").size(), std::size(rows));
}

// A JPEG under a .png name must work, so the format has to come from the leading bytes and not
// from the extension. The 20 x 10 picture is enlarged to 256 x 128.
TEST_F(ThumbsTest, PictureIsRecognisedByItsContent) {
  const fs::path picture = library_ / "named-wrongly.png";
  WriteFile(picture, JpegOfSize(20, 10));
  ExpectThumbnailOf(Thumb(picture), library_, picture, {256, 128});
}

// Covers a path that doesn't resolve, a path that resolves outside the library, and a file that
// can't be read as a picture. Each has its own wording, and none may leave anything in the cache
// folder.
TEST_F(ThumbsTest, RefusalsLeaveNoFileBehind) {
  fs::create_directories(root_ / "library2");
  WriteFile(root_ / "outside.jpg", JpegOfSize(4, 4));
  // The path of library2 begins with the whole path of the library. A plain comparison of leading
  // characters would accept this file; only a comparison by path components refuses it.
  WriteFile(root_ / "library2" / "sibling.jpg", JpegOfSize(4, 4));
  fs::create_symlink(root_ / "outside.jpg", library_ / "link-out.jpg");
  WriteFile(library_ / "notes.png", "just some words, not a picture");
  fs::create_directories(library_ / "folder.png");
  // One pixel beyond the 16000 that a side may have. The other side is 1, so these are small files
  // and it is the length of the side that gets them refused, not the pixel count.
  WriteFile(library_ / "wide.jpg", JpegOfSize(16001, 1));
  WriteFile(library_ / "tall.jpg", JpegOfSize(1, 16001));

  struct Row {
    const char* name;
    fs::path path;
    std::string answer;  // a trailing "*" matches any rest
  } rows[] = {
      {"missing file", library_ / "missing.jpg",
       "no such visual: No such file or directory (os error 2)"},
      {"outside the library", root_ / "outside.jpg",
       "only visuals in the library can be thumbnailed"},
      {"sibling folder sharing the name's start", root_ / "library2" / "sibling.jpg",
       "only visuals in the library can be thumbnailed"},
      {"link inside pointing out", library_ / "link-out.jpg",
       "only visuals in the library can be thumbnailed"},
      {"folder named as a picture", library_ / "folder.png",
       "could not open the picture: Is a directory (os error 21)"},
      {"text named as a picture", library_ / "notes.png", "could not decode the picture: *"},
      {"wider than the limit", library_ / "wide.jpg", "could not decode the picture: *"},
      {"taller than the limit", library_ / "tall.jpg", "could not decode the picture: *"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Json> answer = Thumb(row.path);
    ASSERT_FALSE(answer.has_value());
    if (row.answer.ends_with('*')) {
      const std::string start = row.answer.substr(0, row.answer.size() - 1);
      EXPECT_TRUE(answer.error().message.starts_with(start)) << answer.error().message;
      // A starred row also demands some text after the prefix, so a decoder error with an empty
      // reason fails the test.
      EXPECT_GT(answer.error().message.size(), start.size());
    } else {
      EXPECT_EQ(answer.error().message, row.answer);
    }
  }
  EXPECT_EQ(FileNames(library_ / ".thumbs"), std::vector<std::string>{});
}

// Whatever a file in the library holds, the answer comes at once: a named
// pipe, a device, sparse files of gigabytes behind a picture signature,
// pictures that declare 16000 x 16000 in a few bytes, cut and bit-flipped
// pictures. Only a picture whose pixels are there gives a thumbnail.
TEST_F(ThumbsTest, HostileFilesAreAnsweredAtOnce) {
  using namespace rb::testing;
  // Returns the path it wrote, which lets the table below create its files while its rows are
  // being initialised.
  auto file = [&](const std::string& name, const std::string& bytes) {
    WriteFile(library_ / name, bytes);
    return library_ / name;
  };
  // Writes only the head and then extends the file. The added part reads as zeros and, on a file
  // system with sparse files, takes up no disk space, so a 3 GiB row is cheap to set up.
  auto sparse = [&](const std::string& name, const std::string& head, std::uint64_t size) {
    const fs::path path = file(name, head);
    fs::resize_file(path, size);
    return path;
  };
  // Opening a pipe for reading normally waits until some process opens it for writing. No one does
  // here, so a plain open would hang the test; the file type has to be noticed without such a
  // wait.
  ASSERT_EQ(::mkfifo((library_ / "pipe.jpg").c_str(), 0600), 0);
  // The link itself lies in the library, but it resolves to a path outside, so the expected answer
  // is the one about location and not one about the file type.
  fs::create_symlink("/dev/zero", library_ / "zero.png");
  const std::string jpeg = JpegOfSize(64, 48);
  const std::string png = EncodePng(SamplePicture());
  std::string flipped = jpeg;
  // Flips one bit in every 97th byte, from offset 200 on. The first 200 bytes stay as they were,
  // so the data still starts as a JPEG and the damage comes later.
  for (std::size_t i = 200; i < flipped.size(); i += 97) flipped[i] ^= 0x10;

  // A 64-bit constant, because 3 * kGiB is 3221225472 and doesn't fit a signed 32-bit integer.
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  // The four bytes after RIFF are its little-endian length field, here 4294967294. That is more
  // than the 3 GiB of the largest file, so the header claims more data than either WebP row has.
  const std::string riff = "RIFF\xFE\xFF\xFF\xFFWEBP";
  struct Row {
    const char* name;
    fs::path path;
    std::string answer;  // a trailing "*" matches any rest; empty: a thumbnail
    // The default fits the 64 x 48 JPEG, which is enlarged four times to 256 x 192. The square GIF
    // canvas gives its own size.
    PictureSize thumb = {256, 192};
  } rows[] = {
      {"named pipe", library_ / "pipe.jpg",
       "could not open the picture: it is a named pipe, not a regular file"},
      {"link to /dev/zero", library_ / "zero.png",
       "only visuals in the library can be thumbnailed"},
      {"1 GiB of zeros after a JPEG signature", sparse("1.jpg", "\xFF\xD8\xFF", kGiB),
       "could not decode the picture: damaged JPEG data: no picture data within the first "
       "67108864 bytes"},
      {"3 GiB of zeros after a JPEG signature", sparse("3.jpg", "\xFF\xD8\xFF", 3 * kGiB),
       "could not decode the picture: damaged JPEG data: no picture data within the first "
       "67108864 bytes"},
      {"1 GiB after a PNG signature", sparse("1.png", png.substr(0, 8), kGiB),
       "could not decode the picture: damaged PNG data: *"},
      {"3 GiB after a PNG signature", sparse("3.png", png.substr(0, 8), 3 * kGiB),
       "could not decode the picture: damaged PNG data: *"},
      {"1 GiB after a GIF signature", sparse("1.gif", "GIF89a", kGiB),
       "could not decode the picture: damaged GIF data: *"},
      {"3 GiB after a GIF signature", sparse("3.gif", "GIF89a", 3 * kGiB),
       "could not decode the picture: damaged GIF data: *"},
      {"1 GiB after a WebP signature", sparse("1.webp", riff, kGiB),
       "could not decode the picture: damaged WebP data: *"},
      {"3 GiB after a WebP signature", sparse("3.webp", riff, 3 * kGiB),
       "could not decode the picture: damaged WebP data: *"},
      {"1 GiB after a BMP signature", sparse("1.bmp", "BM", kGiB),
       "could not decode the picture: BMP headers of 0 bytes are not supported"},
      {"3 GiB after a BMP signature", sparse("3.bmp", "BM", 3 * kGiB),
       "could not decode the picture: BMP headers of 0 bytes are not supported"},
      {"PNG declaring 16000 x 16000", file("d.png", PngDeclaring(16000, 16000)),
       "could not decode the picture: damaged PNG data: *"},
      {"GIF declaring 16000 x 16000", file("d.gif", GifDeclaring(16000, 16000)),
       "could not decode the picture: damaged GIF data: *"},
      {"JPEG declaring 16000 x 16000", file("d.jpg", JpegDeclaring(16000, 16000)),
       "could not decode the picture: damaged JPEG data: *"},
      {"WebP declaring 16000 x 16000", file("d.webp", WebpDeclaring(16000, 16000)),
       "could not decode the picture: damaged WebP data: *"},
      {"one pixel on a 16000 x 16000 GIF canvas",
       file("canvas.gif", GifWithOnePixelOn(16000, 16000)), "", {256, 256}},
      {"JPEG cut in half", file("half.jpg", jpeg.substr(0, jpeg.size() / 2)),
       "could not decode the picture: damaged JPEG data: *"},
      {"PNG cut in half", file("half.png", png.substr(0, png.size() / 2)),
       "could not decode the picture: damaged PNG data: *"},
      {"JPEG with flipped bits", file("flipped.jpg", flipped), "*"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Json> answer = Thumb(row.path);
    // A bare "*" accepts either outcome, since a decoder may or may not get through the flipped
    // bits. If there is a thumbnail, it must decode at the expected size; if there is an error,
    // the prefix compared below is empty and any message passes.
    if (row.answer.empty() || (row.answer == "*" && answer.has_value())) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      DecodeResult<Picture> thumb = DecodePicture(ReadFile(answer->get<std::string>()));
      ASSERT_TRUE(thumb.has_value());
      EXPECT_EQ((PictureSize{thumb->width, thumb->height}), row.thumb)
          << thumb->width << "x" << thumb->height;
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    if (row.answer.ends_with('*')) {
      const std::string start = row.answer.substr(0, row.answer.size() - 1);
      EXPECT_TRUE(answer.error().message.starts_with(start)) << answer.error().message;
    } else {
      EXPECT_EQ(answer.error().message, row.answer);
    }
  }
}

// What counts is where a path leads, not where it starts. The mirror case, a link inside the
// library that points out, is refused in RefusalsLeaveNoFileBehind.
TEST_F(ThumbsTest, LinkFromOutsideIntoTheLibraryIsAccepted) {
  WriteFile(library_ / "inside.jpg", JpegOfSize(8, 8));
  fs::create_symlink(library_ / "inside.jpg", root_ / "link-in.jpg");
  // Named after the picture the link leads to, as a request for it would be.
  const Result<Json> answer = Thumb(root_ / "link-in.jpg");
  ExpectThumbnailOf(answer, library_, library_ / "inside.jpg", {256, 256});
  // The direct request must give the very same answer, and the single file counted next shows that
  // link and target share one cache entry.
  EXPECT_EQ(Thumb(library_ / "inside.jpg"), answer);
  EXPECT_EQ(FileNames(library_ / ".thumbs").size(), 1u);
}

// The name is the whole cache check: if a file with the computed name exists it is answered, and a
// changed picture gets a new name instead of overwriting the old file.
TEST_F(ThumbsTest, CachedThumbnailIsReusedUntilThePictureChanges) {
  const fs::path picture = library_ / "p.jpg";
  WriteFile(picture, JpegOfSize(40, 20));
  Result<Json> first = Thumb(picture);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const fs::path first_thumb = first->get<std::string>();

  // Nothing is decoded for a cached thumbnail: a marker put in its place stays.
  WriteFile(first_thumb, "cached");
  Result<Json> again = Thumb(picture);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get<std::string>(), first_thumb.string());
  EXPECT_EQ(ReadFile(first_thumb), "cached");

  // New contents change the size or modification time that goes into the name. The old thumbnail
  // isn't removed, so the marker is still there and the folder ends with two files.
  WriteFile(picture, JpegOfSize(60, 20));
  Result<Json> changed = Thumb(picture);
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->get<std::string>(), first_thumb.string());
  EXPECT_EQ(ReadFile(first_thumb), "cached");
  EXPECT_EQ(FileNames(library_ / ".thumbs").size(), 2u);
}

// Six threads ask for the same uncached picture at once. Each must get the path of a complete
// JPEG, which rules out writing straight to the final name where another request could read half a
// file.
TEST_F(ThumbsTest, ConcurrentRequestsAnswerWholeFiles) {
  const fs::path picture = library_ / "shared.jpg";
  WriteFile(picture, JpegOfSize(900, 600));
  // Sized before the first thread starts and not resized afterwards, so the references held by the
  // threads stay valid and each thread writes only its own element.
  std::vector<Result<fs::path>> answers(6);
  std::vector<std::thread> threads;
  for (auto& answer : answers) {
    threads.emplace_back([this, &answer, &picture] {
      answer = make_thumbnail(program_.folders(), picture);
      // Read at once, while other requests may still be writing.
      if (answer && !DecodePicture(ReadFile(*answer))) answer = std::unexpected(Error("partial"));
    });
  }
  // All threads are joined before the answers are read, so the checks below don't race with the
  // writes.
  for (std::thread& thread : threads) thread.join();
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(*answer, *answers[0]);
  }
  // Exactly one name may remain, so no request leaves a temporary file behind.
  EXPECT_EQ(FileNames(library_ / ".thumbs"),
            std::vector<std::string>{answers[0]->filename().string()});
}

// The expected names are fixed hashes, so a change to what is hashed, or how, shows up here; such
// a change would also orphan thumbnails already cached. A time of 1 s and 2'999'999 ns counts as 2
// ms past the second, not 3. Second 0 is a real time and is hashed, while second -1 is left out.
TEST(ThumbFileName, HashesPathSizeAndModificationTime) {
  struct Row {
    const char* name;
    std::string path;
    off_t size;
    time_t seconds;
    long nanoseconds;
    const char* expected;
  } rows[] = {
      {"milliseconds truncated", "/x", 3, 1, 2'999'999, "2a3cd86879438d29c3741c66b9b54697.jpg"},
      {"epoch itself is hashed", "/x", 3, 0, 0, "91bdb4e581c48bb11de1d2810611061b.jpg"},
      {"before the epoch leaves the time out", "/x", 3, -1, 0,
       "3353180b774d0ff4961249c4efd764f5.jpg"},
      {"invalid UTF-8 hashed as U+FFFD", "/\xff", 3, 1, 2'000'000,
       "2be12f694f429a24bd57365ff1fa7351.jpg"},
      {"large size and time", "/lib/a.png", 1234567890123, 1700000000, 123'456'789,
       "ad9a88bb89c5c118af7fedd534ac7dbe.jpg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Zeroed first; the rows then set only the size and the modification time, the two fields the
    // name depends on.
    struct stat status {};
    status.st_size = row.size;
    status.st_mtim.tv_sec = row.seconds;
    status.st_mtim.tv_nsec = row.nanoseconds;
    EXPECT_EQ(thumb_file_name(row.path, status), row.expected);
  }
}

// The contents "abc" are no picture, which doesn't matter: the name comes from the path and the
// stat result, and nothing is decoded. The test changes one ingredient at a time.
TEST_F(ThumbsTest, CacheNameFollowsTheFileNotThePath) {
  const fs::path picture = library_ / "a.jpg";
  WriteFile(picture, "abc");
  fs::create_symlink(picture, library_ / "link.jpg");
  const std::string name = thumb_file_name(fs::canonical(picture), StatOf(picture));

  const fs::path via_link = fs::canonical(library_ / "link.jpg");
  EXPECT_EQ(thumb_file_name(via_link, StatOf(via_link)), name);

  // The bytes and size stay the same, so only the modification time can change the name. Five
  // seconds is far above the millisecond steps in which the time is hashed.
  fs::last_write_time(picture, fs::last_write_time(picture) + std::chrono::seconds(5));
  EXPECT_NE(thumb_file_name(fs::canonical(picture), StatOf(picture)), name);

  fs::copy_file(picture, library_ / "b.jpg");
  // Gives the copy the original's time. With equal size and time, the path is the only thing left
  // to tell the two names apart.
  fs::last_write_time(library_ / "b.jpg", fs::last_write_time(picture));
  EXPECT_NE(thumb_file_name(fs::canonical(library_ / "b.jpg"), StatOf(library_ / "b.jpg")),
            thumb_file_name(fs::canonical(picture), StatOf(picture)));
}

// Needs a working ffmpeg, which also makes the clip: three seconds of a 320 x 240 test pattern at
// 25 frames a second. A request at 2500 ms falls inside it, one at 10'000 ms beyond its end.
TEST_F(ThumbsTest, FrameOfAVideo) {
  const fs::path clip = library_ / "p1" / "media" / "clip.mp4";
  fs::create_directories(clip.parent_path());
  Result<FfmpegRun> made = run_ffmpeg(program_.app(),
      {"-f", "lavfi", "-i", "testsrc=d=3:s=320x240:r=25", "-pix_fmt", "yuv420p", clip.string()});
  // A run that started is not yet a run that succeeded: has_value() covers the first and ok the
  // second, so the message is taken from the log or from the error accordingly.
  ASSERT_TRUE(made.has_value() && made->ok) << (made ? made->log : made.error().message);
  const fs::path frames = library_ / ".thumbs" / "frames";

  Result<Json> frame = Frame(clip, 2500);
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  const fs::path path = frame->get<std::string>();
  EXPECT_EQ(path.parent_path(), frames);
  // The requested time is part of the name, so different moments of one video are cached side by
  // side.
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("[0-9a-f]{32}-2500\\.jpg")));
  DecodeResult<Picture> decoded = DecodePicture(ReadFile(path));
  ASSERT_TRUE(decoded.has_value());
  // The frame keeps the video's own 320 x 240; it isn't fitted into the 256-pixel box used for
  // thumbnails.
  EXPECT_EQ((PictureSize{decoded->width, decoded->height}), (PictureSize{320, 240}));

  Result<Json> cached = Frame(clip, 2500);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->get<std::string>(), path.string());

  Result<Json> past_end = Frame(clip, 10'000);
  ASSERT_FALSE(past_end.has_value());
  EXPECT_TRUE(past_end.error().message.starts_with("could not read a frame of that video: "))
      << past_end.error().message;
  // Only the first frame's file may be there, so the failed request past the end left nothing.
  EXPECT_EQ(FileNames(frames), std::vector<std::string>{path.filename().string()});
}

// A line feed ends a line and takes one carriage return directly before it along. So
// "a\r\nlast\r\n" gives "last", while "a\n\n" gives an empty text because its last line is empty,
// not "a".
TEST(LastLogLine, SplitsAtLineFeeds) {
  struct Row {
    const char* name;
    std::string log;
    std::string line;
  } rows[] = {
      {"empty log", "", ""},
      {"final line feed starts no line", "a\nlast\n", "last"},
      {"carriage return before the line feed dropped", "a\r\nlast\r\n", "last"},
      {"carriage return without a line feed kept", "a\nlast\r", "last\r"},
      {"empty last line", "a\n\n", ""},
      {"no line feed at all", "only", "only"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(LastLogLine(row.log), row.line);
  }
}

// A stand-in ffmpeg that records its arguments, prints a chosen log and
// writes its output file only when asked.
TEST_F(ThumbsTest, FrameGrabArgumentsAndFailures) {
  TempDir bin;
  const fs::path clip = library_ / "p1" / "media" / "clip.mp4";
  WriteFile(clip, "not really a video");
  const fs::path frames = library_ / ".thumbs" / "frames";
  // Success takes both exit code 0 and an output file; the third and fourth rows each lack one of
  // them. Every row asks for a different time, so none can be answered from another row's cached
  // frame.
  struct Row {
    const char* name;
    uint64_t at_ms;
    // The milliseconds written as seconds with exactly three decimals: 1501 becomes 1.501 and 0
    // becomes 0.000.
    const char* seconds;
    std::string log;
    int exit_code;
    bool writes;
    std::string answer;  // empty: the frame's path
  } rows[] = {
      {"frame written", 2500, "2.500", "fine\n", 0, true, ""},
      {"start of the video", 0, "0.000", "fine\n", 0, true, ""},
      {"exit 0 without a file", 1500, "1.500", "first\nno frame here\r\n", 0, false,
       "could not read a frame of that video: no frame here"},
      {"non-zero exit with a file", 1501, "1.501", "bad\n", 1, true,
       "could not read a frame of that video: bad"},
      {"log ending in a bare carriage return", 1502, "1.502", "x\nend\r", 1, false,
       "could not read a frame of that video: end\r"},
      {"empty log", 1503, "1.503", "", 1, false, "could not read a frame of that video: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The log goes through a file and cat, so its carriage returns and missing line feeds reach
    // stderr unchanged, without any shell quoting.
    WriteFile(bin / "log", row.log);
    // The script writes its arguments one to a line and treats the last one as the output path. It
    // names bash because "${@: -1}" is not part of plain sh.
    WriteFile(bin / "ffmpeg", "#!/bin/bash\nprintf '%s\\n' \"$@\" > '" + (bin / "args").string() +
                                  "'\n" + "cat '" + (bin / "log").string() + "' >&2\n" +
                                  (row.writes ? "printf jpeg > \"${@: -1}\"\n" : "") + "exit " +
                                  std::to_string(row.exit_code) + "\n");
    ::chmod((bin / "ffmpeg").c_str(), 0755);
    program_.app().companion_dir = bin.path();
    Result<Json> answer = Frame(clip, row.at_ms);
    std::vector<std::string> args;
    {
      std::string text = ReadFile(bin / "args");
      std::size_t start = 0;
      // printf ended every argument with a line feed, so a piece is added at each one and no
      // remainder is left after the last.
      for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        args.push_back(text.substr(start, end - start));
      }
    }
    // Eleven leading arguments and the output path. This has to be an ASSERT, since args[11] is
    // read below.
    ASSERT_EQ(args.size(), 12u);
    // -ss stands before -i, which makes ffmpeg seek in the input instead of decoding and
    // discarding everything up to that time. The clip is passed by its resolved path.
    const std::vector<std::string> head = {"-nostdin",
                                           "-hide_banner",
                                           "-y",
                                           "-ss",
                                           row.seconds,
                                           "-i",
                                           fs::canonical(clip).string(),
                                           "-frames:v",
                                           "1",
                                           "-q:v",
                                           "2"};
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 11), head);
    EXPECT_EQ(fs::path(args[11]).parent_path(), frames);
    // ffmpeg writes to a temporary name in the same folder as the final frame. It still ends in
    // .jpg, from which ffmpeg picks the output format.
    EXPECT_TRUE(args[11].ends_with(".part.jpg")) << args[11];
    if (row.answer.empty()) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      const fs::path frame = answer->get<std::string>();
      EXPECT_TRUE(
          std::regex_match(frame.filename().string(),
                           std::regex("[0-9a-f]{32}-" + std::to_string(row.at_ms) + "\\.jpg")));
      EXPECT_EQ(ReadFile(frame), "jpeg");
      // Removed so that the folder check below can demand an empty folder after every row. For the
      // row that fails with a file written, that check shows the partial file was deleted.
      fs::remove(frame);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().message, row.answer);
    }
    EXPECT_EQ(FileNames(frames), std::vector<std::string>{});
  }
}

// ffmpeg that can't be started answers its runner's sentence as it is; a
// temporary file that can't be created is ffmpeg failing to write its frame.
TEST(FrameGrab, FailuresOutsideTheVideo) {
  TempDir root;
  // Deep enough that the frame's name still fits a path while its temporary
  // file's longer name does not.
  fs::path library = root.path();
  // Linux allows 4095 bytes of path before the terminator. "/.thumbs/frames/" adds 16 to 4029, and
  // the frame's name, 32 hex digits with "-7.jpg", another 38, which makes 4083. That leaves room
  // for the frame, but not for a temporary name of more than 50 characters.
  const std::size_t wanted = 4029;
  while (library.native().size() < wanted) {
    // The 1 is the separator that /= puts in. From a 20-character root, 19 parts of 200 reach
    // 3839, and the last part gets 189 characters to land on 4029. Parts stop at 200 because a
    // single file name may have at most 255 bytes.
    const std::size_t left = wanted - library.native().size() - 1;
    library /= std::string(std::min<std::size_t>(left, 200), 'd');
  }
  ASSERT_EQ(library.native().size(), wanted);
  const fs::path clip = library / "clip.mp4";
  WriteFile(clip, "not really a video");
  TempDir empty;
  TempDir bin;
  // When bash can't open the output it prints the system's reason to stderr and the script exits
  // with 1, so that reason ends the log from which the answer is made.
  WriteFile(bin / "ffmpeg", "#!/bin/bash\nprintf jpeg > \"${@: -1}\" || exit 1\n");
  ::chmod((bin / "ffmpeg").c_str(), 0755);
  struct Row {
    const char* name;
    fs::path companions;
    std::string begins;
    std::string ends;
  } rows[] = {
      {"no ffmpeg beside the program", empty.path(),
       "failed to run ffmpeg: No such file or directory (os error 2)", ""},
      {"temporary file can't be created", bin.path(), "could not read a frame of that video: ",
       "File name too long"},
  };
  rb::testing::TestProgram program(LibraryAt(library));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    program.app().companion_dir = row.companions;
    Result<Json> answer =
        program.Invoke("video_frame", Json{{"path", clip.string()}, {"atMs", 7}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().message.starts_with(row.begins)) << answer.error().message;
    EXPECT_TRUE(answer.error().message.ends_with(row.ends)) << answer.error().message;
    // Every text ends with an empty string, so the check above proves nothing for such a row; here
    // the whole message is compared instead.
    if (row.ends.empty()) {
      EXPECT_EQ(answer.error().message, row.begins);
    }
    EXPECT_EQ(FileNames(library / ".thumbs" / "frames"), std::vector<std::string>{});
  }
}

TEST_F(ThumbsTest, FrameRefusals) {
  WriteFile(root_ / "outside.mp4", "not looked at");
  fs::create_symlink(root_ / "outside.mp4", library_ / "link-out.mp4");
  // The pipe lies inside the library and so passes the location check. It must be refused by its
  // type, because opening it to read would wait for a writer.
  ASSERT_EQ(::mkfifo((library_ / "pipe.mp4").c_str(), 0600), 0);
  struct Row {
    const char* name;
    fs::path path;
    const char* answer;
  } rows[] = {
      {"missing file", library_ / "missing.mp4",
       "no such video: No such file or directory (os error 2)"},
      {"outside the library", root_ / "outside.mp4", "only videos in the library can be read"},
      {"link inside pointing out", library_ / "link-out.mp4",
       "only videos in the library can be read"},
      {"named pipe", library_ / "pipe.mp4",
       "could not read a frame of that video: it is a named pipe, not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Json> answer = Frame(row.path, 0);
    ASSERT_FALSE(answer.has_value());
    // Whole messages are compared: a path that doesn't resolve, one that leads outside and one of
    // the wrong type must each be told apart.
    EXPECT_EQ(answer.error().message, row.answer);
  }
}

}  // namespace
}  // namespace rb
