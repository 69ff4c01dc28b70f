// libFuzzer target for the Range header of requests to our schemes. Input:
// header lines "name:value" separated by newlines. Beyond not crashing: a
// range is found only under a header named Range (any case), and a range it
// returns starts at 0 or later and ends open or at or after its start, with
// room for the end's next byte, which the handler computes.
#include <QByteArray>
#include <QList>
#include <QMap>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "engine/qt/requests/range_header.h"

namespace {

void Check(bool ok, const char* what, const QByteArray& input) {
  if (!ok) {
    fprintf(stderr, "broken: %s: %s\n", what, input.toPercentEncoding(" :=-,").constData());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray input(reinterpret_cast<const char*>(data), int(size));
  QMap<QByteArray, QByteArray> headers;
  for (const QByteArray& line : input.split('\n')) {
    const int colon = line.indexOf(':');
    if (colon >= 0) headers.insert(line.left(colon), line.mid(colon + 1));
  }
  QByteArray value;
  bool named = false;
  for (auto it = headers.cbegin(); it != headers.cend() && !named; ++it)
    if (it.key().compare("range", Qt::CaseInsensitive) == 0) {
      named = true;
      value = it.value().trimmed();
    }

  qint64 first = -7, last = -7;
  const engine::RangeKind kind = engine::ParseRange(headers, first, last);
  Check((kind == engine::RangeNone) == !named, "a range without a Range header, or none with one", input);
  if (kind == engine::RangeFrom) {
    Check(value.startsWith("bytes=") && !value.contains(','), "a range from a value that is not one range", input);
    Check(first >= 0, "negative start", input);
    Check(last == -1 || (last >= first && last < std::numeric_limits<qint64>::max()), "bad end", input);
  }
  qint64 first2 = -7, last2 = -7;
  Check(engine::ParseRange(headers, first2, last2) == kind && (kind != engine::RangeFrom || (first2 == first && last2 == last)),
        "not the same twice", input);
  return 0;
}
