#include "core/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>

#include <fmt/format.h>

namespace rb {

std::string Sha256(std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Digesting memory with a built-in algorithm fails only when memory runs
  // out, which the rest of the program does not survive either.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    throw std::bad_alloc();
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length; feed it in whole 3-byte groups.
  constexpr std::size_t kChunk = 3 * (1 << 20);
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t length = std::min(kChunk, bytes.size() - at);
    std::string block(4 * ((length + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                        static_cast<int>(length));
    block.resize(static_cast<std::size_t>(written));
    out += block;
  }
  return out;
}

}  // namespace rb

namespace rb {
namespace {

// The value of a standard base64 letter, or -1.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  const std::size_t letters = text.size() - padding;
  // A symbol outside the alphabet is named first, wherever it stands.
  for (std::size_t at = 0; at < letters; ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (Base64Value(c) < 0) {
      if (c == '=') return Fail("Invalid padding");
      return Fail(fmt::format("Invalid symbol {}, offset {}.", c, at));
    }
  }
  if (text.size() % 4 != 0) return Fail("Invalid input length.");
  std::string out;
  out.reserve(letters / 4 * 3 + 2);
  std::uint32_t group = 0;
  int held = 0;
  for (std::size_t at = 0; at < letters; ++at) {
    group = (group << 6) | static_cast<std::uint32_t>(Base64Value(static_cast<unsigned char>(text[at])));
    if (++held == 4) {
      out.push_back(static_cast<char>((group >> 16) & 0xFF));
      out.push_back(static_cast<char>((group >> 8) & 0xFF));
      out.push_back(static_cast<char>(group & 0xFF));
      group = 0;
      held = 0;
    }
  }
  if (held == 2 || held == 3) {
    // The bits past the last whole byte must be zero, or two texts would
    // decode to the same bytes.
    const std::uint32_t spare_bits = held == 2 ? 4 : 2;
    if ((group & ((1u << spare_bits) - 1)) != 0) {
      const std::size_t last = letters - 1;
      return Fail(fmt::format("Invalid last symbol {}, offset {}.",
                              static_cast<unsigned char>(text[last]), last));
    }
    group >>= spare_bits;
    if (held == 3) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

}  // namespace rb
