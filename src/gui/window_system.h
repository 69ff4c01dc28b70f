// The few window-system acts the program performs on top-level windows that
// it does not build itself (the engine's popup windows) and on its bars.
// Windows are named by their native id, as the engine hands them out.
#pragma once

#include <QIcon>
#include <QRect>
#include <QString>
#include <functional>

class QObject;

#include "engine/cef.h"

class TWindowSystem {
 public:
  virtual ~TWindowSystem() = default;
  // Screen rectangle, frame included; false when the window cannot be read.
  virtual bool GetWindowRect(CefWindowHandle window, QRect& rect) = 0;
  virtual void SetBigIcon(CefWindowHandle window, const QIcon& icon) = 0;
  // Shows the window un-minimised and un-maximised.
  virtual void Restore(CefWindowHandle window) = 0;
  virtual void SetForegroundWindow(CefWindowHandle window) = 0;
  // 0 when no window of this process is in front.
  virtual CefWindowHandle GetForegroundWindow() = 0;
  virtual void SetTopmost(CefWindowHandle window, bool topmost) = 0;
  // The native window holding the keyboard focus; 0 when none of ours.
  virtual CefWindowHandle GetFocus() = 0;
  virtual void SetWindowText(CefWindowHandle window, const QString& text) = 0;
  // The window fills its screen in full-screen state (a page asked for it).
  virtual bool IsFullScreen(CefWindowHandle window) = 0;
  // The window is minimised (by the player or the window manager).
  virtual bool IsMinimized(CefWindowHandle window) = 0;
  // The window manager keeps `window` stacked over `owner` and minimises it
  // with it.
  virtual void SetOwner(CefWindowHandle window, CefWindowHandle owner) = 0;
  // Calls `changed` after the window moved, was resized, shown, hidden,
  // minimised, restored, activated or deactivated, or went away; for as long
  // as `receiver` lives. Nothing polls.
  virtual void Watch(CefWindowHandle window, QObject* receiver, std::function<void()> changed) = 0;
};

TWindowSystem& WindowSystem();
// Puts another implementation in place (tests); null restores the real one.
// Returns the one that was in place.
TWindowSystem* SetWindowSystem(TWindowSystem* windowSystem);
