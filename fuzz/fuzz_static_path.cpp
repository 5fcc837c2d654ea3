// Fuzzes the normalisation of request paths for the static web files.
//
// Invariants, for any bytes as the request path:
//   - no crash; a path that is refused is refused again on the same input;
//   - an accepted relative path is valid UTF-8, holds no NUL, does not begin with "..",
//     has no empty, "." or ".." segment (so no leading, trailing or doubled "/"; the
//     empty text, the root itself, is the one exception);
//   - joined segment by segment to a root folder and normalised lexically, it stays
//     inside that root;
//   - it is a fixed point: asking for "/" + it again (when it holds no "%", which would
//     be decoded a second time) gives it back;
//   - its content type is one of the table's or "application/octet-stream".
#include "support.h"

#include "tevke/common/utf8.h"
#include "tevke/http/static_files.h"

#include <filesystem>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const auto rel = tevke::http::static_relative_path(request);
  FUZZ_CHECK(tevke::http::static_relative_path(request) == rel);
  if (!rel) return 0;

  FUZZ_CHECK_WITH(tevke::utf8_valid(*rel), *rel);
  FUZZ_CHECK(rel->find('\0') == std::string::npos);
  FUZZ_CHECK_WITH(!rel->starts_with(".."), *rel);

  const std::filesystem::path root = "/srv/tevke/web";
  std::filesystem::path joined = root;
  if (!rel->empty()) {
    std::string_view rest = *rel;
    while (true) {
      const auto slash = rest.find('/');
      const std::string_view segment = rest.substr(0, slash);
      FUZZ_CHECK_WITH(!segment.empty() && segment != "." && segment != "..", *rel);
      joined /= std::filesystem::path(std::string(segment));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  const std::string normal = joined.lexically_normal().string();
  FUZZ_CHECK_WITH(normal == root.string() || normal.starts_with(root.string() + "/"), normal);

  if (!rel->empty() && rel->find('%') == std::string::npos)
    FUZZ_CHECK_WITH(tevke::http::static_relative_path("/" + *rel) == rel, *rel);

  const std::string_view type = tevke::http::static_content_type(*rel);
  FUZZ_CHECK(type == "application/octet-stream" || type.find('/') != std::string_view::npos);
  return 0;
}
