// The one way every feature opens and decodes a picture file. Paths to
// pictures come from the page, from the library and from downloads, so a
// named pipe, a device or a folder may stand where a picture should: opening
// never waits for a writer and anything but a regular file is refused at
// once. Decoding reads the file as it goes, through a small buffer, so the
// memory a picture costs is bounded by the decode limits, never by the size
// of the file.
//
// Thread-safe: a PictureFile is used by one thread at a time; it reads with
// pread, so it never depends on the descriptor's shared offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/input_file.h"
#include "picture/picture.h"

namespace rb {

// A picture is opened by the rule every user-named input follows (core's
// InputFile): a regular file only, never waiting on a pipe. Failure of Open:
// the reason alone, for the caller's sentence: the system's error text,
// "Is a directory (os error 21)" for a folder, or "it is a named pipe, not a
// regular file" and the like (NotARegularFileText).
using PictureFile = InputFile;

// The first `count` bytes of the file, fewer when it is shorter. Failure: the
// system's error text.
Result<std::string> ReadPictureHead(const PictureFile& file, std::size_t count = 16);

// Decodes the picture in the file, as DecodePicture does for bytes in memory.
// A read failure on the way answers DecodeFault::kUnreadable with the
// system's error text.
DecodeResult<Picture> DecodePictureFile(const PictureFile& file, const DecodeLimits& limits = {});

}  // namespace rb
