// `app` in every frame of every page, on the real engine, with the program's
// own render-process handler: what page script sees and what arrives at the
// browser's client.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include "engine/cef.h"
#include "engine/chromium.h"
#include "engine/file_scheme.h"
#include "engine_fixture.h"
#include "event_wait.h"
#include "http_server.h"
#include "window/main.h"
#include "page/render_process.h"

namespace {

// Opens pages in the real engine and compares what their scripts send through `app.mouseover` with
// what arrives at the browser's client. Before each test row a new host widget and a new recording
// client are made. A test then opens a page from a local server or folder, the page calls `app`,
// and the client appends one entry per process message. Messages arrive while the event loop runs,
// so a test first waits for a closing text or a message count and compares afterwards. The routes
// are set up once and shared by the tests; the recorded lists belong to one row.
struct Message {
  int browserId;
  // Taken when the message arrives, so the test can still check it after the popup has gone.
  bool popup;
  QString name;
  int size;
  // Checked together with `size`: `text` alone would not show that the argument had another type
  // or that a second one came along.
  bool isString;
  QString text;
};

// One instance serves the browser that Open makes and the popups its page opens, so the entries of
// both end up in the same lists, told apart by browser id. The lists only grow. Counts such as
// `messages.size() == 3` hold because init replaces the whole client for each row.
class RecordingClient : public CefClient {
 public:
  QVector<Message> messages;
  // Strong references to the browsers made with this client, popups and the opened one alike. It
  // is how cleanup and popupAndItsFrame get at a popup that page script opened.
  QVector<CefRefPtr<CefBrowser>> created;
  // An id is added again on each further load, and nothing removes it. A wait on it is therefore
  // good for a browser's first page, not for telling whether a later navigation has finished.
  QVector<int> loaded;  // browser ids whose main frame finished loading

  // Returning true tells the engine that the message has been handled here.
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefProcessId, CefRefPtr<CefProcessMessage> message) override {
    auto args = message->GetArgumentList();
    // The values follow the order of Message's fields, so a field added or moved there has to be
    // moved here too. The explicit int is there because braces refuse a narrowing conversion.
    messages.push_back({browser->GetIdentifier(), browser->IsPopup(), message->GetName(), int(args->GetSize()),
                        args->IsString(0), args->GetString(0)});
    return true;
  }
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override { created << browser; }
  // The test's own HTTPS server has a certificate the engine does not trust.
  bool OnCertificateError(CefRefPtr<CefBrowser>, int, const CefString&, CefRefPtr<CefSSLInfo>,
                          CefRefPtr<CefRequestCallback> callback) override {
    // Accepts the certificate and lets the held request go on; without it the page of securePage
    // would not load. The true returned below says that the decision was made through the
    // callback.
    callback->Continue(true);
    return true;
  }
  void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int) override {
    // Frames finish loading too, and an inner one may do so before its page; counting it would end
    // the tests' waits too early. The status code is ignored, so a not-found page counts as
    // loaded.
    if (frame && frame->IsMain()) loaded << browser->GetIdentifier();
  }
};

// Each frame that runs it sends "probe <where>", its report, "done <where>".
const char kCheckScript[] = R"JS(
(function () {
  var where = (window === top ? 'top ' : 'frame ') + location.href;
  var r = {where: where};
  var probe = app.mouseover('probe ' + where);
  r.probeResult = String(probe);
  var d = Object.getOwnPropertyDescriptor(window, 'app');
  r.accessor = !!d && typeof d.get === 'function' && typeof d.set === 'function' && !('value' in d);
  r.app = typeof app;
  r.hello = typeof app.hello;
  r.mouseover = typeof app.mouseover;
  r.greeting = app.hello();
  r.members = Object.getOwnPropertyNames(app).sort().join(',');
  r.bad = {};
  var bad = {
    'none': function () { return app.mouseover(); },
    '5': function () { return app.mouseover(5); },
    'null': function () { return app.mouseover(null); },
    'two texts': function () { return app.mouseover('a', 'b'); },
    'hello(1)': function () { return app.hello(1); },
    'undefined': function () { return app.mouseover(undefined); },
    'object': function () { return app.mouseover({toString: function () { return 'x'; }}); },
    'array': function () { return app.mouseover(['x']); },
    'true': function () { return app.mouseover(true); },
    'text object': function () { return app.mouseover(new String('x')); }
  };
  for (var k in bad) {
    try { var v = bad[k](); r.bad[k] = v === undefined ? 'undefined' : typeof v + ' ' + v; }
    catch (e) { r.bad[k] = 'threw ' + e; }
  }
  try { app = 0; r.assign = 'ok'; } catch (e) { r.assign = 'threw ' + e; }
  r.assign += ' ' + typeof app + ' ' + app.hello();
  r.strictAssign = (function () { 'use strict'; try { app = 0; return 'ok'; } catch (e) { return 'threw ' + e; } })();
  r.after = typeof app.mouseover + ' ' + app.hello();
  app.mouseover(JSON.stringify(r));
  app.mouseover('done ' + where);
})();
)JS";

