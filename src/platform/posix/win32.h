// Our POSIX implementation of the Win32 operations the add-on uses.
//
// A handle is a file descriptor of this process carried in a pointer-sized
// value, as on Windows. A mapping handle is a descriptor of a shared-memory
// file (a memfd) open for reading and writing; an event handle is an eventfd.
// Every failing call sets the thread's last-error value to the Win32 code that
// Windows would give, so the logic above reports the same numbers everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

using BOOL = int;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using ULONGLONG = std::uint64_t;
using SIZE_T = std::size_t;
using HANDLE = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPCWSTR = const wchar_t*;
using LPSECURITY_ATTRIBUTES = void*;
using DWORD_PTR = std::uintptr_t;
using PDWORD_PTR = DWORD_PTR*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0xF001F;

constexpr DWORD PAGE_READWRITE = 0x04;

constexpr DWORD HANDLE_FLAG_INHERIT = 0x00000001;
constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x00000001;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002;

constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_ADDRESS = 487;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_MAPPED_ALIGNMENT = 1132;

DWORD GetLastError();
void SetLastError(DWORD code);

// Mapping views. Only a file sealed against shrinking is mapped (the layer
// adds F_SEAL_SHRINK itself where the file allows it), so that a peer can
// never truncate the region under a live view and turn an access into SIGBUS.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID base);

// Mapping objects. Only the pagefile-backed form exists here: file must be
// INVALID_HANDLE_VALUE, protect PAGE_READWRITE, no name and no attributes.
// The object is a memfd of the given size, sealed against shrinking, not
// inherited by children (close-on-exec), like an unnamed section whose
// handle is not inheritable.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name);

// Events. An event this layer creates, and any copy of it, remembers whether
// it is manual-reset; every other eventfd counts as auto-reset.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

BOOL CloseHandle(HANDLE handle);

// Inheritance: HANDLE_FLAG_INHERIT is the descriptor's close-on-exec flag,
// inverted (an inheritable handle is one a started program keeps). No other
// flag exists here.
BOOL GetHandleInformation(HANDLE handle, DWORD* flags);
BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);

// Duplication within this process only (both process handles must be
// GetCurrentProcess()). DUPLICATE_SAME_ACCESS gives a second descriptor of
// the same open file; otherwise desiredAccess FILE_MAP_READ (without
// FILE_MAP_WRITE) of a mapping gives a read-only descriptor of it, and any
// other request is ERROR_ACCESS_DENIED unless the source already grants it.
// The copy is never descriptor 0; a copy of an event is the same kind of event.
// GetCurrentProcess() is Windows' pseudo-handle for the calling process.
HANDLE GetCurrentProcess();
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD desiredAccess,
                     BOOL inheritHandle, DWORD options);

ULONGLONG GetTickCount64();
DWORD GetCurrentProcessId();
HANDLE GetCurrentThread();
// Only for the calling thread (GetCurrentThread()). Best effort: an ordinary
// Linux thread has no priority above its peers' to take; above normal gives
// it a short scheduling slice where the kernel offers one (6.12 and later),
// normal the default slice. Succeeds whether or not the kernel took it.
BOOL SetThreadPriority(HANDLE thread, int priority);

// Only for the current process's pseudo-handle (ERROR_INVALID_HANDLE for any
// other). One bit per CPU the process may run on; a CPU numbered 64 or above
// shares the bit of its number modulo 64, so a count of bits never exceeds
// the count of CPUs.
BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR processMask, PDWORD_PTR systemMask);

// Linux has one processor group: ALL_PROCESSOR_GROUPS and group 0 both count
// the online CPUs; any other group is 0 with ERROR_INVALID_PARAMETER.
constexpr WORD ALL_PROCESSOR_GROUPS = 0xFFFF;
DWORD GetActiveProcessorCount(WORD group);
