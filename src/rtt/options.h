// How RttSession's options become its settings, apart from reading them
// from JavaScript.
#pragma once

#include <cstdint>
#include <string_view>

#include "rtt/sampler.h"

namespace qhb {

constexpr std::uint32_t kDefaultPollIntervalMs = 500;
constexpr std::uint32_t kMinPollIntervalMs = 100;
constexpr std::uint32_t kDefaultIcmpTimeoutMs = 200;
constexpr std::uint32_t kMinIcmpTimeoutMs = 50;
constexpr std::uint32_t kMaxIcmpTimeoutMs = 5000;

// "estats" and "icmp", compared exactly; every other name means Auto.
ProbeMethod MethodFromName(std::string_view name);

std::uint32_t ClampPollIntervalMs(std::uint32_t requested);
std::uint32_t ClampIcmpTimeoutMs(std::uint32_t requested);

// The four bytes of an IPv4 literal as inet_pton stores them (network byte
// order). A text with a NUL inside is no literal, whatever precedes the NUL.
bool ParseIpv4Literal(std::string_view text, std::uint32_t& address);

}  // namespace qhb
