// Dev tools in a panel of the program's, opened and closed again.
#include "module_kit.h"


class DevToolsTest : public ModuleTest {
  Q_OBJECT

 private slots:
  void initTestCase() { listen(); }
  void cleanupTestCase() { closeAll(); }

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
      browser->GetHost()->ShowDevTools(info, client, CefBrowserSettings(), round ? &at : nullptr);
      QTRY_COMPARE_WITH_TIMEOUT(panel.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 1, 5000);
      QWidget* tools = panel.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).first();
      QVERIFY(tools->inherits("QWebEngineView"));
      QCOMPARE(tools->geometry(), panel.rect());
      // Once the dev tools page has loaded, none of its events may have reached the client.
      QTRY_VERIFY2_WITH_TIMEOUT(tools->property("title").toString().startsWith("DevTools"),
                                qPrintable(tools->property("title").toString()), 15000);
      browser->GetHost()->CloseDevTools();
      QTRY_COMPARE_WITH_TIMEOUT(panel.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), 0, 5000);
    }
    for (const QStringList& urls : client->addresses) QVERIFY(urls.filter("devtools").isEmpty());
  }
};

const RegisterModuleTest<DevToolsTest> registered;

#include "devtools_test.moc"
