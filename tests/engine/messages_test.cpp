// Process messages, render-process death, and address parts.
#include "module_kit.h"

#include <signal.h>

class MessagesTest : public ModuleTest {
  Q_OBJECT

 private slots:
  void initTestCase() { listen(); }
  void cleanupTestCase() { closeAll(); }

  // Sends a message to the browser side and checks both its content and that it arrives only after
  // the sending call has returned.
  void processMessagesAreDeliveredLater() {
    newBrowser("about:blank");
    auto message = api.process_message_create("mouseover");
    QVERIFY(message);
    message->GetArgumentList()->SetString(0, "text \u00fc");
    QVERIFY(browser->SendProcessMessage(PID_BROWSER, message));
    // No event loop has run since the send, so a record here would mean the client was called from
    // inside SendProcessMessage.
    QVERIFY(client->messages.isEmpty());
    // The client records browser id, source, name and first argument; the 1 is the source. The ü
    // shows that text outside ASCII survives.
    QTRY_COMPARE_WITH_TIMEOUT(client->messages,
                              QStringList{QString("%1 1 mouseover text \u00fc").arg(browser->GetIdentifier())}, 5000);
  }

  void renderProcessDeath() {
    newBrowser(page("/"));
    waitLoaded(page("/"));
    qint64 pid = 0;
    // The assignment sits inside the condition, so the pid is asked for again until it is
    // positive.
    QTRY_VERIFY_WITH_TIMEOUT((pid = renderProcessPid(browser)) > 0, 15000);
    QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    QTRY_COMPARE_WITH_TIMEOUT(client->terminated.size(), 1, 15000);
    // The record is the browser id followed by the reported status. Only the id is checked.
    QVERIFY(client->terminated.first().startsWith(QString::number(browser->GetIdentifier()) + " "));
    // The browser stays usable.
    browser->Reload();
    // Two ends with status 200: one from the first load, one from the reload.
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
    QTest::newRow("plain") << "https://karvesta.com/" << true << "karvesta.com" << "" << "";
    QTest::newRow("relative") << "/only/path" << false << "" << "" << "";
    QTest::newRow("empty") << "" << false << "" << "" << "";
    // 99999 is above 65535, the highest port number.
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
    // For an address that must not parse, the result alone is checked and the parts are left
    // unread.
    if (!parses) return;
    QCOMPARE(parts.host, host);
    QCOMPARE(parts.port, port);
    QCOMPARE(parts.query, query);
    // Composed again from the parts alone, the address is the same.
    parts.spec.clear();
    CefString built;
    QVERIFY(api.create_url(parts, built));
    // This also covers what was not compared singly: in the "full" row, the user, password and
    // path.
    QCOMPARE(built, url);
    // Without a scheme nothing can be composed, and the output must come back empty although it
    // held the previous address.
    parts.scheme.clear();
    QVERIFY(!api.create_url(parts, built));
    QVERIFY(built.isEmpty());
  }
};

const RegisterModuleTest<MessagesTest> registered;

#include "messages_test.moc"
