// How the engine compiles the emulator's WebAssembly. This engine keeps no
// compiled code on disk, so its 14 MB module is compiled for each Flash page,
// and by default the optimising compiler then goes over all of it in the
// background: on two cores that held the first frame back by seconds and
// doubled the memory a Flash page adds. The baseline compiler alone starts
// the movie sooner and smaller, at some cost in speed while it runs.
#include "engine/qt/flash/flash_emulator.h"

namespace engine {
namespace {

const QLatin1String kFlags("--js-flags=");
const QLatin1String kBaselineOnly("--no-wasm-tier-up");

}  // namespace

void addEmulatorCompileSwitches(QStringList& switches) {
  for (QString& s : switches)
    if (s.startsWith(kFlags)) return void(s += QLatin1Char(' ') + kBaselineOnly);
  switches << kFlags + kBaselineOnly;
}

}  // namespace engine
