// Exposes the public class operations of a class to page script as the
// functions of one global object. C++ has no run-time reflection of methods,
// so the class describes itself with a table built by RttiMethod().
#pragma once

#include "engine/cef.h"

#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

enum class TRttiType { Void, Text, Integer, Double, Boolean };

struct TRttiMethod {
  QString Name;
  QVector<TRttiType> Params;
  TRttiType Result = TRttiType::Void;
  // Takes no arguments and always gives the same result: pages may have it
  // ahead (see RttiConstant).
  bool Constant = false;
  // Gets arguments already converted to the parameters' types.
  std::function<QVariant(const QVariantList&)> Invoke;
};

struct TRttiClass {
  QString Name;
  QVector<TRttiMethod> Methods;  // the public class operations
};

namespace rtti_detail {
template <class T>
constexpr TRttiType TypeOf() {
  using U = std::decay_t<T>;
  static_assert(std::is_same<U, void>::value || std::is_same<U, QString>::value || std::is_same<U, int>::value ||
                    std::is_same<U, double>::value || std::is_same<U, bool>::value,
                "a type that script values do not convert to");
  if (std::is_same<U, QString>::value) return TRttiType::Text;
  if (std::is_same<U, int>::value) return TRttiType::Integer;
  if (std::is_same<U, double>::value) return TRttiType::Double;
  if (std::is_same<U, bool>::value) return TRttiType::Boolean;
  return TRttiType::Void;
}

template <class R, class... A, size_t... I>
QVariant Call(R (*fn)(A...), const QVariantList& args, std::index_sequence<I...>) {
  if constexpr (std::is_void<R>::value) {
    fn(args.at(int(I)).value<std::decay_t<A>>()...);
    return {};
  } else {
    return QVariant::fromValue(fn(args.at(int(I)).value<std::decay_t<A>>()...));
  }
}
}  // namespace rtti_detail

// The table entry of a class operation, its types read from its signature.
template <class R, class... A>
TRttiMethod RttiMethod(const QString& name, R (*fn)(A...)) {
  static_assert(std::is_void<R>::value || std::is_same<std::decay_t<R>, QString>::value,
                "results are texts or nothing");
  TRttiMethod m;
  m.Name = name;
  m.Params = {rtti_detail::TypeOf<A>()...};
  m.Result = rtti_detail::TypeOf<R>();
  m.Invoke = [fn](const QVariantList& args) { return rtti_detail::Call(fn, args, std::index_sequence_for<A...>()); };
  return m;
}

// The same for a class operation without parameters whose result never
// changes.
template <class R>
TRttiMethod RttiConstant(const QString& name, R (*fn)()) {
  static_assert(!std::is_void<R>::value, "a constant has a result");
  TRttiMethod m = RttiMethod(name, fn);
  m.Constant = true;
  return m;
}

class TCefRTTIExtension : public CefV8Handler, public std::enable_shared_from_this<TCefRTTIExtension> {
 public:
  explicit TCefRTTIExtension(TRttiClass cls);

  // Defines `name` on the global object of every script context as a getter
  // and setter bound to a new handler for the class.
  static bool Register(const CefString& name, const TRttiClass& cls);
  // The extension code that Register hands to the engine; operations without
  // a result are declared one-way, constant ones constant, and so is the
  // getter: the class object never changes.
  static QString Code(const CefString& name, const TRttiClass& cls);

  bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
               CefRefPtr<CefV8Value>& retval, CefString& exception) override;

  const TRttiClass& Class() const { return FClass; }

 private:
  CefRefPtr<CefV8Value> ClassObject();

  const TRttiClass FClass;
};
