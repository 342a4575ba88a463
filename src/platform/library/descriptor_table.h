// The descriptor table inside the platform library, for its own code.
#pragma once

#include <atomic>
#include <cstdint>

namespace qhb::library {

// The entry of fd, made when `make` and missing; null when it cannot be.
std::atomic<std::uint8_t>* DescriptorEntry(int fd, bool make);

}  // namespace qhb::library
