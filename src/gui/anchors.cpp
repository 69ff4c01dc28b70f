/*
 * Moves and stretches the children of a container when it is resized. KeepAnchors records the
 * children and their geometry once, so it must be called after they have been placed, and children
 * added later are not handled. Each resize is computed from the recorded geometry, not from the
 * current one, so repeated resizes do not add up errors.
 */
#include "gui/anchors.h"

#include <QEvent>
#include <QVariant>
#include <QWidget>

namespace {

class Anchors : public QObject {
 public:
  struct Child {
    QWidget* widget;
    bool left, top, right, bottom;
    QRect designed;
  };
  Anchors(QWidget* container, QSize designed) : QObject(container), FDesigned(designed) {
    for (QObject* object : container->children()) {
      auto* w = qobject_cast<QWidget*>(object);
      // Child windows such as dialogs have positions of their own on the screen.
      if (!w || w->isWindow()) continue;
      const QString anchors = w->property("anchors").toString();
      // The names are compared exactly, so the list takes no spaces around its commas.
      const QStringList sides = anchors.isEmpty() ? QStringList{"left", "top"} : anchors.split(',');
      FChildren.push_back({w, sides.contains("left"), sides.contains("top"), sides.contains("right"),
                           sides.contains("bottom"), w->geometry()});
    }
    container->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) Apply(static_cast<QWidget*>(watched)->size());
    // The event is only observed; the container still handles it.
    return false;
  }

 private:
  // Anchored on both sides a child stretches; on the far side only it moves.
  static void Axis(bool nearSide, bool farSide, int delta, int& pos, int& length) {
    // With the container 100 wider than designed, a child at x 300 with width 80 moves to 400 if
    // anchored right only, and grows to 180 if anchored on both sides.
    if (farSide && nearSide)
      length += delta;
    else if (farSide)
      pos += delta;
  }
  void Apply(QSize size) {
    const int dx = size.width() - FDesigned.width(), dy = size.height() - FDesigned.height();
    for (const Child& c : FChildren) {
      int x = c.designed.x(), y = c.designed.y(), w = c.designed.width(), h = c.designed.height();
      Axis(c.left, c.right, dx, x, w);
      Axis(c.top, c.bottom, dy, y, h);
      // A stretched child shrinks to zero at most, and regains its size when the container grows
      // again.
      c.widget->setGeometry(x, y, qMax(0, w), qMax(0, h));
    }
  }
  QSize FDesigned;
  QVector<Child> FChildren;
};

}  // namespace

void KeepAnchors(QWidget* container, QSize designed) { new Anchors(container, designed); }
