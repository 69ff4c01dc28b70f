// The Flash emulator that stands in for a missing Flash plug-in: which player
// serves Flash content is decided once, at initialisation.
#pragma once

#include <QString>
#include <QStringList>

namespace engine {

// "karvesta-flash": serves the emulator's packaged files, nothing else.
extern const char kFlashScheme[];
// The folder the emulator's files are served from.
extern const char kFlashHost[];

// Adds to the engine's switches how the emulator's WebAssembly is compiled.
void addEmulatorCompileSwitches(QStringList& switches);

}  // namespace engine
