// Acts once on a dialog or menu that the code under test shows, from the
// event loop, also while that dialog or menu runs its own loop.
#pragma once

#include <QApplication>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <functional>

// Runs `act` on the first widget of type T that `find` gives.
template <class T>
class WhenShown : public QObject {
 public:
  WhenShown(std::function<QWidget*()> find, std::function<void(T*)> act) : FFind(find), FAct(act) {
    FTimer.setInterval(50);
    connect(&FTimer, &QTimer::timeout, this, [this] {
      T* widget = qobject_cast<T*>(FFind());
      if (!widget || !widget->isVisible() || Done) return;
      Done = true;
      FTimer.stop();
      FAct(widget);
    });
    FTimer.start();
  }
  bool Done = false;

 private:
  std::function<QWidget*()> FFind;
  std::function<void(T*)> FAct;
  QTimer FTimer;
};

// The first visible top-level widget of type T: the client's dialogs are not
// modal.
template <class T>
QWidget* VisibleTopLevel() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<T*>(w) && w->isVisible()) return w;
  return nullptr;
}

// The same, on the active modal widget.
template <class T>
class WhenModal : public WhenShown<T> {
 public:
  explicit WhenModal(std::function<void(T*)> act)
      : WhenShown<T>([] { return QApplication::activeModalWidget(); }, act) {}
};
