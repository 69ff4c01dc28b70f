// The engine configuration of this process: filled by start-up before the
// engine is loaded, read by the loader and by the application object.
#pragma once

#include <functional>

#include "engine/cef.h"

struct TEngineConfig {
  QString LibraryFile = QStringLiteral("libcef.so");
  QString CachePath;
  bool SingleProcess = true;
  int RemoteDebuggingPort = 0;
  int LogSeverity = LOGSEVERITY_DISABLE;
  std::function<void(const CefString& processType, CefRefPtr<CefCommandLine> commandLine)>
      OnBeforeCommandLineProcessing;
  std::function<void(CefRefPtr<CefSchemeRegistrar> registrar)> OnRegisterCustomSchemes;
  CefRefPtr<CefBrowserProcessHandler> BrowserProcessHandler;
  CefRefPtr<CefRenderProcessHandler> RenderProcessHandler;
  // The arguments of the process; initialisation appends the engine's switches.
  CefMainArgs MainArgs;
};
// One per process.
TEngineConfig& EngineConfig();
