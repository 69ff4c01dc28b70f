// Dialogs that pages cause, through the real engine in the real main window:
// none of them stops the engine, each answers the page, a page that keeps
// opening them can be stopped, and a download asked about while it already
// runs ends where the user chose, or leaves nothing.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "devtools_client.h"
#include "engine/chromium.h"
#include "engine_fixture.h"
#include "event_wait.h"
#include "http_server.h"
#include "window/main.h"
#include "reliability_kit.h"
#include "when_shown.h"

namespace {

using namespace reliability;

QStringList Added(const QString& folder, const QStringList& before) {
  QStringList added;
  for (const QString& name : Entries(folder))
    if (!before.contains(name)) added << name;
  return added;
}

HttpResponse AttachmentNamed(const QByteArray& body, const QByteArray& name) {
  return Attachment(body, "attachment; filename=\"" + name + "\"");
}

// The dialogs a page shows: one at a time, so the first visible one.
QWidget* PageDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && qobject_cast<QDialog*>(w) && !qobject_cast<QFileDialog*>(w) &&
        w->objectName() != "downloadFailed")
      return w;
  return nullptr;
}

int VisibleDialogs() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) n += w->isVisible() && qobject_cast<QDialog*>(w);
  return n;
}

QString Folder() { return QDir(QCoreApplication::applicationDirPath()).absolutePath(); }

void Press(QWidget* dialog, bool ok, const QString& text = QString()) {
  if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
    box->button(ok ? QMessageBox::Ok : QMessageBox::Cancel)->click();
    return;
  }
  if (auto* edit = dialog->findChild<QLineEdit*>()) edit->setText(text);
  QMetaObject::invokeMethod(dialog, ok ? "accept" : "reject");
}

}  // namespace

class DialogsEngineTest : public QObject {
  Q_OBJECT
  TMainForm* form = nullptr;
  HttpServer server;

  // Another page, in a render process of its own, fetches every 100 ms.
  void StartTicker() {
    server.Route("/ping", HttpResponse::Text("pong"));
    server.Route("/ticker", HttpResponse::Html("<title>ticker</title><script>"
                                               "setInterval(() => fetch('/ping?' + Date.now()), 100);</script>"));
    form->crm->Browser()->GetMainFrame()->ExecuteJavaScript(
        QString("window.open('%1', '_blank', 'noopener,width=300,height=200')").arg(server.Url("/ticker", "other.example")),
        "about:blank", 0);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(server.RequestsTo("/ping").size() > 3, kWait);
  }

  // While a dialog is open: the other page's timers and requests go on, and
  // the debugging port answers.
  bool EngineRuns() {
    const int pings = server.RequestsTo("/ping").size();
    if (!EventWait::Until([&] { return server.RequestsTo("/ping").size() >= pings + 5; }, kWait)) return false;
    DevToolsClient tools;
    return !tools.Version(5000).isEmpty();
  }

  void Open(const QString& path) {
    form->crm->Browser()->GetMainFrame()->LoadURL(server.Url(path));
  }

 private slots:
  void initTestCase() {
    OpenStartPage(server, form);
    if (QTest::currentTestFailed()) return;
    StartTicker();
  }
  void cleanup() { EVENT_TRY_COMPARE_WITH_TIMEOUT(VisibleDialogs(), 0, kWait); }

