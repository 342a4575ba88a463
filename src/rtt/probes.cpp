#include "rtt/probes.h"

#include <chrono>
#include <utility>

namespace qhb {

const unsigned char kEchoPayload[kEchoPayloadSize] = {'q', 'u', 'o', 'r', 'v', 'e', 'l', 'l', 'e', '-', 'r', 't', 't'};

void SearchTicket::Release() {
  if (search_ == nullptr) return;
  search_->Unname(endpoint_);
  search_ = nullptr;
}

OwnConnectionSearch& OwnConnectionSearch::OfProcess() {
  static OwnConnectionSearch* search = new OwnConnectionSearch(
      [](const platform::TcpEndpointSet& wanted, std::vector<MIB_TCPROW_OWNER_PID>& rows) {
        // Only one read runs at a time, so one buffer serves them all; like
        // the search it is never destroyed, since exit() runs static
        // destructors while a sampling thread may be reading into it.
        static auto* buffer = new std::vector<unsigned char>();
        return platform::ReadEstablishedTcpRows(wanted, *buffer, rows);
      },
      [] {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
      },
      GetCurrentProcessId());
  return *search;
}

void OwnConnectionSearch::Unname(const platform::TcpEndpoint& endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto named = named_.find(endpoint);
  if (named != named_.end() && --named->second == 0) named_.erase(named);
}

std::uint64_t OwnConnectionSearch::Reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

bool OwnConnectionSearch::Find(std::uint32_t remoteAddr, std::uint16_t remotePort, SearchTicket& ticket,
                               const Pause& pause, MIB_TCPROW_OWNER_PID& row, std::uint32_t* errorCode) {
  const platform::TcpEndpoint endpoint{remoteAddr, htons(remotePort)};
  const std::uint64_t askedNs = clock_();
  // A ticket names one endpoint in one search; named otherwise, it is named
  // again here, so that the next read is sure to cover this endpoint.
  if (ticket.search_ != this || !(ticket.endpoint_ == endpoint)) ticket.Release();
  std::unique_lock<std::mutex> lock(mutex_);
  if (ticket.search_ == nullptr) {
    ++named_[endpoint];
    ticket.search_ = this;
    ticket.endpoint_ = endpoint;
  }
  for (;;) {
    // A read that covered the endpoint answers when it began after this
    // search did, or began no more than kSearchShareNs ago.
    if (haveRead_ && covered_.count(endpoint) != 0 && (readAtNs_ >= askedNs || clock_() - readAtNs_ < kSearchShareNs)) {
      break;
    }
    if (reading_) {
      // The read in progress may not cover this endpoint; the next will.
      readDone_.wait(lock, [this] { return !reading_; });
      continue;
    }
    const std::uint64_t now = clock_();
    if (haveRead_ && now - readAtNs_ < kSearchShareNs) {
      // Too young to read again: the sessions that begin to search meanwhile
      // are named by the time the next read begins.
      const std::uint64_t waitNs = readAtNs_ + kSearchShareNs - now;
      lock.unlock();
      if (!pause(waitNs)) return false;
      lock.lock();
      continue;
    }
    reading_ = true;
    platform::TcpEndpointSet wanted;
    wanted.reserve(named_.size());
    for (const auto& named : named_) wanted.insert(named.first);
    const std::uint64_t startedNs = clock_();
    lock.unlock();
    std::vector<MIB_TCPROW_OWNER_PID> rows;
    const DWORD result = reader_(wanted, rows);
    lock.lock();
    readResult_ = result;
    readAtNs_ = startedNs;
    covered_ = std::move(wanted);
    found_.clear();
    // In table order, so that the first match stays.
    for (const auto& candidate : rows) {
      if (IsOwnEstablished(candidate, processId_) && covered_.count(platform::RemoteEndpointOf(candidate)) != 0) {
        found_.emplace(platform::RemoteEndpointOf(candidate), candidate);
      }
    }
    haveRead_ = true;
    reading_ = false;
    ++reads_;
    readDone_.notify_all();
  }
  auto fail = [errorCode](std::uint32_t code) {
    if (errorCode != nullptr) *errorCode = code;
    return false;
  };
  if (readResult_ != 0) return fail(readResult_);
  const auto found = found_.find(endpoint);
  if (found == found_.end() || remotePort == 0) return fail(ERROR_NOT_FOUND);
  row = found->second;
  return true;
}

bool FindOwnTcpRow(std::uint32_t remoteAddr, std::uint16_t remotePort, SearchTicket& ticket,
                   const OwnConnectionSearch::Pause& pause, MIB_TCPROW_OWNER_PID& row, std::uint32_t* errorCode) {
  return OwnConnectionSearch::OfProcess().Find(remoteAddr, remotePort, ticket, pause, row, errorCode);
}

MIB_TCPROW ConnectionOf(const MIB_TCPROW_OWNER_PID& row) {
  MIB_TCPROW connection{};
  connection.dwState = row.dwState;
  connection.dwLocalAddr = row.dwLocalAddr;
  connection.dwLocalPort = row.dwLocalPort;
  connection.dwRemoteAddr = row.dwRemoteAddr;
  connection.dwRemotePort = row.dwRemotePort;
  return connection;
}

ProbeResult ResultFromPathStats(ULONG result, const TCP_ESTATS_PATH_ROD_v0& rod) {
  ProbeResult probe;
  probe.source = SampleSource::Estats;
  if (result != 0) {
    probe.errorCode = result;
  } else if (rod.MaxRtt != 0 && rod.MinRtt != 0 && rod.SampleRtt != 0) {
    probe.rttMs = rod.SampleRtt;
  }
  // A successful read without every figure measured reports nothing.
  return probe;
}

ProbeResult ResultFromEcho(DWORD replies, DWORD lastError, const ICMP_ECHO_REPLY& reply) {
  ProbeResult probe;
  probe.source = SampleSource::Icmp;
  if (replies == 0) {
    probe.errorCode = lastError;
  } else if (reply.Status != IP_SUCCESS) {
    probe.errorCode = reply.Status;
  } else {
    probe.rttMs = reply.RoundTripTime;
  }
  return probe;
}

}  // namespace qhb
