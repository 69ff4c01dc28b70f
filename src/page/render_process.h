// The page script side: gives every script context the object `app`.
#pragma once

#include "engine/cef.h"
#include "engine/rtti_extension.h"

class TCustomRenderProcessHandler : public CefRenderProcessHandler {
 public:
  void OnWebKitInitialized() override;
};

// Never instantiated: its class operations are the functions of `app`.
class TTestExtension {
 public:
  TTestExtension() = delete;
  static QString hello();
  static void mouseover(const QString& data);
  // The public class operations, as the extension facility sees them.
  static TRttiClass ClassInfo();
};

// What `app.hello()` returns.
extern const char* const KGreeting;
