// Downloads: the client proposes the place, the engine's save dialog may
// let the user change it, progress goes to the client until the end.
//
// The save dialog must not stop the engine, and Qt cancels an item that is
// not accepted inside the download-requested handler. So an item that asks
// for the dialog is accepted at once into a temporary file in the proposed
// folder; the file moves to the chosen place once both the download and the
// choice are done. Declined or failed, the temporary file goes. A move
// to another file system is a copy, made on a thread of its own: a large
// file to a USB stick would stop the window and the game for as long.
#include "engine/qt/pages/browser.h"
#include "engine/qt/downloads/page_dialogs.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>
#include <QWebEngineDownloadItem>
#include <QWebEngineHistory>
#include <QWebEngineProfile>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

namespace engine {
namespace {

// Where a download stands, beyond the engine's own transfer state. The moves
// (each a function below; nothing else changes `stage`):
//
//   Direct  -- transfer ends ------------------------> Saved | Cancelled | Failed
//   Asking  -- chosen (choose) -----------------------> Chosen, then settle once the transfer is done
//   Asking  -- dialog cancelled or refused (decline) -> Declined
//   Asking, Chosen -- server cuts it (cut) -----------> Failed, nothing kept
//   Asking, Chosen -- engine cancels (cancelled) -----> Cancelled, nothing kept
//   Chosen  -- both done (settle) --------------------> Saved (renamed) | Copying | Failed (kept)
//   Copying -- copy ends (copyEnded) -----------------> Saved | Failed (disk full: kept)
//   quit: Copying waits for copyEnded; Asking and Chosen go as cancelled.
//
// "Kept": the download stays in the proposed folder and the failure says so.
enum class Stage {
  Direct,     // no dialog: the engine writes where the client said
  Asking,     // the dialog waits for the user; the file comes in as the temporary
  Chosen,     // the user chose; the transfer still runs
  Copying,    // on its way to the choice, across file systems
  Saved,      // where the client or the user wanted it
  Declined,   // the user cancelled, or the page's dialogs are stopped
  Cancelled,  // the engine ended it (the client's cancel, quit)
  Failed,     // not saved where wanted; `failure` says why
};

struct Place {
  QPointer<QWebEngineDownloadItem> item;
  Stage stage = Stage::Direct;
  QString temporary;      // the file the engine writes when a dialog asks, else empty
  QString target;         // the user's choice
  QString failure;        // why the file is not saved, set on entering Failed
  QPointer<QWidget> dialog;
  QPointer<QObject> watch;       // holds the item's connections to us
  QString directory, fileName;   // as the engine was told
  std::function<void()> notify;  // tells the client

