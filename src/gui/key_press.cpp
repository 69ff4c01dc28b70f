/*
 * An event filter hands each single-character key press to the handler, then passes it on, drops
 * it or sends a changed copy in its place.
 */
#include "gui/key_press.h"

#include <QKeyEvent>
#include <QWidget>

#include "gui/application.h"

namespace {

class KeyPressFilter : public QObject {
 public:
  KeyPressFilter(QWidget* control, std::function<void(QObject*, QChar&)> handler)
      : QObject(control), FHandler(std::move(handler)) {
    control->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const QString text = key->text();
    // Keys with no text, such as arrows, skip the handler.
    if (text.size() != 1) return false;
    QChar ch = text[0];
    if (!RunHandler([&] { FHandler(watched, ch); }) || ch.isNull()) return true;
    if (ch == text[0]) return false;
    QKeyEvent changed(QEvent::KeyPress, key->key(), key->modifiers(), QString(ch), key->isAutoRepeat(), key->count());
    // With the filter still installed, the copy would run the handler a second time. Only its text
    // differs: 'a' changed to 'A' keeps its key code.
    watched->removeEventFilter(this);
    QCoreApplication::sendEvent(watched, &changed);
    watched->installEventFilter(this);
    return true;
  }

 private:
  std::function<void(QObject*, QChar&)> FHandler;
};

}  // namespace

void SetKeyPressHandler(QWidget* control, std::function<void(QObject*, QChar&)> handler) {
  new KeyPressFilter(control, std::move(handler));
}
