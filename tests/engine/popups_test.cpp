// Popups: created by the engine, reported to the opener's client, closed by script or the user.
#include "module_kit.h"

// A single test follows three popups through their whole lives, because each stage builds on the
// browsers left open by the one before.
class PopupsTest : public ModuleTest {
  Q_OBJECT

 private slots:
  void initTestCase() { listen(); }
  void cleanupTestCase() { closeAll(); }

  void popupsReachTheOpenersClient() {
    // The script opens /p1 as soon as this page loads, while the link waits for a click later in
    // the test. /p1 in turn opens /p3, which closes itself after 300 ms.
    route("/opener", "<title>Opener</title><a id=b target=_blank href='/p2'>b</a>"
                     "<script>window.open('/p1','_blank','width=420,height=310')</script>");
    route("/p1", "<title>P1</title><script>onload=function(){window.open('/p3')}</script>");
    route("/p2", "<title>P2</title>");
    route("/p3", "<title>P3</title><script>setTimeout(function(){window.close()},300)</script>");
    newBrowser(page("/opener"));
    QTRY_VERIFY_WITH_TIMEOUT(client->createdPopup(1), 15000);  // p1, and p3 opened by p1
    // The order is certain: /p1 has to load before it can open /p3.
    CefRefPtr<CefBrowser> p1 = client->createdPopup(0), p3 = client->createdPopup(1);
    QVERIFY(client->defaultsSeen);
    QVERIFY(p1->IsPopup());
    QTRY_COMPARE_WITH_TIMEOUT(client->titles.value(p1->GetIdentifier()), QString("P1"), 15000);
    QVERIFY(client->addresses.value(p1->GetIdentifier()).contains(page("/p1")));
    QCOMPARE(p1->GetHost()->GetOpenerWindowHandle(), CefWindowHandle(holder->winId()));
    QWidget* p1Window = windowOf(p1->GetHost()->GetWindowHandle());
    QVERIFY(p1Window && p1Window->isWindow() && p1Window != holder);
    // The size comes from the width and height in the opener's window.open call.
    QTRY_COMPARE_WITH_TIMEOUT(p1Window->size(), QSize(420, 310), 15000);
    // A popup of a popup: its opener is the first popup; window.close ends it.
    QCOMPARE(p3->GetHost()->GetOpenerWindowHandle(), p1->GetHost()->GetWindowHandle());
    QTRY_VERIFY_WITH_TIMEOUT(client->closed.contains(p3->GetIdentifier()), 15000);
    // The handle outlives the browser, since the client's list still refers to it, but the main
    // frame is gone.
    QVERIFY(!p3->GetMainFrame());

    // A link with target=_blank.
    browser->GetMainFrame()->ExecuteJavaScript("document.getElementById('b').click()", "about:blank", 0);
    QTRY_VERIFY_WITH_TIMEOUT(client->createdPopup(2), 15000);
    CefRefPtr<CefBrowser> p2 = client->createdPopup(2);
    QTRY_COMPARE_WITH_TIMEOUT(client->titles.value(p2->GetIdentifier()), QString("P2"), 15000);

    // The user closing a popup's window.
    windowOf(p2->GetHost()->GetWindowHandle())->close();
    QTRY_VERIFY_WITH_TIMEOUT(client->closed.contains(p2->GetIdentifier()), 15000);
    // Closing one popup must leave the other popup and the opener alone.
    QVERIFY(!client->closed.contains(p1->GetIdentifier()));
    QVERIFY(!client->closed.contains(browser->GetIdentifier()));

    // A popup the client refuses never appears.
    client->cancelPopups = true;
    // Counted before the script runs, so the checks below see only what the refused popup changed.
    const int asked = client->popupsAsked;
    const int made = client->created.size();
    const int windows = QApplication::topLevelWidgets().size();
    // The title is set after window.open returns. Once "asked" arrives the popup has been decided
    // on, so finding none is not just a matter of looking too early.
    browser->GetMainFrame()->ExecuteJavaScript("window.open('/p2');document.title='asked'", "", 0);
    QTRY_COMPARE_WITH_TIMEOUT(client->titles.value(browser->GetIdentifier()), QString("asked"), 15000);
    QCOMPARE(client->popupsAsked, asked + 1);
    QCOMPARE(client->created.size(), made);
    // Fewer windows are fine, as one closed earlier may go away meanwhile; only a higher count
    // would mean a new one.
    QVERIFY(QApplication::topLevelWidgets().size() <= windows);
    windowOf(p1->GetHost()->GetWindowHandle())->close();
    QTRY_VERIFY_WITH_TIMEOUT(client->closed.contains(p1->GetIdentifier()), 15000);
  }
};

const RegisterModuleTest<PopupsTest> registered;

#include "popups_test.moc"
