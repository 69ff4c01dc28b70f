// The script that every frame of a page runs at document creation: the
// channel to the native side and the extension code bound to it.
#include "engine/qt/channel/script_extension.h"

#include "engine/qt/json_text.h"
#include "engine/qt/pages/browser.h"

#include <QWebEngineScript>

#include <QJsonArray>
#include <QRegularExpression>

namespace engine {

const char kChannelScheme[] = "karvesta-app";
const char kLocalChannelScheme[] = "karvesta-app-local";

QString rewriteExtensionCode(const QString& code, const CefRefPtr<CefV8Handler>& handler) {
  static const QRegularExpression declaration(QStringLiteral(
      "\\bnative\\s+(?:(oneway)\\s+|(const)\\s+)?function\\s+([A-Za-z_$][A-Za-z0-9_$]*)\\s*\\([^)]*\\)\\s*;?"));
  // Every declaration first: a constant's answer may hand out the others.
  QVector<QPair<int, QRegularExpressionMatch>> declared;
  auto it = declaration.globalMatch(code);
  while (it.hasNext()) {
    const auto m = it.next();
    declared.append({registerNativeFunction(m.captured(3), handler, m.capturedLength(1) > 0, m.capturedLength(2) > 0), m});
  }
  QString bindings;
  QString body;
  int last = 0;
  for (const auto& d : declared) {
    const QRegularExpressionMatch& m = d.second;
    const QString name = m.captured(3);
    const QJsonArray constant = constantAnswer(d.first);
    // Declared natives are visible to the whole extension, as declarations are.
    bindings += QStringLiteral("var %1 = $kvNative(%2, \"%1\", %3%4);\n")
                    .arg(name)
                    .arg(d.first)
                    .arg(int(nativeFunction(d.first)->oneWay))
                    .arg(constant.isEmpty() ? QString() : QStringLiteral(", ") + asciiJson(constant));
    body += code.midRef(last, m.capturedStart() - last);
    last = m.capturedEnd();
  }
  body += code.midRef(last);
  // One failing extension leaves the others working.
  // `this` is the window it is installed in.
  return QStringLiteral("try { (function () {\n") + bindings + body + QStringLiteral("\n}).call(this); } catch (e) {}\n");
}

QList<QWebEngineScript> bridgeScripts(const QString& secret, const QStringList& extensionBodies) {
  // The frames script hands its function over under a name of this page's
  // that the channel takes away again before page script runs (it waits
  // for it there when it runs first).
  const QString handOver = QStringLiteral("$kv") + newSecret();
  // Installed here, and from here in windows of this origin that get no script of their own.
  return {pageScript("channel_frames", {{QStringLiteral("watch"), handOver}}),
          pageScript("channel",
                     {{QStringLiteral("secret"), secret},
                      {QStringLiteral("scheme"), QLatin1String(kChannelScheme)},
                      {QStringLiteral("localScheme"), QLatin1String(kLocalChannelScheme)},
                      {QStringLiteral("local"), QJsonArray::fromStringList(localSchemeNames())},
                      {QStringLiteral("watch"), handOver}},
                     QStringLiteral("function ($kvNative) {\n") + extensionBodies.join(QString()) +
                         QStringLiteral("}, window.top === window ? 't' : 's'"))};
}

}  // namespace engine
