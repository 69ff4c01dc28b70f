// How a start that cannot run tells the player why. Standard error always has it, but
// the launcher sends that to the log; so the launcher says where the player looks
// (KARVESTA_REPORT): "terminal", with its terminal as descriptor 3, or "desktop" (a start
// from the menu), where a notification or a message box says it.
#pragma once

#include <QString>
#include <QtGlobal>

namespace StartReport {

// Takes over what the launcher handed on, before anything can fail; the engine's
// helper processes get neither the variable nor the descriptor.
void Init();
// The first window is up: later failures are the log's matter.
void WindowShown();
// Before the program starts itself anew: the new run reports where this one would.
void HandOnToExec();
// Standard error as the run found it (the log, from the launcher), kept before anything
// puts a pipe in its place; -1 when there was none.
int OriginalStderr();

// Where the failure is said besides standard error.
enum class TPlace {
  Everywhere,   // terminal, or a notification (a message box where notify-send is missing)
  NoBox,        // the display cannot be used: terminal or notification only
  TerminalOnly, // a box of the caller's says it
};
// Writes `detail` (the log's lines) to standard error and says `reason` (one sentence for
// the player) where the player looks, with the log's path.
void Fail(const QString& reason, const QString& detail, TPlace place = TPlace::Everywhere);

// An argument the client does not take: `text` (the complaint and the usage line) on
// standard error and the terminal as they stand; from the menu its first line.
void BadArguments(const QString& text);

// The reason for a fatal error of the display's platform plug-in (no display, a display
// that cannot be reached, an unknown platform).
QString DisplayFailureReason(const QString& qtMessage);
// The log's path, when standard error was a file at the start; empty otherwise.
QString LogPath();

// While it lives, a fatal error of Qt (no display, no platform plug-in) ends the run as a
// start-up failure: exit code 1 and the reason said, not an abort.
class TFatalQtErrorsEndTheStart {
 public:
  TFatalQtErrorsEndTheStart();
  ~TFatalQtErrorsEndTheStart();
  TFatalQtErrorsEndTheStart(const TFatalQtErrorsEndTheStart&) = delete;
  TFatalQtErrorsEndTheStart& operator=(const TFatalQtErrorsEndTheStart&) = delete;

 private:
  void (*FPrevious)(QtMsgType, const QMessageLogContext&, const QString&);
};

}  // namespace StartReport
