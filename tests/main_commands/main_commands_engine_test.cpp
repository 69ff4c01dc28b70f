// The test and help commands on the real engine, against a server on
// 127.0.0.1 that the test owns, with real pointer moves.
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "engine/chromium.h"
#include "engine_fixture.h"
#include "event_wait.h"
#include "http_server.h"
#include "window/main.h"
#include "ui_main.h"
#include "when_shown.h"
#include "x_input.h"

namespace {

class TextCatcher : public CefStringVisitor {
 public:
  bool done = false;
  QString text;
  void Visit(const CefString& s) override {
    text = s;
    done = true;
  }
};

}  // namespace

class MainCommandsEngineTest : public QObject {
  Q_OBJECT
  TMainForm* form = nullptr;
  HttpServer server;
  QStringList messages;  // "mouseover" texts that reached the window

  CefRefPtr<CefFrame> MainFrame() { return form->crm->Browser()->GetMainFrame(); }
  QString Text(bool source) {
    auto catcher = std::make_shared<TextCatcher>();
    source ? MainFrame()->GetSource(catcher) : MainFrame()->GetText(catcher);
    if (!EventWait::Until([&] { return catcher->done; }, 15000)) return "(no answer)";
    return catcher->text;
  }
  // The page sends a last message itself: every earlier one has arrived then.
  void Barrier(const QString& name) {
    MainFrame()->ExecuteJavaScript(QString("app.mouseover('%1')").arg(name), "about:blank", 0);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(messages.contains(name), 15000);
  }
  QPoint InView(int x, int y) { return form->crm->mapTo(form, QPoint(x, y)); }
  void MoveTo(int x, int y) {
    const QPoint p = InView(x, y);
    QVERIFY(XInput::MouseMove(form->winId(), p.x(), p.y()));
  }

 private slots:
  void initTestCase() {
    QVERIFY(server.Listen());
    form = EngineFixture::CreateMainForm();
    QVERIFY(form->crm->Browser());
    const auto previous = form->crm->OnProcessMessageReceived;
    form->crm->OnProcessMessageReceived = [this, previous](QObject* s, CefRefPtr<CefBrowser> b, CefProcessId p,
                                                           CefRefPtr<CefProcessMessage> m, bool& result) {
      previous(s, b, p, m, result);
      if (m->GetName() == "mouseover") messages << m->GetArgumentList()->GetString(0);
    };
  }

