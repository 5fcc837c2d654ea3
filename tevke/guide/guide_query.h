// The answer of the guide route: for the channels a player shows and a time window, the
// programmes of every guide it named, merged, with what reading each guide said.
#pragma once

#include "tevke/common/json.h"
#include "tevke/guide/guide_store.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tevke::guide {

// A channel as the player names it: its tvg-id and the names to try after it.
struct ChannelAsk {
  std::string key;  // as sent, echoed in the answer
  std::string tvg_id;
  std::vector<std::string> names;
};

// "tvg-id|name|other name": the text before the first "|" is the id (may be empty), the
// rest are names.
ChannelAsk parse_channel_ask(std::string_view text);

struct WindowAsk {
  std::vector<ChannelAsk> channels;
  std::int64_t from = 0;  // seconds since the epoch
  std::int64_t to = 0;
  bool with_desc = true;
};

// The reply object:
//   {"ok": true, "from": s, "to": s,
//    "guides": [{"ok", "partial", "message", "channels", "programmes", "loadedAt" (ms)}],
//    "channels": [{"key", "found", "id", "name", "icon",
//                  "programmes": [{"start", "stop" (ms), "title", "subtitle", "desc",
//                                  "category"}]}]}
// Guides are read in the order given: a channel takes the programmes of the first guide
// that has it, and later guides add only programmes that overlap none taken. Empty text
// fields are left out. Pure given its inputs; thread-safe.
Json guide_window(const std::vector<std::shared_ptr<const GuideLoad>>& guides, const WindowAsk& ask);

}  // namespace tevke::guide
