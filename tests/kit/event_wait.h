// Waiting in a test the way the program waits: in a running event loop.
// QTest::qWaitFor handles one pass of events and then sleeps 10 ms; a page's
// load crosses the GUI thread so often that with the thread napping loads took
// seconds longer than for players, long enough for a click's user activation
// to run out under the sanitizer.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QTest>
#include <QtGlobal>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace EventWait {

// How often a condition that no signal announces is looked at again. The loop
// sleeps in the event dispatcher between looks, not in a fixed nap.
constexpr int kLookMs = 5;

namespace Detail {
template <typename Predicate, typename Connect>
bool Run(Predicate& done, int timeoutMs, Connect connect) {
  // What a test deleted later from an event it sent itself (a window it
  // closed) counts as deleted one loop level below this loop's: only a flush
  // here, at the caller's level, lets it go, as qWaitFor's passes did.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  if (done()) return true;
  QEventLoop loop;
  bool held = false, looking = false;
  QTimer looks;
  const auto look = [&] {
    // A condition that runs a loop of its own (a wait for the engine's
    // answer) must not be entered again from there.
    if (held || looking) return;
    looking = true;
    // As qWaitFor did: objects deleted later go before the condition is read,
    // so a wait for a window to be gone sees it gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QElapsedTimer cost;
    cost.start();
    held = done();
    // A costly condition (a child process, a grab) is looked at less often,
    // so that looking keeps no core busy.
    looks.setInterval(qBound(kLookMs, int(cost.elapsed() * 4), 50));
    looking = false;
    if (held) loop.quit();
  };
  QObject::connect(&looks, &QTimer::timeout, &loop, look);
  looks.start(kLookMs);
  QTimer deadline;
  deadline.setSingleShot(true);
  // A coarse timer may fire 5% early: the wait would give up before its time.
  deadline.setTimerType(Qt::PreciseTimer);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  deadline.start(qMax(timeoutMs, 0));
  const QMetaObject::Connection signalled = connect(loop, look);
  loop.exec();
  QObject::disconnect(signalled);
  // A nested loop (a modal dialog opened meanwhile) may have kept this one
  // running past the deadline: the condition decides, not the clock.
  return held || done();
}
}  // namespace Detail

// Runs an event loop until `done()` holds or `timeoutMs` has passed; says
// whether it held.
template <typename Predicate>
bool Until(Predicate done, int timeoutMs) {
  return Detail::Run(done, timeoutMs, [](QEventLoop&, auto) { return QMetaObject::Connection(); });
}

// The same, also looking at once when `sender` emits `signal`.
template <typename Predicate, typename Sender, typename Signal>
bool Until(Predicate done, int timeoutMs, const Sender* sender, Signal signal) {
  return Detail::Run(done, timeoutMs, [sender, signal](QEventLoop& loop, auto look) {
    return QObject::connect(sender, signal, &loop, look, Qt::QueuedConnection);
  });
}

// Runs the event loop for `ms`: for checking that something does not come.
inline void For(int ms) {
  Until([] { return false; }, ms);
}

// QTest::qWaitForWindowExposed without its naps.
inline bool Exposed(QWidget* widget, int timeoutMs = 5000) {
  QWindow* window = widget->window()->windowHandle();
  return window && Until([window] { return window->isExposed(); }, timeoutMs);
}

}  // namespace EventWait

// QTRY_* with the wait above in place of qWait's naps; what is checked at the
// end is the same QVERIFY or QCOMPARE.
#define EVENT_TRY_VERIFY2_WITH_TIMEOUT(expr, message, timeout)  \
  do {                                                          \
    EventWait::Until([&] { return bool(expr); }, (timeout));    \
    QVERIFY2(expr, message);                                    \
  } while (false)
#define EVENT_TRY_VERIFY_WITH_TIMEOUT(expr, timeout)            \
  do {                                                          \
    EventWait::Until([&] { return bool(expr); }, (timeout));    \
    QVERIFY(expr);                                              \
  } while (false)
#define EVENT_TRY_COMPARE_WITH_TIMEOUT(expr, expected, timeout)          \
  do {                                                                   \
    EventWait::Until([&] { return bool((expr) == (expected)); }, (timeout)); \
    QCOMPARE((expr), expected);                                          \
  } while (false)
#define EVENT_TRY_VERIFY(expr) EVENT_TRY_VERIFY_WITH_TIMEOUT(expr, 5000)
#define EVENT_TRY_VERIFY2(expr, message) EVENT_TRY_VERIFY2_WITH_TIMEOUT(expr, message, 5000)
#define EVENT_TRY_COMPARE(expr, expected) EVENT_TRY_COMPARE_WITH_TIMEOUT(expr, expected, 5000)
