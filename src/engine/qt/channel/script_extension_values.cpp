// Script values, the current script context and the numbered native functions.
#include "engine/qt/channel/script_extension.h"

#include <map>


namespace engine {

CefRefPtr<V8Value> V8Value::function(const CefString& name, CefRefPtr<CefV8Handler> handler) {
  auto f = std::make_shared<V8Value>(Function, name);
  f->handler_ = std::move(handler);
  return f;
}

QStringList V8Value::GetKeys() {
  // A function's only key is its name: SetValue refuses functions, so order_ stays empty for them.
  if (type_ == Function) return {value_.toString()};
  return order_;
}

bool V8Value::SetValue(const CefString& key, CefRefPtr<CefV8Value> value) {
  // Refusing null keeps it out of members_, so a null from GetValue(key) means the key was not
  // set.
  if (type_ != Object || !value) return false;
  // Setting a key again replaces its value but keeps its place: a, b, a gives the order a, b.
  if (!members_.contains(key)) order_ << key;
  members_.insert(key, std::move(value));
  return true;
}


namespace {

CefRefPtr<CefV8Context>& current() {
  static CefRefPtr<CefV8Context> context;  // GUI thread only
  return context;
}

struct Registry {
  std::vector<NativeFunction> functions;  // number = index + 1
  // The raw pointer is a sound key because functions holds a reference to each handler and drops
  // none, so a freed address cannot come back under an old number.
  std::map<std::pair<CefV8Handler*, QString>, int> numbers;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

CefRefPtr<CefV8Context> currentContext() { return current(); }

CurrentContextScope::CurrentContextScope(CefRefPtr<CefV8Context> context) : previous_(std::move(current())) {
  current() = std::move(context);
}

// Scopes must end in reverse order of their start, or an outer context would be put back too
// early.
CurrentContextScope::~CurrentContextScope() { current() = std::move(previous_); }

int registerNativeFunction(const QString& name, const CefRefPtr<CefV8Handler>& handler, bool oneWay, bool constant) {
  Registry& r = registry();
  const auto key = std::make_pair(handler.get(), name);
  const auto it = r.numbers.find(key);
  if (it != r.numbers.end()) {
    // The flags are only ever switched on: registering the pair again without them leaves them
    // set.
    r.functions[size_t(it->second) - 1].oneWay |= oneWay;
    r.functions[size_t(it->second) - 1].constant |= constant;
    return it->second;
  }
  // The registry keeps the handler: a number handed to a page stays valid.
  r.functions.push_back({name, handler, oneWay, constant});
  // Taken after the push, so the first function gets 1 and 0 is no function's number.
  const int id = int(r.functions.size());
  r.numbers.emplace(key, id);
  return id;
}

const NativeFunction* nativeFunction(int id) {
  const Registry& r = registry();
  if (id < 1 || size_t(id) > r.functions.size()) return nullptr;
  // Points into the vector: a later registration may move the elements, so don't keep it across
  // one.
  return &r.functions[size_t(id) - 1];
}

}  // namespace engine

using namespace engine;

CEF_EXPORT CefRefPtr<CefProcessMessage> cef_process_message_create(const CefString& name) {
  return createProcessMessage(name);
}

CEF_EXPORT CefRefPtr<CefV8Context> cef_v8context_get_current_context() { return currentContext(); }

CEF_EXPORT CefRefPtr<CefV8Value> cef_v8value_create_undefined() {
  return std::make_shared<V8Value>(CefV8Value::Undefined);
}

CEF_EXPORT CefRefPtr<CefV8Value> cef_v8value_create_string(const CefString& value) {
  return std::make_shared<V8Value>(CefV8Value::String, value);
}

CEF_EXPORT CefRefPtr<CefV8Value> cef_v8value_create_object() { return std::make_shared<V8Value>(CefV8Value::Object); }

CEF_EXPORT CefRefPtr<CefV8Value> cef_v8value_create_function(const CefString& name, CefRefPtr<CefV8Handler> handler) {
  if (!handler) return nullptr;
  return V8Value::function(name, std::move(handler));
}
