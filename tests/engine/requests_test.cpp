// Requests: the client rewrites and blocks; certificate errors ask the client.
#include "module_kit.h"

// The recording client makes the decisions here, and the server's list of requests shows which of
// them took effect.
class RequestsTest : public ModuleTest {
  Q_OBJECT

 private slots:
  void initTestCase() { listen(); }
  void cleanupTestCase() { closeAll(); }

  void requestsRedirectedAndBlocked() {
    // The server is shared by the whole class, so old requests would spoil the count below.
    server.ClearRequests();
    route("/rewritten", "<title>Rewritten</title>");
    // The client rewrites only addresses under home.test; the path changes and the query q=1 has
    // to survive.
    newBrowser(server.Url("/p?q=1", "home.test"));
    QTRY_COMPARE_WITH_TIMEOUT(server.RequestsTo("/rewritten").size(), 1, 15000);
    QCOMPARE(server.RequestsTo("/rewritten").first().query, QString("q=1"));
    QVERIFY(server.RequestsTo("/p").isEmpty());
    route("/blocked", "<title>Blocked</title>");
    browser->GetMainFrame()->LoadURL(page("/blocked"));
    // A cancelled load still ends, with status 0.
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
    newBrowser("about:blank");
    // Must follow newBrowser, which makes a new client, and come before the load that raises the
    // error.
    client->allowCertificates = allow;
    browser->GetMainFrame()->LoadURL(https.Url("/"));
    QTRY_VERIFY_WITH_TIMEOUT(!client->issuers.isEmpty(), 15000);
    QCOMPARE(client->issuers.first(), QString("Karvesta Test Issuer"));
    if (allow) {
      QTRY_COMPARE_WITH_TIMEOUT(client->titles.value(browser->GetIdentifier()), QString("Secure"), 15000);
    } else {
      QTRY_VERIFY_WITH_TIMEOUT(client->sawEnd(browser->GetIdentifier(), 0), 15000);
      // Refusal comes during the TLS handshake, before an HTTP request is sent.
      QVERIFY(https.RequestsTo("/").isEmpty());
    }
  }
};

const RegisterModuleTest<RequestsTest> registered;

#include "requests_test.moc"
