/*
 * Drives and inspects X windows by running command-line tools as child processes and reading the
 * text or image they print. Nearly all calls go through Run, which blocks until the tool ends:
 * input functions pass on its success, while queries turn missing output into an empty, null or
 * zero value. Window ids come from the searches by process or name and feed the other functions.
 * Nothing is remembered between calls, so an id may belong to a window that has closed since.
 */
#include "x_input.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace XInput {

// Waits without running the caller's event loop. A tool that cannot be started gives false as a
// timeout does, and in both cases out is left as it was; a tool that ends with an error code still
// fills it.
bool Run(const QString& program, const QStringList& args, QByteArray* out) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(15000)) {
    p.kill();
    p.waitForFinished(1000);
    return false;
  }
  if (out) *out = p.readAllStandardOutput();
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Reads one decimal id per line. Output ends in a line break, so "123\n" splits into "123" and an
// empty part, which would otherwise become a window 0.
static QList<quint64> Ids(const QByteArray& text) {
  QList<quint64> ids;
  for (const QByteArray& line : text.split('\n'))
    if (!line.trimmed().isEmpty()) ids.append(line.trimmed().toULongLong());
  return ids;
}

// The result of Run can be ignored: without output the list is empty.
QList<quint64> WindowsOfPid(qint64 pid) {
  QByteArray out;
  Run("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)}, &out);
  return Ids(out);
}

quint64 OtherWindowOfPid(qint64 pid, quint64 except) {
  for (quint64 w : WindowsOfPid(pid))
    if (w != except) return w;
  return 0;
}

QList<quint64> WindowsByName(const QString& pattern) {
  QByteArray out;
  Run("xdotool", {"search", "--onlyvisible", "--name", pattern}, &out);
  return Ids(out);
}

// Looks at least once, even with a timeout of 0. The deadline is checked between passes, so a slow
// pass can overrun it.
quint64 WaitForWindowOfPid(qint64 pid, int timeoutMs, const QString& namePattern) {
  QDeadlineTimer deadline(timeoutMs);
  const QRegularExpression name(namePattern);
  do {
    for (quint64 id : WindowsOfPid(pid)) {
      const QRect r = Geometry(id);
      // A window that vanished since the search has a null rectangle, of width 0, and drops out
      // here together with 1x1 windows. The pattern may match any part of the name.
      if (r.width() > 1 && r.height() > 1 && (namePattern.isEmpty() || name.match(Name(id)).hasMatch())) return id;
    }
    QTest::qWait(100);
  } while (!deadline.hasExpired());
  return 0;
}

// The caller owns the process because it must go on running after this returns; the marker folder
// is needed just until the file is seen.
bool StartWindowManager(QProcess& process, const QString& display, int timeoutMs) {
  // openbox runs its --startup command once it has started whole.
  QTemporaryDir marks;
  if (!marks.isValid()) return false;
  const QString ready = marks.filePath("ready");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  if (!display.isEmpty()) env.insert("DISPLAY", display);
  process.setProcessEnvironment(env);
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  process.start("openbox", {"--sm-disable", "--startup", "touch '" + ready + "'"});
  if (!process.waitForStarted()) return false;
  // qWait also runs the event loop, through which the process learns that its child has ended; a
  // plain sleep would leave the state at Running.
  for (QDeadlineTimer deadline(timeoutMs); !deadline.hasExpired(); QTest::qWait(50)) {
    if (QFile::exists(ready)) {
      // The first key through XTEST while it runs changes the key map it sees, and the
      // combination that caused it may be missed (see scripts/xvfb.sh): that key is this one.
      QProcess prime;
      // Run cannot be used here, as it would send the key to the caller's own DISPLAY instead of
      // the chosen one.
      prime.setProcessEnvironment(env);
      prime.start("xdotool", {"key", "shift"});
      return prime.waitForFinished(15000) && prime.exitCode() == 0;
    }
    if (process.state() != QProcess::Running) return false;
  }
  return false;
}

// XTEST keys go to whichever window has the focus, so nothing is typed unless the focus change
// succeeded.
bool Key(quint64 window, const QString& keys) {
  const QString id = QString::number(window);
  return Run("xdotool", {"windowfocus", "--sync", id}) && Run("xdotool", {"key", "--clearmodifiers", keys});
}

bool MouseMove(quint64 window, int x, int y) {
  // XTEST events keep their order: no need to wait (and --sync hangs when the pointer is there).
  return Run("xdotool", {"mousemove", "--window", QString::number(window), QString::number(x),
                         QString::number(y)});
}

// The button acts wherever the pointer is, so a failed move must not be followed by a click.
bool Click(quint64 window, int x, int y, int button) {
  return MouseMove(window, x, y) && Run("xdotool", {"click", QString::number(button)});
}

static QRect ParseGeometry(const QByteArray& out);

// One xdotool call carries the whole gesture, with pauses of 50 ms that set the moves and the
// release apart. From (10,10) to (50,30) it passes through (30,20).
bool Drag(quint64 window, QPoint from, QPoint to) {
  const QString id = QString::number(window);
  const QPoint mid = (from + to) / 2;
  auto move = [&id](QPoint p) { return QStringList{"mousemove", "--window", id, QString::number(p.x()), QString::number(p.y())}; };
  return Run("xdotool", move(from) + QStringList{"mousedown", "1"} + move(mid) + QStringList{"sleep", "0.05"} + move(to) +
                            QStringList{"sleep", "0.05", "mouseup", "1"});
}

QRect ScreenGeometry() {
  QByteArray out;
  return Run("xwininfo", {"-root"}, &out) ? ParseGeometry(out) : QRect();
}

QRect Geometry(quint64 window) {
  QByteArray out;
  if (!window) return QRect();
  return Run("xwininfo", {"-id", QString::number(window)}, &out) ? ParseGeometry(out) : QRect();
}

static QRect ParseGeometry(const QByteArray& out) {
  auto field = [&out](const char* name) {
    // The match is case-sensitive, so "Width" does not pick up the "Border width" line. Positions
    // can be negative for a window partly off the screen; a field that is absent reads as 0.
    const QRegularExpression re(QString::fromLatin1(name) + QStringLiteral(":\\s*(-?\\d+)"));
    return re.match(QString::fromUtf8(out)).captured(1).toInt();
  };
  return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
}

QMargins FrameExtents(quint64 window) {
  // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
  const QString text = Property(window, "_NET_FRAME_EXTENTS");
  const QStringList v = text.mid(text.indexOf('=') + 1).split(',');
  if (!text.contains('=') || v.size() != 4) return QMargins();
  // The property lists left, right, top, bottom, but QMargins takes left, top, right, bottom: "1,
  // 2, 20, 4" becomes QMargins(1, 20, 2, 4).
  return QMargins(v[0].trimmed().toInt(), v[2].trimmed().toInt(), v[1].trimmed().toInt(), v[3].trimmed().toInt());
}

QString Name(quint64 window) {
  QByteArray out;
  Run("xdotool", {"getwindowname", QString::number(window)}, &out);
  return QString::fromUtf8(out).trimmed();
}

QString Property(quint64 window, const QString& name) {
  QByteArray out;
  if (!window) return QString();
  if (!Run("xprop", {"-id", QString::number(window), name}, &out)) return QString();
  const QString text = QString::fromUtf8(out).trimmed();
  // xprop reports an unset or unknown property as ordinary output, so its text has to be examined
  // besides its exit code.
  return text.contains("not found") || text.contains("no such atom") ? QString() : text;
}

QImage Grab(quint64 window) {
  QByteArray out;
  if (!window) return QImage();
  if (!Run("import", {"-window", QString::number(window), "png:-"}, &out)) return QImage();
  // Bytes that do not decode as PNG give a null image, the same answer as a failed run.
  return QImage::fromData(out, "PNG");
}

}  // namespace XInput
