// The context menu: Qt's standard items as a menu model the client may
// extend; the chosen command goes to the client first.
#include "engine/qt/pages/browser.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <map>

namespace engine {
namespace {

// Engine items: 100 + Qt's web action; other Qt items from 26500 up.
constexpr int kWebActionBase = 100;
constexpr int kOtherActionBase = 26500;

// Separators sit in the same list as items, under the id -1, so indexes count both. An index out
// of range also gives -1, with an empty label.
class MenuModel : public CefMenuModel {
 public:
  struct Item {
    int id;
    QString label;
    bool separator;
  };
  bool AddItem(int command_id, const CefString& label) override {
    items.push_back({command_id, label, false});
    return true;
  }
  bool AddSeparator() override {
    items.push_back({-1, QString(), true});
    return true;
  }
  int GetCount() override { return int(items.size()); }
  int GetCommandIdAt(int index) override { return valid(index) ? items[size_t(index)].id : -1; }
  CefString GetLabelAt(int index) override { return valid(index) ? items[size_t(index)].label : QString(); }
  std::vector<Item> items;

 private:
  bool valid(int index) const { return index >= 0 && size_t(index) < items.size(); }
};

class Params : public CefContextMenuParams {
 public:
  explicit Params(QPoint pos) : pos_(pos) {}
  int GetXCoord() override { return pos_.x(); }
  int GetYCoord() override { return pos_.y(); }

 private:
  QPoint pos_;
};

// The action is known by identity, not by label. Back is web action 0 and gets 100, Reload is 3
// and gets 103; an action the page does not list, at position 5 of the menu, gets 26505.
int commandOf(QWebEnginePage* page, QAction* action, int index) {
  for (int a = 0; a < QWebEnginePage::WebActionCount; ++a)
    if (page->action(QWebEnginePage::WebAction(a)) == action) return kWebActionBase + a;
  return kOtherActionBase + index;
}

}  // namespace

// Qt's menu is never shown. It is copied into the model, the client changes the model, and a new
// menu is built from the result. Without an open browser Qt's own handling applies.
void View::contextMenuEvent(QContextMenuEvent* event) {
  auto b = browserImplOf(page());
  if (!b || b->closed) {
    QWebEngineView::contextMenuEvent(event);
    return;
  }
  QPointer<View> self(this);
  // Kept until the method ends, because the chosen action may belong to this menu and is triggered
  // last.
  std::unique_ptr<QMenu> standard(page()->createStandardContextMenu());
  auto model = std::make_shared<MenuModel>();
  std::map<int, QPointer<QAction>> engineActions;
  const QList<QAction*> actions = standard->actions();
  for (int i = 0; i < actions.size(); ++i) {
    QAction* action = actions[i];
    if (action->isSeparator()) {
      // Submenus and invisible actions are left out, as the model has no form for them.
      model->AddSeparator();
    } else if (!action->menu() && action->isVisible()) {
      const int id = commandOf(page(), action, i);
      model->AddItem(id, action->text());
      engineActions[id] = action;
    }
  }
  auto params = std::make_shared<Params>(event->pos());
  if (b->client) b->client->OnBeforeContextMenu(b, b->frame, params, model);
  // The client's handler may have closed the browser or destroyed this view, so both are checked
  // before the view is used again.
  if (!self || b->closed) return;

  QMenu menu(this);
  for (const auto& item : model->items) {
    if (item.separator) {
      menu.addSeparator();
      continue;
    }
    QAction* shown = menu.addAction(item.label);
    shown->setData(item.id);
    // Only engine items have a state to copy. Items the client added stay enabled and unchecked.
    auto it = engineActions.find(item.id);
    if (it != engineActions.end() && it->second) {
      shown->setEnabled(it->second->isEnabled());
      shown->setCheckable(it->second->isCheckable());
      shown->setChecked(it->second->isChecked());
    }
  }
  if (menu.isEmpty()) return;
  QAction* chosen = menu.exec(event->globalPos());
  if (!chosen || !self || b->closed) return;
  const int id = chosen->data().toInt();
  // A client that returns true has dealt with the command. Otherwise an engine item runs its Qt
  // action, and an id the client added finds no entry and does nothing.
  if (b->client && b->client->OnContextMenuCommand(b, b->frame, params, id, 0)) return;
  auto it = engineActions.find(id);
  if (it != engineActions.end() && it->second) it->second->trigger();
}

}  // namespace engine
