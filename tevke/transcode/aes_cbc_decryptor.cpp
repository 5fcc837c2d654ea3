// AES-128-CBC through OpenSSL's EVP interface, which keeps the last block back until
// the end and checks the padding there.
#include "tevke/transcode/aes_cbc_decryptor.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>

namespace tevke::transcode {
namespace {

// Decrypts a stream of AES-128-CBC bytes in pieces of any size. from_hex turns the two hexadecimal
// texts into bytes through hex16 and constructs the object; feed then appends plain text as blocks
// are completed, and finish, called once after the last feed, delivers the block held back. The
// OpenSSL context in ctx_ carries the chaining and the incomplete block from call to call.
std::optional<std::array<std::uint8_t, 16>> hex16(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "2f" gives 2 * 16 + 15 = 47.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

EVP_CIPHER_CTX* cipher(void* ctx) { return static_cast<EVP_CIPHER_CTX*>(ctx); }

}  // namespace

std::optional<AesCbcDecryptor> AesCbcDecryptor::from_hex(std::string_view key, std::string_view iv) {
  const auto k = hex16(key), v = hex16(iv);
  if (!k || !v) return std::nullopt;
  return std::optional<AesCbcDecryptor>(std::in_place, *k, *v);
}

AesCbcDecryptor::AesCbcDecryptor(const std::array<std::uint8_t, 16>& key, const std::array<std::uint8_t, 16>& iv)
    : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_ || EVP_DecryptInit_ex(cipher(ctx_), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null does nothing.
    EVP_CIPHER_CTX_free(cipher(ctx_));
    throw std::runtime_error("AES-128 cannot be set up");
  }
}

AesCbcDecryptor::~AesCbcDecryptor() { EVP_CIPHER_CTX_free(cipher(ctx_)); }

AesCbcDecryptor::AesCbcDecryptor(AesCbcDecryptor&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

// The swap leaves the old context with `other`, whose destructor frees it.
AesCbcDecryptor& AesCbcDecryptor::operator=(AesCbcDecryptor&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

void AesCbcDecryptor::feed(std::string_view in, std::string& out) {
  const std::size_t at = out.size();
  // One call can write up to a block more than it is given, because of bytes kept from earlier.
  // Feeding 20 bytes yields 16 and keeps 4; 12 more complete a block, but it is held back as
  // possibly the last, so n is 0.
  out.resize(at + in.size() + 16);
  int n = 0;
  EVP_DecryptUpdate(cipher(ctx_), reinterpret_cast<unsigned char*>(out.data() + at), &n,
                    reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(at + static_cast<std::size_t>(n));
}

bool AesCbcDecryptor::finish(std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + 16);
  int n = 0;
  const bool ok = EVP_DecryptFinal_ex(cipher(ctx_), reinterpret_cast<unsigned char*>(out.data() + at), &n) == 1;
  // A last block ending in four padding bytes of value 4 adds 12 bytes. On failure `out` returns
  // to its former length, though text from earlier feeds stays in it.
  out.resize(at + static_cast<std::size_t>(ok ? n : 0));
  return ok;
}

}  // namespace tevke::transcode
