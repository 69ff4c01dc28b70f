// The floating, read-only address bar of a popup window.
#pragma once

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
  // From the bar's first activation on, a bar that takes the foreground hands
  // it to the popup, until the player clicks into the bar or goes to another
  // window of ours: then the bar is in front because the player put it there.
  bool FHandBack = false;
  int FUnanswered = 0;  // hand-backs in a row that found the bar still in front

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
