// The standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace tevke::http {

// The standard reason phrase of a status code ("" for unknown codes).
std::string_view reason_phrase(int status);

}  // namespace tevke::http
