/*
 * Keeps buttons and menu items in step with shared actions and runs the actions' handlers. The
 * constructor ties the form's controls to actions by name, and SetHandlers gives an action its
 * code. A bound menu item goes through RunItem to Execute, while a trigger of the action itself,
 * as from a bound button, arrives at Triggered after Qt has changed the check mark. Both paths
 * refresh the action first, stop if it is disabled, and call handlers inside RunHandler.
 */
#include "gui/actions.h"

#include <algorithm>

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QToolButton>
#include <QWidget>

#include "gui/application.h"

namespace {

const char kActionProperty[] = "action";
const char kAutoCheckProperty[] = "autoCheck";

bool AutoCheck(QAction* action) { return action->property(kAutoCheckProperty).toBool(); }

// Checkable goes before Checked, since only a checkable action can be checked.
void CopyState(QAction* from, QAction* to) {
  to->setText(from->text());
  to->setEnabled(from->isEnabled());
  to->setCheckable(from->isCheckable());
  to->setChecked(from->isChecked());
}

}  // namespace

// The form is searched once, here: controls, menus and actions added or named later are not picked
// up.
TActionList::TActionList(QWidget* form) : QObject(form), FForm(form) {
  for (QToolButton* button : form->findChildren<QToolButton*>()) {
    const QString name = button->property(kActionProperty).toString();
    if (QAction* action = name.isEmpty() ? nullptr : form->findChild<QAction*>(name)) button->setDefaultAction(action);
  }
  for (QAction* item : form->findChildren<QAction*>()) {
    const QString name = item->property(kActionProperty).toString();
    if (QAction* action = name.isEmpty() ? nullptr : form->findChild<QAction*>(name)) BindItem(item, action);
  }
  for (QMenu* menu : form->findChildren<QMenu*>())
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { UpdateMenu(menu); });
  for (QToolButton* button : form->findChildren<QToolButton*>()) FClients << button;
  for (QMenuBar* bar : form->findChildren<QMenuBar*>()) FClients << bar;
  if (auto* dispatcher = QAbstractEventDispatcher::instance())
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &TActionList::UpdateVisible);
}

TActionList::~TActionList() = default;

void TActionList::BindItem(QAction* item, QAction* action) {
  FItems.insert(item, action);
  CopyState(action, item);
  connect(action, &QAction::changed, item, [action, item] { CopyState(action, item); });
  // A click on a visible item; the dispatch of shortcuts calls RunItem itself.
  connect(item, &QAction::triggered, this, [this, item] { RunItem(item); });
}

void TActionList::SetHandlers(QAction* action, Handler execute, Handler update) {
  // Connected on the first call only, so replacing the handlers later does not make one click run
  // them twice.
  if (!FHandlers.contains(action)) {
    FOrder << action;
    // A bound button clicked: Qt has already flipped a checkable action.
    connect(action, &QAction::triggered, this, [this, action] {
      // A handler may trigger its own action while Execute runs it; without this test it would
      // start again inside itself.
      if (FExecuting != action) Triggered(action);
    });
  }
  FHandlers[action] = {std::move(execute), std::move(update)};
}

void TActionList::Update(QAction* action) {
  auto it = FHandlers.constFind(action);
  if (it != FHandlers.constEnd() && it->update) {
    // Runs from a copy, because the handler may call SetHandlers and replace the stored function
    // while it is running.
    Handler update = it->update;
    update(action);
  }
}

// True means the action was enabled after its refresh; it is also returned when there is no
// execute handler or when that handler threw.
bool TActionList::Execute(QAction* action) {
  if (!RunHandler([&] { Update(action); }) || !action->isEnabled()) return false;
  if (AutoCheck(action)) action->setChecked(!action->isChecked());
  auto it = FHandlers.constFind(action);
  if (it != FHandlers.constEnd() && it->execute) {
    Handler execute = it->execute;
    // Executions nest: if the handler of A executes B, FExecuting returns to A afterwards.
    // RunHandler lets no exception out, so the restore is reached.
    QAction* outer = FExecuting;
    FExecuting = action;
    RunHandler([&] { execute(action); });
    FExecuting = outer;
  }
  return true;
}

void TActionList::Triggered(QAction* action) {
  const bool flipped = action->isCheckable();
  if (!RunHandler([&] { Update(action); }) || !action->isEnabled()) {
    if (flipped) action->setChecked(!action->isChecked());
    return;
  }
  // Without autoCheck the handler decides the state, so Qt's flip is undone first. An unchecked
  // action that is clicked reads unchecked in its handler, or checked if autoCheck is set.
  if (flipped && !AutoCheck(action)) action->setChecked(!action->isChecked());
  auto it = FHandlers.constFind(action);
  if (it != FHandlers.constEnd() && it->execute) {
    Handler execute = it->execute;
    RunHandler([&] { execute(action); });
  }
}

QAction* TActionList::BoundAction(QAction* item) const { return FItems.value(item); }

bool TActionList::HasExecuteHandler(QAction* item) const {
  QAction* action = BoundAction(item);
  auto it = FHandlers.constFind(action ? action : item);
  return it != FHandlers.constEnd() && bool(it->execute);
}

void TActionList::RunItem(QAction* item) {
  // A bound item must not be triggered here: its triggered signal is connected to RunItem and
  // would come straight back.
  if (QAction* action = BoundAction(item)) {
    Execute(action);
    CopyState(action, item);  // a click on a checkable item flipped the item itself
  } else if (item->isEnabled()) {
    item->trigger();
  }
}

void TActionList::UpdateMenu(QMenu* menu) {
  // Each refresh has its own RunHandler, so an error in one does not keep the others from being
  // refreshed.
  for (QAction* item : menu->actions())
    if (QAction* action = BoundAction(item)) RunHandler([&] { Update(action); });
}

// Items inside drop-down menus do not count as visible clients; UpdateMenu refreshes those when
// their menu opens.
bool TActionList::HasVisibleClient(QAction* action) const {
  auto visible = [](QAction* client) {
    for (QWidget* w : client->associatedWidgets()) {
      if (!w->window()->isVisible() || !w->window()->isEnabled()) continue;
      if (qobject_cast<QToolButton*>(w) && w->isVisible()) return true;
      if (qobject_cast<QMenuBar*>(w) && w->isVisible() && client->isVisible()) return true;
    }
    return false;
  };
  if (visible(action)) return true;
  for (auto it = FItems.constBegin(); it != FItems.constEnd(); ++it)
    if (it.value() == action && visible(it.key())) return true;
  return false;
}

void TActionList::UpdateVisible() {
  // Runs each time the loop goes to sleep: with every bar hidden, as in use,
  // it must cost nothing.
  if (FUpdating || std::none_of(FClients.begin(), FClients.end(), [](const QPointer<QWidget>& w) {
        return w && w->isVisible();
      }))
    return;
  // An update handler that opens a dialog runs a nested event loop, whose own sleep would call
  // this method again.
  FUpdating = true;
  for (QAction* action : FOrder)
    if (FHandlers[action].update && HasVisibleClient(action)) RunHandler([&] { Update(action); });
  FUpdating = false;
}
