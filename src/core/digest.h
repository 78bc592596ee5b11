// Digests and byte-to-text codings shared by subsystems: SHA-256 for cache
// names and key fingerprints. OpenSSL underneath. Thread-safe: stateless.
#pragma once

#include <string>
#include <string_view>

namespace rb {

// The 32-byte SHA-256 digest of `bytes`, as raw bytes. Running out of memory
// is the only failure OpenSSL can meet here; it throws std::bad_alloc.
std::string Sha256(std::string_view bytes);

// Lower-case hexadecimal, two digits per byte.
std::string HexLower(std::string_view bytes);

// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string encode_base64(std::string_view bytes);

}  // namespace rb
