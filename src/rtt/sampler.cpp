#include "rtt/sampler.h"

#include "platform/platform.h"

namespace qhb {

namespace {

// The codes after which the connection's statistics cannot be read again.
bool LosesStatistics(std::uint32_t code) {
  return code == ERROR_NOT_FOUND || code == ERROR_INVALID_PARAMETER || code == ERROR_ACCESS_DENIED;
}

}  // namespace

SourceState Sampler::State() const {
  if (ended_) return SourceState::Ended;
  if (starting_) return SourceState::Starting;
  if (estatsActive_) return SourceState::Statistics;
  switch (activeMethod_) {
    case ProbeMethod::Icmp: return SourceState::Echo;
    case ProbeMethod::Estats: return SourceState::Reacquiring;
    case ProbeMethod::Auto: break;
  }
  return SourceState::Idle;
}

void Sampler::Run(SamplerWorld& world) {
  activeMethod_ = settings_.method;
  if (activeMethod_ != ProbeMethod::Icmp) StartUp(world);
  while (!world.StopRequested()) {
    Cycle(world);
    WaitBetweenCycles(world);
  }
  ended_ = true;
}

void Sampler::StartUp(SamplerWorld& world) {
  starting_ = true;
  const std::uint64_t deadline = world.NowNs() + kStartUpPhaseNs;
  // The deadline is tested before each attempt and each failure sleeps
  // 250 ms, so at most 20 attempts are made.
  while (!estatsActive_) {
    if (world.StopRequested() || world.NowNs() >= deadline) break;
    std::uint32_t code = 0;
    if (world.EnableEstats(code)) {
      estatsActive_ = true;
      break;
    }
    // A search that a stop cut short has no outcome to report.
    if (world.StopRequested()) break;
    record_.lastErrorCode.store(code, std::memory_order_relaxed);
    if (code == ERROR_ACCESS_DENIED) break;  // asking again cannot help
    world.SleepMs(kStartUpRetryMs);
  }
  starting_ = false;
  if (!estatsActive_ && activeMethod_ == ProbeMethod::Auto && settings_.icmpHandleOpen) {
    activeMethod_ = ProbeMethod::Icmp;
  }
}

void Sampler::Cycle(SamplerWorld& world) {
  record_.attemptCount.fetch_add(1, std::memory_order_relaxed);
  if (estatsActive_) {
    const ProbeResult result = world.ReadEstatsRtt();
    if (LosesStatistics(result.errorCode)) {
      estatsActive_ = false;
      if (settings_.method == ProbeMethod::Auto && settings_.icmpHandleOpen) activeMethod_ = ProbeMethod::Icmp;
    }
    Publish(result);
  } else if (activeMethod_ == ProbeMethod::Icmp) {
    const ProbeResult result = world.SendEcho();
    // An echo that a stop cut short has no outcome to report; one that ran
    // to its end while the stop came has.
    if (result.errorCode == ERROR_OPERATION_ABORTED && world.StopRequested()) return;
    Publish(result);
  } else if (activeMethod_ == ProbeMethod::Estats) {
    // Finding the connection again stores no sample; the next cycle reads.
    std::uint32_t code = 0;
    if (world.EnableEstats(code)) {
      estatsActive_ = true;
    } else if (code != 0) {
      record_.lastErrorCode.store(code, std::memory_order_relaxed);
    }
  }
  // Auto without an ICMP handle: the cycle only counts.
}

void Sampler::Publish(const ProbeResult& result) {
  if (result.rttMs != kNoSample) {
    record_.lastRttMs.store(static_cast<std::int32_t>(result.rttMs), std::memory_order_relaxed);
    record_.successCount.fetch_add(1, std::memory_order_release);
    record_.sampleSource.store(result.source, std::memory_order_relaxed);
    record_.lastErrorCode.store(0, std::memory_order_relaxed);
  } else if (result.errorCode != 0) {
    record_.lastErrorCode.store(result.errorCode, std::memory_order_relaxed);
  }
}

void Sampler::WaitBetweenCycles(SamplerWorld& world) {
  // In 64 bits, so that no interval of the 32-bit setting overflows.
  const std::uint64_t deadline = world.NowNs() + std::uint64_t{settings_.pollIntervalMs} * 1'000'000u;
  if (world.StopRequested()) return;
  // One sleep to the deadline, which a stop ends at once; another only when
  // a sleep ended early without a stop.
  for (std::uint64_t now = world.NowNs(); now < deadline; now = world.NowNs()) {
    const std::uint64_t leftMs = (deadline - now + 999'999u) / 1'000'000u;
    world.SleepMs(static_cast<std::uint32_t>(leftMs < 0xFFFFFFFFu ? leftMs : 0xFFFFFFFFu));
    if (world.StopRequested()) return;
  }
}

}  // namespace qhb