// Tries the channel's roads with guessed secrets, then replaces every global
// the channel could use with spies, then uses `app`.
const char kForgePage[] = R"HTML(<!doctype html><body><script>
(function () {
  var RA = Reflect.apply, S = 'karvesta-app:', refused = 0, answered = [];
  var guesses = [S + '/1/to/sforged', S + 'x/1/to/sforged', S + '00000000000000000000000000000000/1/to/sforged'];
  for (var id = 0; id < 8; id++) guesses.push(S + '0123456789abcdef0123456789abcdef/' + id + '/to/sforged');
  guesses.push(S + '0123456789abcdef0123456789abcdef/+k/sforged');
  guesses.forEach(function (g) {
    try { var x = new XMLHttpRequest(); x.open('GET', g, false); x.send(); answered.push(x.status + ' ' + x.responseText); }
    catch (e) { refused++; }
    fetch(g).catch(function () {});
    new Image().src = g;
    console.log(g);
  });
  console.log('mouseover', 'forged');
  var frame = document.createElement('iframe');
  frame.src = guesses[2];
  document.body.appendChild(frame);

  var seen = [];
  function look(name, args) {
    for (var i = 0; i < args.length; i++) {
      var a = args[i];
      if (a && typeof a === 'object' && typeof a.length === 'number') { look(name, a); continue; }
      if (typeof a === 'string' && /karvesta-app|[0-9a-f]{32}/.test(a)) seen.push(name);
    }
  }
  function spy(obj, name) {
    var orig = obj[name];
    obj[name] = function () { look(name, arguments); return RA(orig, this, arguments); };
  }
  ['open', 'send', 'setRequestHeader'].forEach(function (n) { spy(XMLHttpRequest.prototype, n); });
  Object.defineProperty(XMLHttpRequest.prototype, 'responseText', {get: function () { seen.push('responseText'); return '[0]'; }});
  Object.defineProperty(Object.prototype, 'get', {get: function () { seen.push('descriptor'); return undefined; }, configurable: true});
  ['log', 'info', 'debug', 'warn', 'error'].forEach(function (n) { spy(console, n); });
  spy(window, 'fetch');
  spy(JSON, 'parse');
  spy(JSON, 'stringify');
  spy(Function.prototype, 'call');
  spy(Function.prototype, 'apply');
  spy(String.prototype, 'charCodeAt');
  spy(String.prototype, 'slice');
  spy(Object, 'defineProperty');
  spy(Object, 'freeze');
  spy(Array.prototype, 'join');
  spy(Reflect, 'apply');
  window.XMLHttpRequest = function () { seen.push('constructor'); };
  Math.random = function () { seen.push('random'); return 0; };

  var r = {where: 'forge'};
  app.mouseover('after spies');
  r.greeting = app.hello();
  var d = Object.getOwnPropertyDescriptor(window, 'app');
  var texts = [String(app.hello), String(app.mouseover), String(d.get), String(d.set)];
  r.secretInSource = texts.some(function (t) { return /[0-9a-f]{32}/.test(t); });
  r.refused = refused;
  r.guesses = guesses.length;
  r.answered = answered;
  r.seen = seen;
  delete Object.prototype.get;
  app.mouseover(JSON.stringify(r));
  app.mouseover('done forge');
})();
</script></body>)HTML";

// Windows that get no script of their own from the engine; each reports from
// inside itself.
const char kContextsPage[] = R"HTML(<!doctype html><body><iframe id=parsed></iframe><script>
function report(w, where) {
  w.eval("app.mouseover('" + where + " ' + typeof app + ' ' + app.hello() + ' ' + " +
         "(typeof Object.getOwnPropertyDescriptor(window, 'app').get))");
}
report(document.getElementById('parsed').contentWindow, 'parsed');
var made = document.createElement('iframe');
document.body.appendChild(made);
report(made.contentWindow, 'made');
var inner = made.contentDocument.createElement('iframe');
made.contentDocument.body.appendChild(inner);
report(inner.contentWindow, 'nested');
document.write("<iframe id=written></iframe>");
report(document.getElementById('written').contentWindow, 'written');
var js = document.createElement('iframe');
js.src = "javascript:'<script>app.mouseover(\"javascript \" + typeof app + \" \" + app.hello() + \" function\")<\/script>'";
document.body.appendChild(js);
report(window.open(''), 'opened');
// Reached through window.frames alone, where no getter of ours is on the way:
// at once, after the load, and in a document that script writes anew.
document.body.appendChild(document.createElement('iframe'));
report(frames[frames.length - 1], 'indexed');
addEventListener('load', function () {
  setTimeout(function () {
    document.body.appendChild(document.createElement('iframe'));
    var late = frames[frames.length - 1];
    report(late, 'late');
    late.document.open();
    late.document.write('<iframe></iframe>');
    late.document.close();
    setTimeout(function () { report(late.frames[0], 'rewritten'); }, 0);
  }, 0);
});
</script></body>)HTML";

// Reports from the frame that runs it, once, through that frame's own `app`.
const char kReportScript[] =
    "app.mouseover('report ' + (window === top ? 'top ' : 'frame ') + location.href + ' ' + typeof app + ' ' + app.hello());";

// Every kind of leaving calls `app` on its way out; the inner frame reads
// `app` for the first time there.
const char kLeavePage[] = R"HTML(<!doctype html><body><script>
function send(what) { app.mouseover(what + ' ' + app.hello()); }
['beforeunload', 'pagehide', 'unload'].forEach(function (type) {
  addEventListener(type, function () { send(type); });
});
var removed = document.createElement('iframe');
document.body.appendChild(removed);
removed.contentWindow.addEventListener('unload', function () { send('removed unload'); });
removed.remove();
</script>%INNER%</body>)HTML";

// Served from the other origin and put in the place of %INNER% in the page above. `app` is named
// only inside the handlers, so loading the frame does not touch it. There is no beforeunload
// handler here, hence two expected texts from this frame.
const char kLeaveInner[] = R"HTML(<!doctype html><script>
['pagehide', 'unload'].forEach(function (type) {
  addEventListener(type, function () { app.mouseover('inner ' + type + ' ' + app.hello()); });
});
</script>)HTML";

// New same-origin frames whose documents script writes: each written script
// reports from inside at once.
const char kWrittenPage[] = R"HTML(<!doctype html><body><script>
function writeInto(d, where) {
  d.open();
  d.write("<script>app.mouseover('" + where + " ' + typeof app + ' ' + app.hello())<\/script>");
  d.close();
}
function frame() { return document.body.appendChild(document.createElement('iframe')); }
writeInto(frame().contentDocument, 'contentDocument');
writeInto(frame().contentWindow.document, 'contentWindow');
frame();
writeInto(frames[frames.length - 1].document, 'indexed');
var outer = frame().contentDocument;
outer.open();
outer.write("<iframe></iframe><script>var d = frames[0].document; d.open(); " +
            "d.write('<script>app.mouseover(\"nested \" + typeof app + \" \" + app.hello())<\\/script>'); d.close();<\/script>");
outer.close();
var w = window.open('');
if (w) w.document.write("<script>app.mouseover('opened ' + typeof app + ' ' + app.hello())<\/script>");
addEventListener('load', function () {
  setTimeout(function () { writeInto(frame().contentDocument, 'late'); }, 0);
});
</script></body>)HTML";

QString JsLiteral(const QString& text) {
  QString out = "'";
  for (QChar c : text) out += QString("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
  return out + "'";
}

}  // namespace

// Two lifetimes meet here. The servers and their routes are set up once in initTestCase and stay
// unchanged, while the host, the client and the browser are made anew for each row and taken down
// in cleanup. A test that opens more than FBrowser and popups has to close the extra browser
// itself.
class AppExtensionTest : public QObject {
  Q_OBJECT

  HttpServer FMain, FOther;  // two origins: 127.0.0.1 on two ports
  // Serves the same kind of routes over TLS; its pages load because RecordingClient accepts the
  // certificate.
  HttpsServer FSecure;
  // The parent window of the browsers that Open creates. It has to outlive them, so cleanup
  // deletes it after asking them to close.
  QWidget* FHost = nullptr;
  // Handed to each browser that Open creates, and read by the helpers below. It is not released in
  // cleanup but replaced by the next init.
  std::shared_ptr<RecordingClient> FClient;
  // The browser under test, null until a test assigns it. Cleanup closes it, also after a failed
  // check.
  CefRefPtr<CefBrowser> FBrowser;

