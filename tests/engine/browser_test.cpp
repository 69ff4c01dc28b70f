// A browser in a window: load events, title, address, status, navigation, identifiers, zoom.
#include "module_kit.h"

class BrowserTest : public ModuleTest {
  Q_OBJECT

 private slots:
  void initTestCase() { listen(); }
  void cleanupTestCase() { closeAll(); }

  void loadEventsTitleAddressAndStatus() {
    newBrowser(page("/"));
    const int id = browser->GetIdentifier();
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
    QCOMPARE(browser->GetHost()->GetWindowHandle(), CefWindowHandle(holder->winId()));

    // The hovered link is the status text.
    QWidget* view = holder->findChildren<QWidget*>().value(0);
    QVERIFY(view);
    QTRY_COMPARE_WITH_TIMEOUT(view->geometry(), holder->rect(), 5000);
    holder->resize(700, 500);
    QTRY_COMPARE_WITH_TIMEOUT(view->geometry(), holder->rect(), 5000);
    browser->GetMainFrame()->ExecuteJavaScript(
        "var r=document.getElementById('l').getBoundingClientRect();document.title=(r.left+2)+','+(r.top+2);",
        "about:blank", 0);
    QTRY_VERIFY_WITH_TIMEOUT(client->titles.value(id).contains(','), 15000);
    const QStringList xy = client->titles.value(id).split(',');
    QWidget* input = view->focusProxy() ? view->focusProxy() : view;
    // Moved again, a pixel to and fro, until the page has seen it: on a busy
    // machine a single move can reach the view before its page takes input.
    const QPoint link(int(xy[0].toDouble()), int(xy[1].toDouble()));
    int moves = 0;
    QTRY_VERIFY2_WITH_TIMEOUT((QTest::mouseMove(input, link + QPoint(moves++ % 2, 0)), client->status == page("/next")),
                              qPrintable(client->status), 15000);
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

  void identifiersAreNeverReused() {
    newBrowser(page("/"));
    const int first = browser->GetIdentifier();
    newBrowser(page("/"));
    QVERIFY(browser->GetIdentifier() > first);
  }

  void zoomLevelReadsBackExactly() {
    newBrowser(page("/"));
    waitLoaded(page("/"));
    auto host = browser->GetHost();
    QCOMPARE(host->GetZoomLevel(), 0.0);
    for (double level : {0.5, 1.0, -1.5, 0.0, 2.5}) {
      host->SetZoomLevel(level);
      QCOMPARE(host->GetZoomLevel(), level);
    }
    host->SetZoomLevel(20.0);  // beyond the engine's limit: ignored
    QCOMPARE(host->GetZoomLevel(), 2.5);
  }
};

const RegisterModuleTest<BrowserTest> registered;

#include "browser_test.moc"
