/*
 * Reads the text form of a page's requests and writes the JSON answers. parseRequest splits a path
 * into context, number and items, leaving each call's arguments as raw text, because runItems may
 * first have to put earlier parts in front of them; only then does decodeArguments turn the whole
 * into values. Answers go the other way, through describe and asciiJson. The functions keep no
 * state between calls, and the parsers return false at the first malformed piece, when their
 * output may be partly filled.
 */
#include "engine/qt/channel/script_channel_wire.h"

#include "engine/qt/json_text.h"

#include <cmath>

namespace engine {
namespace wire {
namespace {

// The characters that stand for themselves. The separators `.`, `/`, `+` and the escape mark `~`
// are not among them, so escaped text can be split on separators before it is unescaped.
bool safe(QChar c) {
  const ushort u = c.unicode();
  return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == '-';
}

// Lower case only, as escape() writes it; -1 for anything else, including `A` to `F`.
int hexDigit(QChar c) {
  const ushort u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  return -1;
}

// Digits only, no sign, no leading zero, at least 1.
bool number(const QStringRef& text, quint64& out) {
  // Eighteen digits stay below 10^18, so the sum cannot wrap in 64 bits. Refusing a leading zero
  // also refuses 0 itself, so a key taken from a request always passes runItems' test for a call
  // with parts.
  if (text.isEmpty() || text.size() > 18 || text.at(0) == QLatin1Char('0')) return false;
  out = 0;
  for (QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    out = out * 10 + (c.unicode() - '0');
  }
  return true;
}

// Part indexes count from 0, which number() refuses.
bool index(const QStringRef& text, quint64& out) {
  if (text == QLatin1String("0")) {
    out = 0;
    return true;
  }
  return number(text, out);
}

// `<key>-<index>`
bool keyAndIndex(const QStringRef& text, quint64& key, quint64& at) {
  const int dash = text.indexOf(QLatin1Char('-'));
  return dash > 0 && number(text.left(dash), key) && index(text.mid(dash + 1), at);
}

// Types whose letter is the whole value; `s`, `i` and `d` carry a payload after it.
bool isTypeOnly(QChar t) {
  return t == QLatin1Char('u') || t == QLatin1Char('n') || t == QLatin1Char('T') || t == QLatin1Char('F') ||
         t == QLatin1Char('f') || t == QLatin1Char('o');
}

bool isReceiver(QChar t) {
  return isTypeOnly(t) || t == QLatin1Char('s') || t == QLatin1Char('i') || t == QLatin1Char('d');
}

// A part is `p<key>-<index>.<text>`. A call is `c<function>-<t or s><receiver>`, then
// `+<key>-<count>` if parts went before it, then its arguments. So `c12-to+7-3.i5` calls function
// 12 with an object as receiver, after parts 0, 1 and 2 of key 7.
bool parseItem(const QStringRef& text, Item& item) {
  if (text.size() < 2) return false;
  const int dot = text.indexOf(QLatin1Char('.'));
  if (text.at(0) == QLatin1Char('p')) {
    if (dot < 0) return false;
    item.kind = Item::Part;
    if (!keyAndIndex(text.mid(1, dot - 1), item.key, item.index)) return false;
    item.text = text.mid(dot + 1).toString();
    return true;
  }
  if (text.at(0) != QLatin1Char('c')) return false;
  item.kind = Item::Call;
  const QStringRef head = dot < 0 ? text : text.left(dot);
  const int dash = head.indexOf(QLatin1Char('-'));
  quint64 function = 0;
  // The upper bound keeps the cast to int below from changing the number.
  if (dash < 0 || !number(head.mid(1, dash - 1), function) || function > 0x7fffffff) return false;
  item.function = int(function);
  const QStringRef flags = head.mid(dash + 1);
  if (flags.size() < 2) return false;
  if (flags.at(0) != QLatin1Char('t') && flags.at(0) != QLatin1Char('s')) return false;
  item.topFrame = flags.at(0) == QLatin1Char('t');
  if (!isReceiver(flags.at(1))) return false;
  item.receiver = flags.at(1);
  // Here the index is the number of parts sent before, which runItems compares with those it
  // gathered; a call without parts leaves the suffix out, so 0 is refused.
  if (flags.size() > 2 &&
      (flags.at(2) != QLatin1Char('+') || !keyAndIndex(flags.mid(3), item.key, item.index) || item.index == 0))
    return false;
  // The dot is kept, since decodeArguments wants one before each argument; a call without one has
  // no arguments of its own.
  item.text = dot < 0 ? QString() : text.mid(dot).toString();
  return true;
}

QJsonArray describe(const Value& v, int depth) {
  // Ends deep or cyclic objects: at depth 1, `{a: {b: 1}}` keeps `a` as an object, but `b` becomes
  // undefined.
  if (depth < 0) return {QStringLiteral("u")};
  switch (v.type) {
    case Value::Undefined: break;
    case Value::Null: return {QStringLiteral("n")};
    case Value::Bool: return {QStringLiteral("b"), v.boolean};
    case Value::Int: return {QStringLiteral("i"), v.integer};
    case Value::Double: {
      const double d = v.number;
      // JSON has no NaN, infinities or negative zero: sent as text.
      const QString t = std::isnan(d)   ? QStringLiteral("NaN")
                        : std::isinf(d) ? (d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity"))
                        : (d == 0 && std::signbit(d)) ? QStringLiteral("-0")
                                                      : QString::number(d, 'g', 17);
      return {QStringLiteral("d"), t};
    }
    case Value::String: return {QStringLiteral("s"), v.text};
    case Value::Function: {
      QJsonArray f{QStringLiteral("f"), v.function, v.text, v.oneWay ? 1 : 0};
      if (!v.constant.isEmpty()) f.append(v.constant);
      return f;
    }
    case Value::Object: {
      QJsonArray members;
      for (const auto& member : v.members) members.append(QJsonArray{member.first, describe(member.second, depth - 1)});
      return {QStringLiteral("o"), members};
    }
  }
  return {QStringLiteral("u")};
}

}  // namespace

bool parseRequest(const QStringRef& path, Request& out) {
  const int slash = path.indexOf(QLatin1Char('/'));
  if (slash < 0) return false;
  const QStringRef head = path.left(slash);
  const int dot = head.lastIndexOf(QLatin1Char('.'));
  // The last dot divides context from number, and the context may not be empty.
  if (dot < 1 || !number(head.mid(dot + 1), out.number)) return false;
  out.context = head.left(dot).toString();
  for (QChar c : out.context)
    if (!safe(c) && c != QLatin1Char('~')) return false;
  out.items.clear();
  // Empty pieces are kept by the split and refused by parseItem, so a doubled or trailing slash
  // fails the whole request.
  for (const QStringRef& text : path.mid(slash + 1).split(QLatin1Char('/'))) {
    Item item;
    if (!parseItem(text, item)) return false;
    out.items << item;
  }
  return true;
}

// Empty text means no arguments, while a lone `.` is an empty argument and is refused.
// `.i5.sa~0020b.T` gives 5, "a b" and true.
bool decodeArguments(const QString& text, QVector<Value>& out) {
  out.clear();
  if (text.isEmpty()) return true;
  if (text.at(0) != QLatin1Char('.')) return false;
  for (const QStringRef& arg : text.midRef(1).split(QLatin1Char('.'))) {
    if (arg.isEmpty()) return false;
    const QChar type = arg.at(0);
    Value v;
    if (isTypeOnly(type)) {
      if (arg.size() != 1) return false;
      switch (type.unicode()) {
        case 'u': v.type = Value::Undefined; break;
        case 'n': v.type = Value::Null; break;
        case 'T': v.type = Value::Bool, v.boolean = true; break;
        case 'F': v.type = Value::Bool; break;
        case 'f': v.type = Value::Function; break;
        default: v.type = Value::Object; break;
      }
      out << v;
      continue;
    }
    QString payload;
    if (!unescape(arg.mid(1), payload)) return false;
    bool ok = false;
    if (type == QLatin1Char('s')) {
      v.type = Value::String;
      v.text = payload;
    } else if (type == QLatin1Char('i')) {
      v.type = Value::Int;
      v.integer = payload.toInt(&ok);
      if (!ok) return false;
    } else if (type == QLatin1Char('d')) {
      v.type = Value::Double;
      if (payload == QLatin1String("NaN"))
        v.number = std::nan("");
      else if (payload == QLatin1String("Infinity"))
        v.number = INFINITY;
      else if (payload == QLatin1String("-Infinity"))
        v.number = -INFINITY;
      else if (v.number = payload.toDouble(&ok), !ok)
        return false;
    } else {
      return false;
    }
    out << v;
  }
  return true;
}

QString notHandled() { return QStringLiteral("[0]"); }

QString result(const Value& value, int maxDepth) { return asciiJson(QJsonArray{1, describe(value, maxDepth)}); }

// Without the leading status number: constantAnswer stores this array to be nested in a function's
// description.
QJsonArray describeValue(const Value& value, int maxDepth) { return describe(value, maxDepth); }

QString exception(const QString& text) { return asciiJson(QJsonArray{2, text}); }

QString nothing() { return QStringLiteral("[3]"); }

QString escape(const QString& text) {
  static const char hex[] = "0123456789abcdef";
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    if (safe(c)) {
      out += c;
      continue;
    }
    const ushort u = c.unicode();
    out += QLatin1Char('~');
    // Four digits for each UTF-16 unit, highest first: a space becomes `~0020`, and a character
    // outside the basic plane becomes two escapes.
    for (int shift = 12; shift >= 0; shift -= 4) out += QLatin1Char(hex[(u >> shift) & 15]);
  }
  return out;
}

bool unescape(const QStringRef& in, QString& out) {
  out.clear();
  out.reserve(in.size());
  for (int i = 0; i < in.size(); ++i) {
    const QChar c = in.at(i);
    if (c == QLatin1Char('~')) {
      // All four digits must be there: at i = 0, `~0020` has size 5 and passes, `~002` has size 4
      // and fails.
      if (i + 4 >= in.size()) return false;
      ushort unit = 0;
      for (int k = 1; k <= 4; ++k) {
        const int digit = hexDigit(in.at(i + k));
        if (digit < 0) return false;
        unit = ushort(unit << 4 | digit);
      }
      out += QChar(unit);
      i += 4;
    } else if (safe(c)) {
      out += c;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace wire
}  // namespace engine
