// The shortcuts of a window's menu items, hidden menus included.
//
// Qt fires no shortcut of an action that sits only in hidden menus, and the
// browser view's own widgets would take the keys first; so an application-wide
// filter matches every key press that reaches any widget of the window against
// the menu bar's items, depth first in menu order. A match whose item and menus
// are enabled runs the item and consumes the key, and its key release too.
#pragma once

#include <QObject>
#include <QSet>

class QAction;
class QKeyEvent;
class QMenuBar;
class QWidget;
class TActionList;

class TMenuShortcuts : public QObject {
  Q_OBJECT
 public:
  TMenuShortcuts(QWidget* window, QMenuBar* menu, TActionList* actions);
  ~TMenuShortcuts() override;

  // The first item whose shortcut is this key with its Shift, Ctrl and Alt; null when none.
  QAction* FindItem(const QKeyEvent* event) const;
  // Runs the item for this key if one matches and it and its menus are enabled.
  bool IsShortcut(const QKeyEvent* event);
  // The item's shortcut acts also from the application's windows that have no
  // menu of their own (popups, their bars and dialogs): the one that quits.
  void ActEverywhere(QAction* item) { FEverywhere.insert(item); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* FWindow;
  QMenuBar* FMenu;
  TActionList* FActions;
  QSet<int> FSwallowRelease;  // keys whose press ran an item
  QSet<QAction*> FEverywhere;
};
