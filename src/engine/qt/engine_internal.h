// How the files of the engine module reach each other. Only module code
// includes this; the program sees cef.h alone.
#pragma once

#include "engine/cef.h"
#include "engine/cef_entry_points.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QStringList>
#include <QUrl>
#include <QWebEngineUrlScheme>
#include <functional>

class QWebEngineDownloadItem;
class QWebEngineScript;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineUrlRequestInfo;

// The module's entry points: plain C symbols, the only ones it exports.
#define CEF_EXPORT extern "C" __attribute__((visibility("default")))
// Declared from the program's table of entry points: a definition of
// another type does not compile.
#define CEF_DECLARE_ENTRY_POINT(name, result, params) CEF_EXPORT result cef_##name params;
CEF_ENTRY_POINTS(CEF_DECLARE_ENTRY_POINT)
#undef CEF_DECLARE_ENTRY_POINT

namespace engine {

// ---------------------------------------------------------------- trace

// What the player reads in the log ("karvesta: ..." lines, as the program
// writes them), and each part's trace, off until switched on:
// QT_LOGGING_RULES="karvesta.channel.debug=true" (logging.cpp).
Q_DECLARE_LOGGING_CATEGORY(lcKarvesta)
Q_DECLARE_LOGGING_CATEGORY(lcChannel)
Q_DECLARE_LOGGING_CATEGORY(lcDialogs)
Q_DECLARE_LOGGING_CATEGORY(lcFlash)
Q_DECLARE_LOGGING_CATEGORY(lcPages)
Q_DECLARE_LOGGING_CATEGORY(lcScripts)

// ---------------------------------------------------------------- start-up

// The application object given to cef_initialize (null before it).
CefRefPtr<CefApp> app();

// Each part of the module wires itself in one function: it declares its
// schemes and switch filters and registers its hooks below. cef_initialize
// calls them once, in this order, before anything is registered with Qt.
void wireDiskCache();        // disk_cache.cpp: the caches where the switch puts them
void wirePopups();           // popups.cpp: which popups a page may open
void wireFullScreen();       // full_screen.cpp: a page's window in full screen
void wireSourceScheme();     // source_scheme.cpp: pages loaded from text
void wireSchemeHandlers();   // scheme_handler.cpp: the program's scheme factories
void wireDownloads();        // downloads.cpp
void wireLocalFetch();       // local_fetch.cpp: fetch() for pages of local schemes
void wireFlashEmulator();    // flash_emulator.cpp
void wireFlashSocketBridge(); // flash_socket_bridge.cpp: sockets for the emulator
void wireScriptExtension();  // script_extension.cpp: the page-object channel
void wireScriptDialogs();    // script_dialogs.cpp: alert, confirm, prompt that never stop the engine
void wireProfileDisk();      // profile_disk.cpp: the player hears once when the profile's disk is full

// A scheme the part needs: registered before the GUI application exists.
void declareScheme(const QWebEngineUrlScheme& scheme);

// Sees the switches the application added, before Chromium does, and may
// change them. Runs once, in cef_initialize, after the application's
// command-line hook.
void filterSwitches(std::function<void(QStringList& switches)> filter);

// Schemes the application registered as local (engine.cpp).
const QStringList& localSchemeNames();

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

// Runs for each navigation of a browser page's frames as it starts and at
// each redirect (`type` a QWebEnginePage::NavigationType), before it is
// allowed.
void onNavigation(std::function<void(QWebEnginePage*, const QUrl& url, int type, bool mainFrame)> hook);

// Shutdown: no unfinished download outlives the profile (downloads.cpp).
void cancelAllDownloads();

// Runs for each download a page starts, before the client is asked for a
// place. Return true when the download is yours (cancel or accept it
// yourself); the client then never sees it.
void onDownload(std::function<bool(QWebEngineDownloadItem*)> hook);

CefRefPtr<CefBrowser> browserOf(const QWebEnginePage* page);  // null if not a browser page
QWebEnginePage* pageOf(const CefRefPtr<CefBrowser>& browser);  // null once closed
CefRefPtr<CefClient> clientOf(const CefRefPtr<CefBrowser>& browser);

// ---------------------------------------------------------------- scripts

// The page script kept as :/scripts/NAME.js in the module's resources;
// empty (and a warning of karvesta.scripts) when there is none.
QString moduleScript(const char* name);
// The script without its comment lines, blank lines and indentation; as it
// is when some token of it may span lines (then the cut would not be safe).
QString compactScript(const QString& source);
// The one way a module script goes into pages: NAME.js is a function
// expression, called with its parameters as one JSON object (written by the
// JSON encoder) and `more` (script text) after them; run at document
// creation in the page's own world, in inner frames too unless `subFrames`
// is false. Named "karvesta-NAME"; for a page's or the profile's scripts.
QWebEngineScript pageScript(const char* name, const QJsonObject& parameters = {}, const QString& more = {},
                            bool subFrames = true);
// Blink parks script sources from this size on (bytes; two a character once
// one is not Latin-1): every script we inject stays below it.
constexpr int kParkableScriptBytes = 10000;

// ---------------------------------------------------------------- messages

// A process message from the page side: delivered later on the GUI thread to
// the browser's client as OnProcessMessageReceived(browser, PID_RENDERER, msg).
void deliverToClient(CefRefPtr<CefBrowser> browser, CefRefPtr<CefProcessMessage> message);

// A message to the page side: delivered later on the GUI thread to the render
// process handler of the app, if any.
void deliverToRenderer(CefRefPtr<CefBrowser> browser, CefRefPtr<CefProcessMessage> message);

// 128 random bits from the system's source, as 32 hex digits: the module's
// one secret maker, for whatever a page or a peer must not guess (secret.cpp).
QString newSecret();

// Plain values (values.cpp).
CefRefPtr<CefProcessMessage> createProcessMessage(const CefString& name);

}  // namespace engine
