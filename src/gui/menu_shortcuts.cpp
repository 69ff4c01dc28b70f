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

QAction* Find(const QList<QAction*>& items, int code, QList<QAction*>& path) {
  for (QAction* item : items) {
    if (QMenu* sub = item->menu()) {
      path << item;
      if (QAction* found = Find(sub->actions(), code, path)) return found;
      path.removeLast();
      continue;
    }
    for (const QKeySequence& shortcut : item->shortcuts())
      if (shortcut.count() == 1 && shortcut[0] == code) return item;
  }
  return nullptr;
}

QSet<QWidget*>& WindowsWithMenus() {
  static QSet<QWidget*> windows;
  return windows;
}

}  // namespace

TMenuShortcuts::TMenuShortcuts(QWidget* window, QMenuBar* menu, TActionList* actions)
    : QObject(window), FWindow(window), FMenu(menu), FActions(actions) {
  WindowsWithMenus().insert(window);
  qApp->installEventFilter(this);
}

TMenuShortcuts::~TMenuShortcuts() {
  WindowsWithMenus().remove(FWindow);
  if (qApp) qApp->removeEventFilter(this);
}

QAction* TMenuShortcuts::FindItem(const QKeyEvent* event) const {
  QList<QAction*> path;
  return Find(FMenu->actions(), KeyCode(event), path);
}

bool TMenuShortcuts::IsShortcut(const QKeyEvent* event) {
  QList<QAction*> path;  // the menus above the item, outermost first
  QAction* item = Find(FMenu->actions(), KeyCode(event), path);
  if (!item) return false;
  // The items' states follow their actions: refresh every menu above the item.
  for (QAction* menu : path) FActions->UpdateMenu(menu->menu());
  // The menu widgets' own state: a hidden menu's action always reads disabled.
  for (QAction* menu : path)
    if (!menu->menu()->isEnabled()) return false;
  if (!item->isEnabled()) return false;
  FActions->RunItem(item);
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
  // The window's own dialogs (save, page and message dialogs) reach its
  // shortcuts too: Ctrl+Q closes the client from any of them.
  QWidget* top = widget->window();
  while (top != FWindow && top->parentWidget()) top = top->parentWidget()->window();
  QAction* item = FindItem(key);
  if (!item) return false;
  if (top != FWindow && (!FEverywhere.contains(item) || WindowsWithMenus().contains(top))) return false;
  // Claim the key so that Qt's own shortcuts leave it to the key press.
  if (type == QEvent::ShortcutOverride) {
    key->accept();
    return true;
  }
  QPointer<TMenuShortcuts> self(this);
  bool ran = false;
  RunHandler([&] { ran = IsShortcut(key); });
  if (!ran) return false;  // a disabled item leaves the key to the widget
  key->accept();
  if (self) FSwallowRelease.insert(key->key());  // else the item freed the window
  return true;
}
