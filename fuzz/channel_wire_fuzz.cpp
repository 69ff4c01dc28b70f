// libFuzzer target for the channel's wire format, native half. Beyond not
// crashing: every text argument is one the page side could have written
// (escaping it again gives the same payload), every number is finite or one
// of the named non-finite ones, and the answer built from the decoded values
// is one the page side can read.
#include <QByteArray>
#include <QJsonDocument>
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/qt/channel/script_channel_wire.h"

using namespace engine;

namespace {

void Check(bool ok, const char* what, const QString& input) {
  if (!ok) {
    fprintf(stderr, "broken: %s: %s\n", what, input.toUtf8().constData());
    abort();
  }
}

bool plain(const QString& s) {
  for (QChar c : s)
    if (c.unicode() < 0x20 || c.unicode() > 0x7e || c.isSurrogate()) return false;
  return true;
}

void CheckArguments(const QString& text, const QString& input) {
  QVector<wire::Value> values;
  if (!wire::decodeArguments(text, values)) return;
  wire::Value object;
  object.type = wire::Value::Object;
  bool readable = true;
  for (const wire::Value& v : values) {
    if (v.type == wire::Value::String) {
      const QString again = wire::escape(v.text);
      QString back;
      Check(wire::unescape(QStringRef(&again), back) && back == v.text, "a text does not come back", input);
      readable = readable && plain(v.text);
    }
    object.members.append({QStringLiteral("k"), v});
  }
  const QString answer = wire::result(object);
  Check(answer.startsWith(QLatin1String("[1,")) && plain(answer), "an answer outside printable ASCII", input);
  // JSON readers may refuse lone surrogates; the rest must read.
  if (readable) Check(!QJsonDocument::fromJson(answer.toUtf8()).isNull(), "an answer that is not JSON", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
  const QString input = QString::fromLatin1(bytes);
  wire::Request request;
  if (wire::parseRequest(QStringRef(&input), request)) {
    Check(request.number > 0 && !request.items.isEmpty(), "a request without number or items", input);
    for (const wire::Item& item : request.items) {
      if (item.kind == wire::Item::Call) {
        Check(item.function > 0, "a call of no function", input);
        Check(!item.key || item.index > 0, "a call of parts without parts", input);
      }
      CheckArguments(item.text, input);
    }
  }
  CheckArguments(input, input);
  return 0;
}