  bool ended() const {
    return stage == Stage::Saved || stage == Stage::Declined || stage == Stage::Cancelled || stage == Stage::Failed;
  }
  // The file is ours to remove when it goes unconfirmed.
  bool holdsTemporary() const { return !temporary.isEmpty() && stage != Stage::Saved; }
};

std::vector<std::shared_ptr<Place>>& places() {
  static std::vector<std::shared_ptr<Place>> list;
  return list;
}

// Every item, also those a resumed one has replaced in its place.
std::vector<QPointer<QWebEngineDownloadItem>>& tracked() {
  static std::vector<QPointer<QWebEngineDownloadItem>> list;
  return list;
}

bool isState(const Place& p, QWebEngineDownloadItem::DownloadState state) {
  return p.item && p.item->state() == state;
}

bool isRunning(const Place& p) {
  return isState(p, QWebEngineDownloadItem::DownloadInProgress) || isState(p, QWebEngineDownloadItem::DownloadRequested);
}

class DownloadItem : public CefDownloadItem {
 public:
  DownloadItem(QWebEngineDownloadItem* item, std::shared_ptr<Place> place) : place_(std::move(place)) {
    id_ = item->id();
    url_ = item->url().toString();
    suggested_ = item->suggestedFileName();
  }
  // A finished transfer still waits for the user's choice, or its move.
  bool IsInProgress() override {
    switch (place_->stage) {
      case Stage::Direct:
        return isRunning(*place_);
      case Stage::Asking:
      case Stage::Chosen:
        return isRunning(*place_) || isState(*place_, QWebEngineDownloadItem::DownloadCompleted);
      case Stage::Copying:
        return true;
      default:
        return false;
    }
  }
  bool IsComplete() override { return place_->stage == Stage::Saved; }
  bool IsCanceled() override {
    if (place_->stage == Stage::Declined || place_->stage == Stage::Cancelled || place_->stage == Stage::Failed)
      return true;
    // Between the engine's change and its move here.
    return !place_->ended() && (isState(*place_, QWebEngineDownloadItem::DownloadCancelled) ||
                                isState(*place_, QWebEngineDownloadItem::DownloadInterrupted));
  }
  bool IsInterrupted() override { return place_->stage == Stage::Failed; }
  CefString GetInterruptReason() override { return place_->failure; }
  int GetPercentComplete() override {
    QWebEngineDownloadItem* item = place_->item;
    if (!item) return -1;
    const qint64 total = item->totalBytes();
    if (total <= 0) return item->state() == QWebEngineDownloadItem::DownloadCompleted ? 100 : -1;  // -1, then 0, while the length is unknown
    return int(item->receivedBytes() * 100 / total);
  }
  int64_t GetTotalBytes() override { return place_->item ? place_->item->totalBytes() : -1; }
  int64_t GetReceivedBytes() override { return place_->item ? place_->item->receivedBytes() : 0; }
  uint32_t GetId() override { return id_; }
  CefString GetURL() override { return url_; }
  CefString GetSuggestedFileName() override { return suggested_; }
  CefString GetFullPath() override {
    // Moved by us: where the user chose.
    if (place_->stage == Stage::Saved && !place_->temporary.isEmpty()) return place_->target;
    QWebEngineDownloadItem* item = place_->item;
    return item ? QDir(item->downloadDirectory()).filePath(item->downloadFileName()) : QString();
  }

 private:
  std::shared_ptr<Place> place_;
  uint32_t id_;
  QString url_, suggested_;
};

// Chromium's reasons that Qt 5.15 does not know: it names them "Download
// canceled by the user", which the player never did.
QString interruptReasonOf(const QWebEngineDownloadItem& item) {
  switch (int(item.interruptReason())) {
    case 38:  // the body ended before its announced length
      return QStringLiteral("The server ended the download before the whole file had come.");
    case 39:
      return QStringLiteral("The server sent the download on to another site.");
    case 31:
      return QStringLiteral("The server cannot go on with the download where it stopped.");
    default:
      return item.interruptReasonString();
  }
}

// Written as "<name>.download" by the engine while the transfer runs.
const char kPartSuffix[] = ".download";

QString temporaryName(const QString& folder) {
  const QDir dir(folder);
  for (;;) {
    const QString name = QStringLiteral("Unconfirmed %1").arg(QRandomGenerator::global()->bounded(100000, 1000000));
    if (!QFileInfo::exists(dir.filePath(name)) && !QFileInfo::exists(dir.filePath(name + kPartSuffix))) return name;
  }
}

// The temporaries of this client's downloads, listed in its profile while
// they exist: a run that ends by a crash leaves them, and the next start
// (one client per profile) removes what the list names, nothing else.
QString& journalPath() {
  static QString path;
  return path;
}

bool isTemporaryName(const QString& name) {
  static const QRegularExpression pattern(QStringLiteral("^Unconfirmed \\d{6}$"));
  return pattern.match(name).hasMatch();
}

void saveJournal() {
  if (journalPath().isEmpty()) return;
  QByteArray lines;
  for (const auto& p : places())
    if (!p->temporary.isEmpty() && (p->stage == Stage::Asking || p->stage == Stage::Chosen || p->stage == Stage::Copying))
      lines += QFile::encodeName(p->temporary) + '\n';
  QSaveFile file(journalPath());
  if (file.open(QIODevice::WriteOnly) && file.write(lines) == lines.size()) file.commit();
}

void removeStaleTemporaries(const QString& profileFolder) {
  journalPath() = QDir(profileFolder).filePath(QStringLiteral("Unconfirmed downloads"));
  QFile file(journalPath());
  if (!file.open(QIODevice::ReadOnly)) return;
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QString path = QFile::decodeName(line);
    if (!QDir::isAbsolutePath(path) || !isTemporaryName(QFileInfo(path).fileName())) continue;
    QFile::remove(path);
    QFile::remove(path + kPartSuffix);
  }
  file.close();
  QFile::remove(journalPath());
}

void removeTemporary(const Place& p) {
  if (!p.holdsTemporary()) return;
  QFile::remove(p.temporary);
  QFile::remove(p.temporary + kPartSuffix);
  saveJournal();
}

// Copies across file systems; the copy is written aside and takes the
// name only once complete, so a failed copy leaves nothing there.
bool copyFile(const QString& from, const QString& to, QString& error) {
  QFile in(from);
  QSaveFile out(to);
  // Unbuffered: a write that the disk cuts short fails here, with the
  // system's reason, not later in a flush that knows none.
  if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
    error = in.isOpen() ? out.errorString() : in.errorString();
    return false;
  }
  QByteArray block;
  while (!(block = in.read(1 << 20)).isEmpty()) {
    // Qt reports a short write (the file system filled in the middle of
    // the block) as success: the rest is written again, and the write that
    // then fails tells why.
    qint64 done = 0, wrote = 0;
    while (done < block.size() && (wrote = out.write(block.constData() + done, block.size() - done)) > 0) done += wrote;
    if (done < block.size()) {
      error = out.error() != QFileDevice::NoError ? out.errorString()
                                                  : QString::fromLocal8Bit(std::strerror(ENOSPC));
      out.cancelWriting();
      return false;
    }
  }
  if (in.error() != QFileDevice::NoError) {
    error = in.errorString();
    out.cancelWriting();
    return false;
  }
  if (!out.commit()) {
    error = out.errorString();
    return false;
  }
  in.remove();
  return true;
}

