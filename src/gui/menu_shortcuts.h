// The shortcuts of a window's menu items, hidden menus included.
//
// Qt fires no shortcut of an action that sits only in hidden menus, and the
// browser view's own widgets would take the keys first; so an application-wide
// filter matches every key press that reaches any widget of the window against
// the menu bar's items, depth first in menu order. A match whose item has a
// handler and whose item and menus are enabled runs the item and consumes the
// key, and its key release too; a key whose item has no handler goes on to the
// widget.
#pragma once

#include <QHash>
#include <QList>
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
  // The items' shortcuts are read here, once: set them before.
  TMenuShortcuts(QWidget* window, QMenuBar* menu, TActionList* actions);
  ~TMenuShortcuts() override;

  // The item's shortcut acts also from the application's windows that have no
  // menu of their own (popups, their bars and dialogs): the one that quits.
  void ActEverywhere(QAction* item) { FEverywhere.insert(item); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Shortcut {
    QAction* item;
    QList<QAction*> menus;  // the menus above the item, outermost first
  };
  void Index(const QList<QAction*>& items, QList<QAction*>& menus);
  // Runs the item if it has a handler and it and its menus are enabled.
  bool Run(const Shortcut& shortcut);
  QWidget* FWindow;
  TActionList* FActions;
  // Key code with its Shift, Ctrl and Alt -> the first item with that shortcut.
  QHash<int, Shortcut> FShortcuts;
  QSet<int> FSwallowRelease;        // keys whose press ran an item
  QSet<QAction*> FEverywhere;
};