  // The frames' messages by where they came from, each as its kinds in order.
  QMap<QString, QStringList> Sequences() const {
    QMap<QString, QStringList> out;
    for (const Message& m : FClient->messages) {
      if (m.text.startsWith("probe "))
        out[m.text.mid(6)] << "probe";
      else if (m.text.startsWith("done "))
        out[m.text.mid(5)] << "done";
      else
        out[QJsonDocument::fromJson(m.text.toUtf8()).object().value("where").toString()] << "report";
    }
    return out;
  }

  // Parses the messages one by one and returns the first report of that frame. The "probe" and
  // "done" texts are not JSON, so they parse to an empty object and are passed over.
  QJsonObject ReportOf(const QString& where) const {
    for (const Message& m : FClient->messages) {
      const QJsonObject o = QJsonDocument::fromJson(m.text.toUtf8()).object();
      if (o.value("where").toString() == where) return o;
    }
    // An empty object yields empty strings and false, so comparisons with expected texts fail
    // instead of crashing.
    return {};
  }

  // Checks one frame's run of the check script, which must have finished: callers wait for its
  // "done" first. A failing check leaves this helper alone; the failure is recorded, and the
  // calling test goes on with its next line.
  void VerifyFrame(const QString& where) {
    // Exact equality shows that the script ran once in this frame and that its three calls arrived
    // in call order.
    QCOMPARE(Sequences().value(where), QStringList({"probe", "report", "done"}));
    const QJsonObject r = ReportOf(where);
    QCOMPARE(r.value("probeResult").toString(), QString("undefined"));
    // True only if `app` is a property with a getter and a setter and without a plain value.
    QVERIFY(r.value("accessor").toBool());
    QCOMPARE(r.value("app").toString(), QString("object"));
    QCOMPARE(r.value("hello").toString(), QString("function"));
    QCOMPARE(r.value("mouseover").toString(), QString("function"));
    QCOMPARE(r.value("greeting").toString(), QString(KGreeting));
    QCOMPARE(r.value("members").toString(), QString("hello,mouseover"));
    const QJsonObject bad = r.value("bad").toObject();
    // The count has to be checked first: over an empty object the loop below would pass without
    // having looked at anything.
    QCOMPARE(bad.size(), 10);
    // The script records 'undefined' only for a call that returned undefined without throwing; an
    // exception would read 'threw ...'. This covers `app.hello(1)` too, which must not answer with
    // the greeting.
    for (const QString& key : bad.keys()) QVERIFY2(bad.value(key).toString() == "undefined", qPrintable(key));
    // In ordinary script `app = 0` neither throws nor has an effect: 'ok', then the type and the
    // greeting read again after the assignment.
    QCOMPARE(r.value("assign").toString(), QString("ok object ") + KGreeting);
    // Strict code throws a TypeError when it assigns to an accessor without a setter, so 'ok' here
    // depends on the setter.
    QCOMPARE(r.value("strictAssign").toString(), QString("ok"));
    QCOMPARE(r.value("after").toString(), QString("function ") + KGreeting);
    // Looks at the messages of all frames, not just this one's: each is named mouseover and
    // carries exactly one string.
    for (const Message& m : FClient->messages) {
      QCOMPARE(m.name, QString("mouseover"));
      QCOMPARE(m.size, 1);
      QVERIFY(m.isString);
    }
  }

  // Returns as soon as the browser exists, before its page has loaded, so callers have to wait for
  // Loaded or for a message. The new browser fills the host and reports to the current FClient.
  // Closing it is up to the caller unless it is stored in FBrowser.
  CefRefPtr<CefBrowser> Open(const QString& url) {
    CefWindowInfo info;
    info.parent = FHost;
    info.bounds = FHost->rect();
    auto browser = CefBrowserHost_CreateBrowserSync(info, FClient, url, CefBrowserSettings());
    return browser;
  }

  // The texts of `wanted` that no message has carried yet.
  QStringList Missing(const QStringList& wanted) const {
    // Compares whole texts and ignores order, repeats and additional messages. With messages "a"
    // and "c", asking for "a" and "b" returns just "b". Tests that care about order or number
    // compare the list itself.
    QStringList out;
    for (const QString& w : wanted)
      if (std::none_of(FClient->messages.begin(), FClient->messages.end(), [&](const Message& m) { return m.text == w; }))
        out << w;
    return out;
  }

  // A null browser counts as not loaded, so a failed creation ends in the wait's timeout and not
  // in a null access.
  bool Loaded(const CefRefPtr<CefBrowser>& b) const { return b && FClient->loaded.contains(b->GetIdentifier()); }

  // Characters the page's channel holds (the module's test aid).
  static qint64 Held(const CefRefPtr<CefBrowser>& b) {
    using Fn = qint64 (*)(CefRefPtr<CefBrowser>);
    // Looked up once and kept for the process. The cast is unchecked, so the signature of `Fn`
    // must be changed together with that of the exported function.
    static const Fn held = reinterpret_cast<Fn>(EngineFixture::ModuleSymbol("cef_test_app_channel_held"));
    // Without the symbol the result is -2. The tests wait for exactly 0, so a missing test aid
    // fails them rather than passing unnoticed.
    return held ? held(b) : -2;
  }

