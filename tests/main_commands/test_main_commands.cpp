// The test and help commands, on the fake engine.
#include <QRegularExpression>
#include <QtTest>

#include "engine/chromium.h"
#include "fake_engine.h"
#include "window/main.h"

class TestMainCommands : public QObject {
  Q_OBJECT
  std::unique_ptr<TMainForm> form;
  // A reference of the test's own, so the log can still be read after the form is destroyed.
  CefRefPtr<FakeBrowser> main;

  using Command = void (TMainForm::*)(QObject*);
  // The label names the command in a failure message. Three entries are zoom commands and one
  // prints, which frameCommandsNeedAMainFrame counts on; adding another of these changes its
  // numbers.
  static QVector<QPair<const char*, Command>> AllCommands() {
    return {{"source", &TMainForm::actGetSourceExecute},   {"text", &TMainForm::actGetTextExecute},
            {"zoom in", &TMainForm::actZoomInExecute},     {"zoom out", &TMainForm::actZoomOutExecute},
            {"zoom reset", &TMainForm::actZoomResetExecute}, {"script", &TMainForm::actExecuteJSExecute},
            {"dom", &TMainForm::actDomExecute},            {"file scheme", &TMainForm::actFileSchemeExecute},
            {"print", &TMainForm::actPrintExecute},        {"doc", &TMainForm::actDocExecute},
            {"group", &TMainForm::actGroupExecute}};
  }
  // What the main frame was told to load, as "LoadString(page, address)" texts.
  QStringList Loaded() const { return main->calls.filter(QRegularExpression("^Load(String|URL)\\(")); }
  // Runs the event loop past every answer the fake has queued so far.
  static void Drain() {
    bool done = false;
    QTimer::singleShot(0, [&done] { done = true; });
    QTRY_VERIFY(done);
  }

 private slots:
  void init() {
    FakeEngine::Get().Install();
    form.reset(new TMainForm);
    main = FakeEngine::Get().Last();
    QVERIFY(main);
    main->calls.clear();
  }
  void cleanup() {
    // The form goes while the fake is still installed, and the fake is reset last, after the test
    // has dropped its own browser reference.
    form.reset();
    main.reset();
    FakeEngine::Get().Reset();
  }

  void views_data() {
    QTest::addColumn<bool>("source");
    QTest::addColumn<QString>("delivered");
    QTest::addColumn<QString>("page");
    // A '>' in text is text already: '<' and '&' are escaped, so a reference shows as written.
    QTest::newRow("source escapes '<' and '&'")
        << true << "a<b>&amp;" << "<html><body>Source:<pre>a&lt;b>&amp;amp;</pre></body></html>";
    QTest::newRow("text escapes '<' and '&'")
        << false << "a<b>&amp;" << "<html><body>Text:<pre>a&lt;b>&amp;amp;</pre></body></html>";
    QTest::newRow("empty source") << true << "" << "<html><body>Source:<pre></pre></body></html>";
    QTest::newRow("empty text") << false << "" << "<html><body>Text:<pre></pre></body></html>";
    QTest::newRow("only brackets") << true << "<<>>" << "<html><body>Source:<pre>&lt;&lt;>></pre></body></html>";
    QTest::newRow("quotes stay, ampersands are escaped")
        << false << "\"x\" & 'y' &lt;" << "<html><body>Text:<pre>\"x\" &amp; 'y' &amp;lt;</pre></body></html>";
    QTest::newRow("other scripts and lines")
        << false << QString::fromUtf8("Ж<\n>日本 \xF0\x9F\x98\x80")
        << QString::fromUtf8("<html><body>Text:<pre>Ж&lt;\n>日本 \xF0\x9F\x98\x80</pre></body></html>");
  }
  void views() {
    QFETCH(bool, source);
    QFETCH(QString, delivered);
    QFETCH(QString, page);
    main->mainFrame->source = source ? delivered : "wrong";
    main->mainFrame->text = source ? "wrong" : delivered;
    source ? form->actGetSourceExecute(nullptr) : form->actGetTextExecute(nullptr);
    QCOMPARE(main->calls.last(), QString(source ? "GetSource()" : "GetText()"));
    const QString expected = QString("LoadString(%1, %2)").arg(page, source ? "source://html" : "source://text");
    QTRY_COMPARE(Loaded(), QStringList{expected});
  }

