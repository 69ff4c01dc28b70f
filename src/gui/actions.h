// Actions with execute and update handlers, and the controls bound to them.
//
// An update handler refreshes its action's state: when the event loop goes
// idle (only for actions with a visible client: a button on a showing bar, a
// visible top-level menu item), when a menu that holds a bound item opens, and
// right before the action executes. An action left disabled does not execute.
#pragma once

#include <QHash>
#include <QPointer>
#include <QObject>
#include <functional>

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

class TActionList : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(QObject* Sender)>;

  // Binds the controls of `form` that name an action in their dynamic
  // property "action" (tool buttons and menu items) to that action of `form`.
  explicit TActionList(QWidget* form);
  ~TActionList() override;

  void SetHandlers(QAction* action, Handler execute, Handler update = {});
  // Refreshes the action; if it is enabled, flips Checked when its dynamic
  // property "autoCheck" is set, then runs its execute handler. True when it ran.
  bool Execute(QAction* action);
  void Update(QAction* action);
  // Runs a menu item: its bound action, or else the item's own trigger.
  void RunItem(QAction* item);
  QAction* BoundAction(QAction* item) const;
  // The item's bound action, or else the item itself, has an execute handler.
  bool HasExecuteHandler(QAction* item) const;
  // Refreshes the bound actions of every item of a menu.
  void UpdateMenu(QMenu* menu);
  bool HasVisibleClient(QAction* action) const;
  // What idle does: refreshes the actions that have a visible client.
  void UpdateVisible();

 private:
  struct Handlers {
    Handler execute, update;
  };
  void BindItem(QAction* item, QAction* action);
  void Triggered(QAction* action);
  QWidget* FForm;
  QHash<QAction*, Handlers> FHandlers;
  QList<QAction*> FOrder;
  QHash<QAction*, QAction*> FItems;  // menu item -> its action
  QAction* FExecuting = nullptr;
  bool FUpdating = false;
  QList<QPointer<QWidget>> FClients;  // the form's tool buttons and menu bars
};
