// The application object handed to the engine: it answers with the
// configuration's hooks and handlers.
#pragma once

#include "engine/cef.h"

struct TEngineConfig;

class TInternalApp : public CefApp {
 public:
  explicit TInternalApp(const TEngineConfig& config) : FConfig(config) {}
  void OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> commandLine) override;
  void OnRegisterCustomSchemes(CefRefPtr<CefSchemeRegistrar> registrar) override;
  CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() override { return nullptr; }
  CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override;
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override;

 private:
  const TEngineConfig& FConfig;
};
