// JSON as the module's pages read it: the JSON encoder's compact text, kept
// pure ASCII (every character past '~' as a \u escape), so that a page
// script stays Latin-1 for Blink and a channel answer goes as plain bytes.
// Qt Core only.
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace engine {

inline QString asciiJson(const QJsonDocument& document) {
  const QString text = QString::fromUtf8(document.toJson(QJsonDocument::Compact));
  QString out;
  out.reserve(text.size());
  static const char hex[] = "0123456789abcdef";
  // Other characters are inside strings alone: escaped, they read the same.
  for (const QChar c : text) {
    const ushort u = c.unicode();
    if (u <= 0x7e) {
      out += c;
      continue;
    }
    out += QLatin1String("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out += QLatin1Char(hex[(u >> shift) & 15]);
  }
  return out;
}
inline QString asciiJson(const QJsonArray& array) { return asciiJson(QJsonDocument(array)); }
inline QString asciiJson(const QJsonObject& object) { return asciiJson(QJsonDocument(object)); }

}  // namespace engine
