// The engine module as the program sees it: loaded with dlopen, called only
// through its entry points, its events recorded by a client. Real engine,
// real servers on 127.0.0.1, under the X display of the test run.
#include "engine/cef_entry_points.h"
#include "http_server.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Runs a browser engine through a table of C entry points and checks what it reports back. main
// loads the module, fills the table, initialises the engine, creates the Qt application, runs the
// tests and shuts the engine down, and that order matters. A test that needs a page calls
// newBrowser, which pairs a new window with a new RecordingClient. The engine's callbacks fill the
// client's lists, and the tests poll those lists with the QTRY macros, which keep the event loop
// turning. The HTTP server and the scheme factory are shared by the tests, so some tests clear
// their records first.
CefEntryPoints api;
// Kept apart from the api table and null until loadModule has run. renderProcessDeath uses it to
// find the process to kill.
qint64 (*renderProcessPid)(CefRefPtr<CefBrowser>) = nullptr;
QStringList engineArgv;  // what initialisation handed to the application

// Fills api by position: entry i of the name list goes into slot i of the struct. The module is
// never closed, so the pointers stay valid until the process ends.
bool loadModule() {
  // RTLD_NOW makes an unresolved symbol fail here, with a message, rather than in the middle of a
  // test. RTLD_LOCAL keeps the module's symbols out of global lookup, so they are reached through
  // dlsym.
  void* module = dlopen(ENGINE_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "%s\n", dlerror());
    return false;
  }
  const char* names[] = {CEF_ENTRY_POINT_NAMES};
  void** table = reinterpret_cast<void**>(&api);
  // This catches a missing or surplus name, but not two names in the wrong order. The names must
  // follow the order of the struct's members.
  static_assert(sizeof(CefEntryPoints) == sizeof(names) / sizeof(names[0]) * sizeof(void*), "table and names");
  for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
    table[i] = dlsym(module, names[i]);
    if (!table[i]) {
      fprintf(stderr, "missing entry point %s\n", names[i]);
      return false;
    }
  }
  renderProcessPid = reinterpret_cast<qint64 (*)(CefRefPtr<CefBrowser>)>(dlsym(module, "cef_test_render_process_pid"));
  return renderProcessPid != nullptr;
}

// ---------------------------------------------------------------- app side

class TestApp : public CefApp {
 public:
  // initialisationHandsSwitchesToTheApplication checks that these two switches come after the ones
  // from the settings and next to each other, so keep their order and add nothing between them.
  void OnBeforeCommandLineProcessing(const CefString&, CefRefPtr<CefCommandLine> commandLine) override {
    commandLine->AppendSwitch("--enable-system-flash");
    // Lets made-up hosts such as home.test and any.test reach the local server without a DNS
    // lookup.
    commandLine->AppendSwitchWithValue("--host-rules", "MAP *.test 127.0.0.1");
  }
  void OnRegisterCustomSchemes(CefRefPtr<CefSchemeRegistrar> registrar) override {
    registrar->AddCustomScheme("kvtest", true, true, false);
  }
};

// Streams `size` bytes of a pattern without holding them.
class StreamHandler : public CefResourceHandler {
 public:
  // left_ starts as the full size and counts down as the body is read, while offset_ counts up.
  StreamHandler(QString url, qint64 size) : url_(std::move(url)), left_(size) {}
  static QString redirectTarget;
  bool ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefCallback> callback) override {
    // Nothing has to be prepared, so the headers are announced as ready before this returns.
    callback->Continue();
    return true;
  }
  void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& length, CefString& redirect) override {
    // A redirect needs only the target, so type and length stay unset.
    if (url_.endsWith("/redirect")) {
      redirect = redirectTarget;
      return;
    }
    response->SetMimeType(url_.endsWith("/big") ? "text/plain" : "text/html");
    // Still the full size here, because the headers are asked for before ReadResponse takes
    // anything off left_.
    length = left_;
  }
  bool ReadResponse(void* out, int want, int& got, CefRefPtr<CefCallback>) override {
    got = int(qMin<qint64>(want, left_));
    char* p = static_cast<char*>(out);
    // The pattern depends on the position in the whole stream, not in this buffer, so it comes out
    // the same however the reads are cut. Positions 0 to 25 give a to z, 26 starts at 'a' again,
    // 63 is a newline and 64 is 'a'.
    for (int i = 0; i < got; ++i) p[i] = (offset_ + i) % 64 == 63 ? '\n' : char('a' + (offset_ + i) % 64 % 26);
    offset_ += got;
    left_ -= got;
    // Once left_ is 0, got is 0 and the false result ends the body.
    return got > 0;
  }
  void Cancel() override {}

 private:
  QString url_;
  qint64 left_;
  qint64 offset_ = 0;
};

// Static because the factory creates the handler, so a test has no instance to set it on. It must
// be set before /redirect is loaded.
QString StreamHandler::redirectTarget;

// Serves a body held in memory, in as many reads as the engine asks for. offset_ remembers how far
// it got, and the read after the last byte reports 0 and false.
class FixedHandler : public CefResourceHandler {
 public:
  explicit FixedHandler(QByteArray body, QString type = "text/html") : body_(std::move(body)), type_(std::move(type)) {}
  bool ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefCallback> callback) override {
    callback->Continue();
    return true;
  }
  void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& length, CefString&) override {
    response->SetMimeType(type_);
    length = body_.size();
  }
  bool ReadResponse(void* out, int want, int& got, CefRefPtr<CefCallback>) override {
    // Limits the copy to what the buffer takes and what is left, so a body of 10 bytes read 8 at a
    // time gives 8, then 2, then 0.
    got = qMin(want, int(body_.size() - offset_));
    memcpy(out, body_.constData() + offset_, size_t(got));
    offset_ += got;
    return got > 0;
  }
  void Cancel() override {}

 private:
  QByteArray body_;
  QString type_;
  int offset_ = 0;
};