// Not lost when it cannot go where the user chose: kept in the proposed
// folder, under the chosen name if it is free there.
void keepInProposedFolder(Place& p, const QString& error) {
  QString kept = p.temporary;
  const QString named = QFileInfo(p.temporary).dir().filePath(QFileInfo(p.target).fileName());
  if (!QFileInfo::exists(named) && QFile::rename(p.temporary, named)) kept = named;
  p.temporary.clear();  // nothing of ours to remove any more
  p.failure = QStringLiteral("%1 could not be written (%2); the download was kept as %3.")
                  .arg(QDir::toNativeSeparators(p.target), error, QDir::toNativeSeparators(kept));
}

// Nothing more can happen to it: the item's connections and what they hold
// (the client's record, its callback, the browser) go now, not at quit.
bool isDone(const Place& p) {
  return p.ended() &&
         (isState(p, QWebEngineDownloadItem::DownloadCompleted) || isState(p, QWebEngineDownloadItem::DownloadCancelled));
}

void releaseIfDone(Place& p) {
  if (!isDone(p)) return;
  p.notify = nullptr;
  if (p.watch) p.watch->deleteLater();  // may be in one of its own slots
}

void tell(Place& p) {
  if (p.notify) p.notify();
}

// The end of a move into Saved or Failed from Chosen or Copying.
void placed(const std::shared_ptr<Place>& p, bool ok, const QString& error) {
  if (ok) {
    p->stage = Stage::Saved;
  } else {
    keepInProposedFolder(*p, error);
    p->stage = Stage::Failed;
  }
  saveJournal();
  tell(*p);
  releaseIfDone(*p);
}

// A copy on its way; the list owns it, the thread only writes its result.
struct Copy {
  std::shared_ptr<Place> place;
  std::thread thread;
  bool ok = false;
  QString error;
  // Left through exit() (the display's connection broke): the copy ends whole first.
  ~Copy() {
    if (thread.joinable()) thread.join();
  }
};

std::vector<std::shared_ptr<Copy>>& copies() {
  static std::vector<std::shared_ptr<Copy>> list;
  return list;
}

// Move: Copying -> Saved, or Failed with the download kept (a full disk).
// In the GUI thread, once the copy's thread has ended or is about to.
void copyEnded(const std::shared_ptr<Copy>& c) {
  auto& list = copies();
  auto at = std::find(list.begin(), list.end(), c);
  if (at == list.end()) return;  // finished at quit already
  list.erase(at);
  c->thread.join();
  placed(c->place, c->ok, c->error);
}

