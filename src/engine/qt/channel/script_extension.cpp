// Script extensions over Qt WebEngine. Qt runs no code of ours in render
// processes, so the render-process side lives here: each page gets a user
// script in every frame that defines the extensions, and their native calls
// come back as requests to our scheme (from pages of a local scheme, to a
// local scheme of ours), authenticated by a secret of that page, and run by
// the channel (script_channel.cpp).
#include "engine/qt/channel/script_extension.h"

#include "engine/qt/pages/browser.h"

#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>

namespace engine {
namespace {

struct Extension {
  QString name;
  QString body;
};

struct State {
  std::vector<Extension> extensions;
  bool webKitInitialized = false;
};

State& state() {
  static State s;
  return s;
}

QWebEngineUrlScheme channelScheme(const char* name, QWebEngineUrlScheme::Flags extra) {
  QWebEngineUrlScheme scheme(name);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
  // Reachable under any page policy; secure, so https pages may call it too.
  // Pages of local schemes reach only local ones: they get a local twin.
  // Access control is the page's secret.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::ContentSecurityPolicyIgnored |
                  QWebEngineUrlScheme::CorsEnabled | extra);
  return scheme;
}

// The channel's part of an address, `<secret>/...`, under either scheme of
// ours. False for any other address.
bool channelPath(const QUrl& url, QString& path) {
  if (url.scheme() != QLatin1String(kChannelScheme) && url.scheme() != QLatin1String(kLocalChannelScheme)) return false;
  path = url.path(QUrl::FullyEncoded);
  return true;
}

// ---------------------------------------------------------------- page side

void installScript(Page* page) {
  State& s = state();
  const QString secret = page->channelSecret;
  if (secret.isEmpty()) return;
  QStringList bodies;
  for (const Extension& e : s.extensions) bodies << e.body;
  QWebEngineScriptCollection& scripts = page->scripts();
  const QList<QWebEngineScript> bridge = bridgeScripts(secret, bodies);
  for (const QWebEngineScript& script : bridge)
    for (const QWebEngineScript& old : scripts.findScripts(script.name())) scripts.remove(old);
  if (!bodies.isEmpty()) scripts.insert(bridge);
}

void pageCreated(QWebEnginePage* webPage, CefRefPtr<CefBrowser>) {
  Page* page = Page::of(webPage);
  if (!page) return;
  page->channelSecret = newSecret();
  openChannel(page);
  installScript(page);
}

QString secretOf(const QWebEnginePage* page) {
  const Page* p = Page::of(page);
  return p ? p->channelSecret : QString();
}

// Requests to the channel are ours: the client never sees them, and a page
// may use only its own secret, only from script.
bool channelRequest(QWebEnginePage* page, QWebEngineUrlRequestInfo& info) {
  QString path;
  if (!channelPath(info.requestUrl(), path)) return false;
  const QString secret = secretOf(page);
  const bool own = !secret.isEmpty() && path.startsWith(secret + QLatin1Char('/'));
  if (!own || info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeXhr) info.block(true);
  return true;
}

// `<secret>/<request>`
void answerRequest(QWebEngineUrlRequestJob* job) {
  QString path;
  channelPath(job->requestUrl(), path);
  const int slash = path.indexOf(QLatin1Char('/'));
  if (slash < 1) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  answerChannelRequest(job, path.left(slash), path.mid(slash + 1));
}

}  // namespace

// `<scheme>:<secret>/<request>`, the page's own secret only. The engine
// allows no request that outlives a document of our schemes, but gives
// its console messages.
void channelConsoleMessage(QWebEnginePage* page, const QString& message) {
  const QString secret = secretOf(page);
  if (secret.isEmpty()) return;
  for (const char* scheme : {kChannelScheme, kLocalChannelScheme}) {
    const QString prefix = QLatin1String(scheme) + QLatin1Char(':') + secret + QLatin1Char('/');
    if (message.startsWith(prefix)) return answerChannelRequest(nullptr, secret, message.mid(prefix.size()));
  }
}

namespace {

class ChannelHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override { answerRequest(job); }
};

void profileCreated(QWebEngineProfile* profile) {
  profile->installUrlSchemeHandler(kChannelScheme, new ChannelHandler(profile));
  profile->installUrlSchemeHandler(kLocalChannelScheme, new ChannelHandler(profile));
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
  declareScheme(channelScheme(kChannelScheme, {}));
  declareScheme(channelScheme(kLocalChannelScheme,
                              QWebEngineUrlScheme::LocalScheme | QWebEngineUrlScheme::LocalAccessAllowed));
  onProfileCreated(profileCreated);
  onPageCreated(pageCreated);
  onRequest(channelRequest);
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
  for (Page* page : Page::all()) installScript(page);
  return true;
}

// Test aid: characters the channel of a browser's page holds now, -1 when none.
CEF_EXPORT qint64 cef_test_app_channel_held(CefRefPtr<CefBrowser> browser) {
  const Page* page = Page::of(pageOf(browser));
  return page ? channelHeld(page) : -1;
}
