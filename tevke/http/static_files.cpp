// The application's static files: normalisation, containment and content types.
#include "tevke/http/static_files.h"

#include "tevke/common/paths.h"
#include "tevke/common/query.h"
#include "tevke/common/text.h"
#include "tevke/common/utf8.h"

#include <stdexcept>
#include <system_error>
#include <vector>

namespace tevke::http {
namespace {

// Turns a request path into a file under the web root and then into a reply. The path is
// percent-decoded first and normalised afterwards, so escaped dots and slashes count like plain
// ones. The result is joined to the root, resolved through its links and compared with the root
// once more, because the text step alone cannot see where a link leads. Content types come from a
// table of lower-case extensions.
struct TypeRow {
  std::string_view ext;
  std::string_view type;
};

constexpr TypeRow STATIC_TYPES[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".json", "application/json; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".map", "application/json; charset=utf-8"},
    {".webmanifest", "application/manifest+json"},
};

// POSIX path normalisation without touching the file system.
std::string normalise(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    const std::string_view comp = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (!comp.empty() && comp != ".") {
      // A ".." stays only where no earlier part can cancel it: at the start of a relative path, or
      // after another kept "..". So "/a/../../b" becomes "b", the second ".." being dropped at the
      // root, while "a/../../b" becomes "../b".
      if (comp != ".." || (!absolute && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
        parts.push_back(comp);
      } else if (!parts.empty()) {
        parts.pop_back();
      }
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

}  // namespace

std::optional<std::string> static_relative_path(std::string_view request_path) {
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  const std::string decoded = utf8_lossy(percent_decode(request_path));
  std::string rel = normalise(decoded);
  // Only a path without a leading "/" can still climb here. The test is on the text, so a first
  // component such as "..x" is refused too.
  if (rel.rfind("..", 0) == 0 || rel.find('\0') != std::string::npos) return std::nullopt;
  return rel;
}

std::optional<std::filesystem::path> static_file_path(const std::filesystem::path& root,
                                                      std::string_view request_path) {
  auto rel = static_relative_path(request_path);
  if (!rel) return std::nullopt;
  std::filesystem::path joined = root;
  std::string_view rest = *rel;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    joined /= std::filesystem::path(std::string(rest.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::filesystem::path resolved = real_path(joined);
  const std::string r = resolved.string(), base = root.string();
  const char sep = static_cast<char>(std::filesystem::path::preferred_separator);
  // The separator must follow the root's text: with root "/srv/web", a resolved "/srv/web2/a"
  // shares the prefix but is outside.
  const bool inside = r == base || (r.size() > base.size() && r.compare(0, base.size(), base) == 0 && r[base.size()] == sep);
  std::error_code ec;
  // With the error code passed, a missing file gives false here instead of an exception.
  if (!inside || !std::filesystem::is_regular_file(resolved, ec)) return std::nullopt;
  return resolved;
}

std::string_view static_content_type(std::string_view file_name) {
  std::string_view name = file_name;
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  // With the leading dots gone, ".html" has no dot left and gets the default type, while
  // "a.min.JS" yields ".js".
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = ascii_lower(name.substr(dot));
    for (const auto& row : STATIC_TYPES)
      if (row.ext == ext) return row.type;
  }
  return "application/octet-stream";
}

void reply_static_file(Exchange& exchange, const std::filesystem::path& root, std::string_view request_path) {
  const auto file = static_file_path(root, request_path);
  if (!file) return exchange.reply_text(404, "Bulunamadı");
  const auto data = read_whole_file(*file);
  // The lookup has already found a regular file, so a failed read is an error and not a 404.
  if (!data) throw std::runtime_error("web file cannot be read: " + file->string());
  exchange.reply_file(*data, static_content_type(file->filename().string()), "no-cache");
}

}  // namespace tevke::http
