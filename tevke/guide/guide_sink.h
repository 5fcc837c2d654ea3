// Where a guide reader delivers what it reads: channels and finished programmes, in the
// order of the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tevke::guide {

// The views passed in are valid only during the call. Implementations say their own
// thread safety; a reader calls one sink from one thread at a time.
class GuideSink {
 public:
  virtual ~GuideSink() = default;
  // A <channel>: its id, display names and icon.
  virtual void add_channel(std::string_view id, const std::vector<std::string>& names, std::string_view icon) = 0;
  // A programme of the channel `channel_id`; times in seconds since the epoch.
  virtual void add_programme(std::string_view channel_id, std::int64_t start, std::int64_t stop,
                             std::string_view title, std::string_view subtitle, std::string_view desc,
                             std::string_view category) = 0;
};

}  // namespace tevke::guide
