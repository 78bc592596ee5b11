/*
 * Reads a picture from its open descriptor in two ways: a pread loop collects the first bytes, and
 * decoding hands the descriptor and size to a ByteSource that the codecs pull from.
 */
#include "picture/picture_file.h"

#include <unistd.h>

#include <cerrno>

#include "core/process.h"
#include "picture/codecs.h"

namespace rb {

Result<std::string> ReadPictureHead(const PictureFile& file, std::size_t count) {
  std::string head(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(file.fd(), head.data() + got, count - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsErrorText(errno));
    }
    // End of file: the resize below cuts off the zero bytes that were never filled.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

DecodeResult<Picture> DecodePictureFile(const PictureFile& file, const DecodeLimits& limits) {
  picture_internal::ByteSource source(file.fd(), file.size());
  return picture_internal::DecodeFromSource(source, limits);
}

}  // namespace rb
