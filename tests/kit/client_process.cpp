/*
 * Runs the client as a child process and settles which process may use the debugging port.
 * StartHoldingDebugPort takes a turn through a file lock, waits until the kernel's socket tables
 * show the port free, starts the child, then looks for the listening socket among the child's
 * descriptors. The turn stays with the object until WaitForExit sees the end or the destructor
 * runs; Kill alone keeps it. Output collects in two buffers, filled by the ready-read signals and
 * drained once more on request.
 */
#include "client_process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSet>
#include <QTest>
#include <QtEndian>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "x_input.h"

#ifndef KARVESTA_BINARY_DIR
#error "KARVESTA_BINARY_DIR must name the build folder"
#endif

// QProcess calls this in the child between fork and exec, and the setting survives the exec. The
// kernel sends the signal when the thread that started the child ends, so call Start from a thread
// that lives as long as the test.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
void TestChildProcess::setupChildProcess() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
QT_WARNING_POP

ClientProcess::ClientProcess(const QString& workDir, QObject* parent) : QObject(parent) {
  if (workDir.isEmpty()) {
    // FTempDir is declared before FProcess and so destroyed after it: the folder goes only once
    // the client is gone. A folder given by the caller is left in place.
    FTempDir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/karvesta-client-XXXXXX");
    FWorkDir = FTempDir->path();
  } else {
    FWorkDir = workDir;
  }
  Program = BuildDir() + "/karvesta";
  connect(&FProcess, &QProcess::readyReadStandardOutput, this, [this] { FStdout += FProcess.readAllStandardOutput(); });
  connect(&FProcess, &QProcess::readyReadStandardError, this, [this] { FStderr += FProcess.readAllStandardError(); });
}

ClientProcess::~ClientProcess() {
  // The client must be dead before the turn is given back, or the next holder would find the port
  // still taken.
  Kill();
  EndTurn();
}

// FTurn notes whether this object took a turn, so repeated calls cannot give back one that another
// object of this process counted.
void ClientProcess::EndTurn() {
  if (FTurn) DebugPort::EndTurn();
  FTurn = false;
}

QString ClientProcess::BuildDir() { return QStringLiteral(KARVESTA_BINARY_DIR); }

bool ClientProcess::CopyClientTo(const QString& folder) {
  // QFile::copy does not overwrite, so a file already in the folder makes this fail. The files
  // copied before a failure stay there.
  for (const char* file : {"karvesta", "libcef.so", "karvesta-flash-probe"})
    if (!QFile::copy(BuildDir() + "/" + file, folder + "/" + file) ||
        !QFile::setPermissions(folder + "/" + file, QFile::permissions(BuildDir() + "/" + file)))
      return false;
  return true;
}

bool ClientProcess::Start(const QStringList& arguments) {
  FProcess.setWorkingDirectory(FWorkDir);
  FProcess.setProcessEnvironment(Environment);
  FProcess.start(Program, arguments);
  return FProcess.waitForStarted(10000);
}

bool ClientProcess::StartHoldingDebugPort(int timeoutMs, const QStringList& arguments) {
  // Queueing for the turn has its own limit and comes before the deadline starts. Without a turn
  // FTurn stays false and the start goes on.
  if (!FTurn) FTurn = DebugPort::TakeTurn();
  QDeadlineTimer deadline(timeoutMs);
  while (!deadline.hasExpired()) {
    if (!DebugPort::WaitUntilFree(int(deadline.remainingTime()))) return false;
    if (!Start(arguments)) return false;
    // Each attempt gets up to 20 seconds to open the port. A client still running without it is
    // killed and started again, with the buffers emptied so that only the last attempt's output
    // remains.
    QDeadlineTimer bound(20000);
    while (Running() && !bound.hasExpired() && !DebugPort::HeldBy(Pid())) QTest::qWait(50);
    if (DebugPort::HeldBy(Pid())) return true;
    if (!Running()) return false;  // it ended by itself: not a matter of the port
    Kill();
    FStdout.clear();
    FStderr.clear();
  }
  return false;
}

qint64 ClientProcess::Pid() const { return FProcess.processId(); }

bool ClientProcess::Running() const { return FProcess.state() != QProcess::NotRunning; }

quint64 ClientProcess::WaitForWindow(int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (Running()) {
    // Searched before the deadline is checked, so a running client gets one search even with a
    // timeout of 0.
    if (const quint64 w = XInput::WaitForWindowOfPid(Pid(), 200)) return w;
    if (deadline.hasExpired()) break;
  }
  return 0;
}

bool ClientProcess::WaitForExit(int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (Running() && !deadline.hasExpired()) QTest::qWait(20);
  // Called for their side effect: they move what the process wrote last into the buffers.
  Stdout();
  Stderr();
  if (Running()) return false;
  EndTurn();
  return true;
}

void ClientProcess::Kill() {
  if (!Running()) return;
  ::kill(pid_t(FProcess.processId()), SIGKILL);
  FProcess.waitForFinished(10000);
}

// ------------------------------------------------------------------ turns

