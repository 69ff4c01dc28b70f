// The Flash emulator that stands in for a missing Flash plug-in: which player
// serves Flash content is decided once, at initialisation.
#pragma once

#include <QString>
#include <QStringList>

namespace engine {

// Adds to the engine's switches how the emulator's WebAssembly is compiled.
void addEmulatorCompileSwitches(QStringList& switches);

}  // namespace engine