  // A page of many megabytes with brackets throughout comes out whole, in
  // parts of whole lines that the engine lays out only near the screen; a
  // last line without its newline ends the last part, and no empty line is
  // lost at a part's end.
  void largeSource() {
    const QString chunk = "<div class=\"c\">text &amp; more</div>\n";
    QString text;
    for (int i = 0; i < 250000; ++i) text += i % 1000 == 999 ? chunk + "\n\n" : chunk;
    text += "<tail>";
    main->mainFrame->source = text;
    form->actGetSourceExecute(nullptr);
    QTRY_COMPARE(Loaded().size(), 1);
    QString escaped = text;
    escaped.replace("&", "&amp;").replace("<", "&lt;");
    const QString head = "LoadString(<html><body>Source:<pre>", tail = "</pre></body></html>, source://html)";
    QString page = Loaded().first();
    QVERIFY(page.startsWith(head) && page.endsWith(tail));
    page = page.mid(head.size(), page.size() - head.size() - tail.size());
    const QRegularExpression part("<span style=\"display:block;content-visibility:auto;"
                                  "contain-intrinsic-size:1px (\\d+)px\">([^<]*)</span>");
    QString joined;
    int parts = 0, at = 0;
    for (auto it = part.globalMatch(page); it.hasNext(); ++parts) {
      const auto m = it.next();
      QCOMPARE(m.capturedStart(), at);  // nothing between parts
      at = m.capturedEnd();
      const QString body = m.captured(2);
      // Its line break is the part's end.
      QVERIFY(!body.endsWith('\n') && !body.startsWith('\n'));
      QVERIFY(body.size() < 100 * 1024);  // escaped
      QCOMPARE(m.captured(1).toInt(), 15 * int(body.count('\n') + 1));
      joined += (parts ? "\n" : "") + body;
    }
    QCOMPARE(at, page.size());
    QVERIFY(parts > 100);
    QVERIFY(joined == escaped);
  }

  // The answer goes to the main frame as it is when the text arrives.
  void viewGoesToTheMainFrameOfArrival() {
    main->mainFrame->source = "old";
    form->actGetSourceExecute(nullptr);
    // A new document's frame, recording into a log of its own.
    auto log = std::make_shared<FakeBrowser>(99, nullptr);
    // The answer is still pending here, as the event loop has not run since the command. A command
    // that had kept the frame it asked would write to the old log, which is checked to be empty
    // below.
    main->mainFrame = std::make_shared<FakeFrame>(log.get(), true);
    QTRY_COMPARE(log->calls.size(), 1);
    QCOMPARE(log->calls.first(), QString("LoadString(<html><body>Source:<pre>old</pre></body></html>, source://html)"));
    QCOMPARE(Loaded(), QStringList());
  }

  void viewWithoutMainFrameOnArrivalIsDropped() {
    main->mainFrame->source = "x";
    form->actGetSourceExecute(nullptr);
    // Held by the test so that the old frame's log stays reachable once the browser has no main
    // frame.
    CefRefPtr<FakeFrame> frame = main->mainFrame;
    main->SetNoMainFrame();
    Drain();
    QVERIFY(frame->browser->calls.filter("LoadString").isEmpty());
  }

  void viewAfterTheWindowIsGoneIsDropped() {
    main->mainFrame->source = "x";
    form->actGetTextExecute(nullptr);
    // The form is destroyed while its answer is still pending, so the answer has to find out that
    // its receiver is gone.
    form.reset();
    Drain();
    QVERIFY(main->calls.filter("LoadString").isEmpty());
  }

