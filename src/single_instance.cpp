#include "single_instance.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <cerrno>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace SingleInstance {
namespace {

const char kActivate[] = "activate\n";
const char kDone[] = "ok\n";

struct TChannel {
  QString socketPath;
  std::unique_ptr<QLockFile> lock;
  QPointer<QLocalServer> server;
};

TChannel& channel() {
  static TChannel c;
  return c;
}

// A folder only this user may enter: others could otherwise plant a socket
// that answers for us, or reach ours.
bool PrivateFolder(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(native.constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

QWidget* MainWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->inherits("TMainForm")) return w;
  return nullptr;
}

void BringToFront() {
  QWidget* w = MainWindow();
  if (!w) return;
  // Keeps a maximised or full-screen window as it is.
  if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  w->show();
  w->raise();
  w->activateWindow();
}

void Serve(QLocalSocket* peer) {
  QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
  QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer] {
    if (!peer->canReadLine()) {
      if (peer->bytesAvailable() > 64) peer->abort();
      return;
    }
    if (peer->readLine(64) == kActivate) {
      BringToFront();
      peer->write(kDone);
    }
    peer->disconnectFromServer();
  });
}

void Listen() {
  TChannel& c = channel();
  if (!c.lock || c.server || !QCoreApplication::instance()) return;
  // The lock is ours: a socket left there belongs to a client that is gone.
  QLocalServer::removeServer(c.socketPath);
  auto* server = new QLocalServer(QCoreApplication::instance());
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(c.socketPath)) {
    delete server;
    return;
  }
  QObject::connect(server, &QLocalServer::newConnection, server, [server] {
    while (QLocalSocket* peer = server->nextPendingConnection()) Serve(peer);
  });
  c.server = server;
}

bool HandOver(const QString& socketPath, int timeoutMs) {
  // The running client may still be starting: its channel opens with its window.
  QDeadlineTimer deadline(timeoutMs);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (socket.waitForConnected(1000)) {
      socket.write(kActivate);
      if (socket.waitForBytesWritten(2000)) {
        while (!socket.canReadLine() && socket.waitForReadyRead(5000)) {
        }
        if (socket.readLine(64) == kDone) return true;
      }
    }
    QThread::msleep(100);
  }
  return false;
}

}  // namespace

QString ChannelFolder() {
  const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && PrivateFolder(runtime) &&
      PrivateFolder(runtime + QStringLiteral("/karvesta")))
    return runtime + QStringLiteral("/karvesta");
  const QString fallback = QDir::tempPath() + QStringLiteral("/karvesta-%1").arg(::geteuid());
  return PrivateFolder(fallback) ? fallback : QString();
}

TClaim Claim(const QString& profile, qint64* holder) {
  const QString folder = ChannelFolder();
  // Without a private folder there is no safe channel: run without one.
  if (folder.isEmpty()) return TClaim::Primary;
  const QByteArray key = QCryptographicHash::hash(QFile::encodeName(profile), QCryptographicHash::Sha256).toHex().left(32);
  TChannel& c = channel();
  c.socketPath = folder + '/' + QString::fromLatin1(key);
  // The lock records this name: a lock whose process id now belongs to another program
  // counts as left behind.
  QCoreApplication::setApplicationName(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget().section('/', -1));
  auto lock = std::make_unique<QLockFile>(c.socketPath + QStringLiteral(".lock"));
  // A lock left by a process that has gone is taken over at once.
  lock->setStaleLockTime(0);
  if (lock->tryLock(0)) {
    c.lock = std::move(lock);
    return TClaim::Primary;
  }
  if (lock->error() != QLockFile::LockFailedError) return TClaim::Primary;
  qint64 pid = 0;
  QString host, app;
  if (lock->getLockInfo(&pid, &host, &app) && holder) *holder = pid;
  int argc = 1;
  char name[] = "karvesta";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  return HandOver(c.socketPath, 20000) ? TClaim::HandedOver : TClaim::NoAnswer;
}

}  // namespace SingleInstance

namespace {
// The application object is still being built here: the channel opens once its
// loop runs, when the main window exists to be brought to the front.
void ListenWhenRunning() { QTimer::singleShot(0, QCoreApplication::instance(), &SingleInstance::Listen); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(ListenWhenRunning)
