// The dispatch of TCefRTTIExtension and the two operations of TTestExtension,
// on the fake engine: conversions that `app` alone cannot show.
#include <QTest>

#include "fake_engine.h"
#include "page/render_process.h"

namespace {

// Runs the extension's dispatch without a browser: a probe class with two plain functions is
// wrapped in a handler, and the tests call Execute by operation name with hand-made script values.
// Record leaves its converted arguments in `calls`, a global that init() empties before each test,
// so a test sees both whether the call took place and what arrived. Two tests leave the probe
// aside: one looks at what the render process handler registers, the other calls TTestExtension
// directly.
QStringList calls;
void Record(int n, double d, bool b, const QString& s) {
  calls << QString("%1 %2 %3 %4").arg(n).arg(d).arg(b).arg(s);
}
QString Echo(const QString& s) { return "<" + s + ">"; }

// Type and payload are set separately, so null and object values simply go without a payload.
CefRefPtr<CefV8Value> Value(CefV8Value::Type type, const QVariant& v = {}) {
  auto value = std::make_shared<FakeV8Value>();
  value->type = type;
  value->value = v;
  return value;
}

}  // namespace

using Args = QVector<CefRefPtr<CefV8Value>>;
// Lets an argument list be stored in a QVariant, which addColumn and QFETCH rely on.
Q_DECLARE_METATYPE(Args)

class RttiExtensionTest : public QObject {
  Q_OBJECT
  std::shared_ptr<TCefRTTIExtension> FHandler;

 private slots:
  void init() {
    FakeEngine::Get().Install();
    calls.clear();
    FHandler = std::make_shared<TCefRTTIExtension>(
        TRttiClass{"TProbe", {RttiMethod("record", &Record), RttiMethod("echo", &Echo)}});
  }

  // The order of the methods is checked too: first the one that takes nothing and returns text,
  // then the one that takes text and returns nothing.
  void registersTheClassUnderItsName() {
    TCustomRenderProcessHandler().OnWebKitInitialized();
    const auto& extensions = FakeEngine::Get().extensions;
    QCOMPARE(extensions.size(), 1);
    QCOMPARE(extensions[0].name, QString("app"));
    auto rtti = std::dynamic_pointer_cast<TCefRTTIExtension>(extensions[0].handler);
    QVERIFY(rtti);
    QCOMPARE(rtti->Class().Methods.size(), 2);
    QCOMPARE(rtti->Class().Methods[0].Params, QVector<TRttiType>());
    QCOMPARE(rtti->Class().Methods[0].Result, TRttiType::Text);
    QCOMPARE(rtti->Class().Methods[1].Params, QVector<TRttiType>({TRttiType::Text}));
    QCOMPARE(rtti->Class().Methods[1].Result, TRttiType::Void);
  }

  void getterGivesOneFunctionPerOperation() {
    CefRefPtr<CefV8Value> result;
    CefString exception;
    QVERIFY(FHandler->Execute("$get", nullptr, {}, result, exception));
    QVERIFY(result && result->IsObject());
    QCOMPARE(result->GetKeys(), QStringList({"echo", "record"}));
    for (const QString& key : result->GetKeys()) {
      auto f = std::dynamic_pointer_cast<FakeV8Value>(result->GetValue(key));
      QVERIFY(f && f->IsFunction());
      // Every function carries this same handler, so both operations lead back to one Execute. The
      // cast is there because QCOMPARE wants the same type on both sides.
      QCOMPARE(f->handler, std::static_pointer_cast<CefV8Handler>(FHandler));
    }
    // The setter accepts every value and changes nothing.
    QVERIFY(FHandler->Execute("$set", nullptr, {Value(CefV8Value::Int, 0)}, result, exception));
    QVERIFY(exception.isEmpty());
  }

