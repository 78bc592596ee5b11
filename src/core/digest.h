// Digests and byte-to-text codings shared by subsystems: SHA-256 for cache
// names and key fingerprints. OpenSSL underneath. Thread-safe: stateless.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace rb {

// The 32-byte SHA-256 digest of `bytes`, as raw bytes. Running out of memory
// is the only failure OpenSSL can meet here; it throws std::bad_alloc.
std::string Sha256(std::string_view bytes);

// Lower-case hexadecimal, two digits per byte.
std::string HexLower(std::string_view bytes);

// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string encode_base64(std::string_view bytes);

// Strict standard base64: the RFC 4648 alphabet only, the length a multiple of
// four with the '=' padding the standard requires, no white space, no
// URL-safe letters, and no stray bits in the last symbol. Failure: what is
// wrong, "Invalid symbol {byte}, offset {n}.", "Invalid last symbol {byte},
// offset {n}.", "Invalid input length." or "Invalid padding".
Result<std::string> decode_base64(std::string_view text);

}  // namespace rb
