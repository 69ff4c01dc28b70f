// The real client as a child process of the test, in a working folder of its
// own, and the debugging port it shares with every other engine on the machine.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

// A child that dies with the test process: an aborted test leaves no engine
// holding the port.
class TestChildProcess : public QProcess {
 protected:
  void setupChildProcess() override;
};

class ClientProcess : public QObject {
  Q_OBJECT
 public:
  // A fresh temporary working folder when `workDir` is empty.
  explicit ClientProcess(const QString& workDir = QString(), QObject* parent = nullptr);
  ~ClientProcess() override;  // kills the client if it still runs

  static QString BuildDir();  // where build/karvesta and its engine module are
  // Copies the client and its engine module into `folder`, which then is the
  // client's own folder (downloads are proposed there).
  static bool CopyClientTo(const QString& folder);
  QString Program;            // defaults to BuildDir() + "/karvesta"
  QProcessEnvironment Environment = QProcessEnvironment::systemEnvironment();
  QString WorkDir() const { return FWorkDir; }

  bool Start(const QStringList& arguments = {});
  // Starts once port 9000 is free and retries until this client holds it
  // (another engine may take it first). False when it never did in time.
  bool StartHoldingDebugPort(int timeoutMs = 300000, const QStringList& arguments = {});
  qint64 Pid() const;
  bool Running() const;
  // The client's first visible window (0 when none came, or the process ended).
  quint64 WaitForWindow(int timeoutMs = 30000);
  // True when the process ended in time; then ExitCode and Crashed tell how.
  bool WaitForExit(int timeoutMs = 30000);
  int ExitCode() const { return FProcess.exitCode(); }
  bool Crashed() const { return FProcess.exitStatus() == QProcess::CrashExit; }
  void Kill();  // SIGKILL to this client's process only, then waits for it
  QByteArray Stdout();
  QByteArray Stderr();

 private:
  std::unique_ptr<QTemporaryDir> FTempDir;
  QString FWorkDir;
  TestChildProcess FProcess;
  QByteArray FStdout, FStderr;
  bool FTurn = false;
  void EndTurn();
};

// The engine's remote-debugging port, fixed at 9000 and shared by every engine
// on the machine.
namespace DebugPort {
constexpr int Number = 9000;
// A machine-wide turn for the port, a lock file that every engine started
// through this kit holds while it runs: tests of several build folders then
// take turns instead of racing for the port. Counted within a process; false
// when the turn did not come in time (the caller may still go on).
bool TakeTurn(int timeoutMs = 300000);
void EndTurn();
// Waits until no socket listens on the port (another test's engine may hold it).
bool WaitUntilFree(int timeoutMs = 60000, int port = Number);
// Local addresses of the sockets listening on the port ("127.0.0.1", "0.0.0.0", "::"...).
QStringList ListenAddresses(int port = Number);
// True when a socket that process holds listens on the port.
bool HeldBy(qint64 pid, int port = Number);
}  // namespace DebugPort