  // The page waits for the answer as for the engine's own dialog, and gets it.
  void scriptDialogsAnswerWithoutStoppingTheEngine_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("result");
    QTest::newRow("alert") << "alert('Hello\\n<b>there</b>')" << true << "" << "undefined";
    QTest::newRow("confirm yes") << "confirm('Sure?')" << true << "" << "true";
    QTest::newRow("confirm no") << "confirm('Sure?')" << false << "" << "false";
    QTest::newRow("prompt typed") << "prompt('Name?', 'guest')" << true << "Ærøskøbing 🎲" << "Ærøskøbing 🎲";
    QTest::newRow("prompt default") << "prompt('Name?', 'guest')" << true << "guest" << "guest";
    QTest::newRow("prompt cancelled") << "prompt('Name?')" << false << "x" << "null";
  }
  void scriptDialogsAnswerWithoutStoppingTheEngine() {
    QFETCH(QString, call);
    QFETCH(bool, ok);
    QFETCH(QString, typed);
    QFETCH(QString, result);
    server.Route("/ask", HttpResponse::Html("<title>asking</title><script>setTimeout(() => {"
                                            "const r = " + call.toUtf8() + "; document.title = 'answer:' + r;"
                                            "}, 100);</script>"));
    Open("/ask");
    EVENT_TRY_VERIFY_WITH_TIMEOUT(PageDialog(), kWait);
    QWidget* dialog = PageDialog();
    QVERIFY(!dialog->isModal());
    QVERIFY(EngineRuns());
    QCOMPARE(form->windowTitle(), QString("asking"));  // the page itself waits
    if (call.startsWith("alert")) {
      auto* box = qobject_cast<QMessageBox*>(dialog);
      QVERIFY(box);
      QCOMPARE(box->text(), QString("Hello\n<b>there</b>"));
      QCOMPARE(box->textFormat(), Qt::PlainText);
    }
    if (call.startsWith("prompt('Name?', 'guest')")) QCOMPARE(dialog->findChild<QLineEdit*>()->text(), QString("guest"));
    Press(dialog, ok, typed);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(form->windowTitle(), "answer:" + result, kWait);
  }

  // A page that loops on alert(): one dialog at a time; from the third in a
  // row the dialog offers to stop them, and once stopped the page runs on
  // without any.
  void alertLoopCanBeStopped() {
    server.Route("/loop", HttpResponse::Html("<title>loop</title><script>let n = 0;"
                                             "function again() { n++; document.title = 'n' + n; alert('again ' + n);"
                                             "setTimeout(again, 0); } setTimeout(again, 0);</script>"));
    Open("/loop");
    for (int i = 1; i <= 3; ++i) {
      EVENT_TRY_VERIFY_WITH_TIMEOUT(PageDialog(), kWait);
      auto* box = qobject_cast<QMessageBox*>(PageDialog());
      QVERIFY(box);
      QCOMPARE(box->text(), QString("again %1").arg(i));
      QCOMPARE(VisibleDialogs(), 1);
      QCOMPARE(box->checkBox() != nullptr, i == 3);
      if (i == 3) box->checkBox()->setChecked(true);
      const QPointer<QWidget> answered(box);
      box->button(QMessageBox::Ok)->click();
      EVENT_TRY_VERIFY_WITH_TIMEOUT(!PageDialog() || OtherThan(PageDialog(), answered), kWait);
    }
    // Stopped: the loop runs on, its alerts return at once.
    EVENT_TRY_VERIFY_WITH_TIMEOUT(form->windowTitle().mid(1).toInt() > 50, kWait);
    QVERIFY(!PageDialog());
    QVERIFY(EngineRuns());
    // A new document may ask again.
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/")), 200);
    server.Route("/once", HttpResponse::Html("<script>setTimeout(() => document.title = 'c:' + confirm('again?'));</script>"));
    Open("/once");
    EVENT_TRY_VERIFY_WITH_TIMEOUT(PageDialog(), kWait);
    Press(PageDialog(), true);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(form->windowTitle(), QString("c:true"), kWait);
  }

  // A frame sandboxed without modals may show none, as with the engine's own
  // dialogs; another origin's frame may.
  void framesFollowTheEnginesRules() {
    server.Route("/framed", HttpResponse::Html(
        "<title>framed</title><iframe sandbox='allow-scripts' srcdoc=\"<script>"
        "alert('sandboxed'); parent.postMessage('after-sandboxed', '*');</script>\"></iframe>"
        "<script>addEventListener('message', e => { document.title = e.data; });</script>"
        "<iframe src='" + server.Url("/inner", "frame.example").toUtf8() + "'></iframe>"));
    server.Route("/inner", HttpResponse::Html("<script>setTimeout(() => "
                                              "parent.postMessage('inner:' + confirm('from the frame'), '*'), 300);</script>"));
    Open("/framed");
    EVENT_TRY_VERIFY_WITH_TIMEOUT(PageDialog(), kWait);
    auto* box = qobject_cast<QMessageBox*>(PageDialog());
    QVERIFY(box);
    QCOMPARE(box->text(), QString("from the frame"));
    box->button(QMessageBox::Ok)->click();
    EVENT_TRY_COMPARE_WITH_TIMEOUT(form->windowTitle(), QString("inner:true"), kWait);
    QVERIFY(!PageDialog());
  }

  // Asked while it already runs: the file comes into the proposed folder
  // under a name of its own and moves where the user chose once both are
  // done, whichever is first.
  void saveDialogLeavesTheEngineRunning_data() {
    QTest::addColumn<bool>("chooseFirst");
    QTest::newRow("chosen while it runs") << true;
    QTest::newRow("chosen after it ended") << false;
  }
  void saveDialogLeavesTheEngineRunning() {
    QFETCH(bool, chooseFirst);
    const QByteArray body = Body(512 * 1024);
    HttpResponse r = AttachmentNamed(body, "krv-save.bin");
    r.framing = HttpResponse::Chunked;
    r.pieceSize = 32 * 1024;
    r.pieceDelayMs = 100;
    server.Route("/save", r);
    const QStringList before = Entries(Folder());
    QStringList statuses;
    const auto previous = form->crm->OnDownloadUpdated;
    bool ended = false;
    form->crm->OnDownloadUpdated = [&, previous](QObject* s, CefRefPtr<CefBrowser> b, CefRefPtr<CefDownloadItem> i,
                                                 CefRefPtr<CefDownloadItemCallback> c) {
      previous(s, b, i, c);
      if (statuses.isEmpty() || statuses.last() != form->StatusText()) statuses << form->StatusText();
      ended = ended || (i->GetReceivedBytes() == body.size() && i->IsInProgress());
    };
    Open("/save");
    EVENT_TRY_VERIFY_WITH_TIMEOUT(VisibleTopLevel<QFileDialog>(), kWait);
    auto* dialog = qobject_cast<QFileDialog*>(VisibleTopLevel<QFileDialog>());
    QVERIFY(!dialog->isModal());
    QCOMPARE(dialog->selectedFiles().value(0), QDir(Folder()).filePath("krv-save.bin"));
    QVERIFY(EngineRuns());
    // Already coming in, under a name that is not the one proposed.
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!Added(Folder(), before).isEmpty(), kWait);
    QVERIFY2(!Added(Folder(), before).contains("krv-save.bin"), qPrintable(Added(Folder(), before).join(", ")));
    QTemporaryDir target;
    const QString saved = target.filePath("chosen.bin");
    if (!chooseFirst) EVENT_TRY_VERIFY_WITH_TIMEOUT(ended, 30000);
    SaveAs(dialog, saved);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(QFile::exists(saved) && !statuses.isEmpty() && statuses.last().isEmpty(), 30000);
    form->crm->OnDownloadUpdated = previous;
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), body);
    QVERIFY2(Added(Folder(), before).isEmpty(), qPrintable(Added(Folder(), before).join(", ")));
    QVERIFY2(statuses.contains("-1%"), qPrintable(statuses.join(" ")));
  }

  // Declined while it runs or after it ended, or cut off by the server while
  // the dialog waits: nothing is left; a failure is said in the status text
  // and in a message, and the dialog goes.
  void declinedOrFailedLeavesNothing_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("declined while it runs") << "decline";
    QTest::newRow("declined after it ended") << "decline late";
    QTest::newRow("cut off by the server") << "cut";
  }
  void declinedOrFailedLeavesNothing() {
    QFETCH(QString, how);
    HttpResponse r = AttachmentNamed(Body(1 << 20), "krv-gone.bin");
    r.pieceSize = 32 * 1024;
    r.pieceDelayMs = 20;
    if (how == "cut") r.abortAfter = 200 * 1024;
    if (how == "decline late") r.pieceDelayMs = 0;
    server.Route("/gone", r);
    const QStringList before = Entries(Folder());
    form->SetStatusText(QString());
    Open("/gone");
    EVENT_TRY_VERIFY_WITH_TIMEOUT(VisibleTopLevel<QFileDialog>(), kWait);
    auto* dialog = qobject_cast<QFileDialog*>(VisibleTopLevel<QFileDialog>());
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!Added(Folder(), before).isEmpty(), kWait);
    if (how == "decline late") {
      EVENT_TRY_VERIFY_WITH_TIMEOUT(Added(Folder(), before).size() == 1 && !Added(Folder(), before)[0].endsWith(".download"),
                               kWait);
    }
    if (how == "cut") {
      EVENT_TRY_VERIFY_WITH_TIMEOUT(!VisibleTopLevel<QFileDialog>(), 60000);
      EVENT_TRY_COMPARE_WITH_TIMEOUT(form->StatusText(), QString("Download failed: krv-gone.bin"), kWait);
      auto* box = form->findChild<QMessageBox*>("downloadFailed");
      QVERIFY(box && box->isVisible() && !box->isModal());
      QCOMPARE(box->text(), QString("krv-gone.bin could not be saved."));
      QVERIFY(!box->informativeText().isEmpty());
      box->close();
    } else {
      dialog->reject();
      EVENT_TRY_VERIFY_WITH_TIMEOUT(form->StatusText().isEmpty(), kWait);
      QVERIFY(!form->findChild<QMessageBox*>("downloadFailed"));
    }
    EVENT_TRY_VERIFY2_WITH_TIMEOUT(Added(Folder(), before).isEmpty(), qPrintable(Added(Folder(), before).join(", ")), kWait);
  }

  // A place that cannot be written: said so, and the file is kept in the
  // proposed folder under the chosen name.
  void unwritableChoiceKeepsTheFile() {
    const QByteArray body = Body(64 * 1024);
    server.Route("/keep", AttachmentNamed(body, "krv-keep.bin"));
    const QStringList before = Entries(Folder());
    Open("/keep");
    EVENT_TRY_VERIFY_WITH_TIMEOUT(VisibleTopLevel<QFileDialog>(), kWait);
    SaveAs(qobject_cast<QFileDialog*>(VisibleTopLevel<QFileDialog>()), "/proc/krv-chosen.bin");
    EVENT_TRY_COMPARE_WITH_TIMEOUT(form->StatusText(), QString("Download failed: krv-keep.bin"), kWait);
    auto* box = form->findChild<QMessageBox*>("downloadFailed");
    QVERIFY(box && box->isVisible());
    const QString kept = QDir(Folder()).filePath("krv-chosen.bin");
    QVERIFY2(box->informativeText().contains(kept), qPrintable(box->informativeText()));
    box->close();
    QCOMPARE(Added(Folder(), before), QStringList{"krv-chosen.bin"});
    QFile file(kept);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), body);
    file.remove();
  }

  // A page that clicks a download link every 300 ms: one save dialog at a
  // time; from the third in a row it offers to stop them; stopped, the page's
  // downloads are refused and leave nothing.
  void downloadLoopCanBeStopped() {
    server.Route("/item.bin", AttachmentNamed("item", "krv-item.bin"));
    server.Route("/clicker", HttpResponse::Html("<title>clicker</title><a id=a href='/item.bin'>get</a><script>"
                                                "var clicks = setInterval(() => document.getElementById('a').click(), 300);</script>"));
    const QStringList before = Entries(Folder());
    Open("/clicker");
    for (int i = 1; i <= 3; ++i) {
      EVENT_TRY_VERIFY_WITH_TIMEOUT(VisibleTopLevel<QFileDialog>(), kWait);
      auto* dialog = qobject_cast<QFileDialog*>(VisibleTopLevel<QFileDialog>());
      QCOMPARE(VisibleDialogs(), 1);
      QCheckBox* stop = dialog->findChild<QCheckBox*>();
      QCOMPARE(stop && stop->isVisible(), i == 3);
      if (i == 3) stop->setChecked(true);
      const QPointer<QWidget> answered(dialog);
      dialog->reject();
      EVENT_TRY_VERIFY_WITH_TIMEOUT(OtherThan(VisibleTopLevel<QFileDialog>(), answered), kWait);
    }
    const int asked = server.RequestsTo("/item.bin").size();
    EVENT_TRY_VERIFY_WITH_TIMEOUT(server.RequestsTo("/item.bin").size() >= asked + 5, kWait);
    QVERIFY(!VisibleTopLevel<QFileDialog>());
    // Its clicks would cancel the next navigation.
    form->crm->Browser()->GetMainFrame()->ExecuteJavaScript("clearInterval(clicks); document.title = 'quiet'",
                                                            "about:blank", 0);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(form->windowTitle(), QString("quiet"), kWait);
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/")), 200);
    EVENT_TRY_VERIFY2_WITH_TIMEOUT(Added(Folder(), before).isEmpty(), qPrintable(Added(Folder(), before).join(", ")), kWait);
  }
};

KARVESTA_ENGINE_TEST_MAIN(DialogsEngineTest)
#include "dialogs_engine_test.moc"
