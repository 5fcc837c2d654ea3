// AES-128-CBC decryption of an HLS segment as its bytes arrive (the METHOD=AES-128 of
// an #EXT-X-KEY): whole blocks are decrypted at once, the last one waits for the end,
// where its PKCS#7 padding is removed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevke::transcode {

class AesCbcDecryptor {
 public:
  // `key` and `iv` as FFmpeg hands them to a crypto input: 32 hexadecimal digits each.
  // None when either is not that.
  static std::optional<AesCbcDecryptor> from_hex(std::string_view key, std::string_view iv);
  AesCbcDecryptor(const std::array<std::uint8_t, 16>& key, const std::array<std::uint8_t, 16>& iv);
  ~AesCbcDecryptor();
  AesCbcDecryptor(AesCbcDecryptor&& other) noexcept;
  AesCbcDecryptor& operator=(AesCbcDecryptor&& other) noexcept;
  AesCbcDecryptor(const AesCbcDecryptor&) = delete;

  // Appends what `in` completes to `out`.
  void feed(std::string_view in, std::string& out);
  // The last block without its padding; false when the padding is wrong (a wrong key).
  bool finish(std::string& out);

 private:
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX*
};

}  // namespace tevke::transcode
