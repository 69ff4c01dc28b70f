// The page script side: gives every script context the object `app`.
#pragma once

#include "engine/cef.h"

class TCustomRenderProcessHandler : public CefRenderProcessHandler {
 public:
  void OnWebKitInitialized() override;
};
