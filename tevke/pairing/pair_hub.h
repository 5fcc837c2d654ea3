// The pairing hub: at most one pairing session and the LAN listener that serves it.
#pragma once

#include "tevke/common/json.h"

#include <optional>
#include <string>

namespace tevke::pairing {

class PairHub {
 public:
  explicit PairHub(bool verbose = false, std::optional<std::string> fixed_ip = std::nullopt);
  ~PairHub();

  // Ends the session, if any, and closes the listener. Never fails.
  Json stop();

  bool verbose() const { return verbose_; }
  const std::optional<std::string>& fixed_ip() const { return fixed_ip_; }

 private:
  bool verbose_;
  std::optional<std::string> fixed_ip_;
};

}  // namespace tevke::pairing
