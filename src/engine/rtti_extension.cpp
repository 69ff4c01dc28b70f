/*
 * Turns a table of class operations into a script extension and answers the calls that come back
 * from script. Register gives the engine the script from Code together with a handler that holds
 * its own copy of the table. The first read of the global property calls $get, for which Execute
 * builds an object with a function for each table entry. Calling such a function reaches Execute
 * again under the entry's name, which converts the arguments and runs the entry's Invoke.
 */
#include "engine/rtti_extension.h"

namespace {

// Names of the accessor's natives: not C++ names, so no operation takes them.
const QString kGetter = QStringLiteral("$get");
const QString kSetter = QStringLiteral("$set");

// Kinds are not coerced: a number for Text or a string for Integer is refused. An Int widens to
// Double, and a Double passes as Integer when it is whole: 3.0 gives 3, 3.5 is refused. On failure
// out keeps its old value.
bool Convert(const CefRefPtr<CefV8Value>& value, TRttiType type, QVariant& out) {
  if (!value) return false;
  const CefV8Value::Type t = value->GetType();
  switch (type) {
    case TRttiType::Text:
      if (t != CefV8Value::String) return false;
      out = value->GetStringValue();
      return true;
    case TRttiType::Integer:
      if (t == CefV8Value::Int) {
        out = value->GetValue().toInt();
        return true;
      }
      if (t == CefV8Value::Double) {
        const double d = value->GetValue().toDouble();
        if (d != int(d) || d < -2147483648.0 || d > 2147483647.0) return false;
        out = int(d);
        return true;
      }
      return false;
    case TRttiType::Double:
      if (t != CefV8Value::Int && t != CefV8Value::Double) return false;
      out = value->GetValue().toDouble();
      return true;
    case TRttiType::Boolean:
      if (t != CefV8Value::Bool) return false;
      out = value->GetValue().toBool();
      return true;
    case TRttiType::Void: break;
  }
  return false;
}

}  // namespace

TCefRTTIExtension::TCefRTTIExtension(TRttiClass cls) : FClass(std::move(cls)) {}

// One arg() call fills both places, so a percent sequence inside the name is not taken for a place
// marker.
QString TCefRTTIExtension::Code(const CefString& name, const TRttiClass& cls) {
  // An operation without a result yields undefined whatever happens, so its
  // callers need not wait for it.
  QString oneWay;
  for (const TRttiMethod& m : cls.Methods) {
    if (m.Result == TRttiType::Void) oneWay += QStringLiteral("  native oneway function %1();\n").arg(m.Name);
    if (m.Constant && m.Params.isEmpty()) oneWay += QStringLiteral("  native const function %1();\n").arg(m.Name);
  }
  // Read once per context: the object is built on first read and frozen, so
  // the page's own script cannot take its functions away from later callers.
  return QStringLiteral(
             "(function (global) {\n"
             "  native const function $get();\n"
             "  native function $set();\n"
             "%2"
             "  var freeze = Object.freeze, exposed;\n"
             "  Object.defineProperty(global, %1, {\n"
             "    get: function () { if (exposed === undefined) exposed = freeze($get()); return exposed; },\n"
             "    set: function (value) { $set(value); },\n"
             "    enumerable: true, configurable: true\n"
             "  });\n"
             "})(this);\n")
      .arg(QLatin1Char('"') + name + QLatin1Char('"'), oneWay);
}

bool TCefRTTIExtension::Register(const CefString& name, const TRttiClass& cls) {
  return CefRegisterExtension(name, Code(name, cls), std::make_shared<TCefRTTIExtension>(cls));
}

CefRefPtr<CefV8Value> TCefRTTIExtension::ClassObject() {
  CefRefPtr<CefV8Value> object = CefV8Value_CreateObject();
  if (!object) return nullptr;
  // The functions share this handler through shared_from_this(), so it must already be owned by a
  // shared_ptr, as Register makes it.
  for (const TRttiMethod& m : FClass.Methods)
    object->SetValue(m.Name, CefV8Value_CreateFunction(m.Name, shared_from_this()));
  return object;
}

bool TCefRTTIExtension::Execute(const CefString& name, CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
                                CefRefPtr<CefV8Value>& retval, CefString&) {
  if (name == kGetter) {
    retval = ClassObject();
    return bool(retval);
  }
  // No script value converts to a class: the exposed class stays.
  if (name == kSetter) return true;

  // The loop has no break: of two entries with one name, the last is taken.
  const TRttiMethod* method = nullptr;
  for (const TRttiMethod& m : FClass.Methods)
    if (m.Name == name) method = &m;
  if (!method || arguments.size() != method->Params.size() || !method->Invoke) return false;
  QVariantList args;
  // Conversion is finished before Invoke, so one bad argument keeps the operation from running:
  // with Text and Integer parameters, ("a", 2.5) returns false here.
  for (int i = 0; i < arguments.size(); ++i) {
    QVariant v;
    if (!Convert(arguments.at(i), method->Params.at(i), v)) return false;
    args << v;
  }
  const QVariant result = method->Invoke(args);
  // RttiMethod admits texts and void as results, so a void operation leaves retval as it came.
  if (method->Result == TRttiType::Text) retval = CefV8Value_CreateString(result.toString());
  return true;
}
