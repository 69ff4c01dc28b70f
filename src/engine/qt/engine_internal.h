// How the files of the engine module reach each other. Only module code
// includes this; the program sees cef.h alone.
#pragma once

#include "engine/cef.h"

#include <QStringList>
#include <QWebEngineUrlScheme>
#include <functional>

class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineUrlRequestInfo;

// The module's entry points: plain C symbols, the only ones it exports.
#define CEF_EXPORT extern "C" __attribute__((visibility("default")))

namespace engine {

// ---------------------------------------------------------------- start-up

// The application object given to cef_initialize (null before it).
CefRefPtr<CefApp> app();

// Schemes the module itself needs must be registered before the GUI
// application exists; declare them from a static object in your file:
//   static engine::SchemeDeclaration decl(scheme);
// cef_initialize registers every declaration made so far.
struct SchemeDeclaration {
  explicit SchemeDeclaration(const QWebEngineUrlScheme& scheme);
};

// Sees the switches the application added, before Chromium does, and may
// change them; declare from a static object like a scheme. Runs once, in
// cef_initialize, after the application's command-line hook.
struct SwitchFilter {
  explicit SwitchFilter(std::function<void(QStringList& switches)> filter);
};

// ---------------------------------------------------------------- profile

// The one profile of the run, created on first call (needs the GUI
// application). Null after cef_shutdown.
QWebEngineProfile* profile();

// Runs once with the profile when it is created, or at once when it exists.
void onProfileCreated(std::function<void(QWebEngineProfile*)> hook);

// ---------------------------------------------------------------- pages

// Runs for each browser page (main browsers and popups, not dev tools),
// right after the page and its browser exist and before its first load.
void onPageCreated(std::function<void(QWebEnginePage*, CefRefPtr<CefBrowser>)> hook);

// Runs for each request of a browser page before the client sees it, on the
// GUI thread. Return true when the request is yours (block or redirect it
// yourself); the client then never sees it.
void onRequest(std::function<bool(QWebEnginePage*, QWebEngineUrlRequestInfo&)> hook);

CefRefPtr<CefBrowser> browserOf(const QWebEnginePage* page);  // null if not a browser page
QWebEnginePage* pageOf(const CefRefPtr<CefBrowser>& browser);  // null once closed
CefRefPtr<CefClient> clientOf(const CefRefPtr<CefBrowser>& browser);

// ---------------------------------------------------------------- messages

// A process message from the page side: delivered later on the GUI thread to
// the browser's client as OnProcessMessageReceived(browser, PID_RENDERER, msg).
void deliverToClient(CefRefPtr<CefBrowser> browser, CefRefPtr<CefProcessMessage> message);

// A message to the page side: delivered later on the GUI thread to the render
// process handler of the app, if any.
void deliverToRenderer(CefRefPtr<CefBrowser> browser, CefRefPtr<CefProcessMessage> message);

// Plain values (values.cpp).
CefRefPtr<CefProcessMessage> createProcessMessage(const CefString& name);

}  // namespace engine