  void zoomStepsFromTheEngineLevel() {
    CefRefPtr<FakeHost> host = main->host;
    form->actZoomInExecute(nullptr);
    form->actZoomInExecute(nullptr);
    // A step is 0.5: two steps in from 0 give 1.0, and three steps out from there give -0.5.
    QCOMPARE(host->zoomLevel, 1.0);
    form->actZoomOutExecute(nullptr);
    form->actZoomOutExecute(nullptr);
    form->actZoomOutExecute(nullptr);
    QCOMPARE(host->zoomLevel, -0.5);
    form->actZoomResetExecute(nullptr);
    QCOMPARE(host->zoomLevel, 0.0);
    // No bounds of our own, and no level kept: the engine's level counts.
    host->zoomLevel = 9.75;
    form->actZoomInExecute(nullptr);
    QCOMPARE(host->zoomLevel, 10.25);
    host->zoomLevel = -7.0;
    form->actZoomOutExecute(nullptr);
    QCOMPARE(host->zoomLevel, -7.5);
    host->zoomLevel = 3.3;
    form->actZoomResetExecute(nullptr);
    QCOMPARE(host->zoomLevel, 0.0);
  }

  void scripts() {
    form->actExecuteJSExecute(nullptr);
    QCOMPARE(main->calls.last(), QString("ExecuteJavaScript(alert('JavaScript execute works!');, about:blank, 0)"));
    form->actDomExecute(nullptr);
    const QString call = main->calls.last();
    const QString head = "ExecuteJavaScript(", tail = ", about:blank, 0)";
    QVERIFY(call.startsWith(head) && call.endsWith(tail));
    const QString script = call.mid(head.size(), call.size() - head.size() - tail.size());
    // The exact length together with the fixed beginning and end pins the script down without
    // repeating it here; an edit to the script must update this number.
    QCOMPARE(script.size(), 218);
    QVERIFY(script.startsWith("document.body.addEventListener(\"mouseover\", function(evt){function getpath(n){"));
    QVERIFY(script.endsWith("app.mouseover(getpath(evt.target))})"));
  }

  void loadsAndPrint() {
    form->actFileSchemeExecute(nullptr);
    form->actDocExecute(nullptr);
    form->actGroupExecute(nullptr);
    form->actPrintExecute(nullptr);
    const QStringList loaded = Loaded();
    // The entries follow the order of the commands above, which is why they can be checked by
    // index.
    QCOMPARE(loaded.size(), 3);
    QCOMPARE(loaded[0], QString("LoadURL(local://c/)"));
    QVERIFY2(loaded[1].startsWith("LoadURL(http://"), qPrintable(loaded[1]));
    QVERIFY2(loaded[2].startsWith("LoadURL(https://"), qPrintable(loaded[2]));
    QCOMPARE(main->calls.last(), QString("Print()"));
  }

  void nothingWithoutABrowser() {
    // The form made by init already has a browser. It has to go first, and browser creation has to
    // be switched off before the new form is constructed.
    form.reset();
    FakeEngine::Get().Install();
    FakeEngine::Get().createsBrowsers = false;
    form.reset(new TMainForm);
    QVERIFY(!form->crm->Browser());
    for (const auto& command : AllCommands()) {
      // The log's length before the command marks where its own entries begin, so a failure names
      // the command that caused it.
      const QStringList before = FakeEngine::Get().calls;
      (form.get()->*command.second)(nullptr);
      Drain();
      // Only a new attempt to create the browser is allowed (the help pages' Load).
      QStringList added = FakeEngine::Get().calls.mid(before.size());
      // The lookahead keeps the entries that do not begin with CreateBrowserSync, so any other
      // call to the engine fails the test.
      added = added.filter(QRegularExpression("^(?!CreateBrowserSync)"));
      QVERIFY2(added.isEmpty(), qPrintable(QString(command.first) + ": " + added.join(" | ")));
    }
  }

  void frameCommandsNeedAMainFrame() {
    main->SetNoMainFrame();
    for (const auto& command : AllCommands()) (form.get()->*command.second)(nullptr);
    Drain();
    // Zoom and print act on the host, which is still there.
    QCOMPARE(main->calls.filter(QRegularExpression("^(Load|Get|Execute)")), QStringList());
    // One call for each of the three zoom commands, the reset included.
    QCOMPARE(main->calls.filter("SetZoomLevel").size(), 3);
    QCOMPARE(main->calls.filter("Print()").size(), 1);
  }
};

QTEST_MAIN(TestMainCommands)
#include "test_main_commands.moc"