 private slots:
  void initTestCase() {
    // The servers have to listen before the routes are filled, because the pages below embed the
    // servers' full addresses.
    QVERIFY(FMain.Listen());
    QVERIFY(FOther.Listen());
    QVERIFY(FSecure.Ready() && FSecure.Listen());
    // Each origin serves its own copy, since pages load '/check.js' relative to themselves and the
    // policy of csp.html admits scripts from 'self' alone. The cast gives the list a single
    // element type.
    for (HttpServer* s : {&FMain, &FOther, static_cast<HttpServer*>(&FSecure)}) s->Route("/check.js", HttpResponse::Text(kCheckScript, "application/javascript"));
    const QByteArray other = FOther.Url("/inner.html").toUtf8();
    const QByteArray check = FMain.Url("/check.js").toUtf8();
    // Three frames that run the script: the page itself, one from the other origin and a srcdoc
    // one, whose address reads about:srcdoc.
    FMain.Route("/frames.html",
                HttpResponse::Html("<!doctype html><body><script src='/check.js'></script>"
                                   "<iframe src='" + other + "'></iframe>"
                                   "<iframe srcdoc=\"<script src='" + check + "'></script>\"></iframe></body>"));
    FOther.Route("/inner.html", HttpResponse::Html("<!doctype html><script src='/check.js'></script>"));
    // Runs no check script itself, so the messages popupAndItsFrame counts can come from the popup
    // alone.
    FMain.Route("/opener.html", HttpResponse::Html("<!doctype html><script>window.open('/popup.html', 'p', 'width=400,height=300')</script>"));
    FMain.Route("/popup.html", HttpResponse::Html("<!doctype html><body><script src='/check.js'></script>"
                                                  "<iframe src='" + other + "'></iframe></body>"));
    HttpResponse csp = HttpResponse::Html("<!doctype html><script src='/check.js'></script><script>app.mouseover('inline')</script>");
    // With no connect-src of its own, the policy falls back to default-src 'none' for connections,
    // so this page may open none. The inline call is refused as well, because script-src lists
    // just 'self'.
    csp.headers << qMakePair(QByteArray("Content-Security-Policy"), QByteArray("default-src 'none'; script-src 'self'"));
    FMain.Route("/csp.html", csp);
    FSecure.Route("/secure.html", HttpResponse::Html("<!doctype html><script src='/check.js'></script>"));
    FMain.Route("/forge.html", HttpResponse::Html(kForgePage));
    // JavaScript unescapes the quotes, so the text sent is `<b>"Статус" & 状态</b>`. The tags belong
    // to the text and must arrive as they are.
    FMain.Route("/status.html", HttpResponse::Html("<!doctype html><script>app.mouseover('<b>\\\"Статус\\\" & 状态</b>')</script>"));
    // Closes itself right after the call, so the text has to get through while its window is going
    // away.
    FMain.Route("/status-popup.html",
                HttpResponse::Html("<!doctype html><script>app.mouseover('from the popup'); window.close()</script>"));
    FMain.Route("/blank.html", HttpResponse::Html("<!doctype html><title>blank</title>"));
    // The outer page sends nothing; its frame, the route of the same name on the other origin,
    // makes the calls.
    FMain.Route("/flood.html", HttpResponse::Html("<!doctype html><iframe src='" + FOther.Url("/flood.html").toUtf8() + "'></iframe>"));
    // The timeout's callback cannot run before the loop has returned, so "later" is the frame's
    // last message and marks the end of the flood.
    FOther.Route("/flood.html", HttpResponse::Html(
                                    "<!doctype html><script>"
                                    "for (var i = 0; i < 50000; i++) app.mouseover('m' + i);"
                                    "setTimeout(function () { app.mouseover('later ' + app.hello()); }, 0);"
                                    "</script>"));
    FMain.Route("/contexts.html", HttpResponse::Html(kContextsPage));
    FMain.Route("/report.js", HttpResponse::Text(kReportScript, "application/javascript"));
    FOther.Route("/report.js", HttpResponse::Text(kReportScript, "application/javascript"));
    // A sandbox without allow-same-origin gives the document an opaque origin, although its
    // address stays that of the server.
    HttpResponse sandboxed = HttpResponse::Html("<!doctype html><script src='/report.js'></script>");
    sandboxed.headers << qMakePair(QByteArray("Content-Security-Policy"),
                                   QByteArray("sandbox allow-scripts; default-src 'none'; script-src 'self'"));
    FMain.Route("/sandboxed.html", sandboxed);
    FMain.Route("/sandboxed-frame.html",
                HttpResponse::Html("<!doctype html><iframe sandbox='allow-scripts' srcdoc=\"<script src='" +
                                   FMain.Url("/report.js").toUtf8() + "'></script>\"></iframe>"));
    // No trusted-types policy may be created, so script cannot turn strings into code or markup by
    // that way, and connections are forbidden too.
    HttpResponse trusted = HttpResponse::Html("<!doctype html><script src='/report.js'></script>");
    trusted.headers << qMakePair(QByteArray("Content-Security-Policy"),
                                 QByteArray("require-trusted-types-for 'script'; trusted-types 'none'; connect-src 'none'"));
    FMain.Route("/trusted-types.html", trusted);
    // The frame's address contains the other server's port, so it is filled in here and not
    // written in the constant.
    FMain.Route("/leave.html", HttpResponse::Html(QByteArray(kLeavePage).replace(
                                   "%INNER%", "<iframe src='" + FOther.Url("/leave-inner.html").toUtf8() + "'></iframe>")));
    FOther.Route("/leave-inner.html", HttpResponse::Html(kLeaveInner));
    FMain.Route("/written.html", HttpResponse::Html(kWrittenPage));
    // Five cross-origin frames, of this page's site and of another, flood
    // the channel while the page reports each frame it paints.
    QByteArray floods;
    for (int k = 0; k < 5; ++k)
      floods += "<iframe src='" + FOther.Url(QString("/flood-frame.html#%1").arg(k), k < 3 ? "127.0.0.1" : "localhost").toUtf8() + "'></iframe>";
    // Asks for the next animation frame in each callback and sends that frame's time in
    // milliseconds, from which the test works out the gaps.
    FMain.Route("/floods.html", HttpResponse::Html("<!doctype html><body><script>"
                                                   "requestAnimationFrame(function paint(t) {"
                                                   "  app.mouseover('paint ' + t); requestAnimationFrame(paint); });"
                                                   "</script>" + floods + "</body>"));
    // Each text has about 1,000 characters, for example "flood 0 0 " plus 990 x. A frame thus
    // offers some 20 million characters, and the five together some 100 million.
    FOther.Route("/flood-frame.html", HttpResponse::Html("<!doctype html><script>"
                                                        "var k = location.hash.slice(1), t = 'x'.repeat(990);"
                                                        "for (var i = 0; i < 20000; i++) app.mouseover('flood ' + k + ' ' + i + ' ' + t);"
                                                        "</script>"));
  }

  // Runs before each data row, not just before each test function. The new client is what makes
  // message counts start at zero.
  void init() {
    FHost = new QWidget;
    FHost->resize(800, 600);
    FHost->show();
    FClient = std::make_shared<RecordingClient>();
  }

  void cleanup() {
    // `created` holds the opened browser as well; the check on IsPopup leaves it to the next step.
    // True forces the close, so a page's beforeunload handler cannot hold it up.
    for (const auto& b : FClient->created)
      if (b->IsPopup()) b->GetHost()->CloseBrowser(true);
    if (FBrowser) FBrowser->GetHost()->CloseBrowser(true);
    // The reference goes before the host widget does, so the next row cannot pick up a browser
    // whose window is gone.
    FBrowser.reset();
    delete FHost;
    FHost = nullptr;
    // Runs the event loop once, so that events already queued by the closing are handled before
    // the next row begins.
    QTest::qWait(0);
  }

