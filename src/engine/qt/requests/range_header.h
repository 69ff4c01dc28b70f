// The Range header of a request to one of our schemes. Qt-free but for
// QtCore, so that it can be built and fuzzed on its own.
#pragma once

#include <QByteArray>
#include <QMap>

namespace engine {

enum RangeKind { RangeNone, RangeFrom, RangeOther };

// Whether the request names a range; for "bytes=first-" and "bytes=first-last"
// its ends (`last` -1 when open). Anything else (several ranges, a suffix) is
// RangeOther.
RangeKind ParseRange(const QMap<QByteArray, QByteArray>& headers, qint64& first, qint64& last);

}  // namespace engine
