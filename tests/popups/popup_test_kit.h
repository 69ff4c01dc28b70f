// What the real-engine popup tests share: a window manager on the test's
// display (activation and stacking need one) and the bars that are alive.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QVector>

#include "engine/chromium.h"
#include "event_wait.h"
#include "window/main.h"
#include "window/url_wnd.h"
#include "x_input.h"

namespace PopupTestKit {

// Waits for `done` with the event loop running as in the program.
template <typename Predicate>
bool WaitFor(Predicate done, int timeoutMs) {
  return EventWait::Until(done, timeoutMs);
}

inline bool WindowManagerRuns() {
  QByteArray out;
  XInput::Run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}, &out);
  return out.contains("window id");
}

// Starts openbox when no window manager runs; ends only the one it started.
class WindowManager {
 public:
  bool Ensure(int timeoutMs) {
    if (WindowManagerRuns()) return true;
    return XInput::StartWindowManager(FProcess, QString(), timeoutMs);
  }
  ~WindowManager() {
    if (FProcess.state() == QProcess::NotRunning) return;
    FProcess.terminate();
    FProcess.waitForFinished(5000);
  }

 private:
  QProcess FProcess;
};

inline QList<TUrl_F*> LiveBars() {
  QList<TUrl_F*> bars;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* bar = qobject_cast<TUrl_F*>(w)) bars << bar;
  return bars;
}

// Waits until the window manager holds `window`'s frame where it is for a
// second: clicks go to it only then.
inline bool FrameHeld(QWidget* window, int timeoutMs) {
  QRect last;
  QElapsedTimer held;
  held.start();
  return WaitFor(
      [&] {
        if (window->frameGeometry() != last) {
          last = window->frameGeometry();
          held.restart();
        }
        return held.elapsed() > 1000;
      },
      timeoutMs);
}

// Records every popup the main browser's client sees made (and, given a list,
// closed), and hands each event on to the window.
template <typename Test>
void RecordPopups(TMainForm* form, Test* test, QVector<CefRefPtr<CefBrowser>> Test::*created,
                  QVector<int> Test::*closedIds = nullptr) {
  const auto previousCreated = form->crm->OnAfterCreated;
  form->crm->OnAfterCreated = [test, created, previousCreated](QObject* sender, CefRefPtr<CefBrowser> browser) {
    if (browser && browser->IsPopup()) (test->*created) << browser;
    if (previousCreated) previousCreated(sender, browser);
  };
  if (!closedIds) return;
  const auto previousClose = form->crm->OnBeforeClose;
  form->crm->OnBeforeClose = [test, closedIds, previousClose](QObject* sender, CefRefPtr<CefBrowser> browser) {
    if (browser) (test->*closedIds) << browser->GetIdentifier();
    if (previousClose) previousClose(sender, browser);
  };
}

}  // namespace PopupTestKit
