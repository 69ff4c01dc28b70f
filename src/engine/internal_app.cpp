/*
 * Passes the engine's callbacks on to the matching members of the configuration, read through the
 * reference at each call, so the configuration must outlive this object.
 */
#include "engine/internal_app.h"

#include "engine/engine_config.h"

void TInternalApp::OnBeforeCommandLineProcessing(const CefString& processType,
                                                 CefRefPtr<CefCommandLine> commandLine) {
  // With no hook set, the command line stays as it came.
  if (FConfig.OnBeforeCommandLineProcessing) FConfig.OnBeforeCommandLineProcessing(processType, commandLine);
}

void TInternalApp::OnRegisterCustomSchemes(CefRefPtr<CefSchemeRegistrar> registrar) {
  if (FConfig.OnRegisterCustomSchemes) FConfig.OnRegisterCustomSchemes(registrar);
}

CefRefPtr<CefBrowserProcessHandler> TInternalApp::GetBrowserProcessHandler() { return FConfig.BrowserProcessHandler; }

CefRefPtr<CefRenderProcessHandler> TInternalApp::GetRenderProcessHandler() { return FConfig.RenderProcessHandler; }
