/*
 * A press records the starting heights, and moves turn the distance from that press into a
 * candidate height, shown only by a hatched line. Release applies the height to the panel, while
 * Escape ends the drag and leaves the panel as it was. Bind must come first, since a press without
 * a panel starts no drag.
 */
#include "gui/splitter.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace {

// The line that shows the bar's new place during a drag.
class HatchLine : public QWidget {
 public:
  explicit HatchLine(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QBrush(Qt::black, Qt::Dense4Pattern));
  }
};

}  // namespace

TSplitter::TSplitter(QWidget* parent) : QWidget(parent) {
  setCursor(Qt::SplitVCursor);
  setFixedHeight(3);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

TSplitter::~TSplitter() = default;

void TSplitter::Bind(QWidget* above, QWidget* panel) {
  FAbove = above;
  FPanel = panel;
}

int TSplitter::SizeForDrag(int delta) const {
  if (!FPanel) return 0;
  // During a drag the heights from the press count, because delta is measured from there too.
  const int above = FDragging ? FStartAbove : (FAbove ? FAbove->height() : 0);
  const int start = FDragging ? FStartSize : FPanel->height();
  int size = start - delta;
  // With 300 above, a panel of 200 and MinSize 30, a delta of -400 asks for 600 and gets 470; a
  // delta of 175 leaves 25, which collapses to 0.
  size = qMin(size, start + above - MinSize);
  return size <= MinSize ? 0 : size;
}

void TSplitter::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().window());
}

void TSplitter::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !FPanel) return QWidget::mousePressEvent(event);
  FDragging = true;
  FStartY = event->globalPos().y();
  FStartSize = FPanel->height();
  FStartAbove = FAbove ? FAbove->height() : 0;
  FSize = FStartSize;
  setFocus(Qt::MouseFocusReason);  // Escape cancels the drag
  ShowLine(FSize);
}

void TSplitter::mouseMoveEvent(QMouseEvent* event) {
  if (!FDragging) return QWidget::mouseMoveEvent(event);
  FSize = SizeForDrag(event->globalPos().y() - FStartY);
  ShowLine(FSize);
}

void TSplitter::mouseReleaseEvent(QMouseEvent* event) {
  if (!FDragging || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  FSize = SizeForDrag(event->globalPos().y() - FStartY);
  EndDrag();
  if (FPanel) FPanel->setFixedHeight(FSize);
}

void TSplitter::keyPressEvent(QKeyEvent* event) {
  if (FDragging && event->key() == Qt::Key_Escape) return EndDrag();
  QWidget::keyPressEvent(event);
}

void TSplitter::ShowLine(int size) {
  // The line belongs to the parent, as it must be drawn outside the bar's own strip.
  if (!FLine) FLine = new HatchLine(parentWidget());
  // The bar's top for that size: the strip's bottom stays where it is.
  const int bottom = y() + height() + FStartSize;
  // With the bar at y 300, 3 high, over a panel of 200, bottom is 503, so size 250 puts the line
  // at 250.
  FLine->setGeometry(0, bottom - size - height(), parentWidget()->width(), height());
  FLine->raise();
  FLine->show();
}

void TSplitter::EndDrag() {
  FDragging = false;
  if (FLine) FLine->hide();
}