// Chooses a handler by the end of the URL and keeps a list of the URLs asked for. An empty list
// after a page has tried to reach the scheme proves that no request got this far.
class TestFactory : public CefSchemeHandlerFactory {
 public:
  CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&,
                                       CefRefPtr<CefRequest> request) override {
    // Recorded before the choice below, so a request counts whichever handler answers it.
    urls << request->GetURL();
    const QString url = request->GetURL();
    // Loads a picture of its own scheme, fetches it, then follows a link to it.
    if (url.endsWith("/linking"))
      return std::make_shared<FixedHandler>(
          "<title>linking</title><a id=a href='small'>small</a><img src='small' onload='"
          "fetch(\"small\").then(function(r){return r.text()}).then(function(t){"
          "if(t.indexOf(\"<title>small\")>0)document.getElementById(\"a\").click()},"
          "function(e){document.title=\"fetch refused \"+e})' onerror='document.title=\"image refused\"'>");
    // One SVG serves as picture, fetched text and page. Its title element follows the svg tag, so
    // the linking script finds it at an index above 0.
    if (url.endsWith("/small"))
      return std::make_shared<FixedHandler>(
          "<svg xmlns='http://www.w3.org/2000/svg' width='2' height='2'><title>small</title></svg>", "image/svg+xml");
    // Every other address, /redirect included, gets an empty body.
    return std::make_shared<StreamHandler>(url, url.endsWith("/big") ? 5 * 1024 * 1024 : 0);
  }
  QStringList urls;
};

// Global because main registers it before the engine starts, and a test later reads its list.
std::shared_ptr<TestFactory> factory = std::make_shared<TestFactory>();

// ---------------------------------------------------------------- client

struct Download {
  // The values are copied at each update, so the list keeps the whole course of a download and not
  // just its last state.
  int percent;
  int64_t total;
  bool inProgress, complete, canceled;
  QString path;
};

// Records the callbacks for the tests to poll, and answers the ones that need a decision from its
// flags. Popups use their opener's client unless it hands them another, so one instance can hold
// records of several browsers, told apart by identifier.
class RecordingClient : public CefClient {
 public:
  void OnLoadStart(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame> f) override {
    // For example "start 3 1" for the main frame of browser 3, and "start 3 0" for a subframe.
    events << QString("start %1 %2").arg(b->GetIdentifier()).arg(f->IsMain());
  }
  void OnLoadEnd(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame>, int status) override {
    // For example "end 3 200". The tests expect status 0 for a load that was cancelled or refused.
    events << QString("end %1 %2").arg(b->GetIdentifier()).arg(status);
  }
  void OnAddressChange(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame>, const CefString& url) override {
    // Kept as a history, so a test can still find an address that the browser has already left.
    addresses[b->GetIdentifier()] << url;
  }
  void OnTitleChange(CefRefPtr<CefBrowser> b, const CefString& title) override { titles[b->GetIdentifier()] = title; }
  void OnStatusMessage(CefRefPtr<CefBrowser>, const CefString& value) override { status = value; }
  // Holding the reference lets tests call a browser after it has closed, as
  // popupsReachTheOpenersClient does with p3.
  void OnAfterCreated(CefRefPtr<CefBrowser> b) override { created << b; }
  void OnBeforeClose(CefRefPtr<CefBrowser> b) override { closed << b->GetIdentifier(); }
  // Returning true refuses the popup. info arrives with the engine's defaults, and a null parent
  // there means that the popup gets a window of its own.
  bool OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&, const CefString&,
                     CefWindowOpenDisposition, bool, const CefPopupFeatures&, CefWindowInfo& info,
                     CefRefPtr<CefClient>&, CefBrowserSettings&, bool*) override {
    ++popupsAsked;
    defaultsSeen = info.parent == nullptr;
    return cancelPopups;
  }
  CefReturnValue OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest> request,
                                      CefRefPtr<CefRequestCallback>) override {
    const QString url = request->GetURL();
    if (url.contains("/blocked")) return RV_CANCEL;
    if (url.startsWith("http://home.test:")) request->SetURL(QString(url).replace("/p?", "/rewritten?"));
    return RV_CONTINUE;
  }
  // To accept, the callback must be continued and true returned. To reject, the callback is left
  // alone and false returned. The issuer is recorded either way, so the test knows that the
  // question was asked.
  bool OnCertificateError(CefRefPtr<CefBrowser>, int, const CefString&, CefRefPtr<CefSSLInfo> info,
                          CefRefPtr<CefRequestCallback> callback) override {
    issuers << info->GetIssuer()->GetDisplayName();
    if (allowCertificates) callback->Continue(true);
    return allowCertificates;
  }
  void OnBeforeContextMenu(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams> params,
                           CefRefPtr<CefMenuModel> model) override {
    menuPoint = QPoint(params->GetXCoord(), params->GetYCoord());
    // The labels are read before the client adds its own item, so menuLabels holds the engine's
    // entries alone.
    menuLabels.clear();
    for (int i = 0; i < model->GetCount(); ++i) menuLabels << model->GetLabelAt(i);
    model->AddSeparator();
    model->AddItem(7241221, "Inspect Element");
  }
  // True claims the command for the client. False leaves it to the engine, which is how Reload
  // still works. The id is recorded in both cases.
  bool OnContextMenuCommand(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>, int id,
                            int) override {
    commands << id;
    return id == 7241221;
  }
  void OnBeforeDownload(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>, const CefString& name,
                        CefRefPtr<CefBeforeDownloadCallback> callback) override {
    suggested << name;
    // The full path settles where the file goes, and false suppresses the file dialog, which would
    // otherwise wait for a user. downloadDir must be set by then, which newBrowser does.
    callback->Continue(QDir(downloadDir).filePath(name), false);
  }
  void OnDownloadUpdated(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem> item,
                         CefRefPtr<CefDownloadItemCallback>) override {
    downloads << Download{item->GetPercentComplete(), item->GetTotalBytes(), item->IsInProgress(),
                          item->IsComplete(), item->IsCanceled(), item->GetFullPath()};
  }
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> b, CefProcessId source,
                                CefRefPtr<CefProcessMessage> message) override {
    // Browser identifier, source process as a number, message name and first argument, for example
    // "2 1 mouseover text".
    messages << QString("%1 %2 %3 %4")
                    .arg(b->GetIdentifier())
                    .arg(source)
                    .arg(message->GetName(), message->GetArgumentList()->GetString(0));
    return true;
  }
  void OnRenderProcessTerminated(CefRefPtr<CefBrowser> b, int status) override {
    terminated << QString("%1 %2").arg(b->GetIdentifier()).arg(status);
  }

  // Compares whole entries, so "end 1 200" is not mistaken for "end 11 200".
  bool sawEnd(int id, int status) const { return events.contains(QString("end %1 %2").arg(id).arg(status)); }
  // Counts popups only, in order of creation. With the main browser, p1 and p3 created, index 0
  // gives p1 and index 1 gives p3. It returns null while there are too few, so a test can poll it.
  CefRefPtr<CefBrowser> createdPopup(int index) const {
    int n = 0;
    for (const auto& b : created)
      if (b->IsPopup() && n++ == index) return b;
    return nullptr;
  }

  QStringList events, issuers, menuLabels, suggested, messages, terminated;
  QMap<int, QStringList> addresses;
  QMap<int, QString> titles;
  QString status;
  QVector<CefRefPtr<CefBrowser>> created;
  QVector<int> closed, commands;
  QVector<Download> downloads;
  QPoint menuPoint;
  QString downloadDir;
  int popupsAsked = 0;
  // By default popups are allowed and bad certificates are rejected. Tests that need otherwise
  // change the flag after newBrowser, since that replaces the client.
  bool defaultsSeen = false, cancelPopups = false, allowCertificates = false;
};

