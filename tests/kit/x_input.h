// Real X input and window queries for tests, through xdotool, xwininfo, xprop
// and ImageMagick's import, on the display in $DISPLAY. Window ids are X ids.
#pragma once

#include <QImage>
#include <QList>
#include <QMargins>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

namespace XInput {

// Runs an X tool; its standard output in `out`. False when it fails.
bool Run(const QString& program, const QStringList& args, QByteArray* out = nullptr);

// Visible windows of a process (by _NET_WM_PID) or by name (a regular expression).
QList<quint64> WindowsOfPid(qint64 pid);
QList<quint64> WindowsByName(const QString& pattern);
// A visible window of the process other than `except` (a dialog beside its main window); 0 when none.
quint64 OtherWindowOfPid(qint64 pid, quint64 except);
// Waits until the process shows a window whose name matches (any name when empty); 0 on timeout.
quint64 WaitForWindowOfPid(qint64 pid, int timeoutMs = 30000, const QString& namePattern = QString());

// Gives the window the X input focus, then types keys with XTEST ("F12", "ctrl+q").
bool Key(quint64 window, const QString& keys);
// Pointer to window-relative coordinates (XTEST), and a click there (1 left, 3 right).
bool MouseMove(quint64 window, int x, int y);
bool Click(quint64 window, int x, int y, int button = 1);
// Presses the left button at `from`, moves through the midpoint to `to` and releases there.
bool Drag(quint64 window, QPoint from, QPoint to);

// Starts openbox in `process` on `display` (the test's own when empty) and waits until it
// has started whole, key bindings taken and the windows already there managed: it
// claims the screen earlier, while it still loads its theme. False when it ended or did
// not get there in time.
bool StartWindowManager(QProcess& process, const QString& display = QString(), int timeoutMs = 120000);

// Window 0 is none: the queries below give nothing for it at once, where
// xwininfo, xprop and import would wait for a click to choose a window.

// The screen's (root window's) rectangle.
QRect ScreenGeometry();
// The window's rectangle in root coordinates (xwininfo); null when it is gone.
QRect Geometry(quint64 window);
// The frame a window manager put around the window (_NET_FRAME_EXTENTS); none without one.
QMargins FrameExtents(quint64 window);
// The window's name (WM_NAME / _NET_WM_NAME).
QString Name(quint64 window);
// One property as xprop prints it ("_NET_WM_PID(CARDINAL) = 123"); empty when unset.
QString Property(quint64 window, const QString& name);
// The window's current contents; null on failure.
QImage Grab(quint64 window);

}  // namespace XInput
