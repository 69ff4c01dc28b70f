// The channel's wire format, native half; the page half is the channel
// script. Needs Qt Core only.
//
// A request's address, after the scheme and the page's secret:
//   <context>.<number>/<item>[/<item>...]
// items, run in order:
//   c<function>-<frame><receiver>[+<key>-<parts>][.<argument>...]   a call
//   p<key>-<index>.<text>                     part <index> (from 0) of call <key>'s arguments
// A call with a key takes that many parts of that key, in order, before its
// own arguments text; with any part missing the call is refused whole. Arguments are a type letter and, for texts and numbers, the
// payload with every unit outside [0-9A-Za-z_-] written as ~ and four hex digits.
// The answer to a request is the answer to its last call, as JSON:
//   [0] not handled, [1, value] result, [2, text] exception, [3] nothing to answer.
#pragma once

#include <QJsonArray>
#include <QString>
#include <QVector>

namespace engine {
namespace wire {

struct Item {
  enum Kind { Call, Part } kind = Call;
  quint64 key = 0;    // 0: a call without parts
  quint64 index = 0;  // a part's index, or the number of parts of a call with a key
  int function = 0;
  bool topFrame = false;
  QChar receiver;  // the type letter of the call's receiver
  QString text;    // the arguments text of a call, or a part's text
};

struct Request {
  QString context;
  quint64 number = 0;
  QVector<Item> items;
};

// `path` is the address part after "<secret>/". False when malformed.
bool parseRequest(const QStringRef& path, Request& out);

// A script value as the channel carries it.
struct Value {
  enum Type { Undefined, Null, Bool, Int, Double, String, Function, Object } type = Undefined;
  bool boolean = false;
  int integer = 0;
  double number = 0;
  QString text;                               // a text, or a function's name
  int function = 0;                           // a function's number
  bool oneWay = false;                        // a function's kind
  QJsonArray constant;                        // its answer known ahead, described; empty when none
  QVector<QPair<QString, Value>> members;     // an object's, in order
};

// `.<argument>...` (an empty text is no arguments). Texts, numbers, Booleans,
// null and undefined come back as such; a function or object as its type only.
bool decodeArguments(const QString& text, QVector<Value>& out);

// Answers, as the page side reads them: JSON in pure ASCII (json_text.h).
// Deeper values than `maxDepth` are undefined.
QString notHandled();
QString result(const Value& value, int maxDepth = 32);
// A value as the page reads it, the second element of a result.
QJsonArray describeValue(const Value& value, int maxDepth = 32);
QString exception(const QString& text);
QString nothing();

// The payload escape, both ways (the page side escapes the same).
QString escape(const QString& text);
bool unescape(const QStringRef& in, QString& out);

}  // namespace wire
}  // namespace engine
