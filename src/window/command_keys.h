// The keys of the main window's commands, each declared here once: the menu
// item it runs, the key, and what --help says of it. The main window gives its
// items these shortcuts; a key whose item has no handler stops a debug build
// at start-up (TMainForm::CommandKeysWithoutHandler, checked by a test too).
#pragma once

#include <QKeySequence>
#include <QString>
#include <QStringList>
#include <cstring>

struct TCommandKey {
  const char* item;  // the menu item's object name in main.ui
  int key;           // Qt key code with its modifiers
  const char* help;  // what it does, for --help
  // It acts also from the client's windows that have no menu of their own
  // (popups, their bars, dialogs).
  bool everywhere;
};

constexpr TCommandKey kCommandKeys[] = {
    {"DevelopperTools1", Qt::Key_F12, "developer tools", false},
    // Never refused, whichever of the client's windows has the keys.
    {"Exit1", int(Qt::CTRL) | int(Qt::Key_Q), "quit", true},
};

// The key of a menu item of the table; empty for another item.
inline QKeySequence CommandKey(const char* item) {
  for (const TCommandKey& command : kCommandKeys)
    if (!std::strcmp(command.item, item)) return QKeySequence(command.key);
  return QKeySequence();
}

// The key that closes the client, also on the boxes shown before its window.
inline QKeySequence QuitKey() { return CommandKey("Exit1"); }

// "F12 developer tools, Ctrl+Q quit"
inline QString CommandKeysHelp() {
  QStringList parts;
  for (const TCommandKey& command : kCommandKeys)
    parts << QKeySequence(command.key).toString(QKeySequence::PortableText) + ' ' + QLatin1String(command.help);
  return parts.join(QStringLiteral(", "));
}