// Receives page text or source, which arrives some time after the request. calls tells an empty
// answer from one that has not come yet.
class Visitor : public CefStringVisitor {
 public:
  void Visit(const CefString& text) override {
    this->text = text;
    ++calls;
  }
  QString text;
  int calls = 0;
};

// Gives null if no widget of this process has that window id.
QWidget* windowOf(CefWindowHandle handle) { return QWidget::find(WId(handle)); }

}  // namespace

// The members outlive a single test: the server runs for the whole class, while window, client and
// browser last until the next newBrowser call replaces them.
class EngineModuleTest : public QObject {
  Q_OBJECT

 private:
  // Owned here without a parent, so newBrowser and cleanupTestCase must delete it.
  QWidget* holder = nullptr;
  std::shared_ptr<RecordingClient> client;
  CefRefPtr<CefBrowser> browser;
  HttpServer server;

  // A fresh browser in a fresh window for each test.
  void newBrowser(const QString& url) {
    // Takes the previous browser's view along, as it is a child of this window. On the first call
    // holder is null, which delete accepts.
    delete holder;
    holder = new QWidget;
    holder->resize(640, 480);
    holder->show();
    // Made before the browser, because the first callbacks arrive while the browser is being
    // created. A new client also starts with empty lists.
    client = std::make_shared<RecordingClient>();
    client->downloadDir = QDir::current().filePath("downloads");
    QDir().mkpath(client->downloadDir);
    CefWindowInfo info;
    info.parent = holder;
    browser = api.browser_host_create_browser_sync(info, client, url, CefBrowserSettings());
    // On failure this returns from the helper only, not from the test that called it.
    QVERIFY(browser);
  }
  void waitLoaded(const QString& url) {
    // Waits first for the address to be reported, then for the load to finish. If the address
    // never comes, the message shows the addresses, events and title that were seen.
    QTRY_VERIFY2_WITH_TIMEOUT(client->addresses.value(browser->GetIdentifier()).contains(url),
                              qPrintable(client->addresses.value(browser->GetIdentifier()).join(" ") + " / " + client->events.join(",") + " / " +
                                         client->titles.value(browser->GetIdentifier())),
                              15000);
    // An end with any status will do. A test that cares about the result asks sawEnd.
    QTRY_VERIFY_WITH_TIMEOUT(!browser->IsLoading() && client->events.last().startsWith("end"), 15000);
  }
  QString page(const QString& path) const { return server.Url(path); }
  void route(const QString& path, const QByteArray& html) { server.Route(path, HttpResponse::Html(html)); }

