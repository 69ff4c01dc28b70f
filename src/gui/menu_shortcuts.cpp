#include "gui/menu_shortcuts.h"

#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include "gui/actions.h"
#include "gui/application.h"

namespace {

int KeyCode(const QKeyEvent* event) {
  const Qt::KeyboardModifiers mods =
      event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
  return event->key() | int(mods);
}

QSet<QWidget*>& WindowsWithMenus() {
  static QSet<QWidget*> windows;
  return windows;
}

}  // namespace

TMenuShortcuts::TMenuShortcuts(QWidget* window, QMenuBar* menu, TActionList* actions)
    : QObject(window), FWindow(window), FActions(actions) {
  QList<QAction*> menus;
  Index(menu->actions(), menus);
  WindowsWithMenus().insert(window);
  qApp->installEventFilter(this);
}

TMenuShortcuts::~TMenuShortcuts() {
  WindowsWithMenus().remove(FWindow);
  if (qApp) qApp->removeEventFilter(this);
}

// Depth first in menu order: of two items with one key, the first wins.
void TMenuShortcuts::Index(const QList<QAction*>& items, QList<QAction*>& menus) {
  for (QAction* item : items) {
    if (QMenu* sub = item->menu()) {
      menus << item;
      Index(sub->actions(), menus);
      menus.removeLast();
      continue;
    }
    for (const QKeySequence& shortcut : item->shortcuts())
      if (shortcut.count() == 1 && !FShortcuts.contains(shortcut[0])) FShortcuts.insert(shortcut[0], {item, menus});
  }
}

bool TMenuShortcuts::Run(const Shortcut& shortcut) {
  // The items' states follow their actions: refresh every menu above the item.
  for (QAction* menu : shortcut.menus) FActions->UpdateMenu(menu->menu());
  // The menu widgets' own state: a hidden menu's action always reads disabled.
  for (QAction* menu : shortcut.menus)
    if (!menu->menu()->isEnabled()) return false;
  if (!shortcut.item->isEnabled()) return false;
  FActions->RunItem(shortcut.item);
  return true;
}

bool TMenuShortcuts::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress && type != QEvent::KeyRelease) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  // The item may have moved the focus, even out of the window: the release
  // goes wherever it lands.
  if (type == QEvent::KeyRelease) {
    if (!FSwallowRelease.contains(key->key())) return false;
    if (!key->isAutoRepeat()) FSwallowRelease.remove(key->key());
    return true;
  }
  auto found = FShortcuts.constFind(KeyCode(key));
  if (found == FShortcuts.constEnd()) return false;
  const Shortcut shortcut = *found;
  // An item that runs nothing does not take the key from the widget.
  if (!FActions->HasExecuteHandler(shortcut.item)) return false;
  // The window's own dialogs (save, page and message dialogs) reach its
  // shortcuts too: Ctrl+Q closes the client from any of them.
  QWidget* top = widget->window();
  while (top != FWindow && top->parentWidget()) top = top->parentWidget()->window();
  if (top != FWindow && (!FEverywhere.contains(shortcut.item) || WindowsWithMenus().contains(top))) return false;
  // Claim the key so that Qt's own shortcuts leave it to the key press.
  if (type == QEvent::ShortcutOverride) {
    key->accept();
    return true;
  }
  QPointer<TMenuShortcuts> self(this);
  bool ran = false;
  RunHandler([&] { ran = Run(shortcut); });
  if (!ran) return false;  // a disabled item leaves the key to the widget
  key->accept();
  if (self) FSwallowRelease.insert(key->key());  // else the item freed the window
  return true;
}
