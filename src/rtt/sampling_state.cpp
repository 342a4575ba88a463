#include "rtt/sampling_state.h"

#include <chrono>

namespace qhb {

// The sampler's view of the world from the sampling thread: the steady clock,
// sleeps that a stop ends at once, the stop flag and the session's probes.
class SamplingThreadWorld final : public SamplerWorld {
 public:
  explicit SamplingThreadWorld(SamplingState& state) : state_(state) {}

  std::uint64_t NowNs() override {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }
  void SleepMs(std::uint32_t milliseconds) override { state_.stopWait.WaitMs(milliseconds); }
  bool StopRequested() override { return state_.stopRequested.load(); }
  bool EnableEstats(std::uint32_t& errorCode) override { return state_.EnableEstats(errorCode); }
  ProbeResult ReadEstatsRtt() override { return state_.ReadEstatsRtt(); }
  ProbeResult SendEcho() override { return state_.SendEcho(); }

 private:
  SamplingState& state_;
};

void SamplingState::RunSampler() {
  {
    // Where the platform can, a stop ends the echo in flight too.
    platform::StopWait::Watch watch(stopWait);
    SamplingThreadWorld world(*this);
    Sampler sampler(SamplerSettings{method, pollIntervalMs, icmpHandle != nullptr}, record);
    sampler.Run(world);
  }
  searchTicket.Release();
  if (icmpHandle != nullptr) {
    IcmpCloseHandle(icmpHandle);
    icmpHandle = nullptr;
  }
  MarkEnded();
}

bool SamplingState::EnableEstats(std::uint32_t& errorCode) {
  MIB_TCPROW_OWNER_PID row{};
  // A stop ends the search between its steps, and a pause within it at once.
  auto pause = [this](std::uint64_t ns) {
    stopWait.WaitMs(static_cast<std::uint32_t>((ns + 999'999u) / 1'000'000u));
    return !stopRequested.load();
  };
  if (!FindOwnTcpRow(remoteAddr, remotePort, searchTicket, pause, row, &errorCode)) return false;
  if (stopRequested.load()) return false;
  MIB_TCPROW connection = ConnectionOf(row);
  TCP_ESTATS_PATH_RW_v0 rw{};
  rw.EnableCollection = TRUE;
  const ULONG result = SetPerTcpConnectionEStats(&connection, TcpConnectionEstatsPath, reinterpret_cast<PUCHAR>(&rw), 0,
                                                 sizeof(rw), 0);
  if (result != 0) {
    errorCode = result;
    return false;
  }
  estatsRow = row;
  searchTicket.Release();
  return true;
}

ProbeResult SamplingState::ReadEstatsRtt() {
  MIB_TCPROW connection = ConnectionOf(estatsRow);
  TCP_ESTATS_PATH_ROD_v0 rod{};
  const ULONG result = GetPerTcpConnectionEStats(&connection, TcpConnectionEstatsPath, nullptr, 0, 0, nullptr, 0, 0,
                                                 reinterpret_cast<PUCHAR>(&rod), 0, sizeof(rod));
  return ResultFromPathStats(result, rod);
}

ProbeResult SamplingState::SendEcho() {
  // A session that echoes never searches again.
  searchTicket.Release();
  // Aligned for the reply record at its start.
  union {
    ICMP_ECHO_REPLY first;
    unsigned char bytes[kEchoReplyBufferSize];
  } reply{};
  const DWORD replies = IcmpSendEcho2(icmpHandle, nullptr, nullptr, nullptr, remoteAddr,
                                      const_cast<unsigned char*>(kEchoPayload), kEchoPayloadSize, nullptr, reply.bytes,
                                      sizeof(reply.bytes), icmpTimeoutMs);
  const DWORD lastError = replies == 0 ? GetLastError() : 0;
  return ResultFromEcho(replies, lastError, reply.first);
}

}  // namespace qhb
