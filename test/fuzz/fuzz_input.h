// What the harnesses share: taking fields off the front of libFuzzer's input,
// and a check that ends the run as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qhb::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // The next `N`-byte field (little-endian), 0 once the input is used up.
  template <typename T>
  T Take() {
    T value{};
    const std::size_t n = size_ < sizeof(T) ? size_ : sizeof(T);
    std::memcpy(&value, data_, n);
    data_ += n;
    size_ -= n;
    return value;
  }
  // The rest, copied into a buffer of its exact size, so that the sanitizer
  // sees a read one byte past it.
  std::vector<unsigned char> Rest() {
    std::vector<unsigned char> rest(data_, data_ + size_);
    data_ += size_;
    size_ = 0;
    return rest;
  }
  std::size_t Left() const { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

[[noreturn]] inline void Finding(const char* what, const char* file, int line) {
  std::fprintf(stderr, "finding: %s (%s:%d)\n", what, file, line);
  std::abort();
}

}  // namespace qhb::fuzz

#define QHB_FUZZ_CHECK(condition) ((condition) ? (void)0 : qhb::fuzz::Finding(#condition, __FILE__, __LINE__))
