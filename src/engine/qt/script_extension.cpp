// Script extensions over Qt WebEngine. Qt runs no code of ours in render
// processes, so the render-process side lives here: each page gets a user
// script in every frame that defines the extensions, and their native calls
// come back as requests to our scheme (from pages of a local scheme, to a
// host of their own scheme), authenticated by a secret of that page,
// and run here with the page's browser as current context. Calls of one-way
// natives do not wait for their request, so each context numbers its requests
// and they run here in that order, whatever order they arrive in.
#include "engine/qt/script_extension.h"

#include "engine/qt/browser.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QPointer>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <cmath>
#include <map>


namespace engine {
namespace {

const char kScriptName[] = "karvesta-script-extensions";
constexpr int kMaxDepth = 32;
constexpr qsizetype kMaxPendingChars = 64 * 1024 * 1024;  // long texts arrive in parts
constexpr int kGapMs = 10000;

struct Extension {
  QString name;
  QString body;
};

// A request that came before its turn; a null call is one refused on arrival.
struct Waiting {
  QString call;
  QPointer<QWebEngineUrlRequestJob> job;
};

struct Sequence {
  quint64 next = 1;
  quint64 watched = 0;  // the number whose absence a timer waits out
  std::map<quint64, Waiting> waiting;
};

struct State {
  std::vector<Extension> extensions;
  QHash<QString, QPointer<QWebEnginePage>> pageBySecret;
  QHash<const QWebEnginePage*, QString> secretOfPage;
  QHash<QString, QString> pending;      // secret + call key -> the parts so far
  QHash<QString, Sequence> sequences;   // secret + '/' + context key
  qsizetype pendingChars = 0;           // parts and waiting calls
  bool webKitInitialized = false;
};

State& state() {
  static State s;
  return s;
}

QWebEngineUrlScheme channelScheme() {
  QWebEngineUrlScheme scheme(kChannelScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  // Reachable from every origin and under any page policy; secure, so https
  // pages may call it too. Access control is the page's secret.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::ContentSecurityPolicyIgnored |
                  QWebEngineUrlScheme::CorsEnabled);
  return scheme;
}

QString newSecret() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  QString s;
  for (quint32 w : words) s += QStringLiteral("%1").arg(w, 8, 16, QLatin1Char('0'));
  return s;
}

// The channel's part of an address, `<secret>/...`: under our scheme, or
// under the host of that name of a local scheme (pages of a local scheme
// cannot reach other schemes). False for any other address.
bool channelPath(const QUrl& url, QString& path) {
  if (url.scheme() == QLatin1String(kChannelScheme)) {
    path = url.path(QUrl::FullyEncoded);
    return true;
  }
  if (url.host() != QLatin1String(kChannelScheme) || !localSchemeNames().contains(url.scheme())) return false;
  path = url.path(QUrl::FullyEncoded).mid(1);
  return true;
}

// ---------------------------------------------------------------- page side

void installScript(QWebEnginePage* page) {
  State& s = state();
  const QString secret = s.secretOfPage.value(page);
  if (secret.isEmpty()) return;
  QStringList bodies;
  for (const Extension& e : s.extensions) bodies << e.body;
  QWebEngineScriptCollection& scripts = page->scripts();
  for (const QWebEngineScript& old : scripts.findScripts(QLatin1String(kScriptName))) scripts.remove(old);
  if (bodies.isEmpty()) return;
  QWebEngineScript script;
  script.setName(QLatin1String(kScriptName));
  script.setSourceCode(bridgeScript(secret, bodies));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(true);
  scripts.insert(script);
}

void forgetPending(const QString& secret) {
  State& s = state();
  for (auto it = s.pending.begin(); it != s.pending.end();) {
    if (it.key().startsWith(secret)) {
      s.pendingChars -= it.value().size();
      it = s.pending.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = s.sequences.begin(); it != s.sequences.end();) {
    if (it.key().startsWith(secret)) {
      for (const auto& w : it->waiting) s.pendingChars -= w.second.call.size();
      it = s.sequences.erase(it);
    } else {
      ++it;
    }
  }
}

void pageCreated(QWebEnginePage* page, CefRefPtr<CefBrowser>) {
  State& s = state();
  const QString secret = newSecret();
  s.pageBySecret.insert(secret, page);
  s.secretOfPage.insert(page, secret);
  QObject::connect(page, &QObject::destroyed, [page, secret] {
    state().pageBySecret.remove(secret);
    state().secretOfPage.remove(page);
    forgetPending(secret);
  });
  installScript(page);
}

// Requests to the channel are ours: the client never sees them, and a page
// may use only its own secret, only from script.
bool channelRequest(QWebEnginePage* page, QWebEngineUrlRequestInfo& info) {
  QString path;
  if (!channelPath(info.requestUrl(), path)) return false;
  const QString secret = state().secretOfPage.value(page);
  const bool own = !secret.isEmpty() && path.startsWith(secret + QLatin1Char('/'));
  if (!own || info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeXhr) info.block(true);
  return true;
}

// ---------------------------------------------------------------- native side

bool unescape(const QStringRef& in, QString& out) {
  out.clear();
  out.reserve(in.size());
  for (int i = 0; i < in.size(); ++i) {
    const QChar c = in.at(i);
    if (c == QLatin1Char('~')) {
      if (i + 4 >= in.size()) return false;
      ushort unit = 0;
      for (int k = 1; k <= 4; ++k) {
        const int digit = QStringLiteral("0123456789abcdef").indexOf(in.at(i + k));
        if (digit < 0) return false;
        unit = ushort(unit << 4 | digit);
      }
      out += QChar(unit);
      i += 4;
    } else if ((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
               (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c == QLatin1Char('_') || c == QLatin1Char('-')) {
      out += c;
    } else {
      return false;
    }
  }
  return true;
}

CefRefPtr<CefV8Value> typeOnly(QChar type) {
  switch (type.unicode()) {
    case 'u': return std::make_shared<V8Value>(CefV8Value::Undefined);
    case 'n': return std::make_shared<V8Value>(CefV8Value::Null);
    case 'T': return std::make_shared<V8Value>(CefV8Value::Bool, true);
    case 'F': return std::make_shared<V8Value>(CefV8Value::Bool, false);
    case 'f': return std::make_shared<V8Value>(CefV8Value::Function, QString());
    case 'o': return std::make_shared<V8Value>(CefV8Value::Object);
    default: return nullptr;
  }
}

CefRefPtr<CefV8Value> decodeArgument(const QStringRef& text) {
  if (text.isEmpty()) return nullptr;
  const QChar type = text.at(0);
  if (type != QLatin1Char('s') && type != QLatin1Char('i') && type != QLatin1Char('d'))
    return text.size() == 1 ? typeOnly(type) : nullptr;
  QString payload;
  if (!unescape(text.mid(1), payload)) return nullptr;
  if (type == QLatin1Char('s')) return std::make_shared<V8Value>(CefV8Value::String, payload);
  bool ok = false;
  if (type == QLatin1Char('i')) {
    const int n = payload.toInt(&ok);
    return ok ? std::make_shared<V8Value>(CefV8Value::Int, n) : nullptr;
  }
  double d;
  if (payload == QLatin1String("NaN"))
    d = std::nan("");
  else if (payload == QLatin1String("Infinity"))
    d = INFINITY;
  else if (payload == QLatin1String("-Infinity"))
    d = -INFINITY;
  else if (!(d = payload.toDouble(&ok), ok))
    return nullptr;
  return std::make_shared<V8Value>(CefV8Value::Double, d);
}

QString jsonText(const QString& s) {
  QString out = QStringLiteral("\"");
  for (QChar c : s) {
    const ushort u = c.unicode();
    if (u == '"' || u == '\\')
      out += QLatin1Char('\\') + c;
    else if (u < 0x20 || u > 0x7e)
      out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
    else
      out += c;
  }
  return out + QLatin1Char('"');
}

QString describe(const CefRefPtr<CefV8Value>& v, int depth) {
  if (!v || depth > kMaxDepth) return QStringLiteral("[\"u\"]");
  switch (v->GetType()) {
    case CefV8Value::Null: return QStringLiteral("[\"n\"]");
    case CefV8Value::Bool:
      return v->GetValue().toBool() ? QStringLiteral("[\"b\",true]") : QStringLiteral("[\"b\",false]");
    case CefV8Value::Int: return QStringLiteral("[\"i\",%1]").arg(v->GetValue().toInt());
    case CefV8Value::Double: {
      const double d = v->GetValue().toDouble();
      const QString t = std::isnan(d) ? QStringLiteral("NaN")
                        : std::isinf(d) ? (d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity"))
                        : (d == 0 && std::signbit(d)) ? QStringLiteral("-0")
                                                      : QString::number(d, 'g', 17);
      return QStringLiteral("[\"d\",%1]").arg(jsonText(t));
    }
    case CefV8Value::String: return QStringLiteral("[\"s\",%1]").arg(jsonText(v->GetStringValue()));
    case CefV8Value::Function: {
      auto* f = dynamic_cast<V8Value*>(v.get());
      if (!f || !f->handler()) return QStringLiteral("[\"u\"]");
      const int id = registerNativeFunction(f->GetFunctionName(), f->handler());
      return QStringLiteral("[\"f\",%1,%2,%3]")
          .arg(QString::number(id), jsonText(f->GetFunctionName()), nativeFunction(id)->oneWay ? "1" : "0");
    }
    case CefV8Value::Object: {
      QStringList members;
      for (const QString& key : v->GetKeys())
        members << QStringLiteral("[%1,%2]").arg(jsonText(key), describe(v->GetValue(key), depth + 1));
      return QStringLiteral("[\"o\",[%1]]").arg(members.join(QLatin1Char(',')));
    }
    case CefV8Value::Undefined: break;
  }
  return QStringLiteral("[\"u\"]");
}

// One call: `id/<frame><receiver>[+key]/<arguments>`; a part of a long call:
// `+key/<text>`. Answers [0] not handled, [1, value], [2, exception], [3] part kept.
bool answer(const QString& secret, const QStringRef& rest, QString& reply) {
  State& s = state();
  const int slash = rest.indexOf(QLatin1Char('/'));
  if (slash < 1) return false;
  const QStringRef head = rest.left(slash), tail = rest.mid(slash + 1);
  if (head.startsWith(QLatin1Char('+'))) {
    const QString key = secret + head.toString();
    if (s.pendingChars + tail.size() > kMaxPendingChars) {
      s.pendingChars -= s.pending.value(key).size();
      s.pending.remove(key);
      return false;
    }
    s.pending[key] += tail;
    s.pendingChars += tail.size();
    reply = QStringLiteral("[3]");
    return true;
  }
  bool ok = false;
  const int id = head.toInt(&ok);
  const NativeFunction* function = ok ? nativeFunction(id) : nullptr;
  if (!function) return false;
  const int split = tail.indexOf(QLatin1Char('/'));
  if (split < 2) return false;
  const QStringRef flags = tail.left(split);
  QString arguments = tail.mid(split + 1).toString();
  if (flags.size() > 2) {
    if (flags.at(2) != QLatin1Char('+')) return false;
    const QString key = secret + flags.mid(2).toString();
    if (!s.pending.contains(key)) return false;
    const QString first = s.pending.take(key);
    s.pendingChars -= first.size();
    arguments.prepend(first);
  }
  const QChar frame = flags.at(0);
  if (frame != QLatin1Char('t') && frame != QLatin1Char('s')) return false;
  CefRefPtr<CefV8Value> receiver = typeOnly(flags.at(1));
  if (!receiver && (flags.at(1) == QLatin1Char('s') || flags.at(1) == QLatin1Char('i') ||
                    flags.at(1) == QLatin1Char('d')))
    receiver = std::make_shared<V8Value>(CefV8Value::Object);  // a primitive receiver's value is not needed
  if (!receiver) return false;
  CefV8ValueList args;
  if (!arguments.isEmpty()) {
    for (const QStringRef& text : arguments.splitRef(QLatin1Char('.'))) {
      auto value = decodeArgument(text);
      if (!value) return false;
      args << value;
    }
  }

  QPointer<QWebEnginePage> page = s.pageBySecret.value(secret);
  CefRefPtr<CefBrowser> browser = page ? browserOf(page) : nullptr;
  const CefRefPtr<CefV8Handler> handler = function->handler;
  const QString name = function->name;
  CefRefPtr<CefV8Value> retval;
  CefString exception;
  bool handled = false;
  {
    CurrentContextScope scope(std::make_shared<V8Context>(browser, frame == QLatin1Char('t')));
    try {
      handled = handler->Execute(name, receiver, args, retval, exception);
    } catch (...) {
      // A fault in native code must not unwind through the engine.
      handled = false;
      retval.reset();
      exception.clear();
    }
  }
  if (!exception.isEmpty())
    reply = QStringLiteral("[2,%1]").arg(jsonText(exception));
  else if (handled)
    reply = QStringLiteral("[1,%1]").arg(describe(retval ? retval : std::make_shared<V8Value>(CefV8Value::Undefined), 0));
  else
    reply = QStringLiteral("[0]");
  return true;
}

void watchGap(const QString& key, quint64 next);

// Runs the context's requests whose turn has come. Looks the context up
// afresh each time: native code may spin an event loop or close the page.
void runInOrder(const QString& key) {
  State& s = state();
  const QString secret = key.left(key.indexOf(QLatin1Char('/')));
  for (;;) {
    const auto q = s.sequences.find(key);
    if (q == s.sequences.end() || q->waiting.empty()) return;
    const auto first = q->waiting.begin();
    if (first->first != q->next) {
      watchGap(key, q->next);
      return;
    }
    const Waiting w = first->second;
    q->waiting.erase(first);
    ++q->next;
    s.pendingChars -= w.call.size();
    QString reply;
    const bool ok = !w.call.isNull() && answer(secret, QStringRef(&w.call), reply);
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
void watchGap(const QString& key, quint64 next) {
  Sequence& q = state().sequences[key];
  if (q.watched == next) return;
  q.watched = next;
  QTimer::singleShot(kGapMs, [key, next] {
    const auto q = state().sequences.find(key);
    if (q == state().sequences.end() || q->next != next || q->waiting.empty()) return;
    q->next = q->waiting.begin()->first;
    runInOrder(key);
  });
}

// `<secret>/<context>.<number>/<call>`
void answerRequest(QWebEngineUrlRequestJob* job) {
  // The registry, the pages and the current context are the GUI thread's.
  Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
  State& s = state();
  QString path;
  channelPath(job->requestUrl(), path);
  const int slash = path.indexOf(QLatin1Char('/'));
  const int dot = slash > 0 ? path.indexOf(QLatin1Char('.'), slash + 1) : -1;
  const int end = dot > slash + 1 ? path.indexOf(QLatin1Char('/'), dot + 1) : -1;
  bool ok = false;
  const quint64 number = end > dot + 1 ? path.midRef(dot + 1, end - dot - 1).toULongLong(&ok) : 0;
  const QString key = path.left(dot);
  if (!ok || job->requestMethod() != "GET" || !s.pageBySecret.value(path.left(slash)) ||
      number < s.sequences[key].next || s.sequences[key].waiting.count(number)) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QString call = path.mid(end + 1);
  if (s.pendingChars + call.size() > kMaxPendingChars) call = QString();
  s.pendingChars += call.size();
  s.sequences[key].waiting.emplace(number, Waiting{call, job});
  runInOrder(key);
}

class ChannelHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override { answerRequest(job); }
};

void profileCreated(QWebEngineProfile* profile) {
  profile->installUrlSchemeHandler(kChannelScheme, new ChannelHandler(profile));
  // The render-process side starts once, before any page exists.
  State& s = state();
  if (s.webKitInitialized) return;
  s.webKitInitialized = true;
  auto a = app();
  auto handler = a ? a->GetRenderProcessHandler() : nullptr;
  if (handler) handler->OnWebKitInitialized();
}

}  // namespace

void wireScriptExtension() {
  declareScheme(channelScheme());
  onProfileCreated(profileCreated);
  onPageCreated(pageCreated);
  onRequest(channelRequest);
}

bool serveLocalChannelRequest(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  QString path;
  if (url.scheme() == QLatin1String(kChannelScheme) || !channelPath(url, path)) return false;
  answerRequest(job);
  return true;
}

}  // namespace engine

using namespace engine;

CEF_EXPORT bool cef_register_extension(const CefString& extension_name, const CefString& javascript_code,
                                       CefRefPtr<CefV8Handler> handler) {
  State& s = state();
  if (extension_name.isEmpty() || !handler) return false;
  for (const Extension& e : s.extensions)
    if (e.name == extension_name) return false;
  s.extensions.push_back({extension_name, rewriteExtensionCode(javascript_code, handler)});
  // Pages that exist already get it from their next document on.
  for (auto it = s.secretOfPage.cbegin(); it != s.secretOfPage.cend(); ++it)
    installScript(const_cast<QWebEnginePage*>(it.key()));
  return true;
}
