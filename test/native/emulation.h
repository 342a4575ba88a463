// What qemu's user-mode emulation (the arm64 lane on an x64 machine) does
// not translate for its guest, so that the tests needing it skip there and
// say why. Each check holds only where QHB_EMULATOR names the emulator (the
// lane sets it) and the call fails exactly as that emulator makes it fail: on
// a real kernel the same failure still fails the test.
#pragma once

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/sock_diag.h>

namespace qhb::test {

inline bool Emulated() { return std::getenv("QHB_EMULATOR") != nullptr; }

// qemu 7.2 answers setsockopt(SO_TIMESTAMPNS) with ENOPROTOOPT, which every
// kernel since 2.6.22 accepts; both kinds of ICMP socket ask for it.
inline const char* EmulationLacksReceiveStamps() {
  if (!Emulated()) return nullptr;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  const int on = 1;
  const bool refused = setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0 && errno == ENOPROTOOPT;
  close(fd);
  return refused ? "the emulator does not translate SO_TIMESTAMPNS (ENOPROTOOPT), which an ICMP socket needs" : nullptr;
}

// qemu opens netlink sockets of the route, audit and uevent families only:
// NETLINK_SOCK_DIAG, which the TCP table and statistics read, fails with
// EPROTONOSUPPORT.
inline const char* EmulationLacksSockDiag() {
  if (!Emulated()) return nullptr;
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd >= 0) {
    close(fd);
    return nullptr;
  }
  return errno == EPROTONOSUPPORT
             ? "the emulator opens no NETLINK_SOCK_DIAG socket (EPROTONOSUPPORT), which the TCP table needs"
             : nullptr;
}

// /proc/<pid>/task/<tid>/syscall shows what the kernel runs, which under
// qemu is the emulator's host call: a thread reading its own file is in the
// host's read(), numbered as on x64, not as SYS_read is here.
inline const char* EmulationShowsHostSyscalls() {
  if (!Emulated()) return nullptr;
  const int fd = open("/proc/thread-self/syscall", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  char text[64] = {};
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return nullptr;
  return std::strtol(text, nullptr, 10) != SYS_read
             ? "under the emulator /proc shows a thread's host system call, not the guest's (read is not SYS_read)"
             : nullptr;
}

}  // namespace qhb::test

#define SKIP_WHERE_EMULATION_LACKS(check) \
  if (const char* why = qhb::test::check()) GTEST_SKIP() << why