void startCopy(const std::shared_ptr<Place>& p) {
  auto c = std::make_shared<Copy>();
  c->place = p;
  p->stage = Stage::Copying;
  copies().push_back(c);
  tell(*p);
  QObject* app = QCoreApplication::instance();
  std::weak_ptr<Copy> weak = c;
  c->thread = std::thread([raw = c.get(), weak, app, from = p->temporary, to = p->target] {
    raw->ok = copyFile(from, to, raw->error);
    QMetaObject::invokeMethod(app, [weak] {
      if (auto c = weak.lock()) copyEnded(c);
    }, Qt::QueuedConnection);
  });
}

// Move: Chosen -> Saved, Copying or Failed, once both the transfer and the
// choice are done. Renamed where it can be (replacing a file the user chose
// to overwrite), else copied.
void settle(const std::shared_ptr<Place>& p) {
  if (p->stage != Stage::Chosen || !isState(*p, QWebEngineDownloadItem::DownloadCompleted)) return;
  if (::rename(QFile::encodeName(p->temporary).constData(), QFile::encodeName(p->target).constData()) == 0)
    return placed(p, true, QString());
  if (errno == EXDEV) return startCopy(p);
  placed(p, false, QString::fromLocal8Bit(std::strerror(errno)));
}

// Move: Asking -> Chosen.
void choose(const std::shared_ptr<Place>& p, const QString& target) {
  if (p->stage != Stage::Asking) return;
  p->stage = Stage::Chosen;
  p->target = target;
  settle(p);
}

// Move: Asking -> Declined; the transfer stops and its file goes.
void decline(const std::shared_ptr<Place>& p) {
  if (p->stage != Stage::Asking) return;
  p->stage = Stage::Declined;
  if (isRunning(*p)) p->item->cancel();
  removeTemporary(*p);
  tell(*p);
  releaseIfDone(*p);
}

// The end of a move out of the transfer's stages: nothing is left to place.
void transferGone(Place& p) {
  removeTemporary(p);
  if (p.dialog) p.dialog->close();
}

// Move: Direct, Asking or Chosen -> Failed: the server cut it, or the disk
// the engine writes to failed. Chromium has given up resuming it: cancelled,
// its partial file goes and nothing is left for the engine to resume at
// shutdown.
void cut(const std::shared_ptr<Place>& p, QWebEngineDownloadItem& item) {
  if (p->stage == Stage::Direct || p->stage == Stage::Asking || p->stage == Stage::Chosen) {
    p->failure = interruptReasonOf(item);
    p->stage = Stage::Failed;
  }
  QPointer<QWebEngineDownloadItem> guard(&item);
  QTimer::singleShot(0, guard, [guard] {
    if (guard) guard->cancel();
  });
  transferGone(*p);
}

// Move: Direct, Asking or Chosen -> Cancelled, by the engine.
void cancelled(const std::shared_ptr<Place>& p) {
  if (p->stage == Stage::Direct || p->stage == Stage::Asking || p->stage == Stage::Chosen) p->stage = Stage::Cancelled;
  transferGone(*p);
}

// Move: Direct -> Saved; in a dialog's stages the choice decides.
void transferCompleted(const std::shared_ptr<Place>& p) {
  if (p->stage == Stage::Direct) p->stage = Stage::Saved;
  // Declined, but it ended before the cancel took: its file goes too.
  if (p->stage == Stage::Declined) removeTemporary(*p);
}

QWidget* showSaveDialog(const std::shared_ptr<Place>& p, const QString& proposed, const DialogTurn& turn) {
  if (p->stage != Stage::Asking) return nullptr;  // failed while it waited for its turn
  auto* dialog = new QFileDialog(turn.parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setWindowModality(Qt::NonModal);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  const QFileInfo info(proposed);
  dialog->setDirectory(info.absolutePath());
  dialog->selectFile(info.fileName());
  if (turn.stopOffer)
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout()))
      grid->addWidget(turn.stopOffer, grid->rowCount(), 0, 1, grid->columnCount());
  QObject::connect(dialog, &QFileDialog::finished, dialog, [p, dialog](int result) {
    const QString chosen = dialog->selectedFiles().value(0);
    if (result != QDialog::Accepted || chosen.isEmpty()) return decline(p);
    choose(p, QFileInfo(chosen).absoluteFilePath());
  });
  // Gone without an answer (its window closed): nothing is saved.
  QObject::connect(dialog, &QObject::destroyed, [p] { decline(p); });
  p->dialog = dialog;
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
  return dialog;
}

