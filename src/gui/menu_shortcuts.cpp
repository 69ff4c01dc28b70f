#include "gui/menu_shortcuts.h"

#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include "gui/actions.h"
#include "gui/application.h"

namespace {

int Modifiers(const QKeyEvent* event) {
  return int(event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier));
}

int KeyCode(const QKeyEvent* event) { return event->key() | Modifiers(event); }

// The same key on the US layout, for a letter key that gives a letter of
// another script (Cyrillic, Greek, ...): Ctrl+Q is the Q key whatever layout
// the player types in, as on the Windows client. X key codes of the letter
// rows; 0 where there is nothing to fall back to.
int LatinKeyCode(const QKeyEvent* event) {
  const int key = event->key();
  if (key < 0x80 || key >= Qt::Key_Escape) return 0;  // Latin text or a function key
  static const struct {
    quint32 first;
    const char* letters;
  } rows[] = {{24, "QWERTYUIOP"}, {38, "ASDFGHJKL"}, {52, "ZXCVBNM"}};
  const quint32 code = event->nativeScanCode();
  for (const auto& row : rows) {
    const quint32 count = quint32(qstrlen(row.letters));
    if (code >= row.first && code < row.first + count)
      return row.letters[code - row.first] | Modifiers(event);
  }
  return 0;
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
  if (found == FShortcuts.constEnd()) found = FShortcuts.constFind(LatinKeyCode(key));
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
