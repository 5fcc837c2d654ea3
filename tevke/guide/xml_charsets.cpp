// expat's handler for declared encodings it does not know, filled from the system's tables.
#include "tevke/guide/xml_charsets.h"

namespace tevke::guide {
namespace {

constexpr std::size_t NAME_SHOWN = 40;

// expat takes a set only when the bytes of markup (printable ASCII, tab, LF, CR) stand
// for themselves.
bool keeps_ascii(const ByteCharacters& table) {
  for (std::int32_t b = 0; b < 0x80; ++b) {
    const bool markup = (b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n' || b == '\r';
    if (markup && table[static_cast<std::size_t>(b)] != b) return false;
  }
  return true;
}

int XMLCALL on_unknown_encoding(void* data, const XML_Char* name, XML_Encoding* info) {
  const std::string_view declared = name ? std::string_view(name) : std::string_view();
  if (const auto table = xml_single_byte_set(declared)) {
    for (std::size_t b = 0; b < table->size(); ++b) info->map[b] = (*table)[b];
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
  }
  if (auto* refused = static_cast<std::string*>(data)) {
    refused->clear();
    for (const char c : declared) {
      if (refused->size() == NAME_SHOWN) break;
      if (c >= ' ' && c <= '~') refused->push_back(c);
    }
    if (refused->empty()) refused->push_back('?');
  }
  return XML_STATUS_ERROR;
}

}  // namespace

std::optional<ByteCharacters> xml_single_byte_set(std::string_view name) {
  auto table = single_byte_charset(name);
  if (!table || !keeps_ascii(*table)) return std::nullopt;
  // Bytes 0x80-0x9F that the set leaves undefined are read as the control characters of
  // the same number, as browsers read windows-1252 and its kin: such a byte is no reason
  // to give up on a guide (and UTF-8 declared as windows-1254 has them).
  for (std::size_t b = 0x80; b < 0xA0; ++b)
    if ((*table)[b] < 0) (*table)[b] = static_cast<std::int32_t>(b);
  return table;
}

void read_single_byte_charsets(XML_Parser parser, std::string* refused) {
  XML_SetUnknownEncodingHandler(parser, &on_unknown_encoding, refused);
}

}  // namespace tevke::guide