// Must decide inside the download-requested handler: Qt cancels an item
// that is not accepted there.
class BeforeDownload : public CefBeforeDownloadCallback {
 public:
  BeforeDownload(std::shared_ptr<Place> place, QWebEnginePage* page, QWidget* dialogParent)
      : place_(std::move(place)), page_(page), parent_(dialogParent) {}
  void Continue(const CefString& path, bool showDialog) override {
    QWebEngineDownloadItem* item = place_->item;
    if (!item || item->state() != QWebEngineDownloadItem::DownloadRequested || decided || path.isEmpty()) return;
    decided = true;
    // Directory and bare name set apart: a name with "../" would move the
    // directory otherwise.
    const QFileInfo info(path);
    item->setDownloadDirectory(info.absolutePath());
    if (!showDialog) {
      item->setDownloadFileName(info.fileName());
      item->accept();
      return;
    }
    const QString name = temporaryName(info.absolutePath());
    item->setDownloadFileName(name);
    item->accept();
    place_->temporary = QDir(info.absolutePath()).filePath(name);
    place_->stage = Stage::Asking;
    auto p = place_;
    const QString proposed = info.absoluteFilePath();
    requestPageDialog(
        page_, parent_, [p, proposed](const DialogTurn& turn) { return showSaveDialog(p, proposed, turn); },
        [p] { decline(p); });
  }
  bool decided = false;

 private:
  std::shared_ptr<Place> place_;
  QPointer<QWebEnginePage> page_;
  QPointer<QWidget> parent_;
};

class ItemControl : public CefDownloadItemCallback {
 public:
  explicit ItemControl(std::shared_ptr<Place> place) : place_(std::move(place)) {}
  void Cancel() override {
    if (place_->stage == Stage::Asking) return decline(place_);
    if (place_->item) place_->item->cancel();
  }

 private:
  std::shared_ptr<Place> place_;
};

// Chromium resumes an interrupted download on its own, and Qt then asks
// again with the same id: it goes on into the same file, under the same
// place and dialog, rather than asking the user again.
std::map<quint32, std::shared_ptr<Place>>& resumable() {
  static std::map<quint32, std::shared_ptr<Place>> map;
  return map;
}

// The browser whose client decides: a download from a page that has gone
// already (a popup that closed itself, say) is the main browser's.
CefRefPtr<BrowserImpl> deciderOf(QWebEngineDownloadItem* item) {
  auto b = browserImplOf(item->page());
  if (!b || b->closed || !b->client) b = anyMainBrowser();
  if (!b || b->closed || !b->client) return nullptr;
  return b;
}

void askClient(CefRefPtr<BrowserImpl> b, QWebEngineDownloadItem* item, const std::shared_ptr<Place>& place,
               CefRefPtr<CefDownloadItem> wrapped) {
  // The dialog belongs to a main window: a popup opened only to download
  // closes while the user still chooses.
  auto main = b->popup ? anyMainBrowser() : b;
  QWidget* parent = main && main->view ? main->view->window() : (b->view ? b->view->window() : nullptr);
  QWebEnginePage* page = item->page() ? item->page() : b->page.data();
  auto decision = std::make_shared<BeforeDownload>(place, page, parent);
  b->client->OnBeforeDownload(b, wrapped, item->suggestedFileName(), decision);
}

// The engine's changes of the item, turned into the place's moves.
void watchItem(QWebEngineDownloadItem* item, const std::shared_ptr<Place>& place, std::function<void()> update) {
  auto* watch = new QObject(item);
  place->watch = watch;
  QObject::connect(item, &QWebEngineDownloadItem::downloadProgress, watch, update);
  QObject::connect(item, &QWebEngineDownloadItem::isPausedChanged, watch, update);
  QPointer<QWebEngineDownloadItem> guard(item);
  QObject::connect(item, &QWebEngineDownloadItem::stateChanged, watch, [id = item->id(), guard, place](auto state) {
    if (state == QWebEngineDownloadItem::DownloadCompleted || state == QWebEngineDownloadItem::DownloadCancelled)
      resumable().erase(id);
    if (state == QWebEngineDownloadItem::DownloadCompleted) transferCompleted(place);
    if (state == QWebEngineDownloadItem::DownloadInterrupted && guard) cut(place, *guard);
    if (state == QWebEngineDownloadItem::DownloadCancelled) cancelled(place);
    releaseIfDone(*place);
  });
  QObject::connect(item, &QWebEngineDownloadItem::finished, watch, [place, update] {
    if (place->stage == Stage::Chosen && isState(*place, QWebEngineDownloadItem::DownloadCompleted))
      return settle(place);  // tells the client itself
    update();
    releaseIfDone(*place);
  });
}

