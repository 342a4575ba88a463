// Our POSIX implementation of the calls that make and share kernel objects:
// CreateFileMappingW, Get/SetHandleInformation and DuplicateHandle.
#include "platform/platform.h"

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A HANDLE here carries the descriptor number as its value, so the tests can look behind the Win32
// calls with fstat and fcntl. The number is only borrowed: CloseHandle on the handle ends it.
int Fd(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::uintptr_t>(handle)); }

TEST(PosixMappingObjects, PagefileSectionIsASealedCloseOnExecFileOfTheSize) {
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0xC0100, nullptr);
  ASSERT_NE(section, nullptr);
  struct stat st;
  ASSERT_EQ(fstat(Fd(section), &st), 0);
  // The size is kept to the byte: 0xC0100 is 192 pages of 4096 plus 256 bytes, and it is not
  // rounded up to a whole page.
  EXPECT_EQ(st.st_size, 0xC0100);
  EXPECT_TRUE(fcntl(Fd(section), F_GET_SEALS) & F_SEAL_SHRINK);
  EXPECT_NE(ftruncate(Fd(section), 100), 0);  // nobody can shrink it under a view
  EXPECT_TRUE(fcntl(Fd(section), F_GETFD) & FD_CLOEXEC);

  void* view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0xC0100);
  ASSERT_NE(view, nullptr);
  // Index 0xC00FF is the last byte of the view, so this write needs the full length mapped and
  // writable.
  static_cast<unsigned char*>(view)[0xC00FF] = 7;
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_TRUE(CloseHandle(section));
}

TEST(PosixMappingObjects, RefusesWhatOnlyWindowsHas) {
  // Each row breaks one rule: a zero size with no file behind it, a name, a protection other than
  // read-write, and a file handle other than INVALID_HANDLE_VALUE.
  const struct {
    HANDLE file;
    DWORD protect;
    DWORD sizeLow;
    const wchar_t* name;
    DWORD error;
  } cases[] = {
      {INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, nullptr, ERROR_INVALID_PARAMETER},
      {INVALID_HANDLE_VALUE, PAGE_READWRITE, 4096, L"named", ERROR_NOT_SUPPORTED},
      {INVALID_HANDLE_VALUE, 0x02 /* PAGE_READONLY */, 4096, nullptr, ERROR_NOT_SUPPORTED},
      {reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(1)), PAGE_READWRITE, 4096, nullptr, ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    // Three rows expect the same code, so without this reset an error left by the row before could
    // pass for this one's.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateFileMappingW(c.file, nullptr, c.protect, 0, c.sizeLow, c.name), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(PosixHandleInformation, InheritFlagIsTheInverseOfCloseOnExec) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // Starts nonzero so that reading 0 below proves the call wrote the flags.
  DWORD flags = 0xFF;
  ASSERT_TRUE(GetHandleInformation(event, &flags));
  EXPECT_EQ(flags, 0u);
  // The second argument selects which flags change and the third gives their new values, so the
  // same mask with 0 clears the flag again further down.
  ASSERT_TRUE(SetHandleInformation(event, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  EXPECT_FALSE(fcntl(Fd(event), F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(GetHandleInformation(event, &flags));
  EXPECT_EQ(flags, HANDLE_FLAG_INHERIT);
  ASSERT_TRUE(SetHandleInformation(event, HANDLE_FLAG_INHERIT, 0));
  EXPECT_TRUE(fcntl(Fd(event), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(SetHandleInformation(event, 0x2 /* HANDLE_FLAG_PROTECT_FROM_CLOSE */, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(event));
  // The number must still be unused here: a descriptor opened after CloseHandle could take it and
  // make this call succeed.
  EXPECT_FALSE(GetHandleInformation(event, &flags));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PosixDuplicateHandle, CopiesWithinTheProcessAndReducesAMappingToReading) {
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, nullptr);
  ASSERT_NE(section, nullptr);
  HANDLE same = nullptr;
  ASSERT_TRUE(
      DuplicateHandle(GetCurrentProcess(), section, GetCurrentProcess(), &same, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_NE(same, section);
  EXPECT_TRUE(fcntl(Fd(same), F_GETFD) & FD_CLOEXEC);
  void* view = MapViewOfFile(same, FILE_MAP_ALL_ACCESS, 0, 0, 65536);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(UnmapViewOfFile(view));

  HANDLE reading = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), section, GetCurrentProcess(), &reading, FILE_MAP_READ, TRUE, 0));
  EXPECT_FALSE(fcntl(Fd(reading), F_GETFD) & FD_CLOEXEC);  // asked inheritable
  EXPECT_EQ(MapViewOfFile(reading, FILE_MAP_ALL_ACCESS, 0, 0, 65536), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE widened = nullptr;
  // The source is the reduced handle, not the section, so rights once given up do not come back
  // through another copy.
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), reading, GetCurrentProcess(), &widened, FILE_MAP_WRITE, FALSE, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // Another process is out of reach here.
  HANDLE other = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(Fd(section)));
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), section, other, &widened, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

  HANDLE moved = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), same, GetCurrentProcess(), &moved, 0, FALSE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  // The source's number is either closed, where fcntl gives -1, or now belongs to the new handle;
  // both count as moved.
  EXPECT_EQ(fcntl(Fd(same), F_GETFD) == -1 || Fd(same) == Fd(moved), true);
  // The list leaves out `same`, which DUPLICATE_CLOSE_SOURCE already closed.
  for (HANDLE handle : {section, reading, moved}) EXPECT_TRUE(CloseHandle(handle));
}

}  // namespace
