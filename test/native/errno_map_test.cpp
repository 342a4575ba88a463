/*
 * Checks Win32FromErrno against a table of errno values and the Win32 codes expected; EMFILE and
 * ENFILE share 4, EACCES and EPERM share 5.
 */
#include "platform/posix/errno_map.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(Win32FromErrno, MapsEachErrnoToTheCodeWindowsGives) {
  const struct {
    int error;
    DWORD code;
  } cases[] = {
      {0, 0},     {ENOENT, 2}, {EMFILE, 4},  {ENFILE, 4},   {EACCES, 5}, {EPERM, 5},
      {EBADF, 6}, {ENOMEM, 8}, {EINVAL, 87}, {ENOTSUP, 50}, {EIO, 31},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qhb::platform::Win32FromErrno(c.error), c.code) << "errno " << c.error;
  }
}

}  // namespace
