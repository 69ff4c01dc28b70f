// A window system in memory: windows are rectangles and flags the test sets,
// and every act of the program is logged as "Name(window[, value])".
#pragma once

#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QVector>

#include "gui/window_system.h"

class FakeWindowSystem : public TWindowSystem {
 public:
  struct Window {
    QRect rect;
    bool readable = true;
    bool topmost = false;
    bool fullScreen = false;
    bool minimized = false;
    QString text;
    bool hasIcon = false;
    qint64 iconKey = 0;
  };
  QMap<CefWindowHandle, Window> windows;
  QMap<CefWindowHandle, QString> names;  // for the log; hex otherwise
  CefWindowHandle foreground = 0, focus = 0;
  struct Call {
    QString what;
    CefWindowHandle window;
    QString value;
  };
  QVector<Call> calls;
  // The log as texts, windows by their names at the time of asking.
  QStringList Log() const {
    QStringList out;
    for (const Call& c : calls) out << QString("%1(%2%3)").arg(c.what, Name(c.window), c.value.isNull() ? QString() : ", " + c.value);
    return out;
  }

  FakeWindowSystem() { FPrevious = SetWindowSystem(this); }
  ~FakeWindowSystem() override { SetWindowSystem(FPrevious == this ? nullptr : FPrevious); }

  Window& Add(CefWindowHandle handle, const QString& name, const QRect& rect) {
    names[handle] = name;
    Window& w = windows[handle];
    w.rect = rect;
    return w;
  }
  QString Name(CefWindowHandle handle) const {
    return names.value(handle, "0x" + QString::number(qulonglong(handle), 16));
  }

  bool GetWindowRect(CefWindowHandle window, QRect& rect) override {
    auto it = windows.find(window);
    if (it == windows.end() || !it->readable) return false;
    rect = it->rect;
    return true;
  }
  void SetBigIcon(CefWindowHandle window, const QIcon& icon) override {
    Log("SetBigIcon", window);
    At(window).hasIcon = true;
    At(window).iconKey = icon.cacheKey();
  }
  void Restore(CefWindowHandle window) override { Log("Restore", window); }
  // As the platform does: the window activated takes the keyboard focus too.
  void SetForegroundWindow(CefWindowHandle window) override {
    Log("SetForegroundWindow", window);
    foreground = focus = window;
  }
  CefWindowHandle GetForegroundWindow() override { return foreground; }
  void SetTopmost(CefWindowHandle window, bool topmost) override {
    Log("SetTopmost", window, topmost ? "1" : "0");
    At(window).topmost = topmost;
  }
  CefWindowHandle GetFocus() override { return focus; }
  bool IsFullScreen(CefWindowHandle window) override {
    auto it = windows.find(window);
    return it != windows.end() && it->fullScreen;
  }
  bool IsMinimized(CefWindowHandle window) override {
    auto it = windows.find(window);
    return it != windows.end() && it->minimized;
  }
  void SetWindowText(CefWindowHandle window, const QString& text) override {
    Log("SetWindowText", window, text);
    At(window).text = text;
  }
  void SetOwner(CefWindowHandle window, CefWindowHandle owner) override { Log("SetOwner", window, Name(owner)); }
  void Watch(CefWindowHandle window, QObject* receiver, std::function<void()> changed) override {
    watchers[window].push_back({receiver, std::move(changed)});
  }
  // The window system tells the watchers of `window` that it changed.
  void Changed(CefWindowHandle window) {
    for (const auto& w : watchers.value(window))
      if (w.first) w.second();
  }
  QMap<CefWindowHandle, QVector<QPair<QPointer<QObject>, std::function<void()>>>> watchers;

 private:
  // A window the test did not add has no readable rectangle.
  Window& At(CefWindowHandle window) {
    auto it = windows.find(window);
    if (it == windows.end()) {
      it = windows.insert(window, Window());
      it->readable = false;
    }
    return *it;
  }
  void Log(const char* what, CefWindowHandle window, const QString& value = QString()) {
    calls.push_back({what, window, value});
  }
  TWindowSystem* FPrevious = nullptr;
};
