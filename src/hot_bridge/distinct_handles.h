// A session takes up to seven handle values, and a caller may pass one value
// for several options. Each value is the caller's one handle, so teardown
// closes it once: closing it again would close nothing, or a handle another
// thread has opened under the same value meanwhile.
#pragma once

#include <algorithm>
#include <vector>

#include "platform/platform.h"

namespace qhb {

// The non-null values of `handles`, each once, in the order of first appearance.
inline std::vector<HANDLE> DistinctHandles(const std::vector<HANDLE>& handles) {
  std::vector<HANDLE> distinct;
  distinct.reserve(handles.size());
  for (HANDLE handle : handles) {
    if (handle != nullptr && std::find(distinct.begin(), distinct.end(), handle) == distinct.end()) {
      distinct.push_back(handle);
    }
  }
  return distinct;
}

}  // namespace qhb
