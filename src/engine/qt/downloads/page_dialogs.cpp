// One dialog of a page at a time, never modal; a page that opens dialogs in a
// row is offered to be stopped.
#include "engine/qt/downloads/page_dialogs.h"

#include "engine/qt/pages/browser.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>
#include <deque>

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

void refuseAll(std::deque<Request> waiting) {
  for (Request& r : waiting)
    if (r.refused) r.refused();
}

}  // namespace

struct PageDialogQueue {
  QPointer<QWidget> open;
  std::deque<Request> waiting;
  bool stopped = false;
  bool stopChecked = false;
  int inARow = 0;
  QElapsedTimer lastClosed;
  QUrl document;
  // The page goes before their turn.
  ~PageDialogQueue() { refuseAll(std::move(waiting)); }
};

namespace {

PageDialogQueue* queueOf(const QWebEnginePage* page) {
  Page* p = Page::of(page);
  return p ? p->dialogQueue.get() : nullptr;
}

void showNext(QWebEnginePage* page) {
  PageDialogQueue* found = queueOf(page);
  if (!found) return;
  PageDialogQueue& s = *found;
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
        if (PageDialogQueue* q = queueOf(page)) q->stopChecked = on;
      });
    }
    QWidget* dialog = r.show(turn);
    if (turn.stopOffer && (!dialog || !turn.stopOffer->parent())) delete turn.stopOffer;
    if (!dialog) continue;
    s.open = dialog;
    QObject::connect(dialog, &QObject::destroyed, page, [page] {
      PageDialogQueue* q = queueOf(page);
      if (!q) return;
      PageDialogQueue& st = *q;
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

// Made when the page first asks for a dialog.
PageDialogQueue* stateOf(QWebEnginePage* webPage) {
  Page* page = Page::of(webPage);
  if (!page) return nullptr;
  if (page->dialogQueue) return page->dialogQueue.get();
  page->dialogQueue = std::make_shared<PageDialogQueue>();
  // Another document starts afresh, as after the user's own navigation.
  QObject::connect(page, &QWebEnginePage::urlChanged, page, [page](const QUrl& url) {
    PageDialogQueue* q = page->dialogQueue.get();
    if (!q || url.adjusted(QUrl::RemoveFragment) == q->document) return;
    q->document = url.adjusted(QUrl::RemoveFragment);
    q->stopped = false;
    q->inARow = 0;
    q->lastClosed.invalidate();
  });
  page->dialogQueue->document = page->url().adjusted(QUrl::RemoveFragment);
  return page->dialogQueue.get();
}

}  // namespace

void requestPageDialog(QWebEnginePage* page, QWidget* parent, std::function<QWidget*(const DialogTurn&)> show,
                       std::function<void()> refused) {
  PageDialogQueue* s = page ? stateOf(page) : nullptr;
  if (!s || s->stopped || s->waiting.size() >= kMaxWaiting) {
    if (refused) refused();
    return;
  }
  s->waiting.push_back({parent, std::move(show), std::move(refused)});
  showNext(page);
}

bool pageDialogsStopped(const QWebEnginePage* page) {
  const PageDialogQueue* q = queueOf(page);
  return q && q->stopped;
}

}  // namespace engine
