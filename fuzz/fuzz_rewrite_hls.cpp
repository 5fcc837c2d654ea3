// Fuzzes the HLS playlist rewriter.
//
// Input: the base address (first line), a player query whose channel values make the
// link suffix through passthrough_query (second line), and the playlist (the rest,
// decoded as UTF-8 the way the proxy decodes it).
//
// Invariants:
//   - written in pieces, the rewrite makes the same text, of the size it counted first;
//   - the output ends with exactly one LF; it is a lone LF when the playlist has no
//     line with content, and otherwise holds no empty line;
//   - it has no more lines than the playlist;
//   - every line that is not a tag is a relay link ("/proxy?url=", only ASCII letters,
//     digits, "_.-~" and %XX escapes, then the suffix) or a reference of the playlist
//     left as it was (trimmed) because it resolves to no http or https address;
//   - the output equals a plain line-by-line rewrite: lines broken at LF, CR LF, CR, VT,
//     FF, 1C, 1D, 1E, U+0085, U+2028 and U+2029, trimmed, empty ones dropped, a leading
//     byte-order mark dropped; tags keep everything but the values of their URI="..."
//     attributes, and every reference, in a tag or on its own line, becomes its
//     resolution against the base, coded whole, when that is an http or https address.
//     This holds the rewriter's shortcuts (a base directory coded once, plain relative
//     references appended without resolving) to the general rule.
#include "support.h"

#include "tevke/common/query.h"
#include "tevke/common/text.h"
#include "tevke/common/url.h"
#include "tevke/common/utf8.h"
#include "tevke/relay/hls_rewrite.h"
#include "tevke/relay/unicode_space.h"
#include "tevke/relay/upstream_request.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kLinkPrefix = "/proxy?url=";

bool is_http(std::string_view s) {
  return tevke::starts_with_icase(s, "http://") || tevke::starts_with_icase(s, "https://");
}

bool link_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~' || c == '%';
}

// A link the rewriter made: the prefix, only unreserved bytes and escapes, the suffix.
bool is_relay_link(std::string_view line, std::string_view suffix) {
  if (!line.starts_with(kLinkPrefix) || !line.ends_with(suffix) ||
      line.size() < kLinkPrefix.size() + suffix.size())
    return false;
  const std::string_view coded = line.substr(kLinkPrefix.size(), line.size() - kLinkPrefix.size() - suffix.size());
  for (char c : coded)
    if (!link_byte(c)) return false;
  return true;
}

// The rule for one reference, without any shortcut.
std::string plain_proxify(std::string_view ref, std::string_view base, std::string_view suffix) {
  ref = tevke::relay::trim_unicode_space(ref);
  const std::string resolved = tevke::resolve_reference(base, ref);
  if (!is_http(resolved)) return std::string(ref);
  return std::string(kLinkPrefix) + tevke::percent_encode_unreserved(resolved) + std::string(suffix);
}

std::size_t break_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) return 1;
  if (s.substr(i, 2) == "\xC2\x85") return 2;
  if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") return 3;
  return 0;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = break_at(text, i)) {
      lines.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::string plain_rewrite(std::string_view text, std::string_view base, std::string_view suffix) {
  std::string out;
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    line = tevke::relay::trim_unicode_space(line);
    if (first) {
      // A byte-order mark (and white space around it) before the first content.
      while (true) {
        if (line.starts_with("\xEF\xBB\xBF")) {
          line.remove_prefix(3);
        } else if (const std::size_t n = tevke::relay::space_length_at(line, 0)) {
          line.remove_prefix(n);
        } else {
          break;
        }
      }
    }
    if (line.empty()) continue;
    first = false;
    if (line.front() == '#') {
      std::size_t pos = 0;
      while (true) {
        const auto match = line.find("URI=\"", pos);
        if (match == std::string_view::npos) break;
        const auto close = line.find('"', match + 5);
        if (close == std::string_view::npos) break;
        out.append(line.substr(pos, match + 5 - pos));
        out += plain_proxify(line.substr(match + 5, close - match - 5), base, suffix);
        out.push_back('"');
        pos = close + 1;
      }
      out.append(line.substr(pos));
    } else {
      out += plain_proxify(line, base, suffix);
    }
    out.push_back('\n');
  }
  return out.empty() ? "\n" : out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tevke::fuzz::Input in(data, size);
  const std::string_view base = in.line();
  const std::string suffix = tevke::relay::passthrough_query(tevke::parse_query(in.line()));
  const std::string text = tevke::utf8_lossy(in.rest());

  const std::string out = tevke::relay::rewrite_hls(text, base, suffix);

  FUZZ_CHECK(!out.empty() && out.back() == '\n');

  // The same text in pieces (of a size the input picks), of the size counted first.
  const tevke::relay::PlaylistRewrite rewrite(text, base, suffix);
  FUZZ_CHECK(rewrite.size() == out.size());
  const std::size_t piece = 1 + size % 61;
  std::string joined;
  rewrite.write(
      [&](std::string_view p) {
        FUZZ_CHECK(!p.empty() && p.size() <= std::max<std::size_t>(piece, 3));
        joined.append(p);
      },
      piece);
  FUZZ_CHECK(joined == out);
  const std::vector<std::string_view> input_lines = split_lines(text);
  std::vector<std::string_view> trimmed;
  for (std::string_view l : input_lines) trimmed.push_back(tevke::relay::trim_unicode_space(l));

  std::size_t out_lines = 0;
  if (out != "\n") {
    std::string_view rest = out;
    while (!rest.empty()) {
      const auto lf = rest.find('\n');
      const std::string_view line = rest.substr(0, lf);
      FUZZ_CHECK_WITH(!line.empty(), out);
      ++out_lines;
      if (line.front() != '#') {
        if (!is_relay_link(line, suffix)) {
          // Left as written: one of the playlist's own lines, and not a web address. (A
          // playlist line may itself look like a relay path; it is then checked here.)
          bool found = false;
          for (std::string_view t : trimmed) found = found || t.ends_with(line);
          FUZZ_CHECK_WITH(found, std::string(line));
          FUZZ_CHECK_WITH(!is_http(tevke::resolve_reference(base, line)), std::string(line));
        }
      }
      rest.remove_prefix(lf + 1);
    }
  }
  FUZZ_CHECK(out_lines <= input_lines.size());

  const std::string expected = plain_rewrite(text, base, suffix);
  FUZZ_CHECK_WITH(out == expected, out + "\n<>\n" + expected);
  return 0;
}
