// The two clock texts of the server: the HTTP Date header and the request log's stamp.
#pragma once

#include <string>

namespace tevke {

// The current time in HTTP date form, in UTC: "Thu, 17 Dec 2026 00:48:28 GMT".
std::string http_date();

// The request log's stamp in local time, with a trailing blank: "[17/Dec/2026 00:48:28] ".
std::string log_stamp();

}  // namespace tevke
