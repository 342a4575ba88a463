// What the platform layer verified about each descriptor (see
// qhb_platform.h): one byte per descriptor number, read with one atomic load
// on every event call. Pages are made on first use and kept for the life of
// the process, so nothing here is ever destroyed, at exit or before.
#include <atomic>
#include <cstdlib>

#include "platform/library/descriptor_table.h"
#include "platform/library/qhb_platform.h"

namespace qhb::library {

namespace {

constexpr int kPageBits = 10;
constexpr int kPageSize = 1 << kPageBits;
constexpr int kPageCount = 1 << 16;  // descriptors below 2^26
std::atomic<std::atomic<std::uint8_t>*> pages[kPageCount];

}  // namespace

std::atomic<std::uint8_t>* DescriptorEntry(int fd, bool make) {
  if (fd < 0 || fd >= kPageSize * kPageCount) return nullptr;
  std::atomic<std::atomic<std::uint8_t>*>& slot = pages[fd >> kPageBits];
  std::atomic<std::uint8_t>* page = slot.load(std::memory_order_acquire);
  if (page == nullptr && make) {
    // calloc'd zeros are valid atomics holding 0.
    auto* fresh = static_cast<std::atomic<std::uint8_t>*>(std::calloc(kPageSize, sizeof(std::atomic<std::uint8_t>)));
    if (fresh == nullptr) return nullptr;
    if (slot.compare_exchange_strong(page, fresh, std::memory_order_acq_rel)) {
      page = fresh;
    } else {
      std::free(fresh);  // another thread made it first; `page` is that one
    }
  }
  return page == nullptr ? nullptr : &page[fd & (kPageSize - 1)];
}

}  // namespace qhb::library

extern "C" {

QHB_PLATFORM_API uint32_t qhb_descriptor_flags(int fd) {
  std::atomic<std::uint8_t>* entry = qhb::library::DescriptorEntry(fd, false);
  return entry == nullptr ? 0 : entry->load(std::memory_order_acquire);
}

QHB_PLATFORM_API int qhb_descriptor_set(int fd, uint32_t flags) {
  std::atomic<std::uint8_t>* entry = qhb::library::DescriptorEntry(fd, true);
  if (entry == nullptr) return 0;
  entry->store(static_cast<std::uint8_t>(flags), std::memory_order_release);
  return 1;
}

QHB_PLATFORM_API void qhb_descriptor_forget(int fd) {
  if (std::atomic<std::uint8_t>* entry = qhb::library::DescriptorEntry(fd, false)) {
    entry->store(0, std::memory_order_release);
  }
}

}  // extern "C"
