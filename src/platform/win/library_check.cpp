// The platform library a module was bound to, on Windows: its file, an
// import of the module it lacks (Wine loads such a module and ends the
// process at the first call of the missing function), and a second library
// of its name (Windows binds a DLL name to the DLL of that name already
// loaded, and Wine may load a second one from the second copy's folder: each
// would then keep a process state of its own).
#include "platform/library_check.h"

#include <algorithm>
#include <cwchar>

#include "platform/platform.h"

#include <psapi.h>

namespace qhb::platform::detail {

namespace {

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

// The platform library this module was bound to, or null.
HMODULE BoundLibrary() {
  HMODULE library = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&qhb_platform_abi), &library)
             ? library
             : nullptr;
}

}  // namespace

std::string BoundLibraryPath() {
  HMODULE library = BoundLibrary();
  return library == nullptr ? "the platform library" : Narrow(ModulePath(library).c_str());
}

std::string BoundLibraryProblem() {
  HMODULE mine = BoundLibrary();
  if (mine == nullptr) return std::string();
  const std::wstring minePath = ModulePath(mine);
  HMODULE self = nullptr;
  if (!minePath.empty() &&
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&BoundLibraryProblem), &self)) {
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
  return std::string();
}

}  // namespace qhb::platform::detail
