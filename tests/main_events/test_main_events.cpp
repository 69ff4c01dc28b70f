// The main window's handlers of browser events, on the fake engine.
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QSplitter>
#include <QTemporaryDir>
#include <QMessageBox>
#include <QtTest>

#include "engine/chromium.h"
#include "engine/devtools.h"
#include "engine/loader.h"
#include "fake_engine.h"
#include "window/main.h"
#include "ui_main.h"

// Declared by hand, so the type has to match the definition. It is the time after a reload in
// which another crash counts as a repeat. Being a global, it outlives each test's window.
extern qint64 CrashRepeatWindowMs;

// Each test gets a new window on a freshly installed fake engine. Most events go in through the
// Raise methods of a FakeBrowser, as the engine would send them, and a few handlers are called
// directly. Results are read from the window's own state or from the texts that the fakes log in
// calls. Handlers that should serve only the main browser are also fed from a popup, and those
// that should serve every browser are often fed from a popup alone.
class TestMainEvents : public QObject {
  Q_OBJECT
  std::unique_ptr<TMainForm> form;
  // The fake behind the window's own browser, shared with the engine. Held here so that a test can
  // raise events on it and read its log.
  CefRefPtr<FakeBrowser> main;

  // Asks the main browser for a popup on each call, so a test that needs the same popup twice
  // keeps the result.
  CefRefPtr<FakeBrowser> Popup() { return main->OpenPopup("http://127.0.0.1/popup"); }
  // Filters the log by substring and keeps its order, so closing and showing the tools both appear
  // and their sequence can be compared.
  QStringList DevToolsCalls(const CefRefPtr<FakeBrowser>& b) {
    QStringList out;
    for (const QString& c : b->calls)
      if (c.contains("DevTools")) out << c;
    return out;
  }

 private slots:
  void init() {
    // Has to come before the window is made: the constructor creates the browser, and Last() below
    // then finds it.
    FakeEngine::Get().Install();
    // Set again for every test, because crashLongAfterTheReloadReloadsAgain leaves it at 0.
    CrashRepeatWindowMs = 10000;
    form.reset(new TMainForm);
    main = FakeEngine::Get().Last();
    QVERIFY(main);
    // Makes sure that the fake just fetched is the window's own browser; otherwise events raised
    // on it would be treated as a stranger's.
    QCOMPARE(form->crm->BrowserId(), main->id);
  }
  void cleanup() {
    // Closed popups free their address bars.
    for (const CefRefPtr<FakeBrowser>& b : FakeEngine::Get().browsers)
      if (b->popup) b->RaiseBeforeClose();
    // The window goes while the fake engine is still installed, then the test's own reference, and
    // the engine's state is cleared last.
    form.reset();
    main.reset();
    FakeEngine::Get().Reset();
  }

  void belongsToMainBrowser() {
    CefRefPtr<FakeBrowser> popup = Popup();
    // A missing frame counts as the main browser's, a subframe does not. A popup is refused even
    // with its own main frame, and a null browser is refused without being touched.
    QVERIFY(form->BelongsToMainBrowser(main, nullptr));
    QVERIFY(form->BelongsToMainBrowser(main, main->mainFrame));
    QVERIFY(!form->BelongsToMainBrowser(main, main->subFrame));
    QVERIFY(!form->BelongsToMainBrowser(nullptr, nullptr));
    QVERIFY(!form->BelongsToMainBrowser(popup, nullptr));
    QVERIFY(!form->BelongsToMainBrowser(popup, popup->mainFrame));
  }

