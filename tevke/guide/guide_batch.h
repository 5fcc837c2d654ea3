// A piece of a guide read ahead: the channels and programmes of one stretch of the
// document, held compactly until they can be handed on in the document's order.
#pragma once

#include "tevke/guide/guide_sink.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tevke::guide {

// Not thread-safe: one thread fills it, then (after a hand-over that orders memory, such
// as a mutex) one thread replays it.
class GuideBatch final : public GuideSink {
 public:
  void add_channel(std::string_view id, const std::vector<std::string>& names, std::string_view icon) override;
  void add_programme(std::string_view channel_id, std::int64_t start, std::int64_t stop, std::string_view title,
                     std::string_view subtitle, std::string_view desc, std::string_view category) override;

  // Hands everything held to `sink`, in the order it came.
  void replay(GuideSink& sink) const;
  // Drops everything held.
  void clear();

 private:
  struct Item {
    std::int64_t start = 0;
    std::int64_t stop = 0;
    std::uint32_t first = 0;  // index of its first text in pieces_
    std::uint32_t count = 0;  // programmes: 5 texts; channels: id, icon, then the names
    bool channel = false;
  };
  void keep(std::string_view text);
  std::string_view piece(std::size_t i) const;

  std::string text_;                                          // every text, one after another
  std::vector<std::pair<std::size_t, std::size_t>> pieces_;  // offset and length in text_
  std::vector<Item> items_;
};

}  // namespace tevke::guide
