// Whether the platform library a module was bound to is the one it was built
// for (see library_check.h). A second copy of the package in the process
// binds its modules to the library the first copy loaded: the same ABI
// number in the name means the same functions, a later addition is refused
// by the loader (versioned symbols on Linux, a missing import on Windows),
// and what is left to see here is a library that says another ABI number
// than its name, or (Windows) two libraries of one name, which would be
// two process states.
#include "platform/library_check.h"

#include <algorithm>
#include <cstdint>

#include "platform/platform.h"

#ifdef _WIN32
#include <psapi.h>

#include <cwchar>
#else
#include <dlfcn.h>
#endif

namespace qhb::platform {

namespace {

#ifdef _WIN32
std::string Narrow(const wchar_t* text) {
  std::string out;
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length > 1) {
    out.resize(static_cast<std::size_t>(length - 1));
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  }
  return out;
}

// The file of a loaded module, or "" when it cannot be told.
std::wstring ModulePath(HMODULE module) {
  wchar_t buffer[32768];
  const DWORD n = GetModuleFileNameW(module, buffer, static_cast<DWORD>(sizeof(buffer) / sizeof(buffer[0])));
  return n == 0 || n >= sizeof(buffer) / sizeof(buffer[0]) ? std::wstring() : std::wstring(buffer, n);
}

const wchar_t* BaseName(const std::wstring& path) {
  const std::size_t at = path.find_last_of(L"\\/");
  return path.c_str() + (at == std::wstring::npos ? 0 : at + 1);
}
#endif

// The file of the platform library this module was bound to.
std::string BoundLibraryPath() {
#ifdef _WIN32
  HMODULE library = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&qhb_platform_abi), &library)) {
    return "the platform library";
  }
  return Narrow(ModulePath(library).c_str());
#else
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&qhb_platform_abi), &info) == 0 || info.dli_fname == nullptr) {
    return "the platform library";
  }
  return info.dli_fname;
#endif
}

}  // namespace

std::string PlatformLibraryMismatch() {
  const std::uint32_t abi = qhb_platform_abi();
  if (abi != QHB_PLATFORM_ABI) {
    return "the platform library " + BoundLibraryPath() + " has ABI " + std::to_string(abi) + ", not " +
           std::to_string(QHB_PLATFORM_ABI) + " as its name says";
  }
#ifdef _WIN32
  // Windows binds a DLL name to the DLL of that name already loaded, and
  // Wine may load a second one from the second copy's folder: each would
  // then keep a process state of its own.
  HMODULE mine = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&qhb_platform_abi), &mine)) {
    return std::string();
  }
  const std::wstring minePath = ModulePath(mine);
  HMODULE modules[1024];
  DWORD bytes = 0;
  if (minePath.empty() || !K32EnumProcessModules(GetCurrentProcess(), modules, sizeof(modules), &bytes)) {
    return std::string();
  }
  const DWORD count = std::min<DWORD>(bytes / sizeof(HMODULE), sizeof(modules) / sizeof(modules[0]));
  for (DWORD i = 0; i < count; ++i) {
    if (modules[i] == mine) continue;
    const std::wstring other = ModulePath(modules[i]);
    if (!other.empty() && _wcsicmp(BaseName(other), BaseName(minePath)) == 0) {
      return "two platform libraries of one name are loaded, " + Narrow(other.c_str()) + " and " +
             Narrow(minePath.c_str()) + ", each with a process state of its own";
    }
  }
#endif
  return std::string();
}

}  // namespace qhb::platform
