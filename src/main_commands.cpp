// Test and help commands.
#include "engine/chromium.h"
#include "main.h"

namespace {

// Carries out the form's test and help commands on the main browser. The handlers that need a
// frame or host fetch it afresh through MainFrameOf or HostOf and do nothing when there is none;
// the two help pages go straight to crm->Load. Source and text come back through a TPageVisitor,
// whose Visit wraps them with EscapedPage and loads the result into the main frame, replacing the
// page shown there.
const char kSourceHead[] = "<html><body>Source:<pre>";
const char kTextHead[] = "<html><body>Text:<pre>";
const char kPageTail[] = "</pre></body></html>";
const char kScriptUrl[] = "about:blank";
const char kTestScript[] = "alert('JavaScript execute works!');";
// getpath climbs through parentNode and puts each parent in front, so hovering over the body
// itself reports "<#document><HTML><BODY>".
const char kDomHookScript[] =
    "document.body.addEventListener(\"mouseover\", function(evt){function getpath(n){var ret = \"<\" + n.nodeName "
    "+ \">\";if (n.parentNode){return getpath(n.parentNode) + ret} else return ret};app.mouseover(getpath(evt.target))"
    "})";
const char kDocumentationPage[] = "http://doc.qt.io/qt-5/qtwebengine-index.html";
const char kDiscussionPage[] = "https://forum.qt.io/category/45/qtwebengine";
constexpr double kZoomStep = 0.5;

// One pass over the text: pages of many megabytes convert in linear time.
QString EscapedPage(const char* head, const QString& text) {
  const QLatin1String lt("&lt;"), gt("&gt;");
  QString page;
  // The spare eighth is only an estimate: 800 characters get 100 extra, room for 33 brackets at
  // three more characters each. With more, the string grows by itself.
  page.reserve(int(qstrlen(head)) + text.size() + text.size() / 8 + int(sizeof kPageTail));
  page += QLatin1String(head);
  // `run` marks the start of the text not yet copied: "a<b" appends "a", then "&lt;", and the
  // append after the loop adds "b".
  const QChar* run = text.constData();
  const QChar* const end = run + text.size();
  for (const QChar* p = run; p != end; ++p) {
    const ushort c = p->unicode();
    if (c != '<' && c != '>') continue;
    page.append(run, int(p - run));
    page += c == '<' ? lt : gt;
    run = p + 1;
  }
  page.append(run, int(end - run));
  page += QLatin1String(kPageTail);
  return page;
}

// Holds no reference to the window: the page goes to whatever the main
// browser shows when the text arrives.
class TPageVisitor : public CefStringVisitor {
 public:
  // Only the pointers are kept, and Visit may run after the handler has returned, so pass literals
  // or other static strings.
  TPageVisitor(const char* head, const char* address) : FHead(head), FAddress(address) {}
  void Visit(const CefString& text) override {
    // Form, browser and frame are looked up on arrival; if one is missing by then, the text is
    // dropped.
    TMainForm* form = MainForm();
    CefRefPtr<CefBrowser> browser = form && form->crm ? form->crm->Browser() : nullptr;
    CefRefPtr<CefFrame> frame = browser ? browser->GetMainFrame() : nullptr;
    if (frame) frame->LoadString(EscapedPage(FHead, text), QLatin1String(FAddress));
  }

 private:
  const char* FHead;
  const char* FAddress;
};

// `crm` itself must not be null; only a missing browser is caught here.
CefRefPtr<CefFrame> MainFrameOf(TChromium* crm) {
  CefRefPtr<CefBrowser> browser = crm->Browser();
  return browser ? browser->GetMainFrame() : nullptr;
}

CefRefPtr<CefBrowserHost> HostOf(TChromium* crm) {
  CefRefPtr<CefBrowser> browser = crm->Browser();
  return browser ? browser->GetHost() : nullptr;
}

}  // namespace

void TMainForm::actGetSourceExecute(QObject*) {
  if (CefRefPtr<CefFrame> frame = MainFrameOf(crm))
    frame->GetSource(std::make_shared<TPageVisitor>(kSourceHead, "source://html"));
}

void TMainForm::actGetTextExecute(QObject*) {
  if (CefRefPtr<CefFrame> frame = MainFrameOf(crm))
    frame->GetText(std::make_shared<TPageVisitor>(kTextHead, "source://text"));
}

// The engine keeps the level and its limits; each step starts from what it reports now.
void TMainForm::actZoomInExecute(QObject*) {
  if (CefRefPtr<CefBrowserHost> host = HostOf(crm)) host->SetZoomLevel(host->GetZoomLevel() + kZoomStep);
}

void TMainForm::actZoomOutExecute(QObject*) {
  if (CefRefPtr<CefBrowserHost> host = HostOf(crm)) host->SetZoomLevel(host->GetZoomLevel() - kZoomStep);
}

void TMainForm::actZoomResetExecute(QObject*) {
  // Level 0.0 is the engine's unzoomed size, not a factor of zero.
  if (CefRefPtr<CefBrowserHost> host = HostOf(crm)) host->SetZoomLevel(0.0);
}

void TMainForm::actExecuteJSExecute(QObject*) {
  if (CefRefPtr<CefFrame> frame = MainFrameOf(crm))
    frame->ExecuteJavaScript(QLatin1String(kTestScript), QLatin1String(kScriptUrl), 0);
}

void TMainForm::actDomExecute(QObject*) {
  if (CefRefPtr<CefFrame> frame = MainFrameOf(crm))
    frame->ExecuteJavaScript(QLatin1String(kDomHookScript), QLatin1String(kScriptUrl), 0);
}

void TMainForm::actFileSchemeExecute(QObject*) {
  if (CefRefPtr<CefFrame> frame = MainFrameOf(crm)) frame->LoadURL(QStringLiteral("local://c/"));
}

void TMainForm::actPrintExecute(QObject*) {
  if (CefRefPtr<CefBrowserHost> host = HostOf(crm)) host->Print();
}

void TMainForm::actDocExecute(QObject*) { crm->Load(QLatin1String(kDocumentationPage)); }

void TMainForm::actGroupExecute(QObject*) { crm->Load(QLatin1String(kDiscussionPage)); }
