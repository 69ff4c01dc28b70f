// The main window's event handlers on the real engine, against servers on
// 127.0.0.1 that the test owns, with real X input.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>
#include <QJsonDocument>
#include <QTimer>
#include <QWebSocket>
#include <QtTest>
#include <csignal>
#include <functional>

#include "devtools_client.h"
#include "engine/chromium.h"
#include "engine/devtools.h"
#include "engine_fixture.h"
#include "event_wait.h"
#include "http_server.h"
#include "window/main.h"
#include "ui_main.h"
#include "when_shown.h"
#include "x_input.h"

namespace {

// Render processes of this test process: forked by the engine's zygote, so
// their command line is the zygote's; they run a compositor thread.
QList<qint64> RenderProcesses() {
  QMap<qint64, qint64> parent;
  QMap<qint64, QByteArray> state;
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
    bool number = false;
    const qint64 pid = entry.toLongLong(&number);
    if (!number) continue;
    QFile stat("/proc/" + entry + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 2) continue;
    state[pid] = fields[0];
    parent[pid] = fields[1].toLongLong();
  }
  QList<qint64> found;
  const qint64 self = QCoreApplication::applicationPid();
  for (auto it = parent.cbegin(); it != parent.cend(); ++it) {
    if (state.value(it.key()) == "Z") continue;
    qint64 up = it.value();
    while (up > 1 && up != self) up = parent.value(up, 0);
    if (up != self) continue;
    for (const QString& task : QDir(QString("/proc/%1/task").arg(it.key())).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      QFile comm(QString("/proc/%1/task/%2/comm").arg(it.key()).arg(task));
      if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "Compositor") {
        found << it.key();
        break;
      }
    }
  }
  return found;
}

// Evaluates `expression` in the dev tools' own page (the front end), which the
// kit's client leaves out; its value as text, empty on failure.
QString EvaluateInTools(DevToolsClient& client, const QString& expression) {
  QString socketUrl;
  for (const QJsonValue& t : client.Targets())
    if (t.toObject().value("url").toString().startsWith("devtools://"))
      socketUrl = t.toObject().value("webSocketDebuggerUrl").toString();
  if (socketUrl.isEmpty()) return QString();
  QWebSocket socket;
  QString answer;
  bool replied = false;
  QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) {
    const QJsonObject reply = QJsonDocument::fromJson(text.toUtf8()).object();
    if (reply.value("id").toInt() != 1) return;
    answer = reply.value("result").toObject().value("result").toObject().value("value").toVariant().toString();
    replied = true;
  });
  QObject::connect(&socket, &QWebSocket::connected, [&] {
    const QJsonObject call{{"id", 1},
                           {"method", "Runtime.evaluate"},
                           {"params", QJsonObject{{"expression", expression}, {"returnByValue", true}}}};
    socket.sendTextMessage(QString::fromUtf8(QJsonDocument(call).toJson(QJsonDocument::Compact)));
  });
  socket.open(QUrl(socketUrl));
  if (!EventWait::Until([&] { return replied; }, 5000)) return QString();
  return answer;
}

QWidget* ActivePopup() { return QApplication::activePopupWidget(); }

bool HasToolsTarget(DevToolsClient& client) {
  for (const QJsonValue& t : client.Targets())
    if (t.toObject().value("url").toString().startsWith("devtools://")) return true;
  return false;
}

}  // namespace

class MainEventsEngineTest : public QObject {
  Q_OBJECT
  TMainForm* form = nullptr;
  HttpServer server;

  QString Url(const QString& path) const { return server.Url(path); }

 private slots:
  void initTestCase() {
    QVERIFY(server.Listen());
    form = EngineFixture::CreateMainForm();
    QVERIFY(form->crm->Browser());
  }

  void titleAndAddress() {
    server.Route("/titled", HttpResponse::Html("<html><head><title>Karvesta &amp; friends</title></head>"
                                               "<body><iframe src='/inner'></iframe></body></html>"));
    server.Route("/inner", HttpResponse::Html("<title>Inner</title><p>inner</p>"));
    QCOMPARE(EngineFixture::LoadAndWait(form, Url("/titled")), 200);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(form->windowTitle(), QString("Karvesta & friends"), 15000);
    QCOMPARE(form->ui->edAddress->text(), Url("/titled"));
    QVERIFY(!form->FLoading);
  }