 private slots:
  void initTestCase() {
    QVERIFY(server.Listen());
    route("/", "<html><head><title>Home</title></head><body><a id=l href='/next'>next</a></body></html>");
    route("/next", "<title>Next</title>");
  }
  // Deletes the test's own window and then the top-level windows that popups left behind. This has
  // to happen while the engine still runs, since main shuts it down only after the tests.
  void cleanupTestCase() {
    browser.reset();
    delete holder;
    holder = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) delete w;
  }

  void initialisationHandsSwitchesToTheApplication() {
    // Settings first, then the command line's switches in their order.
    const int port = engineArgv.indexOf("--remote-debugging-port=9000");
    // Index 0 is the program's name and -1 means not found, so a real switch has an index above 0.
    QVERIFY(port > 0);
    QVERIFY(!engineArgv.contains("--single-process"));
    // Chromium does not start its sandbox as root, so the switch is expected for root and for
    // nobody else.
    QCOMPARE(engineArgv.contains("--no-sandbox"), geteuid() == 0);
    const int flash = engineArgv.indexOf("--enable-system-flash");
    QVERIFY(flash > port);
    QCOMPARE(engineArgv.value(flash + 1), QString("--host-rules=MAP *.test 127.0.0.1"));
    // -1 says that this is the main process and not one of the engine's helpers. main relies on
    // the same answer to carry on.
    QCOMPARE(api.execute_process(CefMainArgs(), nullptr, nullptr), -1);
  }

  void debuggingPortListensOnLoopbackOnly() {
    newBrowser(page("/"));
    waitLoaded(page("/"));
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", 9000);
    QVERIFY(socket.waitForConnected(5000));
    socket.write("GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // The engine answers from the GUI thread: wait without blocking it.
    QByteArray reply;
    // Each poll adds what has arrived so far, so a reply in several pieces is still recognised.
    QTRY_VERIFY_WITH_TIMEOUT((reply += socket.readAll()).contains("Protocol-Version"), 15000);
    QFile tcp("/proc/net/tcp");
    QVERIFY(tcp.open(QIODevice::ReadOnly));
    const QByteArray table = tcp.readAll();
    QVERIFY(table.contains("0100007F:2328"));  // 127.0.0.1:9000
    // All zeros would mean listening on every interface.
    QVERIFY(!table.contains("00000000:2328"));
    // The listening socket is this process's own.
    QString inode;
    for (const QByteArray& line : table.split('\n')) {
      const QList<QByteArray> f = line.simplified().split(' ');
      // Field 1 is the local address, 3 the state and 9 the inode. State 0A means listening.
      // Without that test, the server's end of the connection opened above would match too, as it
      // has the same local address.
      if (f.size() > 9 && f[1] == "0100007F:2328" && f[3] == "0A") inode = QString::fromLatin1(f[9]);
    }
    bool ours = false;
    // An open socket appears here as a link to "socket:[inode]". QDir::System is needed for such
    // links to be listed, because their targets are not real files.
    for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::System))
      ours = ours || fd.symLinkTarget().endsWith("socket:[" + inode + "]");
    QVERIFY2(!inode.isEmpty() && ours, "port 9000 is held by another process");
    QFile tcp6("/proc/net/tcp6");
    // The file is missing where IPv6 is turned off, and then there is nothing to check.
    if (tcp6.open(QIODevice::ReadOnly)) QVERIFY(!tcp6.readAll().contains("00000000000000000000000000000000:2328"));
  }

  void loadEventsTitleAddressAndStatus() {
    newBrowser(page("/"));
    const int id = browser->GetIdentifier();
    // Checked without waiting: the client must have heard of the browser before the creating call
    // returned.
    QCOMPARE(client->created.size(), 1);
    QCOMPARE(client->created[0]->GetIdentifier(), id);
    waitLoaded(page("/"));
    QCOMPARE(client->events.first(), QString("start %1 1").arg(id));
    QVERIFY(client->sawEnd(id, 200));
    QTRY_COMPARE_WITH_TIMEOUT(client->titles.value(id), QString("Home"), 15000);
    QVERIFY(browser->GetMainFrame()->IsMain());
    QCOMPARE(browser->GetMainFrame()->GetURL(), page("/"));
    QVERIFY(!browser->IsPopup());
    QCOMPARE(browser->GetHost()->GetOpenerWindowHandle(), CefWindowHandle(0));
    // The browser's window handle is that of the parent it was given, not that of the view inside
    // it.
    QCOMPARE(browser->GetHost()->GetWindowHandle(), CefWindowHandle(holder->winId()));

    // The hovered link is the status text.
    QWidget* view = holder->findChildren<QWidget*>().value(0);
    QVERIFY(view);
    QTRY_COMPARE_WITH_TIMEOUT(view->geometry(), holder->rect(), 5000);
    holder->resize(700, 500);
    QTRY_COMPARE_WITH_TIMEOUT(view->geometry(), holder->rect(), 5000);
    // The page passes the link's position to the test through its title. The 2 added pixels put
    // the point inside the link rather than on its edge, and the comma shows that the new title
    // has arrived.
    browser->GetMainFrame()->ExecuteJavaScript(
        "var r=document.getElementById('l').getBoundingClientRect();document.title=(r.left+2)+','+(r.top+2);",
        "about:blank", 0);
    QTRY_VERIFY_WITH_TIMEOUT(client->titles.value(id).contains(','), 15000);
    const QStringList xy = client->titles.value(id).split(',');
    // The web view hands its input to an inner widget, so mouse events have to be sent there.
    QWidget* input = view->focusProxy() ? view->focusProxy() : view;
    QTest::mouseMove(input, QPoint(int(xy[0].toDouble()), int(xy[1].toDouble())));
    QTRY_COMPARE_WITH_TIMEOUT(client->status, page("/next"), 15000);
    // A widget has focus only in the active window, so the window must be activated before
    // SetFocus can show an effect.
    holder->activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(holder->isActiveWindow(), 5000);
    browser->GetHost()->SetFocus(true);
    QTRY_VERIFY_WITH_TIMEOUT(input->hasFocus(), 5000);

    browser->GetMainFrame()->LoadURL(page("/next"));
    waitLoaded(page("/next"));
    QVERIFY(browser->CanGoBack());
    browser->GoBack();
    waitLoaded(page("/"));
    QVERIFY(browser->CanGoForward());
    QVERIFY(!browser->IsLoading());
    // A host name through the application's host rule.
    const QString mapped = server.Url("/next", "any.test");
    browser->GetMainFrame()->LoadURL(mapped);
    waitLoaded(mapped);
  }

  // The first browser's window is gone by the time the second is created, so an identifier freed
  // by closing would show up here as a repeat.
  void identifiersAreNeverReused() {
    newBrowser(page("/"));
    const int first = browser->GetIdentifier();
    newBrowser(page("/"));
    QVERIFY(browser->GetIdentifier() > first);
  }

  void popupsReachTheOpenersClient() {
    // /opener opens p1 while loading, p1 opens p3 once loaded, and p3 closes itself after 300 ms.
    // The link to p2 waits for a later click. The popups are therefore created in the order p1,
    // p3, p2.
    route("/opener", "<title>Opener</title><a id=b target=_blank href='/p2'>b</a>"
                     "<script>window.open('/p1','_blank','width=420,height=310')</script>");
    route("/p1", "<title>P1</title><script>onload=function(){window.open('/p3')}</script>");
    route("/p2", "<title>P2</title>");
    route("/p3", "<title>P3</title><script>setTimeout(function(){window.close()},300)</script>");
    newBrowser(page("/opener"));
    QTRY_VERIFY_WITH_TIMEOUT(client->createdPopup(1), 15000);  // p1, and p3 opened by p1
    CefRefPtr<CefBrowser> p1 = client->createdPopup(0), p3 = client->createdPopup(1);
    QVERIFY(client->defaultsSeen);
    QVERIFY(p1->IsPopup());
    QTRY_COMPARE_WITH_TIMEOUT(client->titles.value(p1->GetIdentifier()), QString("P1"), 15000);
    QVERIFY(client->addresses.value(p1->GetIdentifier()).contains(page("/p1")));
    QCOMPARE(p1->GetHost()->GetOpenerWindowHandle(), CefWindowHandle(holder->winId()));
    QWidget* p1Window = windowOf(p1->GetHost()->GetWindowHandle());
    QVERIFY(p1Window && p1Window->isWindow() && p1Window != holder);
    QTRY_COMPARE_WITH_TIMEOUT(p1Window->size(), QSize(420, 310), 15000);
    // A popup of a popup: its opener is the first popup; window.close ends it.
    QCOMPARE(p3->GetHost()->GetOpenerWindowHandle(), p1->GetHost()->GetWindowHandle());
    QTRY_VERIFY_WITH_TIMEOUT(client->closed.contains(p3->GetIdentifier()), 15000);
    // The test still holds p3, but a closed browser has no main frame any more.
    QVERIFY(!p3->GetMainFrame());

    // A link with target=_blank.
    browser->GetMainFrame()->ExecuteJavaScript("document.getElementById('b').click()", "about:blank", 0);
    QTRY_VERIFY_WITH_TIMEOUT(client->createdPopup(2), 15000);
    CefRefPtr<CefBrowser> p2 = client->createdPopup(2);
    QTRY_COMPARE_WITH_TIMEOUT(client->titles.value(p2->GetIdentifier()), QString("P2"), 15000);

    // The user closing a popup's window.
    windowOf(p2->GetHost()->GetWindowHandle())->close();
    QTRY_VERIFY_WITH_TIMEOUT(client->closed.contains(p2->GetIdentifier()), 15000);
    // Closing one popup must leave its sibling and their opener open.
    QVERIFY(!client->closed.contains(p1->GetIdentifier()));
    QVERIFY(!client->closed.contains(browser->GetIdentifier()));

    // A popup the client refuses never appears.
    client->cancelPopups = true;
    const int asked = client->popupsAsked;
    const int made = client->created.size();
    const int windows = QApplication::topLevelWidgets().size();
    // The title is set after window.open in the same script, so when it arrives the popup has
    // already been asked for and refused.
    browser->GetMainFrame()->ExecuteJavaScript("window.open('/p2');document.title='asked'", "", 0);
    QTRY_COMPARE_WITH_TIMEOUT(client->titles.value(browser->GetIdentifier()), QString("asked"), 15000);
    QCOMPARE(client->popupsAsked, asked + 1);
    QCOMPARE(client->created.size(), made);
    // Fewer windows are fine, because those of popups closed earlier may be deleted in the
    // meantime.
    QVERIFY(QApplication::topLevelWidgets().size() <= windows);
    windowOf(p1->GetHost()->GetWindowHandle())->close();
    QTRY_VERIFY_WITH_TIMEOUT(client->closed.contains(p1->GetIdentifier()), 15000);
  }

  void contextMenuModelAndCommands() {
    newBrowser(page("/"));
    waitLoaded(page("/"));
    QWidget* view = holder->findChildren<QWidget*>().value(0);
    QWidget* input = view->focusProxy() ? view->focusProxy() : view;
    // Picks the item labelled `label` in the menu once it is open.
    auto choose = [](const QString& label) {
      // Called before the click, so the timer can fire while the menu is open, even if the menu
      // runs an event loop of its own.
      QTimer::singleShot(0, [label] {
        // The function holds a shared pointer to itself, so it is still there when a later timer
        // calls it again.
        auto tryPick = std::make_shared<std::function<void()>>();
        *tryPick = [label, tryPick] {
          // Null until the menu has opened, and then the next try follows in 50 ms.
          auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
          if (!menu) {
            QTimer::singleShot(50, *tryPick);
            return;
          }
          for (QAction* a : menu->actions())
            if (a->text() == label) menu->setActiveAction(a);
          // Return triggers the active item as a user's key press would.
          QTest::keyClick(menu, Qt::Key_Return);
        };
        (*tryPick)();
      });
    };
    choose("Inspect Element");
    QTest::mouseClick(input, Qt::RightButton, {}, QPoint(30, 40));
    QTRY_COMPARE_WITH_TIMEOUT(client->commands, QVector<int>{7241221}, 15000);
    QCOMPARE(client->menuPoint, QPoint(30, 40));
    // The label may carry an ampersand that marks its shortcut letter, so both forms count.
    QVERIFY2(client->menuLabels.contains("&Reload") || client->menuLabels.contains("Reload"),
             qPrintable(client->menuLabels.join('|')));

    // An engine item the client leaves alone runs as the engine's.
    const int starts = client->events.filter("start").size();
    choose(client->menuLabels.contains("&Reload") ? "&Reload" : "Reload");
    QTest::mouseClick(input, Qt::RightButton, {}, QPoint(50, 60));
    // The client saw the engine's command as well but returned false, so the reload still has to
    // happen.
    QTRY_COMPARE_WITH_TIMEOUT(client->commands.size(), 2, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(client->events.filter("start").size() > starts, 15000);
  }

  void devToolsOpenAndCloseRepeatedly() {
    newBrowser(page("/"));
    waitLoaded(page("/"));
    QWidget panel;
    panel.resize(600, 200);
    panel.show();
    CefWindowInfo info;
    info.parent = &panel;
    for (int round = 0; round < 2; ++round) {
      CefPoint at{10, 10};
      // The first round passes no point to inspect and the second passes one, so both forms are
      // tried.
      browser->GetHost()->ShowDevTools(info, client, CefBrowserSettings(), round ? &at : nullptr);
      // Only direct children count, because the view has inner widgets of its own. The count must
      // return to 0 before the next round, or the dev tools would pile up in the panel.
      QTRY_COMPARE_WITH_TIMEOUT(panel.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 1, 5000);
      QWidget* tools = panel.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).first();
      QVERIFY(tools->inherits("QWebEngineView"));
      QCOMPARE(tools->geometry(), panel.rect());
      QTest::qWait(500);  // the dev tools page loads; none of its events may reach the client
      browser->GetHost()->CloseDevTools();
      QTRY_COMPARE_WITH_TIMEOUT(panel.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 0, 5000);
    }
    for (const QStringList& urls : client->addresses) QVERIFY(urls.filter("devtools").isEmpty());
  }

  void requestsRedirectedAndBlocked() {
    // The server is shared, so requests from earlier tests are dropped before counting.
    server.ClearRequests();
    route("/rewritten", "<title>Rewritten</title>");
    newBrowser(server.Url("/p?q=1", "home.test"));
    QTRY_COMPARE_WITH_TIMEOUT(server.RequestsTo("/rewritten").size(), 1, 15000);
    QCOMPARE(server.RequestsTo("/rewritten").first().query, QString("q=1"));
    QVERIFY(server.RequestsTo("/p").isEmpty());
    route("/blocked", "<title>Blocked</title>");
    browser->GetMainFrame()->LoadURL(page("/blocked"));
    // A cancelled load still ends, with status 0, so the test can wait for it before checking that
    // the server saw nothing.
    QTRY_VERIFY_WITH_TIMEOUT(client->sawEnd(browser->GetIdentifier(), 0), 15000);
    QVERIFY(server.RequestsTo("/blocked").isEmpty());
  }

  void certificateErrors_data() {
    QTest::addColumn<bool>("allow");
    QTest::newRow("rejected") << false;
    QTest::newRow("allowed") << true;
  }
  void certificateErrors() {
    QFETCH(bool, allow);
    HttpsServer https("Karvesta Test Issuer");
    QVERIFY(https.Ready());
    QVERIFY(https.Listen());
    https.Route("/", HttpResponse::Html("<title>Secure</title>"));
    // Starts on a blank page, because the client exists only after this call and its flag must be
    // set before the certificate is seen.
    newBrowser("about:blank");
    client->allowCertificates = allow;
    browser->GetMainFrame()->LoadURL(https.Url("/"));
    QTRY_VERIFY_WITH_TIMEOUT(!client->issuers.isEmpty(), 15000);
    QCOMPARE(client->issuers.first(), QString("Karvesta Test Issuer"));
    if (allow) {
      QTRY_COMPARE_WITH_TIMEOUT(client->titles.value(browser->GetIdentifier()), QString("Secure"), 15000);
    } else {
      QTRY_VERIFY_WITH_TIMEOUT(client->sawEnd(browser->GetIdentifier(), 0), 15000);
      // The certificate is checked before the HTTP request is sent, so a rejected server never
      // gets one.
      QVERIFY(https.RequestsTo("/").isEmpty());
    }
  }

  void downloads_data() {
    QTest::addColumn<int>("framing");
    QTest::addColumn<bool>("broken");
    QTest::addColumn<bool>("fromPopup");
    QTest::newRow("with length") << int(HttpResponse::Length) << false << false;
    QTest::newRow("chunked, no length") << int(HttpResponse::Chunked) << false << false;
    QTest::newRow("dropped midway") << int(HttpResponse::Length) << true << false;
    QTest::newRow("opened as a popup") << int(HttpResponse::Length) << false << true;
  }
  void downloads() {
    QFETCH(int, framing);
    QFETCH(bool, broken);
    QFETCH(bool, fromPopup);
    QByteArray body(400 * 1024, 'x');
    // Scattered letters make a lost or swapped piece visible when the file is compared with the
    // body.
    for (int i = 0; i < body.size(); i += 997) body[i] = char('a' + i % 26);
    HttpResponse r = HttpResponse::Text(body, "application/octet-stream");
    r.framing = HttpResponse::Framing(framing);
    r.pieceSize = 64 * 1024;
    // The pauses stretch seven pieces over about a second, so that at least one update arrives
    // before the end, as sawProgress demands.
    r.pieceDelayMs = 150;
    if (broken) r.abortAfter = 200 * 1024;
    // Gives, for example, a name ending in "10.bin" for the broken row and "01.bin" for the popup
    // row, so no row finds another's file.
    const QString name = QString("file%1%2%3.bin").arg(framing).arg(broken).arg(fromPopup);
    r.headers.append({"Content-Disposition", "attachment; filename=\"" + name.toUtf8() + "\""});
    server.Route("/" + name, r);
    newBrowser(page("/"));
    waitLoaded(page("/"));
    if (fromPopup)
      browser->GetMainFrame()->ExecuteJavaScript("window.open('/" + name + "')", "", 0);
    else
      browser->GetMainFrame()->LoadURL(page("/" + name));
    QTRY_VERIFY_WITH_TIMEOUT(!client->downloads.isEmpty() && !client->downloads.last().inProgress, 20000);
    // A popup opened only for the download closes.
    if (fromPopup) {
      // The main browser and the popup. Waiting for both makes created[1] valid below.
      QTRY_COMPARE_WITH_TIMEOUT(client->created.size(), 2, 5000);
      QTRY_VERIFY_WITH_TIMEOUT(client->closed.contains(client->created[1]->GetIdentifier()), 5000);
    }
    QCOMPARE(client->suggested, QStringList{name});
    const QString target = QDir(client->downloadDir).filePath(name);
    QCOMPARE(client->downloads.last().path, target);
    bool sawProgress = false;
    for (const Download& d : client->downloads)
      if (d.inProgress) {
        sawProgress = true;
        // -1 until the size is known: from the headers, or at the end of a
        // body without a length.
        if (d.total <= 0)
          QCOMPARE(d.percent, -1);
        else
          QVERIFY(d.percent >= 0 && d.percent <= 100);
        if (framing == HttpResponse::Chunked) QVERIFY(d.total <= 0 || d.percent == 100);
      }
    QVERIFY(sawProgress);
    if (broken) {
      QVERIFY(client->downloads.last().canceled);
      QVERIFY2(!QFile::exists(target), "an interrupted download left a file under its final name");
    } else {
      QVERIFY(client->downloads.last().complete);
      QFile file(target);
      QVERIFY(file.open(QIODevice::ReadOnly));
      QVERIFY(file.readAll() == body);
    }
  }

  void loadStringServesLargeTextUnderItsAddress() {
    newBrowser("about:blank");
    QString html = "<html><head><title>Big</title></head><body><pre>";
    // 3 MiB / 64 gives 49152 lines of 63 letters and a newline, more than the 2 MB limit of Qt
    // WebEngine's own setHtml.
    for (int i = 0; i < 3 * 1024 * 1024 / 64; ++i) html += QString(63, 'y') + '\n';
    // The mark shows that the text arrived to its very end, and the accented letter that its
    // encoding survived.
    html += "</pre><p>END-MARK \u00e9</p></body></html>";
    browser->GetMainFrame()->LoadString(html, "source://html");
    waitLoaded("source://html");
    QTRY_COMPARE_WITH_TIMEOUT(client->titles.value(browser->GetIdentifier()), QString("Big"), 15000);
    QCOMPARE(browser->GetMainFrame()->GetURL(), QString("source://html"));
    auto text = std::make_shared<Visitor>();
    browser->GetMainFrame()->GetText(text);
    QTRY_COMPARE_WITH_TIMEOUT(text->calls, 1, 15000);
    QVERIFY(text->text.endsWith(QString("END-MARK \u00e9")));
    auto source = std::make_shared<Visitor>();
    browser->GetMainFrame()->GetSource(source);
    QTRY_COMPARE_WITH_TIMEOUT(source->calls, 1, 15000);
    QVERIFY(source->text.contains("<title>Big</title>"));
  }

  void zoomLevelReadsBackExactly() {
    newBrowser(page("/"));
    waitLoaded(page("/"));
    auto host = browser->GetHost();
    QCOMPARE(host->GetZoomLevel(), 0.0);
    // Chromium takes a level as a power of 1.2, so a value turned into a factor and back could
    // come out slightly off. Negative levels shrink the page, and 0 is its normal size.
    for (double level : {0.5, 1.0, -1.5, 0.0, 2.5}) {
      host->SetZoomLevel(level);
      QCOMPARE(host->GetZoomLevel(), level);
    }
    // 1.2 to the power 20 is about 38, while the engine stops at a factor of 5. The previous level
    // must remain.
    host->SetZoomLevel(20.0);  // beyond the engine's limit: ignored
    QCOMPARE(host->GetZoomLevel(), 2.5);
  }

  void schemeHandlerFactoryStreamsAndStaysLocal() {
    newBrowser("kvtest://host/big");
    waitLoaded("kvtest://host/big");
    auto text = std::make_shared<Visitor>();
    browser->GetMainFrame()->GetText(text);
    QTRY_COMPARE_WITH_TIMEOUT(text->calls, 1, 15000);
    // The pattern is plain ASCII, so characters and bytes are equal in number, newlines included.
    QCOMPARE(text->text.size(), 5 * 1024 * 1024);
    QVERIFY(text->text.startsWith("abcdefghijklmnopqrstuvwxyzabc"));
    StreamHandler::redirectTarget = page("/next");
    browser->GetMainFrame()->LoadURL("kvtest://host/redirect");
    waitLoaded(page("/next"));

    // Its own pages load its resources and link to each other.
    browser->GetMainFrame()->LoadURL("kvtest://host/linking");
    // Reaching this address proves the whole chain: the script clicks the link only after the
    // picture has loaded and the fetched text was right.
    waitLoaded("kvtest://host/small");

    // An http page can neither fetch, frame, embed nor open it.
    factory->urls.clear();
    // The page tries a frame, a picture and a fetch, and navigates there itself once the fetch is
    // refused.
    route("/reach", "<iframe src='kvtest://host/small'></iframe><img src='kvtest://host/small'>"
                    "<script>fetch('kvtest://host/small').then(function(){document.title='reached'},"
                    "function(){document.title='refused';location.href='kvtest://host/small'})</script>");
    browser->GetMainFrame()->LoadURL(page("/reach"));
    QTRY_COMPARE_WITH_TIMEOUT(client->titles.value(browser->GetIdentifier()), QString("refused"), 15000);
    QTest::qWait(500);  // give the refused navigation its chance to show up
    QVERIFY2(factory->urls.isEmpty(), qPrintable(factory->urls.join(' ')));
    QCOMPARE(browser->GetMainFrame()->GetURL(), page("/reach"));
  }

  void processMessagesAreDeliveredLater() {
    newBrowser("about:blank");
    auto message = api.process_message_create("mouseover");
    QVERIFY(message);
    message->GetArgumentList()->SetString(0, "text \u00fc");
    QVERIFY(browser->SendProcessMessage(PID_BROWSER, message));
    // Nothing may arrive inside the sending call. The message comes only when the event loop runs.
    QVERIFY(client->messages.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(client->messages,
                              QStringList{QString("%1 1 mouseover text \u00fc").arg(browser->GetIdentifier())}, 5000);
  }

  void renderProcessDeath() {
    newBrowser(page("/"));
    waitLoaded(page("/"));
    qint64 pid = 0;
    // Polled because the process id may not be known yet, and it must be above 0 since kill treats
    // 0 and negative values as groups of processes.
    QTRY_VERIFY_WITH_TIMEOUT((pid = renderProcessPid(browser)) > 0, 15000);
    QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    QTRY_COMPARE_WITH_TIMEOUT(client->terminated.size(), 1, 15000);
    QVERIFY(client->terminated.first().startsWith(QString::number(browser->GetIdentifier()) + " "));
    // The browser stays usable.
    browser->Reload();
    // One end from the first load and one from the reload.
    QTRY_COMPARE_WITH_TIMEOUT(client->events.filter(QString("end %1 200").arg(browser->GetIdentifier())).size(), 2,
                              15000);
  }

  void urlPartsParseAndCreate_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("parses");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("query");
    QTest::newRow("full") << "http://u:p@home:8080/a/b?q=1&r=2" << true << "home" << "8080" << "q=1&r=2";
    // An address without a port gives an empty string, not the scheme's default of 443.
    QTest::newRow("plain") << "https://karvesta.com/" << true << "karvesta.com" << "" << "";
    QTest::newRow("relative") << "/only/path" << false << "" << "" << "";
    QTest::newRow("empty") << "" << false << "" << "" << "";
    // Ports end at 65535.
    QTest::newRow("bad port") << "http://host:99999/" << false << "" << "" << "";
  }
  void urlPartsParseAndCreate() {
    QFETCH(QString, url);
    QFETCH(bool, parses);
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, query);
    CefURLParts parts;
    QCOMPARE(api.parse_url(url, parts), parses);
    if (!parses) return;
    QCOMPARE(parts.host, host);
    QCOMPARE(parts.port, port);
    QCOMPARE(parts.query, query);
    // Composed again from the parts alone, the address is the same.
    parts.spec.clear();
    CefString built;
    QVERIFY(api.create_url(parts, built));
    QCOMPARE(built, url);
    // No address can be built without a scheme. built still holds the previous result here, so the
    // last check shows that a failed call empties it.
    parts.scheme.clear();
    QVERIFY(!api.create_url(parts, built));
    QVERIFY(built.isEmpty());
  }
};

