// A control's key-press handler: it sees each typed character before the
// control and may change it; setting it to 0 or ending with the silent abort
// keeps the key from the control.
#pragma once

#include <QChar>
#include <functional>

class QObject;
class QWidget;

void SetKeyPressHandler(QWidget* control, std::function<void(QObject* Sender, QChar& Key)> handler);
