// Page scripts of the module live as .js files in its resources, so they
// are read, linted and diffed as code.
#include "engine/qt/engine_internal.h"

#include <QFile>
#include <QRegularExpression>

namespace engine {

QString compactScript(const QString& source) {
  // Only strings with a line continuation, template literals and block
  // comments span lines; without them a line that starts with // is a
  // comment, and space at either end of a line is between tokens.
  static const QRegularExpression spansLines(QStringLiteral("`|/\\*|\\\\\\s*$"),
                                             QRegularExpression::MultilineOption);
  if (source.contains(spansLines)) return source;
  QString out;
  out.reserve(source.size());
  for (const QStringRef& line : source.splitRef(QLatin1Char('\n'))) {
    const QStringRef code = line.trimmed();
    if (code.isEmpty() || code.startsWith(QLatin1String("//"))) continue;
    out += code;
    out += QLatin1Char('\n');
  }
  return out;
}

QString moduleScript(const char* name) {
  QFile file(QStringLiteral(":/scripts/%1.js").arg(QLatin1String(name)));
  if (!file.open(QIODevice::ReadOnly)) {
    qCWarning(lcScripts, "the engine module has no script %s", name);
    return QString();
  }
  // Every frame gets these. Blink keeps a script source of 10,000 bytes or
  // more as a parkable string, and compresses it and writes it to disk a few
  // seconds after the load: the page's idle time would pay for our comments.
  return compactScript(QString::fromUtf8(file.readAll()));
}

}  // namespace engine
