// The pairing hub (sessions arrive with the pairing listener).
#include "tevke/pairing/pair_hub.h"

namespace tevke::pairing {

PairHub::PairHub(bool verbose, std::optional<std::string> fixed_ip)
    : verbose_(verbose), fixed_ip_(std::move(fixed_ip)) {}

PairHub::~PairHub() = default;

Json PairHub::stop() { return Json{{"ok", true}}; }

}  // namespace tevke::pairing
