// The sampling thread's rules, apart from the thread: the start-up phase, the
// cycle with its choice of probe, the source state machine, the publishing of
// outcomes and the wait between cycles. Time, sleeping, the stop flag and the
// probes come from a SamplerWorld, so that tests can script them.
#pragma once

#include <atomic>
#include <cstdint>

namespace qhb {

enum class ProbeMethod : std::uint8_t { Icmp = 0, Estats = 1, Auto = 2 };
enum class SampleSource : std::uint8_t { None = 0, Icmp = 1, Estats = 2 };

// rttMs with all bits set: the probe produced no sample.
constexpr std::uint32_t kNoSample = 0xFFFFFFFFu;

// What one probe hands to the cycle.
struct ProbeResult {
  std::uint32_t rttMs = kNoSample;
  std::uint32_t errorCode = 0;  // Win32 or IP status code; 0: nothing to report
  SampleSource source = SampleSource::None;
};

// What the sampling thread publishes and JavaScript reads, each field on its
// own, without a lock.
struct SampleRecord {
  std::atomic<std::int32_t> lastRttMs{-1};
  std::atomic<std::uint32_t> attemptCount{0};
  std::atomic<std::uint32_t> successCount{0};
  std::atomic<std::uint32_t> lastErrorCode{0};
  std::atomic<SampleSource> sampleSource{SampleSource::None};

  // successCount is loaded with acquire and increments with release, so that
  // an attemptCount read after it is never behind it.
  std::uint32_t Successes() const { return successCount.load(std::memory_order_acquire); }
  std::uint32_t Attempts() const { return attemptCount.load(std::memory_order_relaxed); }
};

class SamplerWorld {
 public:
  virtual ~SamplerWorld() = default;
  // A monotonic clock in nanoseconds.
  virtual std::uint64_t NowNs() = 0;
  // Sleeps the calling thread that long, or less once a stop is requested.
  virtual void SleepMs(std::uint32_t milliseconds) = 0;
  virtual bool StopRequested() = 0;
  // True when the own connection was found and statistics collection is on;
  // otherwise false with errorCode set (it is 0 on entry).
  virtual bool EnableEstats(std::uint32_t& errorCode) = 0;
  virtual ProbeResult ReadEstatsRtt() = 0;
  virtual ProbeResult SendEcho() = 0;
};

enum class SourceState : std::uint8_t { Starting, Statistics, Echo, Reacquiring, Idle, Ended };

struct SamplerSettings {
  ProbeMethod method = ProbeMethod::Auto;
  std::uint32_t pollIntervalMs = 500;
  bool icmpHandleOpen = false;
};

constexpr std::uint64_t kStartUpPhaseNs = 5'000'000'000u;
constexpr std::uint32_t kStartUpRetryMs = 250;

class Sampler {
 public:
  Sampler(const SamplerSettings& settings, SampleRecord& record) : settings_(settings), record_(record) {}

  // The whole life of the sampling thread; returns once the world asks to
  // stop. Raises nothing.
  void Run(SamplerWorld& world);

  SourceState State() const;

 private:
  void StartUp(SamplerWorld& world);
  void Cycle(SamplerWorld& world);
  void Publish(const ProbeResult& result);
  void WaitBetweenCycles(SamplerWorld& world);

  const SamplerSettings settings_;
  SampleRecord& record_;
  ProbeMethod activeMethod_ = ProbeMethod::Auto;
  bool estatsActive_ = false;
  bool starting_ = false;
  bool ended_ = false;
};

}  // namespace qhb