  void selfSignedCertificate() {
    HttpsServer tls("Karvesta Untrusted Test CA");
    QVERIFY(tls.Ready());
    QVERIFY(tls.Listen());
    tls.Route("/secret", HttpResponse::Html("<title>Should not load</title>"));
    QStringList captions;
    connect(form, &QWidget::windowTitleChanged, &tls, [&](const QString& t) { captions << t; });
    form->crm->Load(tls.Url("/secret"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!captions.isEmpty(), 15000);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!form->FLoading, 15000);
    // The caption takes the issuer's name and keeps it: the engine's error page
    // shown for the rejected address is no page title.
    QCOMPARE(captions.first(), QString("Karvesta Untrusted Test CA"));
    EventWait::For(1500);  // the error page's own title changes would have come by now
    QCOMPARE(form->windowTitle(), QString("Karvesta Untrusted Test CA"));
    QVERIFY2(!captions.contains("Should not load"), qPrintable(captions.join(" | ")));
    QCOMPARE(tls.RequestsTo("/secret").size(), 0);
  }

  // The host rule sends the search site's host to this machine, so the
  // rewritten request arrives here.
  void homeRequestGoesToTheSearchSite() {
    server.Route("/p", HttpResponse::Html("<title>search</title>"));
    server.ClearRequests();
    form->crm->Load(QString("http://home:%1/p?q=1").arg(server.Port()));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!server.RequestsTo("/p").isEmpty(), 15000);
    const HttpRequest r = server.RequestsTo("/p").first();
    QCOMPARE(r.host, QString("%1:%2").arg(SearchSiteHost).arg(server.Port()));
    QCOMPARE(r.path, QString("/p"));
    QCOMPARE(r.query, QString("q=1"));
    // Other hosts go unchanged.
    server.ClearRequests();
    const QString other = QString("http://myhome:%1/p?q=2").arg(server.Port());
    form->crm->Load(other);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!server.RequestsTo("/p").isEmpty(), 15000);
    QCOMPARE(server.RequestsTo("/p").value(0).host, QString("myhome:%1").arg(server.Port()));
    EVENT_TRY_COMPARE_WITH_TIMEOUT(form->windowTitle(), QString("search"), 15000);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!form->FLoading, 15000);
  }

  // Escaped addresses are rewritten too, from main-frame loads and a page's
  // image requests alike, and keep their escapes.
  void homeRewriteKeepsEscapes_data() {
    QTest::addColumn<bool>("image");
    QTest::addColumn<QString>("target");
    for (const bool image : {false, true}) {
      const char* how = image ? "image " : "load ";
      for (const char* t : {"/t.html?q=a%20b", "/a%20b.gif", "/a?r=%20x", "/%C3%BC?y=%C3%BC&z=%2F%26", "/x?a=%zz",
                            "/p?a=|^{}", "/x%2fy?b=%2f"})
        QTest::newRow(qPrintable(how + QString(t))) << image << QString(t);
    }
  }
  void homeRewriteKeepsEscapes() {
    QFETCH(bool, image);
    QFETCH(QString, target);
    const QString home = QString("http://home:%1").arg(server.Port());
    server.Route("/img", HttpResponse::Html("<script>new Image().src = '" + (home + target).toUtf8() + "'</script>"));
    // The last row's load ends first, so that what arrives is this row's.
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!form->FLoading, 15000);
    server.ClearRequests();
    form->crm->Load(image ? server.Url("/img") : home + target);
    auto arrived = [&] {
      for (const HttpRequest& r : server.Requests())
        if (r.path != "/img" && r.path != "/favicon.ico") return r;
      return HttpRequest();
    };
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!arrived().method.isEmpty(), 15000);
    const HttpRequest r = arrived();
    QCOMPARE(r.host, QString("%1:%2").arg(SearchSiteHost).arg(server.Port()));
    // The engine's interface hands the hook these addresses already
    // normalised and takes the new one back the same way.
    if (target.contains("%zz") || target.contains('|') || target.contains("%2f"))
      QEXPECT_FAIL("", "Qt normalises the address before the request hook sees it", Continue);
    QCOMPARE(r.path + (r.query.isEmpty() ? QString() : "?" + r.query), target);
  }

  // What the player sees of an address is what the engine has: encoded, so
  // that a copy of it works.
  void addressesShownEncoded() {
    const QString address = Url("/shown?q=a%20b&y=%C3%BC");
    server.Route("/shown", HttpResponse::Html("<html><body style='margin:0'><a href='/shown?q=c%20d&y=%C3%A4' "
                                              "style='display:block;height:100%'>link</a></body></html>"));
    QCOMPARE(EngineFixture::LoadAndWait(form, address), 200);
    QCOMPARE(form->ui->edAddress->text(), address);
    const QPoint p = form->crm->mapTo(form, QPoint(50, 10));
    QVERIFY(XInput::MouseMove(form->winId(), p.x() + 1, p.y() + 1));
    QVERIFY(XInput::MouseMove(form->winId(), p.x(), p.y()));
    EVENT_TRY_COMPARE_WITH_TIMEOUT(form->StatusText(), Url("/shown?q=c%20d&y=%C3%A4"), 15000);
  }

  void downloads_data() {
    QTest::addColumn<int>("framing");
    QTest::addColumn<QString>("unknownSizeText");
    QTest::newRow("with length") << int(HttpResponse::Length) << "";
    QTest::newRow("chunked") << int(HttpResponse::Chunked) << "-1%";
  }
  // The dialog proposes the executable's folder; the file ends complete where
  // the dialog put it, and the status text follows the progress.
  void downloads() {
    QFETCH(int, framing);
    QFETCH(QString, unknownSizeText);
    const QString name = QString("karvesta-h6-%1-%2.bin").arg(QTest::currentDataTag()).arg(QCoreApplication::applicationPid());
    QByteArray body;
    for (int i = 0; i < 256 * 1024; ++i) body += char('a' + i % 26);
    HttpResponse response = HttpResponse::Text(body, "application/octet-stream");
    response.headers << qMakePair(QByteArray("Content-Disposition"), "attachment; filename=\"" + name.toUtf8() + "\"");
    response.framing = HttpResponse::Framing(framing);
    response.pieceSize = 16 * 1024;
    response.pieceDelayMs = 100;
    server.Route("/download", response);

    QTemporaryDir target;
    const QString saved = target.filePath("saved.bin");
    QString proposed;
    WhenShown<QFileDialog> dialog(VisibleTopLevel<QFileDialog>, [&](QFileDialog* d) {
      proposed = d->selectedFiles().value(0);
      // As a user types a full path into the name box.
      QLineEdit* edit = d->findChild<QLineEdit*>("fileNameEdit");
      QVERIFY(edit);
      edit->setText(saved);
      QMetaObject::invokeMethod(d, "accept");
    });
    QStringList statuses;
    const auto previous = form->crm->OnDownloadUpdated;
    form->crm->OnDownloadUpdated = [&, previous](QObject* s, CefRefPtr<CefBrowser> b, CefRefPtr<CefDownloadItem> i,
                                                 CefRefPtr<CefDownloadItemCallback> c) {
      previous(s, b, i, c);
      if (statuses.isEmpty() || statuses.last() != form->StatusText()) statuses << form->StatusText();
    };
    form->crm->Load(Url("/download"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(dialog.Done, 15000);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!statuses.isEmpty() && statuses.last().isEmpty(), 30000);
    form->crm->OnDownloadUpdated = previous;

    QCOMPARE(proposed, QDir(QCoreApplication::applicationDirPath()).filePath(name));
    QFile file(saved);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(proposed + " | " + statuses.join(" ")));
    QCOMPARE(file.readAll(), body);
    QVERIFY(!QFile::exists(proposed));
    // In progress the text is a percentage; unknown sizes show -1%.
    const QStringList running = statuses.mid(0, statuses.size() - 1);
    QVERIFY2(!running.isEmpty(), qPrintable(statuses.join(" ")));
    for (const QString& s : running) QVERIFY2(QRegularExpression("^-?\\d+%$").match(s).hasMatch(), qPrintable(s));
    if (!unknownSizeText.isEmpty()) {
      QVERIFY2(running.contains(unknownSizeText), qPrintable(statuses.join(" ")));
    } else {
      QVERIFY2(!running.filter(QRegularExpression("^([1-9]|[1-9]\\d)%$")).isEmpty(), qPrintable(statuses.join(" ")));
    }
  }

  // A name that tries to climb out of the folder, and a cancelled dialog.
  void downloadNameStaysInTheFolderAndCancelLeavesNothing() {
    const QString name = QString("..%2F..%2Fkarvesta-h6-evil-%1.txt").arg(QCoreApplication::applicationPid());
    HttpResponse response = HttpResponse::Text("evil", "application/octet-stream");
    response.headers << qMakePair(QByteArray("Content-Disposition"),
                                  "attachment; filename*=UTF-8''" + name.toUtf8());
    server.Route("/evil", response);
    QString proposed;
    WhenShown<QFileDialog> dialog(VisibleTopLevel<QFileDialog>, [&](QFileDialog* d) {
      proposed = d->selectedFiles().value(0);
      d->reject();
    });
    form->crm->Load(Url("/evil"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(dialog.Done, 15000);
    QCOMPARE(QFileInfo(proposed).absolutePath(), QDir(QCoreApplication::applicationDirPath()).absolutePath());
    QVERIFY2(QFileInfo(proposed).fileName().contains("karvesta-h6-evil"), qPrintable(proposed));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!server.RequestsTo("/evil").isEmpty(), 15000);
    QVERIFY(!QFile::exists(proposed));
  }

  // A real right-click opens the engine's menu with "Inspect Element" last;
  // choosing it opens the dev tools in the panel.
  void inspectElement() {
    server.Route("/inspect", HttpResponse::Html("<html><body style='margin:0'><div id='target' "
                                                "style='width:400px;height:300px;background:#08f'>target</div>"
                                                "</body></html>"));
    QCOMPARE(EngineFixture::LoadAndWait(form, Url("/inspect")), 200);
    QVERIFY(!form->DevTools->isVisible());
    QStringList items;
    WhenShown<QMenu> menu(ActivePopup, [&](QMenu* m) {
      for (QAction* a : m->actions()) items << (a->isSeparator() ? QString("-") : a->text());
      QAction* last = m->actions().last();
      const QPoint centre = m->actionGeometry(last).center();
      XInput::Click(m->winId(), centre.x(), centre.y(), 1);
    });
    const QPoint at = form->crm->mapTo(form, QPoint(50, 60));
    QVERIFY(XInput::Click(form->winId(), at.x(), at.y(), 3));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(menu.Done, 15000);
    QVERIFY2(items.size() > 1, qPrintable(items.join("|")));
    QCOMPARE(items.last(), QString("Inspect Element"));
    QCOMPARE(items.count("Inspect Element"), 1);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(form->DevTools->isVisible(), 15000);
    QVERIFY(form->ui->Splitter->isVisible());
    QVERIFY(form->ui->actDevTool->isChecked());
    QVERIFY(form->DevTools->geometry().top() > form->ui->Splitter->geometry().top());
    // The tools' own page is up and inspects ours.
    DevToolsClient client;
    EVENT_TRY_VERIFY_WITH_TIMEOUT(HasToolsTarget(client), 15000);
    // ...at the clicked element.
    EVENT_TRY_COMPARE_WITH_TIMEOUT(EvaluateInTools(client, "(function(){var n = self.UI && self.SDK && "
                                                      "UI.context.flavor(SDK.DOMNode); return n ? n.getAttribute('id') "
                                                      ": ''})()"),
                              QString("target"), 15000);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!form->DevTools->findChildren<QWidget*>().isEmpty(), 15000);
  }

  void renderProcessKilled();
};

