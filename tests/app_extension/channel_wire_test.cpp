// The channel's wire format, native half: requests as the page side writes
// them, and the answers it reads.
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <cmath>

#include "engine/qt/channel/script_channel_wire.h"

using namespace engine;

// Checks the text form of requests, argument lists and answers, with no page or engine involved.
// The first two tests are table-driven: each `_data` slot supplies rows, and the slot of the same
// name parses one row, flattens the resulting structs into a single string and compares that, so
// one row covers every field. The last two go the other way, escaping text and writing answers as
// JSON. The tests share no state.
class ChannelWireTest : public QObject {
  Q_OBJECT

 private slots:
  // Rows read as context, dot, number, then items after slashes. In "c4-tF.i5.dNaN" the function
  // is 4, `t` sets topFrame, `F` is the receiver and ".i5.dNaN" is the argument text, still
  // undecoded.
  void requests_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("parsed");  // context, number, then each item; empty: refused
    QTest::newRow("one call") << "ab12.1/c3-tu.sx~0041" << "ab12 1 | c3 t u 0/0 .sx~0041";
    QTest::newRow("batch") << "k.7/c3-so/c4-tF.i5.dNaN" << "k 7 | c3 s o 0/0  | c4 t F 0/0 .i5.dNaN";
    // Both parts carry key 9 with indexes 0 and 1. The call's "+9-2" names that key and, as index,
    // the number of parts before it. The dot after a part's index is only a mark: the second
    // part's text is "cd".
    QTest::newRow("parts then call") << "k.2/p9-0..sab/p9-1.cd/c3-tu+9-2.T" << "k 2 | p9 0 .sab | p9 1 cd | c3 t u 9/2 .T";
    // An escaped dot does not end the context, and the context is handed on still escaped.
    QTest::newRow("context with escapes") << "0~002e5.3/c1-tu" << "0~002e5 3 | c1 t u 0/0 ";
    QTest::newRow("no items") << "k.1/" << "";
    QTest::newRow("no number") << "k/c1-tu" << "";
    QTest::newRow("number 0") << "k.0/c1-tu" << "";
    QTest::newRow("leading zero") << "k.01/c1-tu" << "";
    QTest::newRow("unknown item") << "k.1/x1-tu" << "";
    QTest::newRow("bad frame") << "k.1/c1-xu" << "";
    QTest::newRow("bad receiver") << "k.1/c1-tq" << "";
    QTest::newRow("call of no parts") << "k.1/c1-tu+4-0" << "";
    QTest::newRow("part without text mark") << "k.1/p4-0" << "";
    QTest::newRow("huge number") << "k.1/c99999999999-tu" << "";
    QTest::newRow("context with a plus") << "a+b.1/c1-tu" << "";
  }

  void requests() {
    QFETCH(QString, path);
    QFETCH(QString, parsed);
    wire::Request r;
    if (parsed.isEmpty()) {
      QVERIFY(!wire::parseRequest(QStringRef(&path), r));
      return;
    }
    QVERIFY(wire::parseRequest(QStringRef(&path), r));
    QString out = r.context + ' ' + QString::number(r.number);
    for (const wire::Item& i : r.items) {
      if (i.kind == wire::Item::Part)
        out += QString(" | p%1 %2 %3").arg(i.key).arg(i.index).arg(i.text);
      else
        out += QString(" | c%1 %2 %3 %4/%5 %6")
                   .arg(i.function)
                   .arg(i.topFrame ? 't' : 's')
                   .arg(i.receiver)
                   .arg(i.key)
                   .arg(i.index)
                   .arg(i.text);
    }
    QCOMPARE(out, parsed);
  }

  // An empty list is valid here, so refusal needs its own `ok` column instead of an empty expected
  // string.
  void arguments_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("values");  // type:value each; empty with ok false: refused
    QTest::addColumn<bool>("ok");
    QTest::newRow("none") << "" << "" << true;
    QTest::newRow("types only") << ".u.n.T.F.f.o" << "u n b:1 b:0 f o" << true;
    QTest::newRow("texts") << ".s.sab~002f~d800" << QString("s: s:ab/") + QChar(0xD800) << true;
    // A raw dot starts the next argument, so the one inside 1.5 has to travel as ~002e.
    QTest::newRow("numbers") << ".i-5.d1~002e5.dNaN.d-Infinity" << "i:-5 d:1.5 d:nan d:-inf" << true;
    QTest::newRow("no leading dot") << "sab" << "" << false;
    // The second dot opens an argument that has no type letter.
    QTest::newRow("empty argument") << ".s." << "" << false;
    QTest::newRow("type with payload") << ".ux" << "" << false;
    QTest::newRow("raw sign in payload") << ".sa+b" << "" << false;
    QTest::newRow("short escape") << ".s~00" << "" << false;
    QTest::newRow("upper-case escape") << ".s~00AB" << "" << false;
    QTest::newRow("int out of range") << ".i99999999999" << "" << false;
    QTest::newRow("not a number") << ".d1x" << "" << false;
    QTest::newRow("unknown type") << ".q" << "" << false;
  }

  void arguments() {
    QFETCH(QString, text);
    QFETCH(QString, values);
    QFETCH(bool, ok);
    QVector<wire::Value> out;
    QCOMPARE(wire::decodeArguments(text, out), ok);
    if (!ok) return;
    QStringList got;
    for (const wire::Value& v : out) {
      switch (v.type) {
        case wire::Value::Undefined: got << "u"; break;
        case wire::Value::Null: got << "n"; break;
        case wire::Value::Bool: got << QString("b:%1").arg(int(v.boolean)); break;
        case wire::Value::Int: got << QString("i:%1").arg(v.integer); break;
        case wire::Value::Double:
          got << "d:" + (std::isnan(v.number) ? QString("nan") : std::isinf(v.number) ? QString(v.number < 0 ? "-inf" : "inf") : QString::number(v.number));
          break;
        case wire::Value::String: got << "s:" + v.text; break;
        case wire::Value::Function: got << "f"; break;
        case wire::Value::Object: got << "o"; break;
      }
    }
    QCOMPARE(got.join(' '), values);
  }

  // Every UTF-16 unit comes back as it went, lone surrogates included.
  void escapeRoundTrip() {
    // Covers all 65536 units, zero and the separators among them.
    QString all;
    for (int u = 0; u < 0x10000; ++u) all += QChar(ushort(u));
    const QString escaped = wire::escape(all);
    QString back;
    QVERIFY(wire::unescape(QStringRef(&escaped), back));
    QVERIFY(back == all);
    // Dots, slashes and plus signs are outside this set, so escaped text cannot split a request.
    for (QChar c : escaped)
      QVERIFY((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' || c == '~');
  }

  // The first number tells the kind of answer: 0 not handled, 1 a result, 2 an exception, 3
  // nothing.
  void answers() {
    QCOMPARE(wire::notHandled(), QString("[0]"));
    QCOMPARE(wire::nothing(), QString("[3]"));
    QCOMPARE(wire::exception("bad \"x\"\n"), QString("[2,\"bad \\\"x\\\"\\n\"]"));
    wire::Value object;
    object.type = wire::Value::Object;
    wire::Value text;
    text.type = wire::Value::String;
    text.text = QString::fromUtf8("ä\"") + QChar(0xD800);
    wire::Value zero;
    zero.type = wire::Value::Double;
    // The double is written as text, which keeps the sign of zero.
    zero.number = -0.0;
    wire::Value f;
    f.type = wire::Value::Function;
    f.function = 4;
    f.text = "hello";
    f.oneWay = true;
    object.members = {{"t", text}, {"z", zero}, {"f", f}};
    const QString json = wire::result(object);
    QCOMPARE(json, QString("[1,[\"o\",[[\"t\",[\"s\",\"\\u00e4\\\"\\ud800\"]],[\"z\",[\"d\",\"-0\"]],[\"f\",[\"f\",4,\"hello\",1]]]]]"));
    QVERIFY(!QJsonDocument::fromJson(json.toUtf8()).isNull());
    // Too deep: undefined below the limit.
    wire::Value deep = object;
    for (int i = 0; i < 3; ++i) {
      wire::Value outer;
      outer.type = wire::Value::Object;
      outer.members = {{"x", deep}};
      deep = outer;
    }
    // With limit 1 the outermost object and the one inside it are written; the third level becomes
    // undefined, so `object` itself is not reached.
    QCOMPARE(wire::result(deep, 1), QString("[1,[\"o\",[[\"x\",[\"o\",[[\"x\",[\"u\"]]]]]]]]"));
  }
};

QTEST_APPLESS_MAIN(ChannelWireTest)

#include "channel_wire_test.moc"
