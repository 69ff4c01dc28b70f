// Script extensions: native functions that page script in every frame calls
// over requests to a scheme of ours, answered in this process: synchronous
// ones, or asynchronous ones for natives declared one-way, run in call order.
#pragma once

#include "engine/qt/engine_internal.h"

#include <QHash>
#include <QJsonArray>
#include <QStringList>

class QWebEngineUrlRequestJob;

namespace engine {

class Page;

// A script value on the native side: a plain tree; objects and functions are
// rebuilt in the page from their description.
class V8Value : public CefV8Value {
 public:
  explicit V8Value(Type type, QVariant value = {}) : type_(type), value_(std::move(value)) {}
  static CefRefPtr<V8Value> function(const CefString& name, CefRefPtr<CefV8Handler> handler);

  Type GetType() override { return type_; }
  CefString GetStringValue() override { return type_ == String ? value_.toString() : QString(); }
  QVariant GetValue() override { return value_; }
  QStringList GetKeys() override;
  CefRefPtr<CefV8Value> GetValue(const CefString& key) override { return members_.value(key); }
  bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value) override;
  CefString GetFunctionName() override { return type_ == Function ? value_.toString() : QString(); }

  CefRefPtr<CefV8Handler> handler() const { return handler_; }

 private:
  const Type type_;
  const QVariant value_;  // a function's name
  QStringList order_;     // keys in the order they were first set
  QHash<QString, CefRefPtr<CefV8Value>> members_;
  CefRefPtr<CefV8Handler> handler_;
};

// The context of the native call that runs now (null outside one).
class V8Context : public CefV8Context {
 public:
  explicit V8Context(CefRefPtr<CefBrowser> browser) : browser_(std::move(browser)) {}
  CefRefPtr<CefBrowser> GetBrowser() override { return browser_; }

 private:
  CefRefPtr<CefBrowser> browser_;
};

CefRefPtr<CefV8Context> currentContext();

// Sets the current context for the life of the object; nests.
class CurrentContextScope {
 public:
  explicit CurrentContextScope(CefRefPtr<CefV8Context> context);
  ~CurrentContextScope();
  CurrentContextScope(const CurrentContextScope&) = delete;
  CurrentContextScope& operator=(const CurrentContextScope&) = delete;

 private:
  CefRefPtr<CefV8Context> previous_;
};

// Native functions that page script may call, by number. Only functions the
// program declared or handed to a page are here; nothing else is reachable.
// A one-way function's callers do not wait: its result and exception are dropped.
// A constant one takes no arguments and always gives the same answer: the
// page has it ahead, also while its document goes, when no call can wait.
struct NativeFunction {
  QString name;
  CefRefPtr<CefV8Handler> handler;
  bool oneWay = false;
  bool constant = false;
};
// Same pair, same number; declaring it one-way or constant once makes it so.
int registerNativeFunction(const QString& name, const CefRefPtr<CefV8Handler>& handler, bool oneWay = false,
                           bool constant = false);
const NativeFunction* nativeFunction(int id);
// A constant function's answer as the page reads values, from its first run
// (with no current context); empty when the function is not constant or
// gave no result (script_channel.cpp).
QJsonArray constantAnswer(int id);

// Extension code rewritten for the page: `native function f();` declarations
// become bindings to registered functions, `native oneway function f();` to
// one-way ones, `native const function f();` to constant ones
// (script_extension_code.cpp). The result runs with
// `$kvNative(id, name, oneWay, constant)` in scope.
QString rewriteExtensionCode(const QString& code, const CefRefPtr<CefV8Handler>& handler);

// The page-side channel for one page, secret included, as the scripts that
// every frame runs, in any order (script_extension_code.cpp).
QList<QWebEngineScript> bridgeScripts(const QString& secret, const QStringList& extensionBodies);

// The channel of a page, named by the page's secret (script_channel.cpp);
// it goes with the page. A request's path is what follows the secret in its
// address.
void openChannel(Page* page);
// `job` is null for a request that wants no answer.
void answerChannelRequest(QWebEngineUrlRequestJob* job, const QString& secret, const QString& path);
// Characters the page's channel holds now (parts, early requests); -1 when it has none.
qsizetype channelHeld(const Page* page);

// Scheme of the channel.
extern const char kChannelScheme[];
extern const char kLocalChannelScheme[];

}  // namespace engine