  void views_data() {
    QTest::addColumn<bool>("source");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("head");
    // Source as the engine serialises it: brackets in tags and scripts, and
    // character references in text, which the view shows as written.
    QTest::newRow("source") << true << QByteArray("<h1>a &amp; <i>b</i> c</h1><script>var lt = 1 < 2 > 0;</script>")
                            << "source://html" << "Source:";
    QTest::newRow("text") << false << QByteArray("<h1>a <i>b</i> c</h1><p>x > y < z &amp; \"q\" &amp;lt;</p>")
                          << "source://text" << "Text:";
  }
  // The view ends at its address and its block shows the text as delivered.
  void views() {
    QFETCH(bool, source);
    QFETCH(QByteArray, body);
    QFETCH(QString, address);
    QFETCH(QString, head);
    server.Route("/view", HttpResponse::Html("<html><head><title>View me</title></head><body>" + body +
                                             "</body></html>"));
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/view")), 200);
    const QString delivered = Text(source);
    QVERIFY2(delivered.contains(source ? "a &amp; <i>b</i>" : "x > y < z & \"q\" &lt;"), qPrintable(delivered));
    source ? form->actGetSourceExecute(nullptr) : form->actGetTextExecute(nullptr);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(form->ui->edAddress->text(), address, 15000);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!form->FLoading, 15000);
    QCOMPARE(MainFrame()->GetURL(), address);
    // The page as the engine now holds it: the head, then the delivered text
    // as one block of text; nothing of it became markup.
    QString asText = delivered;
    asText.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;");
    QCOMPARE(Text(true), "<html><head></head><body>" + head + "<pre>" + asText + "</pre></body></html>");
    const QString shown = Text(false);
    QVERIFY2(shown.startsWith(head) && shown.endsWith(delivered), qPrintable(shown));
  }

  // A big page's source view comes in parts of whole lines: the document
  // holds every line as text, and the last one shows once scrolled to.
  void bigSourceView() {
    QByteArray body;
    for (int i = 0; i < 20000; ++i) body += "<p>line " + QByteArray::number(i) + " a<b>c</b></p>\n";
    server.Route("/big", HttpResponse::Html("<html><head><title>Big</title></head><body>" + body + "</body></html>"));
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/big")), 200);
    const QString delivered = Text(true);
    QVERIFY(delivered.size() > 500000);
    form->actGetSourceExecute(nullptr);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(form->ui->edAddress->text(), QString("source://html"), 15000);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!form->FLoading, 15000);
    QString source = Text(true);
    QVERIFY(source.count("<span style=") > 5);
    source.remove(QRegularExpression("<span style=\"[^\"]*\">")).replace("</span></pre>", "</pre>");
    source.replace("</span>", "\n");
    QString asText = delivered;
    asText.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;");
    QVERIFY(source == "<html><head></head><body>Source:<pre>" + asText + "</pre></body></html>");
    MainFrame()->ExecuteJavaScript("window.scrollTo(0, document.documentElement.scrollHeight)", "about:blank", 0);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(Text(false).contains("<p>line 19999 a<b>c</b></p>"), 15000);
  }

  // Pointer moves over an element report its path once per run of the hook,
  // never from inside an inner frame, and not after a new document.
  void domHook() {
    // The page reports each element the pointer enters ("seen:" messages), for
    // the test to wait on.
    const QByteArray page =
        "<html><head><style>html,body{margin:0;height:100%}"
        "#d{position:absolute;left:0;top:0;width:300px;height:200px;background:#8c8}"
        "iframe{position:absolute;left:400px;top:0;width:300px;height:200px;border:0}</style>"
        "<script>document.addEventListener('mouseover', function(e){app.mouseover('seen:' + e.target.nodeName)}, true);"
        "</script></head><body><div id='d'></div><iframe src='" +
        server.Url("/inner", "localhost").toUtf8() + "'></iframe></body></html>";
    server.Route("/hook", HttpResponse::Html(page));
    server.Route("/inner", HttpResponse::Html("<html><body style='margin:0'><p style='margin:0;height:200px;"
                                              "background:#c88'>inner</p></body></html>"));
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/hook")), 200);
    const QString body = "<#document><HTML><BODY>", div = body + "<DIV>", iframe = body + "<IFRAME>";
    // Moves the pointer and waits until the page has seen it enter `element`.
    auto moveInto = [&](int x, int y, const QString& element) {
      const int before = messages.size();
      MoveTo(x, y);
      EVENT_TRY_VERIFY_WITH_TIMEOUT(messages.mid(before).contains("seen:" + element), 15000);
    };
    auto hookMessages = [&] { return messages.filter(QRegularExpression("^(?!seen:)")); };

    moveInto(200, 350, "BODY");
    form->actDomExecute(nullptr);
    Barrier("ready 1");
    messages.clear();
    moveInto(100, 100, "DIV");
    EVENT_TRY_COMPARE_WITH_TIMEOUT(form->StatusText(), div, 15000);
    Barrier("one run");
    QCOMPARE(hookMessages(), QStringList({div, "one run"}));

    form->actDomExecute(nullptr);
    messages.clear();
    moveInto(200, 350, "BODY");
    moveInto(150, 120, "DIV");
    Barrier("two runs");
    QCOMPARE(hookMessages(), QStringList({body, body, div, div, "two runs"}));

    messages.clear();
    moveInto(550, 100, "IFRAME");
    Barrier("inner frame");
    QCOMPARE(hookMessages(), QStringList({iframe, iframe, "inner frame"}));

    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/hook") + "?again"), 200);
    messages.clear();
    moveInto(200, 350, "BODY");
    moveInto(100, 100, "DIV");
    Barrier("new document");
    QCOMPARE(hookMessages(), QStringList{"new document"});
  }

  void alert() {
    server.Route("/blank", HttpResponse::Html("<title>blank</title>"));
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/blank")), 200);
    QString text;
    // Page dialogs are not modal: the engine goes on while they are open.
    WhenShown<QMessageBox> box(VisibleTopLevel<QMessageBox>, [&](QMessageBox* b) {
      text = b->text();
      b->accept();
    });
    form->actExecuteJSExecute(nullptr);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(box.Done, 15000);
    QCOMPARE(text, QString("JavaScript execute works!"));
  }

  void fileScheme() {
    form->actFileSchemeExecute(nullptr);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(form->ui->edAddress->text(), QString("local://c/"), 15000);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!form->FLoading, 15000);
    const QString listing = Text(false);
    for (const char* entry : {"etc", "usr", "tmp"})
      QVERIFY2(listing.contains(QLatin1String(entry)), qPrintable(listing.left(500)));
  }

  void zoom() {
    CefRefPtr<CefBrowserHost> host = form->crm->Browser()->GetHost();
    form->actZoomResetExecute(nullptr);
    form->actZoomInExecute(nullptr);
    form->actZoomInExecute(nullptr);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(qAbs(host->GetZoomLevel() - 1.0) < 1e-6, 15000);
    for (int i = 0; i < 3; ++i) form->actZoomOutExecute(nullptr);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(qAbs(host->GetZoomLevel() + 0.5) < 1e-6, 15000);
    form->actZoomResetExecute(nullptr);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(qAbs(host->GetZoomLevel()) < 1e-6, 15000);
  }

  void printOpensTheDialog() {
    WhenModal<QDialog> dialog([](QDialog* d) {
      QVERIFY2(d->inherits("QAbstractPrintDialog"), d->metaObject()->className());
      d->reject();
    });
    form->actPrintExecute(nullptr);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(dialog.Done, 15000);
  }
};

KARVESTA_ENGINE_TEST_MAIN(MainCommandsEngineTest)
#include "main_commands_engine_test.moc"
