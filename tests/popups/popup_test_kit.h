// What the real-engine popup tests share: a window manager on the test's
// display (activation and stacking need one) and the bars that are alive.
#pragma once

#include <QApplication>
#include <QProcess>
#include <QTest>

#include "event_wait.h"
#include "url_wnd.h"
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
    FProcess.start("openbox", {"--sm-disable"});
    return FProcess.waitForStarted() && WaitFor(WindowManagerRuns, timeoutMs);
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

}  // namespace PopupTestKit
