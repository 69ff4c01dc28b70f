// One dialog of a page at a time, never modal; a page that opens dialogs in a
// row is offered to be stopped.
#include "engine/qt/downloads/page_dialogs.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>
#include <deque>
#include <map>

namespace engine {
namespace {

// A dialog that opens this soon after the page's previous one closed
// follows it "in a row".
constexpr qint64 kInARowMs = 3000;
// The third dialog in a row offers to stop the page's dialogs.
constexpr int kOfferAfter = 2;
// More waiting than this is a flood: refused at once.
constexpr size_t kMaxWaiting = 8;

struct Request {
  QPointer<QWidget> parent;
  std::function<QWidget*(const DialogTurn&)> show;
  std::function<void()> refused;
};

struct PageState {
  QPointer<QWidget> open;
  std::deque<Request> waiting;
  bool stopped = false;
  bool stopChecked = false;
  int inARow = 0;
  QElapsedTimer lastClosed;
  QUrl document;
};

std::map<const QWebEnginePage*, PageState>& pages() {
  static std::map<const QWebEnginePage*, PageState> map;
  return map;
}

void refuseAll(std::deque<Request> waiting) {
  for (Request& r : waiting)
    if (r.refused) r.refused();
}

void showNext(QWebEnginePage* page) {
  auto found = pages().find(page);
  if (found == pages().end()) return;
  PageState& s = found->second;
  while (!s.open && !s.waiting.empty()) {
    Request r = std::move(s.waiting.front());
    s.waiting.pop_front();
    if (s.stopped) {
      if (r.refused) r.refused();
      continue;
    }
    s.inARow = s.lastClosed.isValid() && s.lastClosed.elapsed() < kInARowMs ? s.inARow + 1 : 0;
    DialogTurn turn;
    turn.parent = r.parent;
    if (s.inARow >= kOfferAfter) {
      turn.stopOffer = new QCheckBox(QCoreApplication::translate("PageDialogs", "Stop this page from opening more dialogs"));
      s.stopChecked = false;
      QObject::connect(turn.stopOffer, &QCheckBox::toggled, page, [page](bool on) {
        auto it = pages().find(page);
        if (it != pages().end()) it->second.stopChecked = on;
      });
    }
    QWidget* dialog = r.show(turn);
    if (turn.stopOffer && (!dialog || !turn.stopOffer->parent())) delete turn.stopOffer;
    if (!dialog) continue;
    s.open = dialog;
    QObject::connect(dialog, &QObject::destroyed, page, [page] {
      auto it = pages().find(page);
      if (it == pages().end()) return;
      PageState& st = it->second;
      st.lastClosed.start();
      if (st.stopChecked) {
        st.stopped = true;
        refuseAll(std::move(st.waiting));
        st.waiting.clear();
      }
      st.stopChecked = false;
      // From the event loop: the dialog is still being taken apart.
      QTimer::singleShot(0, page, [page] { showNext(page); });
    });
  }
}

PageState& stateOf(QWebEnginePage* page) {
  auto found = pages().find(page);
  if (found != pages().end()) return found->second;
  PageState& s = pages()[page];
  QObject::connect(page, &QObject::destroyed, [page] {
    auto it = pages().find(page);
    if (it == pages().end()) return;
    std::deque<Request> waiting = std::move(it->second.waiting);
    pages().erase(it);
    refuseAll(std::move(waiting));
  });
  // Another document starts afresh, as after the user's own navigation.
  QObject::connect(page, &QWebEnginePage::urlChanged, page, [page](const QUrl& url) {
    auto it = pages().find(page);
    if (it == pages().end() || url.adjusted(QUrl::RemoveFragment) == it->second.document) return;
    it->second.document = url.adjusted(QUrl::RemoveFragment);
    it->second.stopped = false;
    it->second.inARow = 0;
    it->second.lastClosed.invalidate();
  });
  s.document = page->url().adjusted(QUrl::RemoveFragment);
  return s;
}

}  // namespace

void requestPageDialog(QWebEnginePage* page, QWidget* parent, std::function<QWidget*(const DialogTurn&)> show,
                       std::function<void()> refused) {
  if (!page) {
    if (refused) refused();
    return;
  }
  PageState& s = stateOf(page);
  if (s.stopped || s.waiting.size() >= kMaxWaiting) {
    if (refused) refused();
    return;
  }
  s.waiting.push_back({parent, std::move(show), std::move(refused)});
  showNext(page);
}

bool pageDialogsStopped(const QWebEnginePage* page) {
  auto found = pages().find(page);
  return found != pages().end() && found->second.stopped;
}

}  // namespace engine