// The inner blocks fix the order of destruction: first the test object with its browser and
// client, then the engine, then the Qt application.
int main(int argc, char** argv) {
  QTemporaryDir work;
  // The relative "cache" and "downloads" directories end up in here and are removed with it at the
  // end.
  if (!work.isValid() || !QDir::setCurrent(work.path())) return 1;
  if (!loadModule()) return 1;
  auto app = std::make_shared<TestApp>();
  CefMainArgs args;
  args.argc = argc;
  args.argv = argv;
  // The engine may start this same program as a helper process. The call then does the helper's
  // work and returns 0 or more, and no tests must run.
  if (api.execute_process(args, app, nullptr) >= 0) return 0;
  // Before the application exists, as start-up registers `local`.
  api.register_scheme_handler_factory("kvtest", "", factory);
  CefSettings settings;
  settings.cache_path = "cache";
  settings.remote_debugging_port = 9000;
  if (!api.initialize(args, settings, app, nullptr)) return 1;
  // Initialisation has changed args by now, so this copy shows the switches that were added.
  for (int i = 0; i < args.argc; ++i) engineArgv << QString::fromLocal8Bit(args.argv[i]);
  int result;
  {
    QApplication application(args.argc, args.argv);
    {
      EngineModuleTest test;
      // Qt Test gets the original arguments, as it would stop at the engine's switches.
      result = QTest::qExec(&test, argc, argv);
    }
    api.shutdown();
  }
  return result;
}

#include "engine_module_test.moc"
