#include "process/single_instance.h"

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
#include <cstring>
#include <memory>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// False when there is no window to bring: the client is closing.
bool BringToFront() {
  QWidget* w = MainWindow();
  // Before the main window: the box about a profile that cannot be used.
  if (!w) w = QApplication::activeModalWidget();
  if (!w) return false;
  // Keeps a maximised or full-screen window as it is.
  if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  w->show();
  w->raise();
  w->activateWindow();
  return true;
}

void Serve(QLocalSocket* peer) {
  QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
  QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer] {
    if (!peer->canReadLine()) {
      if (peer->bytesAvailable() > 64) peer->abort();
      return;
    }
    if (peer->readLine(64) == kActivate && BringToFront()) peer->write(kDone);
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

// Plain socket calls: this start has no application object, and must have none
// if it is to become the client itself once the running one has gone.
bool HandOver(const QString& socketPath) {
  const QByteArray path = QFile::encodeName(socketPath);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (size_t(path.size()) >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const size_t askLength = sizeof kActivate - 1, doneLength = sizeof kDone - 1;
  char answer[8] = {};
  size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, kActivate, askLength, MSG_NOSIGNAL) == ssize_t(askLength)) {
    // The answer comes once the running client's loop has brought its window up.
    QDeadlineTimer wait(5000);
    while (got < doneLength && !wait.hasExpired()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(wait.remainingTime())) <= 0) break;
      const ssize_t n = ::recv(fd, answer + got, sizeof answer - 1 - got, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
  }
  ::close(fd);
  return got >= doneLength && std::memcmp(answer, kDone, doneLength) == 0;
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
  // The running client may still be starting (its channel opens with its window) or
  // closing (a start right after Ctrl+Q): the lock goes with its process.
  QDeadlineTimer deadline(20000);
  while (!deadline.hasExpired()) {
    if (HandOver(c.socketPath)) return TClaim::HandedOver;
    if (lock->tryLock(0)) {
      c.lock = std::move(lock);
      return TClaim::Primary;
    }
    if (lock->error() != QLockFile::LockFailedError) return TClaim::Primary;
    QThread::msleep(100);
  }
  return TClaim::NoAnswer;
}

}  // namespace SingleInstance

namespace {
// The application object is still being built here: the channel opens once its
// loop runs, when the main window exists to be brought to the front.
void ListenWhenRunning() { QTimer::singleShot(0, QCoreApplication::instance(), &SingleInstance::Listen); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(ListenWhenRunning)
