#include "engine/loader.h"

#include <dlfcn.h>
#include <unistd.h>
#include <fenv.h>

#include <cerrno>
#include <cstring>

#include "engine/cef_entry_points.h"
#include "engine/internal_app.h"

namespace {

enum class EngineState { NotLoaded, Loaded, SubProcessDone, Initialized };

struct LoaderState {
  EngineState state = EngineState::NotLoaded;
  void* library = nullptr;
  bool testTable = false;
  CefSettings settings;
  CefRefPtr<TInternalApp> app;
};

LoaderState& State() {
  static LoaderState s;
  return s;
}

// A bare file name is looked for beside the executable first, as its run path
// says; dlopen applies the run path of its caller, which under the sanitizers
// is their runtime library, not the program.
QByteArray LibraryPath(const QString& file) {
  const QByteArray name = file.toLocal8Bit();
  if (name.contains('/')) return name;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return name;
  QByteArray beside(exe, int(n));
  beside = beside.left(beside.lastIndexOf('/') + 1) + name;
  return access(beside.constData(), F_OK) == 0 ? beside : name;
}

void LoadLibraryOrThrow(const QString& file) {
  // The module is never really unmapped: Qt keeps thread-local and at-exit
  // state in it that must outlive the program's own shutdown.
  void* handle = dlopen(LibraryPath(file).constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* reason = dlerror();
    const int code = DlopenErrorCode(reason);
    QString text = QString::fromLocal8Bit(reason ? reason : "");
    const QString system = QString::fromLocal8Bit(std::strerror(code));
    if (!text.endsWith(system)) text = text.isEmpty() ? system : system + QStringLiteral(": ") + text;
    throw EOSError(code, QStringLiteral("System Error.  Code: %1.\n%2").arg(code).arg(text).toStdString());
  }
  State().library = handle;
  State().state = EngineState::Loaded;
}

void ResolveEntryPointsOrThrow(void* library) {
  auto identity = reinterpret_cast<int (*)()>(dlsym(library, CEF_MODULE_IDENTITY_NAME));
  if (!identity || identity() != kEngineInterfaceVersion) throw ECefException("Invalid CEF Library version");
  CefEntryPoints table;
  if (ResolveEntryPoints(table, [library](const char* name) { return dlsym(library, name); }))
    throw ECefException("Invalid CEF Library version");
  CefApi() = table;
}

CefSettings BuildSettings(const TEngineConfig& config) {
  CefSettings settings;
  settings.size = sizeof(CefSettings);
  settings.cache_path = config.CachePath;
  settings.single_process = config.SingleProcess;
  settings.remote_debugging_port = config.RemoteDebuggingPort;
  settings.log_severity = config.LogSeverity;
  return settings;
}

}  // namespace

// dlopen sets no errno: the code is the one whose text ends its message
// ("...: No such file or directory"); a file that opens but does not load is
// not an executable format.
int DlopenErrorCode(const char* message) {
  const QByteArray text(message ? message : "");
  for (int code = 1; code < 134; ++code) {
    const QByteArray system(std::strerror(code));
    if (!system.startsWith("Unknown error") && text.endsWith(": " + system)) return code;
  }
  return text.isEmpty() ? ENOENT : ENOEXEC;
}

TEngineConfig& EngineConfig() {
  static TEngineConfig config;
  return config;
}

bool EngineInitialized() { return State().state == EngineState::Initialized; }

bool LoadEngine() {
  LoaderState& s = State();
  if (s.state != EngineState::NotLoaded) return true;

  // The engine's script and graphics code expects floating-point exceptions masked; a
  // host that enabled traps would crash it on the first inexact division.
  fedisableexcept(FE_ALL_EXCEPT);
  if (!s.testTable) {
    LoadLibraryOrThrow(EngineConfig().LibraryFile);
    ResolveEntryPointsOrThrow(s.library);
  }

  s.settings = BuildSettings(EngineConfig());
  s.app = std::make_shared<TInternalApp>(EngineConfig());
  if (CefExecuteProcess(EngineConfig().MainArgs, s.app, nullptr) >= 0) {
    s.state = EngineState::SubProcessDone;
    return false;
  }
  CefInitialize(EngineConfig().MainArgs, s.settings, s.app, nullptr);
  s.state = EngineState::Initialized;
  return true;
}

void UnloadEngine() {
  LoaderState& s = State();
  if (s.state == EngineState::Initialized) CefShutdown();
  if (s.library) dlclose(s.library);
  s.library = nullptr;
  s.app.reset();
  s.state = EngineState::NotLoaded;
}

void SetEngineEntryPointsForTesting(const CefEntryPoints& entryPoints) {
  CefApi() = entryPoints;
  State() = LoaderState();
  State().testTable = true;
}