  void everyFrameOfAPage() {
    FBrowser = Open(FMain.Url("/frames.html"));
    QVERIFY(FBrowser);
    // Not handled on the page side: it never comes back to the client.
    auto toRenderer = CefProcessMessage_Create("mouseover");
    // If this came back to the client, its text would be filed under the empty key and the check
    // for three sequences below would find a fourth.
    toRenderer->GetArgumentList()->SetString(0, "to the renderer");
    FBrowser->SendProcessMessage(PID_RENDERER, toRenderer);
    const QString top = "top " + FMain.Url("/frames.html");
    const QString crossOrigin = "frame " + FOther.Url("/inner.html");
    const QString srcdoc = "frame about:srcdoc";
    // "done" is the last call of the script and messages keep their order, so once it is there the
    // probe and the report are there too.
    EVENT_TRY_VERIFY_WITH_TIMEOUT(Sequences().value(top).contains("done") && Sequences().value(crossOrigin).contains("done") &&
                                 Sequences().value(srcdoc).contains("done"),
                             15000);
    for (const QString& where : {top, crossOrigin, srcdoc}) VerifyFrame(where);
    QCOMPARE(Sequences().size(), 3);
    // Frames of another origin report under the id of the browser that shows the page, not under
    // one of their own.
    for (const Message& m : FClient->messages) QCOMPARE(m.browserId, FBrowser->GetIdentifier());
  }

  void popupAndItsFrame() {
    FBrowser = Open(FMain.Url("/opener.html"));
    const QString top = "top " + FMain.Url("/popup.html");
    const QString crossOrigin = "frame " + FOther.Url("/inner.html");
    EVENT_TRY_VERIFY_WITH_TIMEOUT(Sequences().value(top).contains("done") && Sequences().value(crossOrigin).contains("done"),
                             15000);
    VerifyFrame(top);
    VerifyFrame(crossOrigin);
    // Just the popup and its frame; the opener has sent nothing.
    QCOMPARE(Sequences().size(), 2);
    CefRefPtr<CefBrowser> popup;
    for (const auto& b : FClient->created)
      if (b->IsPopup()) popup = b;
    // Has to stand before the lines that use the popup: the loop leaves it null if no popup was
    // created.
    QVERIFY(popup);
    QVERIFY(popup->GetIdentifier() != FBrowser->GetIdentifier());
    // Sent through the popup's own browser, to the opener's client.
    for (const Message& m : FClient->messages) {
      QCOMPARE(m.browserId, popup->GetIdentifier());
      QVERIFY(m.popup);
    }
  }

  void strictContentSecurityPolicy() {
    FBrowser = Open(FMain.Url("/csp.html"));
    const QString top = "top " + FMain.Url("/csp.html");
    EVENT_TRY_VERIFY_WITH_TIMEOUT(Sequences().value(top).contains("done"), 15000);
    VerifyFrame(top);
    // Probe, report and done; the inline call would have been the fourth.
    QCOMPARE(FClient->messages.size(), 3);  // the inline script never ran
  }

  // The game's pages are https: the channel is no mixed content.
  void securePage() {
    // Gets past the server's certificate by RecordingClient's OnCertificateError.
    FBrowser = Open(FSecure.Url("/secure.html"));
    const QString top = "top " + FSecure.Url("/secure.html");
    EVENT_TRY_VERIFY_WITH_TIMEOUT(Sequences().value(top).contains("done"), 15000);
    VerifyFrame(top);
    QCOMPARE(Sequences().size(), 1);
  }