  // Subframes and popups leave the load flag, the address box and the caption alone.
  void branchesByBrowserAndFrame() {
    CefRefPtr<FakeBrowser> popup = Popup();
    const QString caption = form->windowTitle(), address = form->ui->edAddress->text();

    // The flag tells main frame from subframe. Starts that must be ignored come while FLoading is
    // false, and ends that must be ignored come while it is true, so a wrong reaction would flip
    // the flag either time.
    main->RaiseLoadStart(false);
    popup->RaiseLoadStart(true);
    QCOMPARE(form->FLoading, false);
    main->RaiseLoadStart(true);
    QCOMPARE(form->FLoading, true);
    main->RaiseLoadEnd(false);
    popup->RaiseLoadEnd(true);
    QCOMPARE(form->FLoading, true);
    main->RaiseLoadEnd(true, 0);  // a failed load ends the load too
    QCOMPARE(form->FLoading, false);

    main->RaiseAddressChange("http://127.0.0.1/inner", false);
    popup->RaiseAddressChange("http://127.0.0.1/popup2", true);
    popup->RaiseTitleChange("Popup title");
    QCOMPARE(form->ui->edAddress->text(), address);
    QCOMPARE(form->windowTitle(), caption);

    // Blanks, quotes and angle brackets arrive in the box and the caption exactly as sent: nothing
    // is trimmed, encoded or escaped on the way.
    main->RaiseAddressChange("http://127.0.0.1/a b?x=<1>", true);
    main->RaiseTitleChange("  Main \"title\"  ");
    QCOMPARE(form->ui->edAddress->text(), QString("http://127.0.0.1/a b?x=<1>"));
    QCOMPARE(form->windowTitle(), QString("  Main \"title\"  "));
  }

  void statusTextFromEveryBrowser() {
    CefRefPtr<FakeBrowser> popup = Popup();
    main->RaiseStatusMessage("http://127.0.0.1/link");
    QCOMPARE(form->StatusText(), QString("http://127.0.0.1/link"));
    // There is no check of the browser here, so a popup's empty message clears the text that the
    // main browser set.
    popup->RaiseStatusMessage("");
    QCOMPARE(form->StatusText(), QString());
  }

  void downloadProgress_data() {
    QTest::addColumn<bool>("inProgress");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("text");
    QTest::newRow("running") << true << 42 << "42%";
    QTest::newRow("started") << true << 0 << "0%";
    QTest::newRow("full") << true << 100 << "100%";
    // The engine's -1 for an unknown size is shown like any other percentage. Once a download is
    // no longer in progress the text is emptied, whatever the percentage says.
    QTest::newRow("size unknown") << true << -1 << "-1%";
    QTest::newRow("finished") << false << 100 << "";
    QTest::newRow("stopped unknown") << false << -1 << "";
  }
  void downloadProgress() {
    QFETCH(bool, inProgress);
    QFETCH(int, percent);
    QFETCH(QString, text);
    // A text that is neither empty nor a percentage, so the rows expecting an empty text prove
    // that the handler cleared it.
    form->SetStatusText("something else");
    auto item = std::make_shared<FakeDownloadItem>();
    item->inProgress = inProgress;
    item->percent = percent;
    Popup()->RaiseDownloadUpdated(item);
    QCOMPARE(form->StatusText(), text);
  }

  // The status text holds one value and nothing per download: 10%, then -1% from the other, then
  // 55% from the first again. The last update wins.
  void twoDownloadsOverwriteEachOther() {
    auto a = std::make_shared<FakeDownloadItem>(), b = std::make_shared<FakeDownloadItem>();
    a->percent = 10;
    b->percent = -1;
    main->RaiseDownloadUpdated(a);
    main->RaiseDownloadUpdated(b);
    QCOMPARE(form->StatusText(), QString("-1%"));
    a->percent = 55;
    main->RaiseDownloadUpdated(a);
    QCOMPARE(form->StatusText(), QString("55%"));
  }