  void conversions_data() {
    QTest::addColumn<Args>("args");
    QTest::addColumn<QString>("call");  // empty: not handled
    const auto i = Value(CefV8Value::Int, 7);
    const auto d = Value(CefV8Value::Double, 2.5);
    const auto whole = Value(CefV8Value::Double, 3.0);
    const auto t = Value(CefV8Value::Bool, true);
    const auto s = Value(CefV8Value::String, "x");
    QTest::newRow("exact types") << Args{i, d, t, s} << "7 2.5 1 x";
    // Numbers convert when nothing is lost: 3.0 arrives as the integer 3, and the integer 7 as a
    // double, which prints as "7".
    QTest::newRow("whole double as integer, integer as double") << Args{whole, i, t, s} << "3 7 1 x";
    // 2.5 is refused, not cut down to 2.
    QTest::newRow("fraction as integer") << Args{d, d, t, s} << "";
    // 1e10 is whole but beyond the 2147483647 a 32-bit int can hold.
    QTest::newRow("huge double as integer") << Args{Value(CefV8Value::Double, 1e10), d, t, s} << "";
    QTest::newRow("number as Boolean") << Args{i, d, i, s} << "";
    QTest::newRow("number as text") << Args{i, d, t, i} << "";
    QTest::newRow("null as text") << Args{i, d, t, Value(CefV8Value::Null)} << "";
    QTest::newRow("object as text") << Args{i, d, t, Value(CefV8Value::Object)} << "";
    QTest::newRow("too few") << Args{i, d, t} << "";
    QTest::newRow("too many") << Args{i, d, t, s, s} << "";
  }

  void conversions() {
    QFETCH(Args, args);
    QFETCH(QString, call);
    CefRefPtr<CefV8Value> result;
    CefString exception;
    QCOMPARE(FHandler->Execute("record", nullptr, args, result, exception), !call.isEmpty());
    // Comparing the whole list shows that an accepted call runs exactly once and a refused one not
    // at all.
    QCOMPARE(calls, call.isEmpty() ? QStringList() : QStringList{call});
    QVERIFY(!result);  // no result: the call yields undefined
    QVERIFY(exception.isEmpty());
  }

  void textResultAndUnknownNames() {
    CefRefPtr<CefV8Value> result;
    CefString exception;
    QVERIFY(FHandler->Execute("echo", nullptr, {Value(CefV8Value::String, "a\"b")}, result, exception));
    QVERIFY(result && result->IsString());
    QCOMPARE(result->GetStringValue(), QString("<a\"b>"));
    // Dropped so that the last check can show that the refused names left no result behind.
    result.reset();
    // Names must match exactly, case included; "hello" is refused because the probe class has no
    // such operation.
    for (const char* name : {"Echo", "hello", "", "$get2", "toString"})
      QVERIFY2(!FHandler->Execute(name, nullptr, {}, result, exception), qPrintable(name));
    QVERIFY(!result && exception.isEmpty());
  }

  // A message needs a current context and a browser in it. The first two calls lack one or the
  // other and are dropped without failing; only the two made after both are set get through.
  void mouseoverSendsThroughTheContextsBrowser() {
    FakeEngine& engine = FakeEngine::Get();
    TTestExtension::mouseover("nobody");  // no current context: nothing is sent
    auto browser = engine.CreateBrowser(CefWindowInfo(), nullptr, "http://a/");
    auto context = std::make_shared<FakeV8Context>();
    engine.currentContext = context;
    TTestExtension::mouseover("no browser");
    context->browser = browser;
    TTestExtension::mouseover("");
    TTestExtension::mouseover("<x>");
    QCOMPARE(browser->sentMessages.size(), 2);
    for (int n = 0; n < 2; ++n) {
      auto m = browser->sentMessages[n];
      QCOMPARE(m->GetName(), QString("mouseover"));
      QCOMPARE(m->GetArgumentList()->GetSize(), size_t(1));
      // An empty text is still sent: message 0 carries it and message 1 carries "<x>".
      QCOMPARE(m->GetArgumentList()->GetString(0), n ? QString("<x>") : QString());
    }
    QVERIFY(browser->calls.filter("SendProcessMessage(0, mouseover)").size() == 2);
    QCOMPARE(TTestExtension::hello(), QString(KGreeting));
  }
};

QTEST_MAIN(RttiExtensionTest)

#include "rtti_extension_test.moc"
