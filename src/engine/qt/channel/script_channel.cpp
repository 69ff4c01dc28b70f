// The channel's native side: a page's requests run here in the order each
// context numbered them, calls sent in parts are put back together within a
// budget of the page's own, and each call runs with the page's browser as
// current context.
#include "engine/qt/channel/script_channel_wire.h"
#include "engine/qt/channel/script_extension.h"
#include "engine/qt/pages/browser.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestJob>
#include <map>

namespace engine {

struct Waiting {
  QString path;
  QPointer<QWebEngineUrlRequestJob> job;
};

struct Parts {
  QString text;
  quint64 count = 0;
  bool refused = false;
};

struct Sequence {
  quint64 next = 1;
  quint64 watched = 0;  // the number whose absence a timer waits out
  std::map<quint64, Waiting> waiting;
  QHash<quint64, Parts> parts;
  quint64 activity = 0;  // requests so far
  bool idleWatched = false;
};

// A page's channel: its contexts' sequences, by context key.
struct PageChannel {
  qsizetype held = 0;
  QHash<QString, Sequence> sequences;
};

namespace {

// Text a page may hold here at once in parts of calls not yet whole. A call
// that would pass it is refused whole; what it held is freed. (Requests
// that come before their turn are few: each context has only a few in flight.)
constexpr qsizetype kPageBudget = 64 * 1024 * 1024;
constexpr int kGapMs = 10000;
// Parts of a context that sends nothing more for this long are of a
// document that has gone: they are freed.
constexpr int kIdlePartsMs = 30000;

// The page whose channel the secret names; GUI thread only.
Page* pageOfSecret(const QString& secret) {
  if (secret.isEmpty()) return nullptr;
  for (Page* page : Page::all())
    if (page->channel && page->channelSecret == secret) return page;
  return nullptr;
}

// The page's channel while the page lives.
PageChannel* channelOf(const QPointer<Page>& page) { return page ? page->channel.get() : nullptr; }

CefRefPtr<CefV8Value> toScript(const wire::Value& v) {
  switch (v.type) {
    case wire::Value::Null: return std::make_shared<V8Value>(CefV8Value::Null);
    case wire::Value::Bool: return std::make_shared<V8Value>(CefV8Value::Bool, v.boolean);
    case wire::Value::Int: return std::make_shared<V8Value>(CefV8Value::Int, v.integer);
    case wire::Value::Double: return std::make_shared<V8Value>(CefV8Value::Double, v.number);
    case wire::Value::String: return std::make_shared<V8Value>(CefV8Value::String, v.text);
    case wire::Value::Function: return std::make_shared<V8Value>(CefV8Value::Function, QString());
    case wire::Value::Object: return std::make_shared<V8Value>(CefV8Value::Object);
    case wire::Value::Undefined: break;
  }
  return std::make_shared<V8Value>(CefV8Value::Undefined);
}

wire::Value toWire(const CefRefPtr<CefV8Value>& v, int depth) {
  wire::Value out;
  if (!v || depth > 32) return out;
  switch (v->GetType()) {
    case CefV8Value::Null: out.type = wire::Value::Null; break;
    case CefV8Value::Bool: out.type = wire::Value::Bool, out.boolean = v->GetValue().toBool(); break;
    case CefV8Value::Int: out.type = wire::Value::Int, out.integer = v->GetValue().toInt(); break;
    case CefV8Value::Double: out.type = wire::Value::Double, out.number = v->GetValue().toDouble(); break;
    case CefV8Value::String: out.type = wire::Value::String, out.text = v->GetStringValue(); break;
    case CefV8Value::Function: {
      auto* f = dynamic_cast<V8Value*>(v.get());
      if (!f || !f->handler()) break;
      out.type = wire::Value::Function;
      out.text = f->GetFunctionName();
      out.function = registerNativeFunction(out.text, f->handler());
      out.oneWay = nativeFunction(out.function)->oneWay;
      out.constant = constantAnswer(out.function);
      break;
    }
    case CefV8Value::Object:
      out.type = wire::Value::Object;
      for (const QString& key : v->GetKeys()) out.members.append({key, toWire(v->GetValue(key), depth + 1)});
      break;
    case CefV8Value::Undefined: break;
  }
  return out;
}

// A primitive receiver's value is not needed: it stands as an object.
CefRefPtr<CefV8Value> receiverOf(QChar type) {
  QVector<wire::Value> r;
  if (type != QLatin1Char('s') && type != QLatin1Char('i') && type != QLatin1Char('d') &&
      wire::decodeArguments(QStringLiteral(".") + type, r) && r.size() == 1)
    return toScript(r[0]);
  return std::make_shared<V8Value>(CefV8Value::Object);
}

QString run(const QPointer<Page>& page, const wire::Item& call, const QString& arguments) {
  const NativeFunction* function = nativeFunction(call.function);
  QVector<wire::Value> values;
  if (!function || !wire::decodeArguments(arguments, values)) return wire::notHandled();
  CefV8ValueList args;
  for (const wire::Value& v : values) args << toScript(v);
  CefRefPtr<CefV8Value> receiver = receiverOf(call.receiver);
  CefRefPtr<CefBrowser> browser = page ? browserOf(page) : nullptr;
  const CefRefPtr<CefV8Handler> handler = function->handler;
  const QString name = function->name;
  CefRefPtr<CefV8Value> retval;
  CefString exception;
  bool handled = false;
  {
    CurrentContextScope scope(std::make_shared<V8Context>(browser));
    try {
      handled = handler->Execute(name, receiver, args, retval, exception);
    } catch (...) {
      // A fault in native code must not unwind through the engine.
      handled = false;
      retval.reset();
      exception.clear();
    }
  }
  if (!exception.isEmpty()) return wire::exception(exception);
  if (!handled) return wire::notHandled();
  return wire::result(toWire(retval, 0));
}

// Runs one request's items; its answer is that of its last call. Looks the
// page up afresh after each call: native code may spin an event loop or
// close the page.
bool runItems(const QPointer<Page>& page, const QString& contextKey, const wire::Request& request, QString& reply) {
  reply = wire::nothing();
  for (const wire::Item& item : request.items) {
    PageChannel* c = channelOf(page);
    if (!c) return false;
    auto q = c->sequences.find(contextKey);
    if (q == c->sequences.end()) return false;
    if (item.kind == wire::Item::Part) {
      Parts& p = q->parts[item.key];
      if (p.refused) continue;
      if (p.count != item.index || c->held + item.text.size() > kPageBudget) {
        qCDebug(lcChannel, "a call in parts refused: part %llu out of turn or past the page's budget",
                static_cast<unsigned long long>(item.index));
        c->held -= p.text.size();
        p = Parts{QString(), 0, true};
        continue;
      }
      p.text += item.text;
      c->held += item.text.size();
      ++p.count;
      continue;
    }
    QString arguments = item.text;
    if (item.key) {
      const Parts p = q->parts.take(item.key);
      c->held -= p.text.size();
      if (p.refused || p.count != item.index) {
        reply = wire::notHandled();
        continue;
      }
      arguments.prepend(p.text);
    }
    reply = run(page, item, arguments);
  }
  return true;
}

void watchGap(const QPointer<Page>& page, const QString& contextKey, quint64 next);

void watchIdleParts(const QPointer<Page>& page, const QString& contextKey) {
  PageChannel* channel = channelOf(page);
  if (!channel) return;
  Sequence& q = channel->sequences[contextKey];
  if (q.idleWatched || q.parts.isEmpty()) return;
  q.idleWatched = true;
  const quint64 activity = q.activity;
  QTimer::singleShot(kIdlePartsMs, page, [page, contextKey, activity] {
    PageChannel* c = channelOf(page);
    if (!c) return;
    const auto q = c->sequences.find(contextKey);
    if (q == c->sequences.end()) return;
    q->idleWatched = false;
    if (q->activity == activity) {
      qCDebug(lcChannel, "%d unfinished call(s) of a context gone quiet freed", int(q->parts.size()));
      for (const Parts& p : q->parts) c->held -= p.text.size();
      q->parts.clear();
    }
    watchIdleParts(page, contextKey);
  });
}

// Runs the context's requests whose turn has come.
void runInOrder(const QPointer<Page>& page, const QString& contextKey) {
  for (;;) {
    PageChannel* c = channelOf(page);
    if (!c) return;
    const auto q = c->sequences.find(contextKey);
    if (q == c->sequences.end() || q->waiting.empty()) return;
    const auto first = q->waiting.begin();
    if (first->first != q->next) {
      watchGap(page, contextKey, q->next);
      return;
    }
    const Waiting w = first->second;
    q->waiting.erase(first);
    ++q->next;
    wire::Request request;
    QString reply;
    ++q->activity;
    const bool ok = wire::parseRequest(QStringRef(&w.path), request) &&
                    runItems(page, contextKey, request, reply);
    watchIdleParts(page, contextKey);
    if (!w.job) continue;  // the request went, or went while native code ran
    if (!ok) {
      w.job->fail(QWebEngineUrlRequestJob::RequestDenied);
      continue;
    }
    auto* body = new QBuffer(w.job);
    body->setData(reply.toLatin1());
    w.job->reply("application/json", body);
  }
}

// A request that never comes must not hold the later ones, nor a caller
// waiting on one of them, for ever.
void watchGap(const QPointer<Page>& page, const QString& contextKey, quint64 next) {
  PageChannel* channel = channelOf(page);
  if (!channel) return;
  Sequence& q = channel->sequences[contextKey];
  if (q.watched == next) return;
  q.watched = next;
  QTimer::singleShot(kGapMs, page, [page, contextKey, next] {
    PageChannel* c = channelOf(page);
    if (!c) return;
    const auto q = c->sequences.find(contextKey);
    if (q == c->sequences.end() || q->next != next || q->waiting.empty()) return;
    qCDebug(lcChannel, "request %llu never came: going on with %llu", static_cast<unsigned long long>(next),
            static_cast<unsigned long long>(q->waiting.begin()->first));
    q->next = q->waiting.begin()->first;
    runInOrder(page, contextKey);
  });
}

}  // namespace

QJsonArray constantAnswer(int id) {
  static QHash<int, QJsonArray> answers;  // GUI thread only
  const NativeFunction* function = nativeFunction(id);
  if (!function || !function->constant) return {};
  const auto known = answers.constFind(id);
  if (known != answers.cend()) return *known;
  answers.insert(id, {});  // one that reads itself has none
  const CefRefPtr<CefV8Handler> handler = function->handler;
  const QString name = function->name;
  CefRefPtr<CefV8Value> retval;
  CefString exception;
  bool handled = false;
  {
    CurrentContextScope scope(nullptr);
    try {
      handled = handler->Execute(name, std::make_shared<V8Value>(CefV8Value::Object), {}, retval, exception);
    } catch (...) {
      handled = false;
    }
  }
  if (!handled || !exception.isEmpty() || !retval) return {};
  const QJsonArray answer = wire::describeValue(toWire(retval, 0));
  answers.insert(id, answer);
  return answer;
}

void openChannel(Page* page) { page->channel = std::make_shared<PageChannel>(); }

qsizetype channelHeld(const Page* page) { return page->channel ? page->channel->held : -1; }

void answerChannelRequest(QWebEngineUrlRequestJob* job, const QString& secret, const QString& path) {
  // The pages and the current context are the GUI thread's.
  Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
  const QPointer<Page> page = pageOfSecret(secret);
  PageChannel* c = channelOf(page);
  const int slash = path.indexOf(QLatin1Char('/'));
  const int dot = slash > 0 ? path.lastIndexOf(QLatin1Char('.'), slash) : -1;
  bool ok = false;
  const quint64 number = dot > 0 ? path.midRef(dot + 1, slash - dot - 1).toULongLong(&ok) : 0;
  if (!c || !ok || (job && job->requestMethod() != "GET")) {
    qCDebug(lcChannel, "a request refused: %s", c ? "not a call" : "no such page");
    if (job) job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QString contextKey = path.left(dot);
  Sequence& q = c->sequences[contextKey];
  if (number < q.next || q.waiting.count(number)) {
    qCDebug(lcChannel, "request %llu refused: its number was used", static_cast<unsigned long long>(number));
    if (job) job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  q.waiting.emplace(number, Waiting{path, job});
  runInOrder(page, contextKey);
}

}  // namespace engine