  // Said in the status text and in one message box that is not modal; the
  // same download's later updates and another failure add no second box.
  void downloadFailureIsReported() {
    auto failed = std::make_shared<FakeDownloadItem>();
    failed->id = 41;
    failed->inProgress = false;
    // Both flags are set, and it still counts as a failure because of the interruption. Download
    // 43 below has only the cancel flag and is not reported.
    failed->canceled = failed->interrupted = true;
    failed->reason = "Network Server Disconnected";
    failed->suggestedName = "../maps.zip";
    // The engine's temporary name is not shown; the last part of the suggested name is used
    // instead. Download 42 has a chosen path, and there the file name of that path, saved.bin,
    // wins over the suggestion.
    failed->fullPath = "/somewhere/Unconfirmed 123456";
    Popup()->RaiseDownloadUpdated(failed);
    QCOMPARE(form->StatusText(), QString("Download failed: maps.zip"));
    auto boxes = form->findChildren<QMessageBox*>("downloadFailed");
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes[0]->isVisible() && !boxes[0]->isModal());
    QCOMPARE(boxes[0]->text(), QString("maps.zip could not be saved."));
    QCOMPARE(boxes[0]->informativeText(), failed->reason);
    // A marker: if the second update of download 41 were reported again, it would be overwritten.
    form->SetStatusText("later");
    Popup()->RaiseDownloadUpdated(failed);
    QCOMPARE(form->StatusText(), QString("later"));
    // A copy with a new id is a new failure. The box already open takes over its reason, so the
    // pointer in boxes stays good for the checks that follow.
    auto other = std::make_shared<FakeDownloadItem>(*failed);
    other->id = 42;
    other->fullPath = "/chosen/saved.bin";
    other->reason = "No space left";
    main->RaiseDownloadUpdated(other);
    QCOMPARE(form->StatusText(), QString("Download failed: saved.bin"));
    QCOMPARE(form->findChildren<QMessageBox*>("downloadFailed").size(), 1);
    QCOMPARE(boxes[0]->informativeText(), QString("No space left"));
    boxes[0]->close();
    // A download the user cancelled is no failure.
    auto cancelled = std::make_shared<FakeDownloadItem>();
    cancelled->id = 43;
    cancelled->inProgress = false;
    cancelled->canceled = true;
    main->RaiseDownloadUpdated(cancelled);
    QCOMPARE(form->StatusText(), QString());
  }

  void downloadProposedInExecutableFolder_data() {
    QTest::addColumn<QString>("suggested");
    QTest::addColumn<QString>("file");
    QTest::newRow("plain") << "report.pdf" << "report.pdf";
    QTest::newRow("spaces and unicode") << "Karte März 2.txt" << "Karte März 2.txt";
    QTest::newRow("parent path") << "../../etc/passwd" << "passwd";
    QTest::newRow("absolute") << "/tmp/x.bin" << "x.bin";
    // A backslash separates folders as a slash does, though on Linux it could be part of a name.
    // Only the last part survives, without leading dots, and "download" stands in when nothing is
    // left.
    QTest::newRow("backslashes") << "..\\..\\win.exe" << "win.exe";
    QTest::newRow("dot dot") << ".." << "download";
    QTest::newRow("dot") << "." << "download";
    QTest::newRow("dots only") << "..." << "download";
    QTest::newRow("empty") << "" << "download";
    QTest::newRow("ends in separator") << "folder/" << "download";
    QTest::newRow("hidden") << ".bashrc" << "bashrc";
    // The literal is split because the hex escape would otherwise swallow the following b as
    // another digit.
    QTest::newRow("control characters") << QString("a\x01" "b\nc\x7f.txt") << "abc.txt";
    QTest::newRow("control then dots") << QString("\x1b..") << "download";
    // With the engine's ".download" the name must still fit 255 bytes.
    QTest::newRow("at the cap") << QString(242, 'a') + ".txt" << QString(242, 'a') + ".txt";
    // The limit is 246 bytes, as ".download" adds 9 to make 255. Here 243 + 4 is 247, so one
    // letter is cut from the stem and the extension stays.
    QTest::newRow("a byte over") << QString(243, 'a') + ".txt" << QString(242, 'a') + ".txt";
    // Counted in UTF-8 bytes, not letters: 130 letters take 260 bytes, and the 242 left beside
    // ".txt" hold 121 of them.
    QTest::newRow("over in two-byte letters") << QString(130, QChar(0x416)) + ".txt" << QString(121, QChar(0x416)) + ".txt";
    // The stem is 247 bytes long. Cut to 242 it would end in two blanks, and these are dropped
    // too, leaving the 240 letters.
    QTest::newRow("blanks at the cut") << QString(240, 'a') + "      b.txt" << QString(240, 'a') + ".txt";
    QTest::newRow("dots behind blanks") << " . .. ...x" << "x";
  }
  void downloadProposedInExecutableFolder() {
    QFETCH(QString, suggested);
    QFETCH(QString, file);
    // The current folder is not where downloads go.
    QTemporaryDir elsewhere;
    const QString before = QDir::currentPath();
    QDir::setCurrent(elsewhere.path());
    FakeEngine::Get().calls.clear();
    Popup()->RaiseBeforeDownload(suggested);
    // Restored before the check, since a failing QVERIFY2 returns at once and would leave later
    // tests in a temporary folder that is deleted.
    QDir::setCurrent(before);
    const QString path = QCoreApplication::applicationDirPath() + "/" + file;
    // The true asks the engine to show its save dialog, so the path is only a proposal.
    QVERIFY2(FakeEngine::Get().calls.contains(QString("Continue(%1, true)").arg(path)),
             qPrintable(FakeEngine::Get().calls.join(" | ")));
  }

  void certificateErrorSetsCaptionAndCancels() {
    for (CefRefPtr<FakeBrowser> b : {main, Popup()}) {
      CefRefPtr<FakeRequestCallback> callback;
      // The id makes the two issuers differ, so the popup's round cannot pass on the caption left
      // by the main browser's.
      const QString issuer = QString("Issuer of %1").arg(b->id);
      QCOMPARE(b->RaiseCertificateError(issuer, "https://127.0.0.1/", -202, &callback), false);
      QCOMPARE(form->windowTitle(), issuer);
      // An empty result means that the handler never answered through the callback; the false it
      // returned is the whole decision.
      QCOMPARE(callback->result, QString());
    }
  }

  void processMessage_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("handled");
    QTest::addColumn<QString>("status");
    QTest::newRow("mouseover") << "mouseover" << QStringList{"<#document><HTML>"} << true << "<#document><HTML>";
    QTest::newRow("empty text") << "mouseover" << QStringList{""} << true << "";
    QTest::newRow("no argument") << "mouseover" << QStringList{} << true << "";
    QTest::newRow("extra arguments") << "mouseover" << QStringList{"a", "b"} << true << "a";
    // The name has to match exactly, in case and blanks. Anything else is returned as not handled
    // and leaves the status text alone.
    QTest::newRow("capital") << "Mouseover" << QStringList{"x"} << false << "before";
    QTest::newRow("upper case") << "MOUSEOVER" << QStringList{"x"} << false << "before";
    QTest::newRow("trailing space") << "mouseover " << QStringList{"x"} << false << "before";
    QTest::newRow("leading space") << " mouseover" << QStringList{"x"} << false << "before";
    QTest::newRow("other") << "mouseout" << QStringList{"x"} << false << "before";
    QTest::newRow("empty name") << "" << QStringList{"x"} << false << "before";
  }
  void processMessage() {
    QFETCH(QString, name);
    QFETCH(QStringList, args);
    QFETCH(bool, handled);
    QFETCH(QString, status);
    form->SetStatusText("before");
    QCOMPARE(Popup()->RaiseProcessMessage(name, args), handled);
    QCOMPARE(form->StatusText(), status);
  }

  void homeRewrite_data() {
    const QString s = QString::fromLatin1(SearchSiteHost);
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("result");
    QTest::newRow("bare") << "http://home/" << "http://" + s + "/";
    QTest::newRow("port path query") << "http://home:8080/p?q=1" << "http://" + s + ":8080/p?q=1";
    QTest::newRow("user info https")
        << "https://user:pw@home:4443/a/b?x=1&y=%20z" << "https://user:pw@" + s + ":4443/a/b?x=1&y=%20z";
    QTest::newRow("user only") << "http://me@home/" << "http://me@" + s + "/";
    // The address is put together again from its parsed parts, and the fragment does not come
    // along.
    QTest::newRow("fragment dropped") << "http://home/p?q#frag" << "http://" + s + "/p?q";
    QTest::newRow("home.example") << "http://home.example/p" << "http://home.example/p";
    QTest::newRow("myhome") << "http://myhome/p" << "http://myhome/p";
    QTest::newRow("homes") << "http://homes/" << "http://homes/";
    QTest::newRow("home in path") << "http://127.0.0.1/home" << "http://127.0.0.1/home";
    QTest::newRow("home as user") << "http://home@127.0.0.1/" << "http://home@127.0.0.1/";
    QTest::newRow("relative") << "home/p?q=1" << "home/p?q=1";
    // The port is beyond 65535, so although the host reads home the address is left as written.
    QTest::newRow("bad port") << "http://home:99999/" << "http://home:99999/";
    QTest::newRow("garbage") << "::not a url::" << "::not a url::";
  }
  void homeRewrite() {
    QFETCH(QString, url);
    QFETCH(QString, result);
    auto request = std::make_shared<FakeRequest>();
    request->url = url;
    QCOMPARE(Popup()->RaiseBeforeResourceLoad(request, false), RV_CONTINUE);
    QCOMPARE(request->url, result);
  }

  // A URL that parses but cannot be built again stays as it was.
  void homeRewriteKeepsRequestWhenBuildFails() {
    CefEntryPoints failing = FakeEngine::EntryPoints();
    // Only this entry point differs from the fake's. It empties its output as well as failing, so
    // a handler that used the output unchecked would blank the request's address.
    failing.create_url = [](const CefURLParts&, CefString& url) {
      url.clear();
      return false;
    };
    SetEngineEntryPointsForTesting(failing);
    auto request = std::make_shared<FakeRequest>();
    request->url = "http://home:8080/p?q=1";
    CefReturnValue result = RV_CONTINUE;
    TMainForm::crmBeforeResourceLoad(nullptr, main, main->mainFrame, request, nullptr, result);
    // Put back before the comparisons, because a failing QCOMPARE leaves the function and the
    // failing entry point would stay for later tests.
    SetEngineEntryPointsForTesting(FakeEngine::EntryPoints());
    QCOMPARE(result, RV_CONTINUE);
    QCOMPARE(request->url, QString("http://home:8080/p?q=1"));
  }

  void inspectElementEndsEveryMenu() {
    for (CefRefPtr<FakeBrowser> b : {main, Popup()}) {
      auto model = std::make_shared<FakeMenuModel>();
      model->AddItem(100, "Back");
      model->AddSeparator();
      model->AddItem(101, "Reload");
      form->crmBeforeContextMenu(form->crm, b, b->mainFrame, std::make_shared<FakeContextMenuParams>(), model);
      // Three entries, the separator among them, plus one: the command is appended without a
      // separator of its own.
      QCOMPARE(model->GetCount(), 4);
      QCOMPARE(model->GetCommandIdAt(2), 101);
      QCOMPARE(model->GetCommandIdAt(3), InspectElementCommand);
      QCOMPARE(model->GetLabelAt(3), QString("Inspect Element"));
    }
  }

  void otherMenuCommandsGoToTheEngine() {
    QCOMPARE(main->RaiseContextMenuCommand(100, 5, 6), false);
    QVERIFY(DevToolsCalls(main).isEmpty());
    // The test never shows the window, so isVisible() would be false in any case. isVisibleTo()
    // tells whether the panel would show along with the window.
    QVERIFY(!form->DevTools->isVisibleTo(form.get()));
    QVERIFY(!form->ui->actDevTool->isChecked());
  }

  // From the main browser or a popup, the tools open for the main browser at the
  // clicked point; a second time they close and reopen at the new point.
  void inspectElementOpensTheToolsOfTheMainBrowser() {
    CefRefPtr<FakeBrowser> popup = Popup();
    QCOMPARE(popup->RaiseContextMenuCommand(InspectElementCommand, 30, 40), true);
    QVERIFY(form->DevTools->isVisibleTo(form.get()));
    QVERIFY(form->ui->Splitter->isVisibleTo(form.get()));
    QVERIFY(form->ui->actDevTool->isChecked());
    // The tools are closed first even when none are open, and the click in the popup is passed on
    // to the main browser with its coordinates.
    QCOMPARE(DevToolsCalls(main), QStringList({"CloseDevTools()", "ShowDevTools(30, 40)"}));
    QVERIFY(DevToolsCalls(popup).isEmpty());

    QCOMPARE(main->RaiseContextMenuCommand(InspectElementCommand, 7, 8), true);
    QCOMPARE(DevToolsCalls(main),
             QStringList({"CloseDevTools()", "ShowDevTools(30, 40)", "CloseDevTools()", "ShowDevTools(7, 8)"}));
    QVERIFY(form->DevTools->isVisibleTo(form.get()));
    QVERIFY(form->ui->actDevTool->isChecked());
  }

  void beforePopupKeepsTheEngineDefaults() {
    CefWindowInfo info;
    // This name and the plugins setting below are recognisable values, so a handler that replaced
    // the structures instead of leaving them would be noticed.
    info.window_name = "engine default";
    CefRefPtr<CefClient> client = main->client;
    CefBrowserSettings settings;
    settings.plugins = false;
    bool noScript = false, result = false;
    form->crmBeforePopup(form->crm, main, main->mainFrame, "http://127.0.0.1/p", "name", WOD_NEW_POPUP, true,
                         CefPopupFeatures(), info, client, settings, &noScript, result);
    QCOMPARE(result, false);
    QCOMPARE(info.window_name, QString("engine default"));
    QCOMPARE(client, main->client);
    QCOMPARE(settings.plugins, false);
    QCOMPARE(noScript, false);
    QVERIFY(Popup());
  }

  // The log holds "LoadString(page, address)", so the stopped page is recognised by the address at
  // the end.
  QStringList StoppedPages() const {
    QStringList out;
    for (const QString& c : main->calls)
      if (c.startsWith("LoadString(") && c.endsWith(", source://stopped)")) out << c;
    return out;
  }

  // One reload after a crash. Dying again soon after it, even once the page
  // had loaded, shows a page that says what happened and links the address;
  // nothing is reloaded by itself, also when the player's reload dies too.
  void crashReloadsOnceThenSaysWhy() {
    main->mainFrame->url = "https://karvesta.com/play?a=1&b=<2>";
    main->RaiseRenderProcessTerminated(2);
    QTRY_COMPARE(main->calls.count("Reload()"), 1);
    QVERIFY(StoppedPages().isEmpty());
    main->RaiseLoadStart();
    main->RaiseLoadEnd(true, 200);
    // Well within the 10000 ms that init set, so it counts as a repeat although the page loaded
    // with 200 in between. The status 1 chooses the wording checked below.
    main->RaiseRenderProcessTerminated(1);
    QTRY_COMPARE(StoppedPages().size(), 1);
    const QString page = StoppedPages().first();
    QVERIFY(page.contains("The page stopped working"));
    QVERIFY(page.contains("was ended from outside"));
    QVERIFY(page.contains("href=\"https://karvesta.com/play?a=1&amp;b=&lt;2&gt;\""));

    // The stopped page's own process dying keeps the address it stands for.
    main->mainFrame->url = "source://stopped";
    // The frame's address is now the stopped page's, so the link can only be right if the window
    // remembered the earlier one.
    main->RaiseRenderProcessTerminated(2);
    QTRY_COMPARE(StoppedPages().size(), 2);
    QVERIFY(StoppedPages().last().contains("href=\"https://karvesta.com/play?a=1&amp;b=&lt;2&gt;\""));
    QVERIFY(StoppedPages().last().contains(">The page stopped working<"));
    QCOMPARE(main->calls.count("Reload()"), 1);
  }

  void crashLongAfterTheReloadReloadsAgain() {
    // With no time allowed for a repeat, the second crash counts as a new one and gets its own
    // reload.
    CrashRepeatWindowMs = 0;
    main->RaiseRenderProcessTerminated(2);
    QTRY_COMPARE(main->calls.count("Reload()"), 1);
    main->RaiseRenderProcessTerminated(2);
    QTRY_COMPARE(main->calls.count("Reload()"), 2);
    QVERIFY(StoppedPages().isEmpty());
  }

  void crashOfAPopupIsLeftAlone() {
    CefRefPtr<FakeBrowser> popup = Popup();
    popup->RaiseRenderProcessTerminated(2);
    form->crmRenderProcessTerminated(form->crm, nullptr, 2);
    // A reload may be queued rather than made inside the handler, so the loop runs once before the
    // zero counts mean anything.
    QCoreApplication::processEvents();
    QCOMPARE(popup->calls.count("Reload()"), 0);
    QCOMPARE(main->calls.count("Reload()"), 0);
  }
};

QTEST_MAIN(TestMainEvents)
#include "test_main_events.moc"
