// The context menu: the engine's model, the client's items and commands.
#include "module_kit.h"

#include <QMenu>
#include "when_shown.h"

// Both halves of the test share one page and one RecordingClient, whose command list keeps
// growing. The second half therefore expects a size of two.
class ContextMenuTest : public ModuleTest {
  Q_OBJECT

 private slots:
  void initTestCase() { listen(); }
  void cleanupTestCase() { closeAll(); }

  void contextMenuModelAndCommands() {
    newBrowser(page("/"));
    waitLoaded(page("/"));
    QWidget* view = holder->findChildren<QWidget*>().value(0);
    QWidget* input = view->focusProxy() ? view->focusProxy() : view;
    // Picks the item labelled `label` in the menu once it is open.
    auto choose = [](const QString& label) {
      // The text must match exactly, mnemonic ampersand included. Return then triggers whichever
      // action was made active.
      return std::make_unique<WhenShown<QMenu>>([] { return QApplication::activePopupWidget(); },
                                                [label](QMenu* menu) {
                                                  for (QAction* a : menu->actions())
                                                    if (a->text() == label) menu->setActiveAction(a);
                                                  QTest::keyClick(menu, Qt::Key_Return);
                                                });
    };
    // Armed before the click, so the chooser is already waiting when the menu opens.
    auto pick = choose("Inspect Element");
    QTest::mouseClick(input, Qt::RightButton, {}, QPoint(30, 40));
    // 7241221 is the id under which the client appends its item in OnBeforeContextMenu.
    QTRY_COMPARE_WITH_TIMEOUT(client->commands, QVector<int>{7241221}, 15000);
    QCOMPARE(client->menuPoint, QPoint(30, 40));
    // The client copies the labels before it appends its own item, so these are the engine's
    // alone.
    QVERIFY2(client->menuLabels.contains("&Reload") || client->menuLabels.contains("Reload"),
             qPrintable(client->menuLabels.join('|')));

    // An engine item the client leaves alone runs as the engine's.
    const int starts = client->events.filter("start").size();
    // Picks whichever spelling the first menu showed, since choose() compares whole labels.
    pick = choose(client->menuLabels.contains("&Reload") ? "&Reload" : "Reload");
    QTest::mouseClick(input, Qt::RightButton, {}, QPoint(50, 60));
    QTRY_COMPARE_WITH_TIMEOUT(client->commands.size(), 2, 15000);
    // Counted against the number taken before the menu opened, so the page's first load cannot
    // satisfy it.
    QTRY_VERIFY_WITH_TIMEOUT(client->events.filter("start").size() > starts, 15000);
  }
};

const RegisterModuleTest<ContextMenuTest> registered;

#include "context_menu_test.moc"
