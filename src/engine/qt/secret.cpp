// The module's secrets: the channel's and the dialogs' of each page, a
// popup's window requests, the Flash socket bridge's and its tickets.
#include "engine/qt/engine_internal.h"

#include <QRandomGenerator>

namespace engine {

QString newSecret() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  QString s;
  for (quint32 w : words) s += QStringLiteral("%1").arg(w, 8, 16, QLatin1Char('0'));
  return s;
}

}  // namespace engine
