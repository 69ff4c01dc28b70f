// The main page's render process died: one reload by itself, then a page that
// says what happened and reloads when the player asks.
#include <QTimer>

#include "engine/chromium.h"
#include "engine/html_escape.h"
#include "window/main.h"

// A page that dies again this soon after a reload is not reloaded by itself
// again: pages that grow until the system ends them take minutes. Tests shorten it.
qint64 CrashRepeatWindowMs = 5 * 60 * 1000;

const char kStoppedPageUrl[] = "source://stopped";

namespace {

QString WhatHappened(int status) {
  switch (status) {
    case 1: return QStringLiteral("was ended from outside (by the system, often for lack of memory, or by another program)");
    case 2: return QStringLiteral("crashed");
    default: return QStringLiteral("ended unexpectedly");
  }
}

}  // namespace

QString StoppedPageHtml(const QString& url, int status, qint64 windowMs) {
  const QString address = HtmlEscaped(url);
  const qint64 minutes = qMax<qint64>(1, (windowMs + 59999) / 60000);
  return QStringLiteral(
             "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>The page stopped working</title>"
             "<style>body{font:15px sans-serif;margin:3em;color:#222;background:#f4f4f4}"
             "a.button{display:inline-block;padding:.5em 1.2em;background:#2a62b8;color:#fff;"
             "text-decoration:none;border-radius:4px}a.button:focus{outline:2px solid #123}"
             "code{word-break:break-all}</style></head><body>"
             "<h1>The page stopped working</h1>"
             "<p>The process that shows the page %1. The client reloaded the page once, and it stopped "
             "again within %2 minute%3, so it is not reloaded again by itself.</p>"
             "<p>Page: <code>%4</code></p>"
             "<p><a class=\"button\" id=\"reload\" href=\"%4\" autofocus>Reload the page</a> "
             "(or press Enter)</p>"
             "<p>If it keeps stopping, close other programs to free memory, or try again later.</p>"
             "</body></html>")
      .arg(WhatHappened(status))
      .arg(minutes)
      .arg(minutes == 1 ? QString() : QStringLiteral("s"))
      .arg(address);
}

// The engine reports only abnormal ends (killed, crashed, out of memory).
void TMainForm::crmRenderProcessTerminated(QObject*, CefRefPtr<CefBrowser> browser, int status) {
  if (!BelongsToMainBrowser(browser, nullptr)) return;
  CefRefPtr<CefFrame> frame = browser->GetMainFrame();
  const QString url = frame ? QString(frame->GetURL()) : QString();
  // Our own page dying keeps the address it stands for.
  if (url != QLatin1String(kStoppedPageUrl) && !url.isEmpty()) FCrashUrl = url;
  const bool again = FCrashReload.isValid() && FCrashReload.elapsed() < CrashRepeatWindowMs;
  FCrashReload.start();
  // From the event loop, not from inside the engine's notification.
  QTimer::singleShot(0, this, [this, again, status] {
    CefRefPtr<CefBrowser> main = crm->Browser();
    if (!main) return;
    if (!again) {
      main->Reload();
      return;
    }
    if (CefRefPtr<CefFrame> f = main->GetMainFrame())
      f->LoadString(StoppedPageHtml(FCrashUrl, status, CrashRepeatWindowMs), QLatin1String(kStoppedPageUrl));
  });
}
