/*
 * Takes the first header named "range" in any letter case and parses its value strictly; the ends
 * are meaningful only with RangeFrom, since a refusal may leave them half written.
 */
#include "engine/qt/requests/range_header.h"

#include <QList>
#include <limits>

namespace engine {

RangeKind ParseRange(const QMap<QByteArray, QByteArray>& headers, qint64& first, qint64& last) {
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (it.key().compare("range", Qt::CaseInsensitive) != 0) continue;
    const QByteArray value = it.value().trimmed();
    if (!value.startsWith("bytes=") || value.contains(',')) return RangeOther;
    // "bytes=5-" splits into "5" and "", an open range; "bytes=-5" has an empty first end.
    const QList<QByteArray> ends = value.mid(6).split('-');
    if (ends.size() != 2 || ends[0].isEmpty()) return RangeOther;
    bool ok = false;
    first = ends[0].toLongLong(&ok);
    if (!ok || first < 0) return RangeOther;
    last = -1;
    if (!ends[1].isEmpty()) {
      last = ends[1].toLongLong(&ok);
      // Ends are inclusive: "bytes=0-0" is one byte.
      if (!ok || last < first) return RangeOther;
      // No body is that long: to its end, and the end's next byte stays countable.
      if (last == std::numeric_limits<qint64>::max()) last = -1;
    }
    return RangeFrom;
  }
  return RangeNone;
}

}  // namespace engine
