// Test and help commands.
#include "engine/chromium.h"
#include "engine/html_escape.h"
#include "window/main.h"

#include <algorithm>

namespace {

const char kSourceHead[] = "<html><body>Source:<pre>";
const char kTextHead[] = "<html><body>Text:<pre>";
const char kPageTail[] = "</pre></body></html>";
const char kScriptUrl[] = "about:blank";
const char kTestScript[] = "alert('JavaScript execute works!');";
const char kDomHookScript[] =
    "document.body.addEventListener(\"mouseover\", function(evt){function getpath(n){var ret = \"<\" + n.nodeName "
    "+ \">\";if (n.parentNode){return getpath(n.parentNode) + ret} else return ret};app.mouseover(getpath(evt.target))"
    "})";
const char kDocumentationPage[] = "http://doc.qt.io/qt-5/qtwebengine-index.html";
const char kDiscussionPage[] = "https://forum.qt.io/category/45/qtwebengine";
constexpr double kZoomStep = 0.5;

// Text past this many characters comes in parts of whole lines, each laid
// out only near the screen: one block of many megabytes takes the engine
// seconds to lay out. Smaller texts are one block, as they always were.
constexpr int kPartChars = 64 * 1024;
constexpr int kLineHeightPx = 15;  // of the engine's monospace font at its default size

// One pass over the text: pages of many megabytes convert in linear time.
QString EscapedPage(const char* head, const QString& text) {
  QString page;
  page.reserve(int(qstrlen(head)) + text.size() + text.size() / 8 + int(sizeof kPageTail));
  page += QLatin1String(head);
  const QChar* const begin = text.constData();
  const QChar* const end = begin + text.size();
  if (text.size() <= kPartChars) {
    // '>' and quotes are text as they are in element text: left, they cost the
    // engine nothing to read back.
    AppendHtmlEscaped(page, begin, end, THtmlEscape::Markup);
  } else {
    // A part ends at a line's end, whose break the part's own end then
    // makes; never next to an empty line, which the break would swallow.
    const QChar nl(QLatin1Char('\n')), cr(QLatin1Char('\r'));
    for (const QChar* from = begin; from != end;) {
      const QChar* to = from + std::min<qptrdiff>(kPartChars, end - from);
      while ((to = std::find(to, end, nl)) != end && (to + 1 == end || to[1] == nl || to[-1] == nl || to[-1] == cr))
        ++to;
      const qptrdiff lines = std::count(from, to, nl) + 1;
      page += QStringLiteral("<span style=\"display:block;content-visibility:auto;contain-intrinsic-size:1px %1px\">")
                  .arg(lines * kLineHeightPx);
      AppendHtmlEscaped(page, from, to, THtmlEscape::Markup);
      page += QLatin1String("</span>");
      from = to == end ? end : to + 1;
    }
  }
  page += QLatin1String(kPageTail);
  return page;
}

// Holds no reference to the window: the page goes to whatever the main
// browser shows when the text arrives.
class TPageVisitor : public CefStringVisitor {
 public:
  TPageVisitor(const char* head, const char* address) : FHead(head), FAddress(address) {}
  void Visit(const CefString& text) override {
    TMainForm* form = MainForm();
    CefRefPtr<CefBrowser> browser = form && form->crm ? form->crm->Browser() : nullptr;
    CefRefPtr<CefFrame> frame = browser ? browser->GetMainFrame() : nullptr;
    if (frame) frame->LoadString(EscapedPage(FHead, text), QLatin1String(FAddress));
  }

 private:
  const char* FHead;
  const char* FAddress;
};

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
