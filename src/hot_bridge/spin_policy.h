// Whether HotBridgeWaiter's spin may pay: watching the state bytes spares the
// wake-up of a blocked thread only where the peer can run meanwhile, so never
// on one processor. Pure: the waiter asks the system and passes the answers.
#pragma once

#include <bit>
#include <cstdint>

namespace qhb {

// `maskRead` and `processMask`: what GetProcessAffinityMask gave (false when
// it failed). `activeProcessors`: GetActiveProcessorCount(ALL_PROCESSOR_GROUPS),
// 0 when that failed.
//
// A mask of 0 is Windows' answer for a process whose threads span several
// processor groups (every process on Windows 11 and Server 2022 machines with
// more than 64 logical processors): the processors of all groups count then,
// as they do when the mask cannot be read.
inline bool SpinMayPay(bool maskRead, std::uint64_t processMask, std::uint32_t activeProcessors) {
  if (maskRead && processMask != 0) return std::popcount(processMask) > 1;
  return activeProcessors > 1;
}

}  // namespace qhb
