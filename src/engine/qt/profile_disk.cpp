// The profile's disk. When it fills, the engine's writes of cookies and
// storage fail without a word: the page is told they succeeded, and the
// game's saves are lost. The player is told once, until there is room again.
#include "engine/qt/pages/browser.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <sys/statvfs.h>

namespace engine {
namespace {

// Less than this free and the next write of the engine's databases fails.
constexpr qint64 kFull = 1 << 20;
// Told again only after the disk had this much room.
constexpr qint64 kRoomAgain = 16 << 20;

struct Watch {
  QString folder;  // the profile's, empty when it is kept in memory
  bool told = false;
  QElapsedTimer lastCheck;
};

Watch& watch() {
  static Watch w;
  return w;
}

qint64 freeBytes(const QString& folder) {
  struct statvfs fs {};
  if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0) return -1;
  return qint64(fs.f_bavail) * qint64(fs.f_frsize);
}

void check() {
  Watch& w = watch();
  if (w.folder.isEmpty()) return;
  w.lastCheck.restart();
  const qint64 room = freeBytes(w.folder);
  if (room < 0) return;
  if (room >= kRoomAgain) w.told = false;
  if (room >= kFull || w.told) return;
  auto browser = anyMainBrowser();
  QWidget* parent = browser && browser->view ? browser->view->window() : nullptr;
  if (!parent) return;  // said at a later check, once there is a window
  w.told = true;
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Disk full"),
                              QStringLiteral("The disk that holds your profile is full."), QMessageBox::Ok, parent);
  box->setObjectName(QStringLiteral("profileDiskFull"));
  box->setInformativeText(
      QStringLiteral("%1 has %2 KiB free. Until there is room again, cookies, settings and the game's saves are not kept.")
          .arg(QDir::toNativeSeparators(w.folder))
          .arg(room / 1024));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);  // the game goes on
  box->show();
  box->raise();
}

// On the engine's writes, at most once a second; the last write of a burst
// is looked at too.
void checkSoon() {
  static bool pending = false;
  Watch& w = watch();
  if (!w.lastCheck.isValid() || w.lastCheck.elapsed() >= 1000) return check();
  if (pending) return;
  pending = true;
  QTimer::singleShot(int(1000 - w.lastCheck.elapsed()), [] {
    pending = false;
    check();
  });
}

}  // namespace

void wireProfileDisk() {
  onProfileCreated([](QWebEngineProfile* profile) {
    if (profile->isOffTheRecord()) return;
    watch().folder = profile->persistentStoragePath();
    QObject::connect(profile->cookieStore(), &QWebEngineCookieStore::cookieAdded, profile, [] { checkSoon(); });
    // Storage that pages write raises nothing here: looked at now and then,
    // which costs a wake-up every 30 s.
    auto* timer = new QTimer(profile);
    timer->setInterval(30000);
    QObject::connect(timer, &QTimer::timeout, timer, [] { check(); });
    timer->start();
  });
  onPageCreated([](QWebEnginePage* page, CefRefPtr<CefBrowser>) {
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [] { checkSoon(); });
  });
}

}  // namespace engine