// Runs last: it kills render processes.
void MainEventsEngineTest::renderProcessKilled() {
  int counted = 0;
  server.Route("/alive", [&counted](const HttpRequest&) {
    ++counted;
    return HttpResponse::Html("<title>alive</title><p>alive</p>");
  });
  QCOMPARE(EngineFixture::LoadAndWait(form, Url("/alive")), 200);
  QCOMPARE(counted, 1);
  int terminations = 0;
  const auto previous = form->crm->OnRenderProcessTerminated;
  form->crm->OnRenderProcessTerminated = [&, previous](QObject* s, CefRefPtr<CefBrowser> b, int status) {
    ++terminations;
    previous(s, b, status);
  };
  // The dev tools' own page has a render process too: close them first.
  if (form->ui->actDevTool->isChecked()) {
    form->ui->actDevTool->setChecked(false);
    form->actDevToolExecute(nullptr);
  }
  EVENT_TRY_COMPARE_WITH_TIMEOUT(RenderProcesses().size(), 1, 15000);
  // Killed once: one reload brings the page back and it stays usable.
  QList<qint64> renderers = RenderProcesses();
  ::kill(pid_t(renderers.first()), SIGKILL);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(terminations, 1, 15000);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(counted, 2, 15000);
  EVENT_TRY_VERIFY_WITH_TIMEOUT(!form->FLoading, 15000);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(form->windowTitle(), QString("alive"), 15000);

  // Killed again at once: no second reload, no loop.
  EVENT_TRY_COMPARE_WITH_TIMEOUT(RenderProcesses().size(), 1, 15000);
  ::kill(pid_t(RenderProcesses().first()), SIGKILL);
  EVENT_TRY_COMPARE_WITH_TIMEOUT(terminations, 2, 15000);
  // Nothing to await for a reload that must not come: give it a moment.
  EventWait::For(2000);
  QCOMPARE(counted, 2);
  form->crm->OnRenderProcessTerminated = previous;
  QCOMPARE(EngineFixture::LoadAndWait(form, Url("/alive") + "?later"), 200);
  QCOMPARE(counted, 3);
}

KARVESTA_ENGINE_TEST_MAIN(MainEventsEngineTest)
#include "main_events_engine_test.moc"
