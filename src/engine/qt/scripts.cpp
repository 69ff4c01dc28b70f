// Page scripts of the module live as .js files in its resources, so they
// are read, linted and diffed as code.
#include "engine/qt/engine_internal.h"
#include "engine/qt/json_text.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QWebEngineScript>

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
  // Read once a run: pages get them as they are made.
  static QHash<QByteArray, QString> known;  // GUI thread only
  const auto found = known.constFind(name);
  if (found != known.cend()) return *found;
  QFile file(QStringLiteral(":/scripts/%1.js").arg(QLatin1String(name)));
  if (!file.open(QIODevice::ReadOnly)) {
    qCWarning(lcScripts, "the engine module has no script %s", name);
    return QString();
  }
  // Every frame gets these. Blink keeps a script source of 10,000 bytes or
  // more as a parkable string, and compresses it and writes it to disk a few
  // seconds after the load: the page's idle time would pay for our comments.
  return *known.insert(name, compactScript(QString::fromUtf8(file.readAll())));
}

QWebEngineScript pageScript(const char* name, const QJsonObject& parameters, const QString& more, bool subFrames) {
  // Pure ASCII, so U+2028 cannot end a line in the script either.
  QString call = asciiJson(parameters);
  if (!more.isEmpty()) call += QLatin1Char(',') + more;
  QWebEngineScript script;
  script.setName(QStringLiteral("karvesta-") + QLatin1String(name));
  script.setSourceCode(moduleScript(name) + QLatin1Char('(') + call + QStringLiteral(");\n"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The page's own world: the scripts stand in for what pages call (and the
  // emulator defines custom elements, which exist there alone).
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(subFrames);
  return script;
}

}  // namespace engine
