// A bar that resizes the panel below it by dragging, as a 3-pixel strip
// between the control above and the panel.
//
// While the button is down a hatched line shows where the bar will go; the
// new height applies on release. The panel gets at least MinSize and leaves
// the control above at least MinSize; a drag to MinSize or less collapses the
// panel to zero height, from where the bar drags it open again.
#pragma once

#include <QPointer>
#include <QWidget>

class TSplitter : public QWidget {
  Q_OBJECT
 public:
  explicit TSplitter(QWidget* parent = nullptr);
  ~TSplitter() override;

  int MinSize = 30;
  // The control above the bar and the panel below it, siblings in one column.
  void Bind(QWidget* above, QWidget* panel);
  // The panel's height for a drag that moves the bar by `delta` pixels (down positive).
  int SizeForDrag(int delta) const;
  bool Dragging() const { return FDragging; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ShowLine(int size);
  void EndDrag();
  QPointer<QWidget> FAbove, FPanel;
  QWidget* FLine = nullptr;
  bool FDragging = false;
  int FStartY = 0;         // global y of the press
  int FStartSize = 0;      // the panel's height at the press
  int FStartAbove = 0;     // the height of the control above at the press
  int FSize = 0;           // the height the drag would give
};
