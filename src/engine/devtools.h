// The panel that hosts the developer tools of a browser as its child view.
#pragma once

#include <QWidget>

#include "engine/cef.h"

class TChromiumDevTools : public QWidget {
  Q_OBJECT
 public:
  explicit TChromiumDevTools(QWidget* parent = nullptr);
  ~TChromiumDevTools() override;

  // Opens the tools of `browser` in this panel, inspecting the element at
  // `inspectElementAt` when given. Nothing without a browser.
  void ShowDevTools(CefRefPtr<CefBrowser> browser, const CefPoint* inspectElementAt = nullptr);
  // Detaches the tools' view from the panel, then closes them.
  void CloseDevTools(CefRefPtr<CefBrowser> browser);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;

 private:
  QWidget* View() const;
  // The tools' browser has a client of its own: none of its events reach the window.
  CefRefPtr<CefClient> FClient;
};
