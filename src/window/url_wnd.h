// The floating, read-only address bar of a popup window.
#pragma once

#include <QDeadlineTimer>
#include <QWidget>
#include <memory>

#include "engine/cef.h"

class QLineEdit;
class QTimer;

namespace Ui {
class TUrl_F;
}

class TUrl_F : public QWidget {
  Q_OBJECT
 public:
  explicit TUrl_F(QWidget* parent = nullptr);
  ~TUrl_F() override;

  std::unique_ptr<Ui::TUrl_F> ui;
  QLineEdit* edt1 = nullptr;
  // The bar's own, single-shot: the window system's and the program's events
  // start it, so a burst of them makes one follow run and an idle bar costs
  // nothing. It lives and dies with the bar.
  QTimer* tmr1 = nullptr;
  // The popup window the bar follows; set once, right after creation.
  CefWindowHandle InspectHwnd = 0;

  void FormCreate(QObject* Sender);
  void FormActivate(QObject* Sender);
  void FormDeactivate(QObject* Sender);
  void tmr1Timer(QObject* Sender);  // the follow rule

  // As a form is shown: visible and activated.
  void ShowActivated();
  // Shown over its popup without taking the activation.
  void ShowPassive();
  // Set at the popup's creation: the popup, not the bar, ends in front.
  bool FPopupFirst = false;
  // As often again, a bar that still holds the foreground hands it to the popup,
  // within the creation's burst only: later the bar is in front because the
  // player or the follow rule put it there.
  int FPopupFirstTries = 0;
  QDeadlineTimer FPopupFirstUntil;

  // The program's focused form changed to `form` (null: none). Focus moving
  // between a bar and a popup window, which is not a form, is no change.
  static void ActiveFormChanged(QWidget* form);
  static bool IsPopupWindow(const QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BringPopupForward();
  CefWindowHandle FWatched = 0;
};
