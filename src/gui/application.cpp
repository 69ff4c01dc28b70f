/*
 * Catches the exceptions of handlers and shows them as messages, except EAbort, which ends the
 * handling silently.
 */
#include "gui/application.h"

#include <QMessageBox>

void Abort() { throw EAbort(); }

// "Disk full" is shown as "Disk full.", while a text already ending in a full stop stays as it is.
void ShowException(const std::exception& error) {
  QString text = QString::fromLocal8Bit(error.what());
  // The message reads as a sentence.
  if (!text.isEmpty() && text.back() > QLatin1Char('.')) text += QLatin1Char('.');
  QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationDisplayName(), text);
}

bool RunHandler(const std::function<void()>& handler) {
  try {
    handler();
    return true;
  } catch (const EAbort&) {
  } catch (const std::exception& error) {
    ShowException(error);
  }
  return false;
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const EAbort&) {
  } catch (const std::exception& error) {
    ShowException(error);
  }
  // After an exception the event counts as handled.
  return true;
}
