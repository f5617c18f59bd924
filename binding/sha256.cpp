/*
 * Hashes the bytes with one OpenSSL call and writes the digest in hexadecimal, throwing if OpenSSL
 * fails.
 */
#include "binding/sha256.hpp"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

namespace lirra {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("OpenSSL could not compute a SHA-256 digest");  // out of memory
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half goes first and zeros are kept, so 0x0A becomes "0a".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace lirra