  // Pages of the scheme `local` and their frames have `app` too.
  void localPageAndItsFrame() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QList<QPair<QString, QByteArray>> files = {
        {"check.js", kCheckScript},
        {"page.html", "<!doctype html><body><script src='check.js'></script><iframe src='inner.html'></iframe></body>"},
        {"inner.html", "<!doctype html><script src='check.js'></script>"}};
    for (const auto& f : files) {
      // The file is closed at the end of each pass, so its content is on disk before the browser
      // opens the page.
      QFile file(dir.filePath(f.first));
      QVERIFY(file.open(QIODevice::WriteOnly) && file.write(f.second) == f.second.size());
    }
    // The closing slash makes this a folder address to which file names can be appended. The
    // page's own `location.href` must spell it the same way, since it is compared as text below.
    const QString folder = file_scheme::LocalUrlFromPath(QFile::encodeName(dir.path()) + "/");
    FBrowser = Open(folder + "page.html");
    const QString top = "top " + folder + "page.html", inner = "frame " + folder + "inner.html";
    EVENT_TRY_VERIFY_WITH_TIMEOUT(Sequences().value(top).contains("done") && Sequences().value(inner).contains("done"), 15000);
    VerifyFrame(top);
    VerifyFrame(inner);
    QCOMPARE(Sequences().size(), 2);
  }

  // Pages whose policy would stop the channel: the program's own listing and
  // not-found page (the test command's script runs there), a local page and
  // its frame that may connect nowhere; http pages sandboxed or with trusted
  // types enforced, and a sandboxed frame.
  void everyPolicy_data() {
    // %F stands for the temporary folder's address, which does not exist yet when the rows are
    // built, and %H for the root of the http server; everyPolicy fills in both.
    QTest::addColumn<QString>("page");     // a local file name, "/" + http path, or "listing"
    QTest::addColumn<QStringList>("from");  // where reports must come from
    QTest::newRow("local listing") << "listing" << QStringList{"top %F"};
    QTest::newRow("local not-found page") << "missing.html" << QStringList{"top %Fmissing.html"};
    QTest::newRow("local, connect-src 'none'") << "closed.html" << QStringList{"top %Fclosed.html", "frame %Finner.html"};
    QTest::newRow("http, sandbox policy") << "/sandboxed.html" << QStringList{"top %Hsandboxed.html"};
    QTest::newRow("http, sandboxed frame") << "/sandboxed-frame.html" << QStringList{"frame about:srcdoc"};
    QTest::newRow("http, trusted types") << "/trusted-types.html" << QStringList{"top %Htrusted-types.html"};
  }

  void everyPolicy() {
    QFETCH(QString, page);
    QFETCH(QStringList, from);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Placed ahead of the script tag in both files, so the policy is in force before the report
    // script runs.
    const QByteArray closed = "<meta http-equiv='Content-Security-Policy' content=\"connect-src 'none'\">";
    const QList<QPair<QString, QByteArray>> files = {
        {"report.js", kReportScript},
        {"closed.html", "<!doctype html>" + closed + "<body><script src='report.js'></script><iframe src='inner.html'></iframe>"},
        {"inner.html", "<!doctype html>" + closed + "<script src='report.js'></script>"}};
    for (const auto& f : files) {
      QFile file(dir.filePath(f.first));
      QVERIFY(file.open(QIODevice::WriteOnly) && file.write(f.second) == f.second.size());
    }
    const QString folder = file_scheme::LocalUrlFromPath(QFile::encodeName(dir.path()) + "/");
    // A leading slash selects the http server and "listing" the folder itself; other names are
    // files in the folder. "missing.html" is not among the files written above, which is what
    // brings up the not-found page.
    const QString url = page.startsWith('/') ? FMain.Url(page) : page == "listing" ? folder : folder + page;
    FBrowser = Open(url);
    // Has to come before the injected script, which would otherwise run in a document that the
    // page is about to replace.
    EVENT_TRY_VERIFY_WITH_TIMEOUT(Loaded(FBrowser), 15000);
    if (page == "listing" || page == "missing.html")  // pages without a script of their own
      FBrowser->GetMainFrame()->ExecuteJavaScript(kReportScript, "about:blank", 0);
    QStringList wanted;
    // `w` is a copy because replace changes it in place. "top %Fclosed.html" becomes "report top
    // ", the folder's address, "closed.html object " and the greeting.
    for (QString w : from) wanted << "report " + w.replace("%F", folder).replace("%H", FMain.Url("/")) + " object " + KGreeting;
    QStringList missing;
    // The condition is evaluated again on each try, and the assignment inside it keeps the last
    // result, so a timeout names the texts that are still missing.
    EVENT_TRY_VERIFY2_WITH_TIMEOUT((missing = Missing(wanted)).isEmpty(), qPrintable("missing: " + missing.join(", ")), 15000);
  }

  // Leaving a page, its frames and a removed frame still reach the client,
  // hello still answers, also where `app` is first read on the way out.
  void pageDismissal() {
    FBrowser = Open(FMain.Url("/leave.html"));
    // The handlers must be in place and the inner frame loaded before the page is left.
    EVENT_TRY_VERIFY_WITH_TIMEOUT(Loaded(FBrowser), 15000);
    FBrowser->GetMainFrame()->LoadURL(FMain.Url("/blank.html"));
    QStringList wanted;
    // The removed frame goes while the page is still loading; the other five texts are sent
    // because of LoadURL. The greeting at the end of each shows that hello answered at that
    // moment.
    for (const char* what : {"removed unload", "beforeunload", "pagehide", "unload", "inner pagehide", "inner unload"})
      wanted << QString(what) + " " + KGreeting;
    QStringList missing;
    EVENT_TRY_VERIFY2_WITH_TIMEOUT((missing = Missing(wanted)).isEmpty(), qPrintable("missing: " + missing.join(", ")), 15000);
    for (const Message& m : FClient->messages) QCOMPARE(m.browserId, FBrowser->GetIdentifier());
  }

  // A script in a document written into a new frame runs as it is written.
  void writtenFramesAtOnce() {
    FBrowser = Open(FMain.Url("/written.html"));
    QStringList wanted;
    // Each name is one way to reach a new frame's or window's document; "late" is made after the
    // page's load event. The written script names itself, so a missing text tells which way
    // failed.
    for (const char* where : {"contentDocument", "contentWindow", "indexed", "nested", "opened", "late"})
      wanted << QString(where) + " object " + KGreeting;
    QStringList missing;
    EVENT_TRY_VERIFY2_WITH_TIMEOUT((missing = Missing(wanted)).isEmpty(), qPrintable("missing: " + missing.join(", ")), 15000);
  }

  void pageCannotForgeOrWatch() {
    FBrowser = Open(FMain.Url("/forge.html"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(Sequences().value("forge").contains("done"), 15000);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(Loaded(FBrowser), 15000);  // the fetches and images have ended
    // The page sends no "probe", so two kinds are expected here, not three.
    QCOMPARE(Sequences().value("forge"), QStringList({"report", "done"}));
    // "after spies", the report and "done forge". A forged call that got through would add a
    // fourth message.
    QCOMPARE(FClient->messages.size(), 3);
    QCOMPARE(FClient->messages.first().text, QString("after spies"));
    const QJsonObject r = ReportOf("forge");
    // Checked before the rest: in an empty report the later fields would read as empty or false
    // and pass.
    QCOMPARE(r.value("greeting").toString(), QString(KGreeting));
    QCOMPARE(r.value("answered").toArray(), QJsonArray());
    // The page tries twelve addresses, three fixed, eight with a counter and one more. Each
    // synchronous request has to throw, so `refused` is 12 and `answered` stays empty.
    QCOMPARE(r.value("refused").toInt(), r.value("guesses").toInt());
    // Empty if no replaced function was handed the channel's texts and none of the replaced
    // getters, the constructor or Math.random was called while `app` was in use.
    QCOMPARE(r.value("seen").toArray(), QJsonArray());
    QCOMPARE(r.value("secretInSource").toBool(), false);
  }

  // The real main window shows what pages of its browser and of its popups send.
  void mainWindowStatusText() {
    // Works with the program's own form and its browser, so FClient records nothing here; the
    // result is read from the form.
    TMainForm* form = EngineFixture::CreateMainForm();
    QCOMPARE(EngineFixture::LoadAndWait(form, FMain.Url("/status.html")), 200);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(form->StatusText(), QString::fromUtf8("<b>\"Статус\" & 状态</b>"), 15000);
    form->crm->Browser()->GetMainFrame()->ExecuteJavaScript(
        "window.open('/status-popup.html', 'status', 'width=300,height=200')", "about:blank", 0);
    // The popup's text has to replace the one that the main page left there.
    EVENT_TRY_COMPARE_WITH_TIMEOUT(form->StatusText(), QString("from the popup"), 15000);
    delete form;
  }

  // Calls that return nothing do not wait for the native side, yet each one
  // is one message, in call order, with hello's answer still synchronous
  // between them and bad calls among them still sending nothing.
  void tightLoopArrivesInOrder() {
    FBrowser = Open(FMain.Url("/blank.html"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(Loaded(FBrowser), 15000);
    // Each of the 1,000 turns makes a good call and one with a number, which must send nothing.
    // Ten turns, those with i divisible by 100, also collect a greeting. One text of 2.4 million
    // units and a summary follow, so 1,002 messages are due.
    FBrowser->GetMainFrame()->ExecuteJavaScript(
        QString("var g = [];"
                "for (var i = 0; i < 1000; i++) {"
                "  app.mouseover('m' + i); app.mouseover(i);"
                "  if (i % 100 == 0) g.push(app.hello());"
                "}"
                "app.mouseover(") + JsLiteral(QString(QChar(0xD800)) + "x") + ".repeat(1200000));"
        "app.mouseover('hello ' + g.join() + ' ' + app.hello(1));",
        "about:blank", 0);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(FClient->messages.size(), 1002, 60000);
    for (int i = 0; i < 1000; ++i) QCOMPARE(FClient->messages[i].text, QString("m%1").arg(i));
    // A plain comparison, because QCOMPARE would try to print texts of this size if they differed.
    QVERIFY(FClient->messages[1000].text == (QString(QChar(0xD800)) + "x").repeated(1200000));
    QStringList greetings;
    for (int i = 0; i < 10; ++i) greetings << KGreeting;
    // `g.join()` puts commas between the ten greetings, and `app.hello(1)` adds the word
    // undefined.
    QCOMPARE(FClient->messages[1001].text, "hello " + greetings.join(',') + " undefined");
    for (const Message& m : FClient->messages) QCOMPARE(m.browserId, FBrowser->GetIdentifier());
  }

  // A page that leaves at once loses none of the calls it made before.
  void navigationAfterABurst() {
    FBrowser = Open(FMain.Url("/blank.html"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(Loaded(FBrowser), 15000);
    FBrowser->GetMainFrame()->ExecuteJavaScript(
        "for (var i = 0; i < 1000; i++) app.mouseover('m' + i); location.href = '/status.html';", "about:blank", 0);
    // 1,000 calls of the old page and one of the new, which must come after them.
    EVENT_TRY_COMPARE_WITH_TIMEOUT(FClient->messages.size(), 1001, 30000);
    for (int i = 0; i < 1000; ++i) QCOMPARE(FClient->messages[i].text, QString("m%1").arg(i));
    QCOMPARE(FClient->messages[1000].text, QString::fromUtf8("<b>\"Статус\" & 状态</b>"));
  }

  // How many of a tight loop's calls `prefix + i` (i < total) arrived: a
  // first run in order, then the last one, into which those beyond the
  // bound were merged. -1 when they arrived otherwise.
  int Bounded(const QString& prefix, int total) const {
    QVector<int> got;
    // Takes the number after the prefix up to the next space: 42 from "m42", 17 from "flood 3 17
    // xxx" with the prefix "flood 3 ".
    for (const Message& m : FClient->messages)
      if (m.text.startsWith(prefix)) got << m.text.mid(prefix.size()).section(' ', 0, 0).toInt();
    const int run = got.size() - 1;
    for (int i = 0; i < run; ++i)
      if (got[i] != i) return -1;
    // If calls 0 to 4999 and then 49999 arrived out of 50000, the result is 5000. If nothing was
    // merged it is total - 1, which is why callers also ask for less than that. With no match
    // `run` is -1, and the test on it keeps last() away from an empty list.
    return run >= 0 && got.last() == total - 1 ? run : -1;
  }

  // A cross-origin ad floods the channel: a burst arrives in order, the calls
  // beyond it merge into the last one, the client lives and calls made
  // afterwards still arrive; nothing stays held.
  void floodFromACrossOriginFrame() {
    FBrowser = Open(FMain.Url("/flood.html"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!FClient->messages.isEmpty() && FClient->messages.last().text == QString("later ") + KGreeting,
                                  120000);
    const int run = Bounded("m", 50000);
    // At least 4,000 calls arrive one by one, and fewer than 49,999, so that some really were
    // merged.
    QVERIFY2(run >= 4000 && run < 49999, qPrintable(QString::number(run)));
    // The run, the merged last call and "later".
    QCOMPARE(FClient->messages.size(), run + 2);
    // Runs in the top page, not in the frame that flooded, and shows that the channel still
    // carries calls.
    FBrowser->GetMainFrame()->ExecuteJavaScript("app.mouseover('after')", "about:blank", 0);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(FClient->messages.last().text, QString("after"), 15000);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(Held(FBrowser), qint64(0), 15000);
  }

  // Five frames flood with long texts: the page goes on painting and its
  // calls go on arriving meanwhile; each frame's calls beyond the bound merge
  // into its last.
  void pagePaintsThroughFloods() {
    FBrowser = Open(FMain.Url("/floods.html"));
    // The same tail as the frame's 'x'.repeat(990); the texts are compared whole, so both lengths
    // must change together.
    const QString t(990, 'x');
    auto lastFlood = [&] {
      int last = -1;
      for (int i = 0; i < FClient->messages.size(); ++i)
        if (FClient->messages[i].text.startsWith("flood ")) last = i;
      return last;
    };
    auto floodsDone = [&] {
      for (int k = 0; k < 5; ++k)
        if (Missing({QString("flood %1 19999 %2").arg(k).arg(t)}).size()) return false;
      return true;
    };
    EVENT_TRY_VERIFY_WITH_TIMEOUT(floodsDone(), 120000);
    // A frame painted after the floods.
    EVENT_TRY_VERIFY_WITH_TIMEOUT(FClient->messages.last().text.startsWith("paint ") && lastFlood() < FClient->messages.size() - 1,
                                  30000);
    double previous = -1, widest = 0;
    int painted = 0;
    for (const Message& m : FClient->messages) {
      if (!m.text.startsWith("paint ")) continue;
      const double at = m.text.mid(6).toDouble();
      // The first paint has no predecessor, which the -1 marks. Times of 100, 116 and 150 give
      // gaps of 16 and 34, so the widest is 34.
      if (previous >= 0) widest = std::max(widest, at - previous);
      previous = at;
      ++painted;
    }
    // Not a speed figure (the bench has those): a page that stops painting
    // for the flood's length shows gaps of seconds.
    const QString figures = QString("%1 frames painted, the widest gap %2 ms").arg(painted).arg(widest);
    qInfo("%s", qPrintable(figures));
    QVERIFY2(widest < 2000, qPrintable(figures));
    for (int k = 0; k < 5; ++k) {
      // The prefix contains the frame's number, so each frame's order is judged by itself, however
      // the five are interleaved.
      const int run = Bounded(QString("flood %1 ").arg(k), 20000);
      QVERIFY2(run >= 4000 && run < 19999, qPrintable(QString("frame %1: %2").arg(k).arg(run)));
    }
    EVENT_TRY_COMPARE_WITH_TIMEOUT(Held(FBrowser), qint64(0), 15000);
  }

  // A call arrives whole or not at all; what a page may hold is its own and
  // comes back when the call is done.
  void largeTexts_data() {
    QTest::addColumn<QString>("unit");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("whole");  // false: refused whole
    // Five units: an unpaired surrogate, two non-Latin letters, x and an angle bracket. A count of
    // 1,000,000 makes 5 million units, 3,500,000 makes 17.5 million. The latter is refused
    // although 40 million plain ones pass, since the size counts as written out for the channel.
    const QString mixed = QString(QChar(0xD800)) + QString::fromUtf8("ä中") + "x<";
    QTest::newRow("5 M plain") << "a" << 5000000 << true;
    QTest::newRow("5 M non-Latin and lone surrogates") << mixed << 1000000 << true;
    QTest::newRow("40 M plain") << "b" << 40000000 << true;
    QTest::newRow("70 M plain, more than a page may hold") << "c" << 70000000 << false;
    QTest::newRow("17.5 M non-Latin, more once written out") << mixed << 3500000 << false;
  }

  void largeTexts() {
    QFETCH(QString, unit);
    QFETCH(int, count);
    QFETCH(bool, whole);
    FBrowser = Open(FMain.Url("/blank.html"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(Loaded(FBrowser), 15000);
    // The refused call must not throw, or the two calls after it in the same script would not run.
    // The closing 3 million characters show that the page can send a large text again afterwards.
    FBrowser->GetMainFrame()->ExecuteJavaScript(
        "app.mouseover(" + JsLiteral(unit) + ".repeat(" + QString::number(count) +
            ")); app.mouseover('end'); app.mouseover('d'.repeat(3000000))",
        "about:blank", 0);
    // A refused text sends nothing, not even a part, so "end" is then the first of two messages.
    EVENT_TRY_COMPARE_WITH_TIMEOUT(FClient->messages.size(), whole ? 3 : 2, 120000);
    if (whole) {
      QCOMPARE(FClient->messages.first().text.size(), unit.size() * count);
      QVERIFY(FClient->messages.first().text == unit.repeated(count));
    }
    QCOMPARE(FClient->messages[whole ? 1 : 0].text, QString("end"));
    QVERIFY(FClient->messages.last().text == QString(3000000, 'd'));
    // What was held for the calls must be given back, for refused texts as well as for delivered
    // ones.
    EVENT_TRY_COMPARE_WITH_TIMEOUT(Held(FBrowser), qint64(0), 15000);
  }

  // Two pages each send more than half of what one page may hold, at once.
  void budgetsArePerPage() {
    FBrowser = Open(FMain.Url("/blank.html"));
    auto second = Open(FMain.Url("/blank.html"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(Loaded(FBrowser) && Loaded(second), 15000);
    // Together 80 million characters, more than the 70 million that largeTexts sees refused for a
    // single page. Both arrive only if each page has its own allowance.
    for (const auto& b : {FBrowser, second})
      b->GetMainFrame()->ExecuteJavaScript("app.mouseover('e'.repeat(40000000))", "about:blank", 0);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(FClient->messages.size(), 2, 120000);
    for (const Message& m : FClient->messages) QCOMPARE(m.text.size(), 40000000);
    QVERIFY(FClient->messages[0].browserId != FClient->messages[1].browserId);
    // Cleanup closes FBrowser and popups, and this browser is neither.
    second->GetHost()->CloseBrowser(true);
  }

  void windowsWithoutAScriptOfTheirOwn() {
    FBrowser = Open(FMain.Url("/contexts.html"));
    // The last word is the type of the getter of `app`, read inside the window; the "javascript"
    // frame writes the word out itself.
    const QString expected = QString(" object ") + KGreeting + " function";
    QStringList wanted;
    // Nine ways to come by a window; "late" and "rewritten" are made after the page's load event.
    for (const char* where : {"parsed", "made", "nested", "written", "javascript", "opened", "indexed", "late", "rewritten"})
      wanted << where + expected;
    QStringList missing;
    EVENT_TRY_VERIFY2_WITH_TIMEOUT((missing = Missing(wanted)).isEmpty(), qPrintable("missing: " + missing.join(", ")), 15000);
  }

  void exactTexts_data() {
    QTest::addColumn<QString>("expression");  // script that yields the text
    QTest::addColumn<QString>("expected");
    const QList<QPair<const char*, QString>> texts = {
        {"empty", ""},
        {"plain", "plain"},
        {"quotes", "\"double\" 'single' `back`"},
        {"angle brackets", "<a href=\"x\">&amp;</a><script>alert(1)</script>"},
        {"non-Latin", QString::fromUtf8("Привет, мир · 世界 · مرحبا · שלום · 🎮")},
        {"control characters", "line\nbreak\r\ttab\\backslash"},
        {"NUL", QString(QChar(0)) + "nul" + QChar(0)},
        {"channel's own signs", "~0041 %41 + ? # / . .. ~ & = ;"},
        {"lone surrogates", QString(QChar(0xD800)) + "lone high" + QChar(0xDFFF) + QChar(0xDBFF)},
        {"non-characters", QString(QChar(0xFFFE)) + QChar(0xFEFF) + QChar(0x200B)},
    };
    // One string gives both columns, as a script literal and as the expected text, so the two
    // cannot drift apart.
    for (const auto& t : texts) QTest::newRow(t.first) << JsLiteral(t.second) << t.second;
    // Eight units, as the emoji takes two; 400,000 repeats make 3.2 million. The repeating is left
    // to the script, which keeps its source short.
    const QString unit = QString::fromUtf8("aä中") + QChar(0xD83D) + QChar(0xDE00) + "<>\"";
    QTest::newRow("3.2 million units") << JsLiteral(unit) + ".repeat(400000)" << unit.repeated(400000);
  }

  void exactTexts() {
    QFETCH(QString, expression);
    QFETCH(QString, expected);
    FBrowser = Open(FMain.Url("/blank.html"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(Loaded(FBrowser), 15000);
    FBrowser->GetMainFrame()->ExecuteJavaScript("app.mouseover(" + expression + "); app.mouseover('end')", "about:blank", 0);
    // The text and "end": an empty text is still one message, and a long one is not split into
    // several.
    EVENT_TRY_COMPARE_WITH_TIMEOUT(FClient->messages.size(), 2, 60000);
    const Message m = FClient->messages.first();
    QCOMPARE(m.name, QString("mouseover"));
    QCOMPARE(m.size, 1);
    QVERIFY(m.isString);
    // The length goes first because it gives a readable failure; the contents below are compared
    // without being printed, as they can be millions of units long.
    QCOMPARE(m.text.size(), expected.size());
    QVERIFY(m.text == expected);
    QCOMPARE(FClient->messages.last().text, QString("end"));
  }
};

KARVESTA_ENGINE_TEST_MAIN(AppExtensionTest)

#include "app_extension_test.moc"
