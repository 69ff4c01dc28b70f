// SIGTERM (logout, shutdown, kill), SIGINT (Ctrl+C in a terminal) and SIGHUP
// (that terminal closed; not under nohup) end the run as Ctrl+Q does, so that
// the profile is written out and partial downloads are removed; a second
// signal while closing ends the process at once.
#pragma once

#include <functional>

namespace QuitSignals {

// Installs the handlers. `quit` runs in the GUI thread's event loop for the
// first signal; signals that came before the loop runs are answered once it does.
void Install(std::function<void()> quit);
// Back to the default actions (the run is over); before the application goes.
void Uninstall();

}  // namespace QuitSignals
