/*
 * Registers the script object `app` once WebKit is ready and backs its two functions: one answers
 * in place with a fixed text, the other forwards its string to the browser process as a message.
 */
#include "page/render_process.h"

const char* const KGreeting = "Hello from Karvesta";

void TCustomRenderProcessHandler::OnWebKitInitialized() {
  TCefRTTIExtension::Register(QStringLiteral("app"), TTestExtension::ClassInfo());
}

QString TTestExtension::hello() { return QString::fromUtf8(KGreeting); }

void TTestExtension::mouseover(const QString& data) {
  CefRefPtr<CefProcessMessage> msg = CefProcessMessage_Create(QStringLiteral("mouseover"));
  if (!msg) return;
  msg->GetArgumentList()->SetString(0, data);
  // With no current script context, or no browser behind it, there is nothing to send through and
  // the message is dropped silently.
  CefRefPtr<CefV8Context> context = CefV8Context_GetCurrentContext();
  CefRefPtr<CefBrowser> browser = context ? context->GetBrowser() : nullptr;
  if (browser) browser->SendProcessMessage(PID_BROWSER, msg);
}

TRttiClass TTestExtension::ClassInfo() {
  return {QStringLiteral("TTestExtension"),
          {RttiConstant(QStringLiteral("hello"), &TTestExtension::hello),
           RttiMethod(QStringLiteral("mouseover"), &TTestExtension::mouseover)}};
}
