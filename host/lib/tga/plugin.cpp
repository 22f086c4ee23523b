/*
 * Turns a path into a loaded, registered plug-in and decides which path to use. findPlugin picks a
 * candidate and passes it to openOrExplain, which calls Plugin::open and puts the path and its
 * origin in front of a failure reason. The platform differences in loading sit in openLibrary,
 * findSymbol and closeLibrary, so the code after them is the same on Windows and elsewhere. The
 * returned Plugin owns the library handle, and its entry points may be called only while it lives.
 */
#include "plugin.h"

#include <stdlib.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <filesystem>

namespace tgahost {

namespace {

#if defined(_WIN32)
void* openLibrary(const std::string& path, std::string* error) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module)
    *error = "cannot load the library (Windows error " + std::to_string(GetLastError()) + ")";
  return reinterpret_cast<void*>(module);
}
void* findSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void closeLibrary(void* library) {
  FreeLibrary(static_cast<HMODULE>(library));
}
#else
void* openLibrary(const std::string& path, std::string* error) {
  // A bare name would make dlopen search the system's library path instead of the folder.
  const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW makes an unresolved function fail here, with a reason, instead of at its first call;
  // RTLD_LOCAL keeps the plug-in's symbols from resolving references in libraries loaded later.
  void* library = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // dlerror may return null, which a std::string cannot be assigned from, hence the fallback
    // text.
    const char* reason = dlerror();
    *error = reason ? reason : "cannot load the library";
  }
  return library;
}
void* findSymbol(void* library, const char* name) {
  return dlsym(library, name);
}
void closeLibrary(void* library) {
  dlclose(library);
}
#endif

// A missing symbol stays null through the cast, so callers can test the result. Nothing checks
// that Function matches the export's real signature.
template <typename Function>
Function symbolAs(void* library, const char* name) {
  return reinterpret_cast<Function>(findSymbol(library, name));
}

std::unique_ptr<Plugin> openOrExplain(const std::string& path,
                                      const std::string& source,
                                      std::string* error) {
  std::string reason;
  std::unique_ptr<Plugin> plugin = Plugin::open(path, &reason);
  if (!plugin) *error = "plug-in " + path + " (" + source + "): " + reason;
  return plugin;
}

}  // namespace

std::unique_ptr<Plugin> Plugin::open(const std::string& path, std::string* error) {
  std::string reason;
  void* library = openLibrary(path, &reason);
  if (!library) {
    *error = reason;
    return nullptr;
  }
  // From here the object owns the handle, so each early return below also unloads the library.
  std::unique_ptr<Plugin> plugin(new Plugin());
  plugin->library_ = library;
  plugin->path_ = path;
  plugin->info_ = symbolAs<FltInfoFunction>(library, FLT_EXPORT_INFO);
  plugin->load_ = symbolAs<FltLoadFunction>(library, FLT_EXPORT_LOAD);
  plugin->save_ = symbolAs<FltSaveFunction>(library, FLT_EXPORT_SAVE);
  auto registerModule = symbolAs<FltRegisterFunction>(library, FLT_EXPORT_REGISTER);

  std::string missing;
  const std::pair<const char*, bool> exports[] = {
      {FLT_EXPORT_REGISTER, registerModule != nullptr},
      {FLT_EXPORT_INFO, plugin->info_ != nullptr},
      {FLT_EXPORT_LOAD, plugin->load_ != nullptr},
      {FLT_EXPORT_SAVE, plugin->save_ != nullptr},
  };
  // Gathers all missing names before failing, in table order and separated by commas, so one run
  // reports them together.
  for (const auto& [name, found] : exports)
    if (!found) missing += (missing.empty() ? "" : ", ") + std::string(name);
  if (!missing.empty()) {
    *error = "not a filter plug-in: it does not export " + missing;
    return nullptr;  // the destructor closes the library
  }
  // Runs only once all four exports are found; a result of 0 or less counts as refusal.
  const int32_t registered = registerModule();
  if (registered < 1) {
    *error = "the plug-in's registration returned " + std::to_string(registered);
    return nullptr;
  }
  return plugin;
}

Plugin::~Plugin() {
  if (library_) closeLibrary(library_);
}

std::string pluginFileName() {
  return TGAHOST_PLUGIN_FILE_NAME;
}

std::string executableDir() {
#if defined(_WIN32)
  char buffer[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  // A result equal to the buffer size means the path was cut, so it is treated like a failure.
  if (n == 0 || n == MAX_PATH) return "";
  return std::filesystem::path(std::string(buffer, n)).parent_path().string();
#else
  std::error_code failure;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failure);
  if (failure) return "";
  return self.parent_path().string();
#endif
}

std::unique_ptr<Plugin> findPlugin(const std::string& explicitPath, std::string* error) {
  if (!explicitPath.empty()) return openOrExplain(explicitPath, "--plugin", error);
  // A variable set to an empty string counts as not set.
  if (const char* env = getenv("TGAHOST_PLUGIN"); env && *env)
    return openOrExplain(env, "$TGAHOST_PLUGIN", error);

  std::vector<std::string> tried;
  const std::string dir = executableDir();
  if (!dir.empty()) {
    const std::string beside = (std::filesystem::path(dir) / pluginFileName()).string();
    std::error_code failure;
    // Existence alone decides: a file that is here but fails to load ends the search with its own
    // error. The error_code overload reports a failed check as false instead of throwing.
    if (std::filesystem::exists(beside, failure))
      return openOrExplain(beside, "beside the tool", error);
    tried.push_back(beside);
#if defined(TGAHOST_INSTALLED_PLUGIN)
    // An installed tool finds the plug-in in the installation's plug-in folder.
    const std::string installed =
        (std::filesystem::path(dir) / TGAHOST_INSTALLED_PLUGIN).lexically_normal().string();
    if (std::filesystem::exists(installed, failure))
      return openOrExplain(installed, "installed", error);
    tried.push_back(installed);
#endif
  }
  // Stays empty when the executable's folder is unknown; the message then gives just the file
  // name.
  std::string list;
  for (const std::string& path : tried)
    list += (list.empty() ? "" : ", ") + path;
  *error = "no plug-in found (looked for " + (list.empty() ? pluginFileName() : list) +
           "); give one with --plugin PATH or $TGAHOST_PLUGIN";
  return nullptr;
}

}  // namespace tgahost
