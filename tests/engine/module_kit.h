// The engine module as the program sees it: loaded by the program's loader
// (the engine fixture's module-alone start, with a configuration of these
// tests' own), called only through its entry points, its events recorded by a
// client. Real engine, real servers on 127.0.0.1, under the X display of the
// test run. One file a concern of the module; they share one engine start.
#pragma once

#include "engine/cef_entry_points.h"
#include "engine/engine_config.h"
#include "http_server.h"

#include <QApplication>
#include <QDir>
#include <QMap>
#include <QObject>
#include <QPoint>
#include <QTest>
#include <QVector>
#include <QWidget>
#include <functional>

// The module's entry points as the loader resolved them, and what
// initialisation handed to the application.
extern CefEntryPoints& api;
extern qint64 (*renderProcessPid)(CefRefPtr<CefBrowser>);
extern QStringList engineArgv;

// ---------------------------------------------------------------- app side

class TestBrowserProcessHandler : public CefBrowserProcessHandler {
 public:
  void OnContextInitialized() override { ++contextsInitialized; }
  int contextsInitialized = 0;
};

// The tests' own hooks and handler in place of the program's.
extern std::shared_ptr<TestBrowserProcessHandler> browserProcess;
void ConfigureModuleTests(TEngineConfig& config);

// Serves a body of `size` bytes that fill() writes a read at a time.
class BodyHandler : public CefResourceHandler {
 public:
  BodyHandler(qint64 size, QString type) : size_(size), type_(std::move(type)) {}
  bool ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefCallback> callback) override {
    callback->Continue();
    return true;
  }
  void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& length, CefString&) override {
    response->SetMimeType(type_);
    length = size_;
  }
  bool ReadResponse(void* out, int want, int& got, CefRefPtr<CefCallback>) override {
    got = int(qMin<qint64>(want, size_ - offset_));
    fill(static_cast<char*>(out), offset_, got);
    offset_ += got;
    return got > 0;
  }
  void Cancel() override {}

 protected:
  virtual void fill(char* out, qint64 offset, int count) = 0;

 private:
  const qint64 size_;
  const QString type_;
  qint64 offset_ = 0;
};

// Streams a pattern without holding it; ".../redirect" redirects instead.
class StreamHandler : public BodyHandler {
 public:
  StreamHandler(QString url, qint64 size)
      : BodyHandler(size, url.endsWith("/big") ? "text/plain" : "text/html"), url_(std::move(url)) {}
  static QString redirectTarget;
  void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& length, CefString& redirect) override {
    if (url_.endsWith("/redirect")) {
      redirect = redirectTarget;
      return;
    }
    BodyHandler::GetResponseHeaders(response, length, redirect);
  }

 protected:
  void fill(char* out, qint64 offset, int count) override {
    for (int i = 0; i < count; ++i) out[i] = (offset + i) % 64 == 63 ? '\n' : char('a' + (offset + i) % 64 % 26);
  }

 private:
  QString url_;
};

class FixedHandler : public BodyHandler {
 public:
  explicit FixedHandler(QByteArray body, QString type = "text/html")
      : BodyHandler(body.size(), std::move(type)), body_(std::move(body)) {}

 protected:
  void fill(char* out, qint64 offset, int count) override { memcpy(out, body_.constData() + offset, size_t(count)); }

 private:
  QByteArray body_;
};

class TestFactory : public CefSchemeHandlerFactory {
 public:
  CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&,
                                       CefRefPtr<CefRequest> request) override {
    urls << request->GetURL();
    const QString url = request->GetURL();
    // Loads a picture of its own scheme, fetches it, then follows a link to it.
    if (url.endsWith("/linking"))
      return std::make_shared<FixedHandler>(
          "<title>linking</title><a id=a href='small'>small</a><img src='small' onload='"
          "fetch(\"small\").then(function(r){return r.text()}).then(function(t){"
          "if(t.indexOf(\"<title>small\")>0)document.getElementById(\"a\").click()},"
          "function(e){document.title=\"fetch refused \"+e})' onerror='document.title=\"image refused\"'>");
    if (url.endsWith("/small"))
      return std::make_shared<FixedHandler>(
          "<svg xmlns='http://www.w3.org/2000/svg' width='2' height='2'><title>small</title></svg>", "image/svg+xml");
    return std::make_shared<StreamHandler>(url, url.endsWith("/big") ? 5 * 1024 * 1024 : 0);
  }
  QStringList urls;
};

// The factory registered for "kvtest" before the engine starts.
extern std::shared_ptr<TestFactory> factory;

