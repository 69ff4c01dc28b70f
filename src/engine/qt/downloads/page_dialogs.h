// Dialogs that a page causes (its script's alert/confirm/prompt, the save
// dialog of its downloads). None is modal or runs a loop of its own: a loop
// inside an engine event stops the engine until it ends. A page gets one
// dialog at a time; after a few in a row the dialog offers to stop the page's
// further dialogs.
#pragma once

#include <QPointer>
#include <functional>

class QCheckBox;
class QWebEnginePage;
class QWidget;

namespace engine {

struct DialogTurn {
  QWidget* parent = nullptr;       // as requested, null once that window is gone
  QCheckBox* stopOffer = nullptr;  // when set: give it a place in the dialog
};

// `show` makes its dialog (or returns null when there is nothing to ask any
// more) and shows it, not modal; the page's next dialog waits until this one
// is destroyed. `refused` runs instead of `show` when the page's dialogs are
// stopped, or when the page goes before its turn. Checking the offer stops the
// page's later dialogs when this one closes.
void requestPageDialog(QWebEnginePage* page, QWidget* parent, std::function<QWidget*(const DialogTurn&)> show,
                       std::function<void()> refused);
bool pageDialogsStopped(const QWebEnginePage* page);

}  // namespace engine
