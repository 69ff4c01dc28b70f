// The application object: handlers' errors end in a message, never the run.
#pragma once

#include <QApplication>
#include <exception>
#include <functional>

// The silent abort: ends the handling of an event without any message.
class EAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "Operation aborted"; }
};
[[noreturn]] void Abort();

// Shows a handler's error in the standard error box; the loop goes on.
void ShowException(const std::exception& error);

// Runs a handler where an event enters the program's code, so that no
// exception unwinds through the GUI library (built without exception
// support, its frames would skip their clean-up). False when it threw.
bool RunHandler(const std::function<void()>& handler);

class TApplication : public QApplication {
  Q_OBJECT
 public:
  TApplication(int& argc, char** argv);
  // The backstop for handlers that RunHandler does not wrap.
  bool notify(QObject* receiver, QEvent* event) override;
};
