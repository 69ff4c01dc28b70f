// What the window manager does to one of our own windows, as X reports it.
#pragma once

#include <functional>

class QObject;
class QWidget;

// Calls `changed` after the window manager acted on `window`: set or changed
// one of its properties (the extents of the frame it gives it, its state),
// reparented it into that frame, mapped or exposed, moved or resized it. Qt
// takes these in but announces a change of the frame as nothing; the call
// comes once Qt has taken them in, one call for a burst. The watch ends with
// the window, or when the object returned is deleted. `window` must have its
// native window.
QObject* WatchWindowManager(QWidget* window, std::function<void()> changed);
