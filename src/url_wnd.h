// The floating, read-only address bar of a popup window.
#pragma once

#include <QWidget>

#include "engine/cef.h"

class TUrl_F : public QWidget {
  Q_OBJECT
 public:
  explicit TUrl_F(QWidget* parent = nullptr);
  ~TUrl_F() override;
  CefWindowHandle InspectHwnd = 0;
};
