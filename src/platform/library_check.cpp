// Whether the platform library a module was bound to is the one it was built
// for (see library_check.h). A second copy of the package in the process
// binds its modules to the library the first copy loaded: the same ABI
// number in the name means the same functions, and a later addition is
// refused by the loader (versioned symbols on Linux, a missing import on
// Windows). What is left to see here is a library that says another ABI
// number than its name, and on Windows a missing import under Wine, which
// loads the module anyway, and two libraries of one name, which would be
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

// The first function `self` imports from `library` by name that `library`
// does not export, or "". Windows refuses such a module at load; Wine loads
// it and ends the process at the first call of the missing function, so the
// module looks before it makes any.
std::string MissingImport(HMODULE self, HMODULE library, const std::string& libraryName) {
  const auto* base = reinterpret_cast<const unsigned char*>(self);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return std::string();
  for (const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), libraryName.c_str()) != 0) continue;
    // The names are in the lookup table; the address table holds addresses once bound.
    if (entry->OriginalFirstThunk == 0) continue;
    for (const auto* thunk = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
         thunk->u1.AddressOfData != 0; ++thunk) {
      if (IMAGE_SNAP_BY_ORDINAL(thunk->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + thunk->u1.AddressOfData);
      const char* name = reinterpret_cast<const char*>(byName->Name);
      if (GetProcAddress(library, name) == nullptr) return name;
    }
  }
  return std::string();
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
  HMODULE self = nullptr;
  if (!minePath.empty() &&
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&PlatformLibraryMismatch), &self)) {
    const std::string missing = MissingImport(self, mine, Narrow(BaseName(minePath)));
    if (!missing.empty()) {
      return "the platform library " + Narrow(minePath.c_str()) + " lacks " + missing + ", which this module needs";
    }
  }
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