namespace DebugPort {
namespace {
// gTurnFd stays -1 when a turn is only counted and no file is locked.
int gTurnFd = -1, gTurns = 0;
}

bool TakeTurn(int timeoutMs) {
  if (gTurns > 0) {
    ++gTurns;
    return true;
  }
  // A network of the test's own has a port of its own; in the shared one the
  // test runner may hold the turn for the whole test already.
  const QByteArray network = qgetenv("KARVESTA_TEST_NETWORK");
  if (network == "own" || network == "turn-held") {
    gTurns = 1;
    return true;
  }
  const QByteArray file = QFile::encodeName(QDir::tempPath() + "/karvesta-port9000.lock");
  // The lock belongs to the open file, so a child that inherited the descriptor would keep it
  // alive; O_CLOEXEC prevents that. The file itself may stay behind, since its existence means
  // nothing.
  const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  QDeadlineTimer deadline(timeoutMs);
  // Polling without blocking lets events run between tries and the deadline take effect.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (deadline.hasExpired()) {
      ::close(fd);
      qWarning("no turn for port %d within %d ms: going on without one", Number, timeoutMs);
      return false;
    }
    QTest::qWait(100);
  }
  gTurnFd = fd;
  gTurns = 1;
  return true;
}

void EndTurn() {
  // Nested turns only count down: after two TakeTurn calls the first EndTurn goes from 2 to 1 and
  // returns, the second reaches 0 and closes the file.
  if (gTurns == 0 || --gTurns > 0) return;
  if (gTurnFd >= 0) ::close(gTurnFd);  // closing drops the lock
  gTurnFd = -1;
}

}  // namespace DebugPort

QByteArray ClientProcess::Stdout() {
  FStdout += FProcess.readAllStandardOutput();
  return FStdout;
}

QByteArray ClientProcess::Stderr() {
  FStderr += FProcess.readAllStandardError();
  return FStderr;
}

// ------------------------------------------------------------------ debugging port

namespace DebugPort {
namespace {

struct Listener {
  QString address;
  QByteArray inode;
};

// Sockets in LISTEN state on the port, from the kernel's tables.
QList<Listener> Listeners(int port) {
  QList<Listener> found;
  for (const bool v6 : {false, true}) {
    QFile table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    // A table that cannot be opened, such as tcp6 on a kernel without IPv6, adds nothing.
    if (!table.open(QIODevice::ReadOnly)) continue;
    table.readLine();
    for (QByteArray line = table.readLine(); !line.isEmpty(); line = table.readLine()) {
      // Field 1 is the local address and port in hex, field 3 the state, field 9 the inode. A port
      // printed as 2328 is 9000.
      const QList<QByteArray> f = line.simplified().split(' ');
      if (f.size() < 10 || f[3] != "0A") continue;
      const QList<QByteArray> local = f[1].split(':');
      if (local.value(1).toInt(nullptr, 16) != port) continue;
      const QByteArray hex = local.value(0);
      QString address;
      if (!v6) {
        // The table prints the address's bytes in network order as a host-order number.
        address = QHostAddress(qFromBigEndian(quint32(hex.toUInt(nullptr, 16)))).toString();
      } else {
        // Each of the four words is printed as a host-order number, so on a little-endian machine
        // its lowest byte comes first in the address. The last word of ::1 reads 01000000 and
        // gives the bytes 0, 0, 0, 1.
        Q_IPV6ADDR a;
        for (int word = 0; word < 4; ++word) {
          const quint32 raw = hex.mid(word * 8, 8).toUInt(nullptr, 16);
          for (int b = 0; b < 4; ++b) a[word * 4 + b] = quint8(raw >> (8 * b));
        }
        address = QHostAddress(a).toString();
      }
      found.append({address, f[9]});
    }
  }
  return found;
}

}  // namespace

bool WaitUntilFree(int timeoutMs, int port) {
  QDeadlineTimer deadline(timeoutMs);
  while (!Listeners(port).isEmpty()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(200);
  }
  return true;
}

QStringList ListenAddresses(int port) {
  QStringList addresses;
  for (const Listener& l : Listeners(port)) addresses.append(l.address);
  return addresses;
}

bool HeldBy(qint64 pid, int port) {
  QSet<QByteArray> inodes;
  for (const Listener& l : Listeners(port)) inodes.insert("socket:[" + l.inode + "]");
  if (inodes.isEmpty()) return false;
  const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
  // QDir::System is needed because these links lead to sockets, which a plain file listing leaves
  // out. For a process that has gone the list is empty and the answer false.
  for (const QString& fd : QDir(fdDir).entryList(QDir::System | QDir::NoDotAndDotDot)) {
    char target[256];
    // readlink adds no terminating zero, so the length comes from n.
    const ssize_t n = ::readlink(QFile::encodeName(fdDir + "/" + fd).constData(), target, sizeof target);
    if (n > 0 && inodes.contains(QByteArray(target, int(n)))) return true;
  }
  return false;
}

}  // namespace DebugPort
