// Page scripts of the module live as .js files in its resources, so they
// are read, linted and diffed as code.
#include "engine/qt/engine_internal.h"

#include <QFile>
#include <cstdio>

namespace engine {

QString moduleScript(const char* name) {
  QFile file(QStringLiteral(":/scripts/%1.js").arg(QLatin1String(name)));
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "karvesta: the engine module has no script %s\n", name);
    return QString();
  }
  return QString::fromUtf8(file.readAll());
}

}  // namespace engine