// ---------------------------------------------------------------- client

struct Download {
  int percent;
  int64_t total;
  bool inProgress, complete, canceled;
  QString path;
};

class RecordingClient : public CefClient {
 public:
  void OnLoadStart(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame> f) override {
    events << QString("start %1 %2").arg(b->GetIdentifier()).arg(f->IsMain());
  }
  void OnLoadEnd(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame>, int httpStatus) override {
    events << QString("end %1 %2").arg(b->GetIdentifier()).arg(httpStatus);
  }
  void OnAddressChange(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame>, const CefString& url) override {
    addresses[b->GetIdentifier()] << url;
  }
  void OnTitleChange(CefRefPtr<CefBrowser> b, const CefString& title) override { titles[b->GetIdentifier()] = title; }
  void OnStatusMessage(CefRefPtr<CefBrowser>, const CefString& value) override { status = value; }
  void OnAfterCreated(CefRefPtr<CefBrowser> b) override { created << b; }
  void OnBeforeClose(CefRefPtr<CefBrowser> b) override { closed << b->GetIdentifier(); }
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
  bool OnCertificateError(CefRefPtr<CefBrowser>, int, const CefString&, CefRefPtr<CefSSLInfo> info,
                          CefRefPtr<CefRequestCallback> callback) override {
    issuers << info->GetIssuer()->GetDisplayName();
    if (allowCertificates) callback->Continue(true);
    return allowCertificates;
  }
  void OnBeforeContextMenu(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams> params,
                           CefRefPtr<CefMenuModel> model) override {
    menuPoint = QPoint(params->GetXCoord(), params->GetYCoord());
    menuLabels.clear();
    for (int i = 0; i < model->GetCount(); ++i) menuLabels << model->GetLabelAt(i);
    model->AddSeparator();
    model->AddItem(7241221, "Inspect Element");
  }
  bool OnContextMenuCommand(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>, int id,
                            int) override {
    commands << id;
    return id == 7241221;
  }
  void OnBeforeDownload(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>, const CefString& name,
                        CefRefPtr<CefBeforeDownloadCallback> callback) override {
    suggested << name;
    callback->Continue(QDir(downloadDir).filePath(name), false);
  }
  void OnDownloadUpdated(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem> item,
                         CefRefPtr<CefDownloadItemCallback>) override {
    downloads << Download{item->GetPercentComplete(), item->GetTotalBytes(), item->IsInProgress(),
                          item->IsComplete(), item->IsCanceled(), item->GetFullPath()};
  }
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser> b, CefProcessId source,
                                CefRefPtr<CefProcessMessage> message) override {
    messages << QString("%1 %2 %3 %4")
                    .arg(b->GetIdentifier())
                    .arg(source)
                    .arg(message->GetName(), message->GetArgumentList()->GetString(0));
    return true;
  }
  void OnRenderProcessTerminated(CefRefPtr<CefBrowser> b, int how) override {
    terminated << QString("%1 %2").arg(b->GetIdentifier()).arg(how);
  }

  bool sawEnd(int id, int httpStatus) const { return events.contains(QString("end %1 %2").arg(id).arg(httpStatus)); }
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
  bool defaultsSeen = false, cancelPopups = false, allowCertificates = false;
};

class Visitor : public CefStringVisitor {
 public:
  void Visit(const CefString& visited) override {
    text = visited;
    ++calls;
  }
  QString text;
  int calls = 0;
};

inline QWidget* windowOf(CefWindowHandle handle) { return QWidget::find(WId(handle)); }



// A test class of one concern: a fresh browser in a fresh window on demand,
// and the test's own loopback server.
class ModuleTest : public QObject {
  Q_OBJECT

 protected:
  QWidget* holder = nullptr;
  std::shared_ptr<RecordingClient> client;
  CefRefPtr<CefBrowser> browser;
  HttpServer server;

  void newBrowser(const QString& url);
  void waitLoaded(const QString& url);
  QString page(const QString& path) const { return server.Url(path); }
  void route(const QString& path, const QByteArray& html) { server.Route(path, HttpResponse::Html(html)); }
  // Home "/" with a link to "/next"; call from initTestCase.
  void listen();
  // Drops the browser and every window: call from cleanupTestCase.
  void closeAll();
};

// Each test file registers its class: `const RegisterModuleTest<Name> registered;`
void registerModuleTest(std::function<QObject*()> make);
template <class T>
struct RegisterModuleTest {
  RegisterModuleTest() {
    registerModuleTest([] { return new T; });
  }
};
