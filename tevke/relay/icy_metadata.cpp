// Picking the titles out of an ICY stream.
#include "tevke/relay/icy_metadata.h"

#include "tevke/common/single_byte_charset.h"
#include "tevke/common/utf8.h"

#include <algorithm>
#include <cctype>

namespace tevke::relay {
namespace {

constexpr std::string_view KEY = "StreamTitle='";

std::string as_utf8(std::string_view bytes) {
  if (utf8_valid(bytes)) return std::string(bytes);
  static const auto turkish = single_byte_charset("windows-1254");
  if (!turkish) return utf8_lossy(bytes);
  std::string text;
  for (const char c : bytes) {
    const std::int32_t cp = (*turkish)[static_cast<unsigned char>(c)];
    append_utf8(text, cp >= 0 ? static_cast<char32_t>(cp) : U'\uFFFD');
  }
  return text;
}

std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::optional<std::string> icy_stream_title(std::string_view block) {
  // blocks are padded to a multiple of 16 with NUL bytes
  const auto nul = block.find('\0');
  if (nul != std::string_view::npos) block = block.substr(0, nul);
  const auto at = block.find(KEY);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = block.substr(at + KEY.size());
  // A title may hold quotes ("Rock'n'Roll"): it ends at the quote of a "';" that ends
  // the block or comes before the next key ("StreamUrl='").
  std::size_t end = std::string_view::npos;
  for (std::size_t q = rest.find("';"); q != std::string_view::npos; q = rest.find("';", q + 1)) {
    const std::string_view after = rest.substr(q + 2);
    std::size_t letters = 0;
    while (letters < after.size() && std::isalpha(static_cast<unsigned char>(after[letters]))) ++letters;
    if (after.empty() || (letters > 0 && after.substr(letters).starts_with("='"))) {
      end = q;
      break;
    }
  }
  if (end == std::string_view::npos) {
    // no ";" after the last quote: up to that quote, else all of it
    end = rest.rfind('\'');
    if (end == std::string_view::npos) end = rest.size();
  }
  return std::string(rest.substr(0, end));
}

bool IcyMetadataReader::feed(std::string_view bytes) {
  bool found = false;
  while (!bytes.empty()) {
    if (!in_block_) {
      const std::size_t skip = std::min(sound_left_, bytes.size());
      sound_left_ -= skip;
      bytes.remove_prefix(skip);
      if (bytes.empty()) break;
      // the length byte
      block_left_ = static_cast<unsigned char>(bytes.front()) * std::size_t{16};
      bytes.remove_prefix(1);
      ++blocks_;
      block_.clear();
      in_block_ = block_left_ > 0;
      if (!in_block_) sound_left_ = interval_;
      continue;
    }
    const std::size_t take = std::min(block_left_, bytes.size());
    block_.append(bytes.substr(0, take));
    block_left_ -= take;
    bytes.remove_prefix(take);
    if (block_left_ > 0) break;
    in_block_ = false;
    sound_left_ = interval_;
    if (const auto title = icy_stream_title(block_)) {
      title_ = trimmed(as_utf8(*title));
      found = true;
    }
  }
  return found;
}

}  // namespace tevke::relay
