/*
 * Settles names and numbers without failing, by fallback or clamping; only address text can be
 * refused.
 */
#include "rtt/options.h"

#include <cstring>
#include <string>

#include "platform/platform.h"

namespace qhb {

ProbeMethod MethodFromName(std::string_view name) {
  if (name == "estats") return ProbeMethod::Estats;
  if (name == "icmp") return ProbeMethod::Icmp;
  return ProbeMethod::Auto;
}

// No upper bound: 20 becomes 100, 4294967295 stays.
std::uint32_t ClampPollIntervalMs(std::uint32_t requested) {
  return requested < kMinPollIntervalMs ? kMinPollIntervalMs : requested;
}

std::uint32_t ClampIcmpTimeoutMs(std::uint32_t requested) {
  if (requested < kMinIcmpTimeoutMs) return kMinIcmpTimeoutMs;
  if (requested > kMaxIcmpTimeoutMs) return kMaxIcmpTimeoutMs;
  return requested;
}

bool ParseIpv4Literal(std::string_view text, std::uint32_t& address) {
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string terminated(text);
  in_addr parsed{};
  if (inet_pton(AF_INET, terminated.c_str(), &parsed) != 1) return false;
  static_assert(sizeof(parsed) == sizeof(address));
  // Copied only after a successful parse: refused text leaves `address` unchanged.
  std::memcpy(&address, &parsed, sizeof(address));
  return true;
}

}  // namespace qhb
