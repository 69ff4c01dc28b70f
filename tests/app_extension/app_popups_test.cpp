// `app` in popups as players meet them: many in a row, opened by real clicks
// and closed by the window manager or by script, then a burst at once; each
// popup, its cross-origin inner frame and afterwards the opener's own frames
// keep a working `app`.
#include <QSet>
#include <QTest>
#include <QWidget>

#include "engine/cef.h"
#include "engine_fixture.h"
#include "event_wait.h"
#include "http_server.h"
#include "page/render_process.h"
#include "x_input.h"

namespace {

constexpr int kWait = 20000;

class RecordingClient : public CefClient {
 public:
  QStringList texts;
  QVector<CefRefPtr<CefBrowser>> created;
  QSet<int> closed;
  QVector<int> loaded;

  bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage> message) override {
    texts << message->GetArgumentList()->GetString(0);
    return true;
  }
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override { created << browser; }
  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override { closed << browser->GetIdentifier(); }
  void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int) override {
    if (frame && frame->IsMain()) loaded << browser->GetIdentifier();
  }
};

// Reports "ok <where>" only when both functions work in this context.
const char kReport[] =
    "<script>var w = (window === top ? 'top ' : 'frame ') + location.pathname + location.search;"
    "app.mouseover((typeof app.mouseover === 'function' && app.hello() === '%1' ? 'ok ' : 'bad ') + w);</script>";

}  // namespace

class AppPopupsTest : public QObject {
  Q_OBJECT

  HttpServer FMain, FOther;
  QWidget* FHost = nullptr;
  std::shared_ptr<RecordingClient> FClient;
  CefRefPtr<CefBrowser> FBrowser;

  QByteArray Report() const { return QByteArray(kReport).replace("%1", KGreeting); }

  // Both contexts of popup `n` have reported.
  bool PopupOk(const QString& n) const {
    return FClient->texts.contains("ok top /popup.html?n=" + n) && FClient->texts.contains("ok frame /inner.html?n=" + n);
  }

  CefRefPtr<CefBrowser> WaitForPopup(int before) {
    if (!EventWait::Until([&] { return FClient->created.size() > before; }, kWait)) return nullptr;
    return FClient->created.size() > before ? FClient->created.last() : nullptr;
  }

 private slots:
  void initTestCase() {
    QVERIFY(FMain.Listen());
    QVERIFY(FOther.Listen());
    // The popup's inner frame names itself after its popup.
    FMain.Route("/popup.html", [this](const HttpRequest& r) {
      return HttpResponse::Html("<!doctype html><body>" + Report() + "<iframe src='" +
                                FOther.Url("/inner.html?" + r.query).toUtf8() + "'></iframe></body>");
    });
    FOther.Route("/inner.html", HttpResponse::Html("<!doctype html>" + Report()));
    // One link over the whole page; each click opens the next number.
    FMain.Route("/links.html", HttpResponse::Html(
                                   "<!doctype html><body style='margin:0'><a id=l target=_blank href='#' "
                                   "style='display:block;width:100vw;height:100vh' "
                                   "onclick=\"this.href = '/popup.html?n=' + (++window.n)\">open</a>"
                                   "<script>window.n = 0</script></body>"));
    FMain.Route("/frames.html", [this](const HttpRequest& r) {
      return HttpResponse::Html("<!doctype html><body>" + Report() + "<iframe src='" +
                                FOther.Url("/inner.html?" + r.query).toUtf8() + "'></iframe></body>");
    });
  }

  void init() {
    FHost = new QWidget;
    FHost->resize(600, 400);
    FHost->show();
    FClient = std::make_shared<RecordingClient>();
    CefWindowInfo info;
    info.parent = FHost;
    info.bounds = FHost->rect();
    FBrowser = CefBrowserHost_CreateBrowserSync(info, FClient, FMain.Url("/links.html"), CefBrowserSettings());
    QVERIFY(FBrowser);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(FClient->loaded.contains(FBrowser->GetIdentifier()), kWait);
  }

  void cleanup() {
    for (const auto& b : FClient->created)
      if (b->IsPopup() && !FClient->closed.contains(b->GetIdentifier())) b->GetHost()->CloseBrowser(true);
    FBrowser->GetHost()->CloseBrowser(true);
    FBrowser.reset();
    delete FHost;
    FHost = nullptr;
  }

  void twentyPopups() {
    // Twelve in turn: a real click opens each, the window manager's close
    // command (Alt+F4) or the page's own window.close() ends it.
    for (int i = 1; i <= 12; ++i) {
      const int before = FClient->created.size();
      QVERIFY(XInput::Click(FHost->winId(), 200, 150));
      auto popup = WaitForPopup(before);
      QVERIFY2(popup, qPrintable(QString("popup %1 did not open").arg(i)));
      EVENT_TRY_VERIFY2_WITH_TIMEOUT(PopupOk(QString::number(i)), qPrintable(QString("popup %1: %2").arg(i).arg(FClient->texts.join(" | "))), kWait);
      const int id = popup->GetIdentifier();
      if (i % 2) {
        const QString window = QString::number(popup->GetHost()->GetWindowHandle());
        QVERIFY(XInput::Run("xdotool", {"windowactivate", "--sync", window}));
        QVERIFY(XInput::Run("xdotool", {"key", "--clearmodifiers", "alt+F4"}));
      } else {
        popup->GetMainFrame()->ExecuteJavaScript("window.close()", "about:blank", 0);
      }
      EVENT_TRY_VERIFY_WITH_TIMEOUT(FClient->closed.contains(id), kWait);
    }
    // Eight at once, left open.
    const int before = FClient->created.size();
    FBrowser->GetMainFrame()->ExecuteJavaScript(
        "for (var i = 1; i <= 8; i++) window.open('/popup.html?n=b' + i, 'b' + i, 'width=300,height=200')",
        "about:blank", 0);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(FClient->created.size(), before + 8, kWait);
    for (int i = 1; i <= 8; ++i)
      EVENT_TRY_VERIFY2_WITH_TIMEOUT(PopupOk("b" + QString::number(i)), qPrintable(FClient->texts.join(" | ")), kWait);
    // The opener's own frames after all that.
    FBrowser->GetMainFrame()->LoadURL(FMain.Url("/frames.html?n=after"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(FClient->texts.contains("ok top /frames.html?n=after") &&
                                 FClient->texts.contains("ok frame /inner.html?n=after"),
                             kWait);
    for (const QString& t : FClient->texts) QVERIFY2(t.startsWith("ok "), qPrintable(t));
  }
};

KARVESTA_ENGINE_TEST_MAIN(AppPopupsTest)

#include "app_popups_test.moc"