void track(const std::shared_ptr<Place>& place, QWebEngineDownloadItem* item) {
  auto& list = places();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const std::shared_ptr<Place>& p) {
                              return (!p->item && p->stage != Stage::Asking && p->stage != Stage::Copying) || isDone(*p);
                            }),
             list.end());
  if (std::find(list.begin(), list.end(), place) == list.end()) list.push_back(place);
  saveJournal();
  auto& items = tracked();
  items.erase(std::remove_if(items.begin(), items.end(), [](const QPointer<QWebEngineDownloadItem>& i) { return !i; }),
              items.end());
  items.push_back(item);
}

void onDownloadRequested(QWebEngineDownloadItem* item) {
  if (item->state() == QWebEngineDownloadItem::DownloadRequested && runDownloadHooks(item)) return;
  auto b = deciderOf(item);
  if (!b) {
    item->cancel();
    return;
  }
  auto known = resumable().find(item->id());
  const bool resumed = known != resumable().end();
  auto place = resumed ? known->second : std::make_shared<Place>();
  place->item = item;
  auto wrapped = std::make_shared<DownloadItem>(item, place);
  if (resumed) {
    item->setDownloadDirectory(place->directory);
    item->setDownloadFileName(place->fileName);
    item->accept();
  } else {
    askClient(b, item, place, wrapped);
  }
  if (item->state() != QWebEngineDownloadItem::DownloadInProgress) {
    if (item->state() == QWebEngineDownloadItem::DownloadRequested) item->cancel();
    return;
  }
  if (item->property("engineWatched").toBool()) return;
  item->setProperty("engineWatched", true);
  // Updates go on after the browser has closed: the client still waits
  // for the end.
  auto control = std::make_shared<ItemControl>(place);
  auto update = [b, wrapped, control] {
    if (b->client) b->client->OnDownloadUpdated(b, wrapped, control);
  };
  place->notify = update;
  watchItem(item, place, update);
  place->directory = item->downloadDirectory();
  place->fileName = item->downloadFileName();
  resumable()[item->id()] = place;
  track(place, item);
  update();
  // A popup opened only to download shows nothing: it closes, as browsers do.
  if (b->popup && b->page == item->page() && b->page->history()->count() == 0)
    QTimer::singleShot(0, b->page, [b] { b->close(); });
}

}  // namespace

// A resumed download comes as a new item with the old id; the old item
// stays "in progress" for ever and, deleted with the profile, would cancel
// through the profile's engine side after it is gone. So every item goes
// now, while the profile still stands, and with it every file the user
// never confirmed.
void cancelAllDownloads() {
  // A file the user placed reaches its place before the run ends: the
  // windows are gone already, the rest waits for the copy.
  auto running = copies();
  if (!running.empty())
    std::fprintf(stderr, "karvesta: finishing the copy of %d download(s) before quitting\n", int(running.size()));
  for (auto& c : running) {
    c->place->notify = nullptr;
    copyEnded(c);
    if (c->place->stage == Stage::Failed)
      std::fprintf(stderr, "karvesta: %s\n", c->place->failure.toLocal8Bit().constData());
  }
  auto list = std::move(places());
  places().clear();
  // What they hold of browsers goes now too, not after the engine.
  resumable().clear();
  for (auto& p : list) {
    p->notify = nullptr;
    if (!p->holdsTemporary()) continue;
    if (p->item) p->item->cancel();
    removeTemporary(*p);
  }
  saveJournal();
  auto items = std::move(tracked());
  tracked().clear();
  for (auto& item : items) delete item.data();
}

void wireDownloads() {
  onProfileCreated([](QWebEngineProfile* profile) {
    if (!profile->isOffTheRecord()) removeStaleTemporaries(profile->persistentStoragePath());
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile, &onDownloadRequested);
  });
}

}  // namespace engine
