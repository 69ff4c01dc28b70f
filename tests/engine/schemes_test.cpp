// Schemes: text loaded under its own address, and a factory of the program's that streams and stays local.
#include "module_kit.h"

class SchemesTest : public ModuleTest {
  Q_OBJECT

 private slots:
  void initTestCase() { listen(); }
  void cleanupTestCase() { closeAll(); }

  void loadStringServesLargeTextUnderItsAddress() {
    newBrowser("about:blank");
    QString html = "<html><head><title>Big</title></head><body><pre>";
    for (int i = 0; i < 3 * 1024 * 1024 / 64; ++i) html += QString(63, 'y') + '\n';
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

  void schemeHandlerFactoryStreamsAndStaysLocal() {
    newBrowser("kvtest://host/big");
    waitLoaded("kvtest://host/big");
    auto text = std::make_shared<Visitor>();
    browser->GetMainFrame()->GetText(text);
    QTRY_COMPARE_WITH_TIMEOUT(text->calls, 1, 15000);
    QCOMPARE(text->text.size(), 5 * 1024 * 1024);
    QVERIFY(text->text.startsWith("abcdefghijklmnopqrstuvwxyzabc"));
    StreamHandler::redirectTarget = page("/next");
    browser->GetMainFrame()->LoadURL("kvtest://host/redirect");
    waitLoaded(page("/next"));

    // Its own pages load its resources and link to each other.
    browser->GetMainFrame()->LoadURL("kvtest://host/linking");
    waitLoaded("kvtest://host/small");

    // An http page can neither fetch, frame, embed nor open it.
    factory->urls.clear();
    route("/reach", "<iframe src='kvtest://host/small'></iframe><img src='kvtest://host/small'>"
                    "<script>fetch('kvtest://host/small').then(function(){document.title='reached'},"
                    "function(){document.title='refused';location.href='kvtest://host/small'})</script>");
    browser->GetMainFrame()->LoadURL(page("/reach"));
    QTRY_COMPARE_WITH_TIMEOUT(client->titles.value(browser->GetIdentifier()), QString("refused"), 15000);
    QCOMPARE(browser->GetMainFrame()->GetURL(), page("/reach"));
    // A navigation after the refused one: once it has loaded, the refused one
    // would have reached the factory.
    route("/after", "<title>after</title>");
    browser->GetMainFrame()->ExecuteJavaScript("location.href='/after'", "", 0);
    waitLoaded(page("/after"));
    QVERIFY2(factory->urls.isEmpty(), qPrintable(factory->urls.join(' ')));
  }
};

const RegisterModuleTest<SchemesTest> registered;

#include "schemes_test.moc"
