// Downloads: the client proposes the place, the engine's save dialog may
// let the user change it, progress goes to the client until the end.
#include "engine/qt/browser.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QWebEngineHistory>
#include <algorithm>
#include <QWebEngineDownloadItem>
#include <QWebEngineProfile>
#include <map>

namespace engine {
namespace {

class DownloadItem : public CefDownloadItem {
 public:
  explicit DownloadItem(QWebEngineDownloadItem* item) : item_(item) {
    id_ = item->id();
    url_ = item->url().toString();
    suggested_ = item->suggestedFileName();
  }
  bool IsValid() override { return item_ != nullptr; }
  bool IsInProgress() override {
    return item_ && (item_->state() == QWebEngineDownloadItem::DownloadInProgress ||
                     item_->state() == QWebEngineDownloadItem::DownloadRequested);
  }
  bool IsComplete() override { return item_ && item_->state() == QWebEngineDownloadItem::DownloadCompleted; }
  bool IsCanceled() override {
    return item_ && (item_->state() == QWebEngineDownloadItem::DownloadCancelled ||
                     item_->state() == QWebEngineDownloadItem::DownloadInterrupted);
  }
  int GetPercentComplete() override {
    if (!item_) return -1;
    const qint64 total = item_->totalBytes();
    if (total <= 0) return IsComplete() ? 100 : -1;  // -1, then 0, while the length is unknown
    return int(item_->receivedBytes() * 100 / total);
  }
  int64_t GetTotalBytes() override { return item_ ? item_->totalBytes() : -1; }
  int64_t GetReceivedBytes() override { return item_ ? item_->receivedBytes() : 0; }
  uint32_t GetId() override { return id_; }
  CefString GetURL() override { return url_; }
  CefString GetSuggestedFileName() override { return suggested_; }
  CefString GetFullPath() override {
    return item_ ? QDir(item_->downloadDirectory()).filePath(item_->downloadFileName()) : QString();
  }

 private:
  QPointer<QWebEngineDownloadItem> item_;
  uint32_t id_;
  QString url_, suggested_;
};

// Must decide inside the download-requested handler: Qt cancels an item
// that is not accepted there.
class BeforeDownload : public CefBeforeDownloadCallback {
 public:
  BeforeDownload(QWebEngineDownloadItem* item, QWidget* dialogParent) : item_(item), parent_(dialogParent) {}
  void Continue(const CefString& path, bool showDialog) override {
    if (!item_ || item_->state() != QWebEngineDownloadItem::DownloadRequested || decided) return;
    decided = true;
    QString target = path;
    if (showDialog) {
      target = QFileDialog::getSaveFileName(parent_, QString(), path);
      if (!item_) return;
      if (target.isEmpty()) {
        item_->cancel();
        return;
      }
    }
    if (target.isEmpty()) {
      item_->cancel();
      return;
    }
    // Directory and bare name set apart: a name with "../" would move the
    // directory otherwise.
    const QFileInfo info(target);
    item_->setDownloadDirectory(info.absolutePath());
    item_->setDownloadFileName(info.fileName());
    item_->accept();
  }
  bool decided = false;

 private:
  QPointer<QWebEngineDownloadItem> item_;
  QPointer<QWidget> parent_;
};

class ItemControl : public CefDownloadItemCallback {
 public:
  explicit ItemControl(QWebEngineDownloadItem* item) : item_(item) {}
  void Cancel() override {
    if (item_) item_->cancel();
  }
  void Pause() override {
    if (item_) item_->pause();
  }
  void Resume() override {
    if (item_) item_->resume();
  }

 private:
  QPointer<QWebEngineDownloadItem> item_;
};

// Chromium resumes an interrupted download on its own, and Qt then asks
// again with the same id: the place chosen the first time is kept rather
// than asking the user again.
std::map<quint32, std::pair<QString, QString>>& chosenPlaces() {
  static std::map<quint32, std::pair<QString, QString>> map;
  return map;
}

std::vector<QPointer<QWebEngineDownloadItem>>& tracked() {
  static std::vector<QPointer<QWebEngineDownloadItem>> list;
  return list;
}

void onDownloadRequested(QWebEngineDownloadItem* item) {
  if (item->state() == QWebEngineDownloadItem::DownloadRequested && runDownloadHooks(item)) return;
  auto b = browserImplOf(item->page());
  // A download from a page that has gone already (a popup that closed
  // itself, say) is the main browser's to decide.
  if (!b || b->closed || !b->client) b = anyMainBrowser();
  if (!b || b->closed || !b->client) {
    item->cancel();
    return;
  }
  auto wrapped = std::make_shared<DownloadItem>(item);
  auto known = chosenPlaces().find(item->id());
  if (known != chosenPlaces().end()) {
    item->setDownloadDirectory(known->second.first);
    item->setDownloadFileName(known->second.second);
    item->accept();
  } else {
    auto decision = std::make_shared<BeforeDownload>(item, b->view ? b->view->window() : nullptr);
    b->client->OnBeforeDownload(b, wrapped, item->suggestedFileName(), decision);
  }
  if (item->state() != QWebEngineDownloadItem::DownloadInProgress) {
    if (item->state() == QWebEngineDownloadItem::DownloadRequested) item->cancel();
    return;
  }
  if (item->property("engineWatched").toBool()) return;
  item->setProperty("engineWatched", true);
  // Updates go on after the browser has closed: the client still waits
  // for the end.
  auto control = std::make_shared<ItemControl>(item);
  auto update = [b, wrapped, control] {
    if (b->client) b->client->OnDownloadUpdated(b, wrapped, control);
  };
  QObject::connect(item, &QWebEngineDownloadItem::downloadProgress, item, update);
  QObject::connect(item, &QWebEngineDownloadItem::isPausedChanged, item, update);
  QObject::connect(item, &QWebEngineDownloadItem::finished, item, update);
  chosenPlaces()[item->id()] = {item->downloadDirectory(), item->downloadFileName()};
  QPointer<QWebEngineDownloadItem> guard(item);
  QObject::connect(item, &QWebEngineDownloadItem::stateChanged, item, [id = item->id(), guard](auto state) {
    if (state == QWebEngineDownloadItem::DownloadCompleted || state == QWebEngineDownloadItem::DownloadCancelled)
      chosenPlaces().erase(id);
    // Chromium has given up resuming it: cancelled, its partial file goes
    // and nothing is left for the engine to resume at shutdown.
    if (state == QWebEngineDownloadItem::DownloadInterrupted)
      QTimer::singleShot(0, guard, [guard] {
        if (guard) guard->cancel();
      });
  });
  auto& list = tracked();
  list.erase(std::remove_if(list.begin(), list.end(), [](const QPointer<QWebEngineDownloadItem>& i) { return !i; }),
             list.end());
  list.push_back(guard);
  update();
  // A popup opened only to download shows nothing: it closes, as browsers do.
  if (b->popup && b->page == item->page() && b->page->history()->count() == 0)
    QTimer::singleShot(0, b->page, [b] { b->close(); });
}

}  // namespace

// A resumed download comes as a new item with the old id; the old item
// stays "in progress" for ever and, deleted with the profile, would cancel
// through the profile's engine side after it is gone. So every item goes
// now, while the profile still stands.
void cancelAllDownloads() {
  auto list = std::move(tracked());
  tracked().clear();
  for (auto& item : list) delete item.data();
}

void wireDownloads() {
  onProfileCreated([](QWebEngineProfile* profile) {
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile, &onDownloadRequested);
  });
}

}  // namespace engine
