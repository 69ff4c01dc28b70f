// Bad input and faults through the real engine in the real main window:
// hostile download names, downloads that end badly, many popups.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTimer>
#include <QUrl>
#include <QtTest>
#include <functional>

#include "engine/chromium.h"
#include "engine_fixture.h"
#include "event_wait.h"
#include "http_server.h"
#include "window/main.h"
#include "reliability_kit.h"
#include "window/url_wnd.h"
#include "when_shown.h"

namespace {

using namespace reliability;

// Acts on the save dialog once it shows, and keeps the path it proposed.
class OnSaveDialog : public WhenShown<QFileDialog> {
 public:
  explicit OnSaveDialog(std::function<void(QFileDialog*)> act)
      : WhenShown<QFileDialog>(VisibleTopLevel<QFileDialog>, [this, act](QFileDialog* d) {
          Proposed = d->selectedFiles().value(0);
          act(d);
        }) {}
  QString Proposed;
};

// Folders a download could land in without asking: the executable's, and
// the engine's default.
QStringList WatchedFolders() {
  return {QCoreApplication::applicationDirPath(), QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)};
}

QMap<QString, QStringList> Snapshot() {
  QMap<QString, QStringList> s;
  for (const QString& f : WatchedFolders()) s[f] = Entries(f);
  return s;
}

QStringList NewFiles(const QMap<QString, QStringList>& before) {
  QStringList added;
  for (auto it = before.cbegin(); it != before.cend(); ++it)
    for (const QString& name : Entries(it.key()))
      if (!it.value().contains(name)) added << QDir(it.key()).filePath(name);
  return added;
}

}  // namespace

class ReliabilityEngineTest : public QObject {
  Q_OBJECT
  TMainForm* form = nullptr;
  HttpServer server;
  decltype(TChromium::OnDownloadUpdated) FDownloadUpdated;

  // Records the download's last state as the window's handler sees it.
  struct Watch {
    bool finished = false, complete = false, cancelled = false;
    QString reason;  // why it was interrupted
  };
  std::shared_ptr<Watch> WatchDownloads() {
    auto w = std::make_shared<Watch>();
    const auto previous = form->crm->OnDownloadUpdated;
    form->crm->OnDownloadUpdated = [w, previous](QObject* s, CefRefPtr<CefBrowser> b, CefRefPtr<CefDownloadItem> i,
                                                 CefRefPtr<CefDownloadItemCallback> c) {
      if (previous) previous(s, b, i, c);
      if (i && !i->IsInProgress()) {
        w->finished = true;
        w->complete = i->IsComplete();
        w->cancelled = i->IsCanceled();
        if (i->IsInterrupted()) w->reason = i->GetInterruptReason();
      }
    };
    return w;
  }

 private slots:
  void initTestCase() {
    OpenStartPage(server, form);
    FDownloadUpdated = form->crm->OnDownloadUpdated;
  }
  void cleanup() { form->crm->OnDownloadUpdated = FDownloadUpdated; }

  // Whatever the server suggests, the dialog proposes a plain, visible name
  // in the executable's folder; cancelled, nothing is left anywhere.
  void hostileNames_data() {
    QTest::addColumn<QByteArray>("disposition");
    const QByteArray tag = "krv-h11-" + QByteArray::number(QCoreApplication::applicationPid());
    QTest::newRow("separators") << "attachment; filename*=UTF-8''a%2Fb%2F" + tag + ".txt";
    QTest::newRow("backslashes") << "attachment; filename*=UTF-8''..%5C..%5C" + tag + ".txt";
    QTest::newRow("climbing") << "attachment; filename*=UTF-8''..%2F..%2F..%2F" + tag + ".txt";
    QTest::newRow("absolute") << "attachment; filename*=UTF-8''%2Ftmp%2F" + tag + ".txt";
    QTest::newRow("dot dot") << QByteArray("attachment; filename=\"..\"");
    QTest::newRow("leading dot") << "attachment; filename=\".bashrc-" + tag + "\"";
    QTest::newRow("dots and separator") << "attachment; filename*=UTF-8''..%2F.." + tag;
    QTest::newRow("control characters") << "attachment; filename*=UTF-8''a%0Ab%09c%1B%7F" + tag + ".txt";
    QTest::newRow("nul") << "attachment; filename*=UTF-8''%00" + tag + ".txt";
    QTest::newRow("non-UTF-8") << "attachment; filename=\"\xff\xfe" + tag + ".txt\"";
    QTest::newRow("too long") << "attachment; filename=\"" + QByteArray(300, 'n') + ".txt\"";
    QTest::newRow("too long in bytes") << "attachment; filename*=UTF-8''" + QByteArray("%D0%96").repeated(200) + ".txt";
  }
  void hostileNames() {
    QFETCH(QByteArray, disposition);
    server.Route("/named", Attachment("payload", disposition));
    const auto before = Snapshot();
    OnSaveDialog dialog([](QFileDialog* d) { d->reject(); });
    server.ClearRequests();
    form->crm->Load(server.Url("/named"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(dialog.Done, kWait);
    const QFileInfo proposed(dialog.Proposed);
    QCOMPARE(proposed.absolutePath(), QDir(QCoreApplication::applicationDirPath()).absolutePath());
    const QString name = proposed.fileName();
    QVERIFY2(!name.isEmpty() && !name.startsWith('.'), qPrintable(name));
    QVERIFY2(name.toUtf8().size() <= 255, qPrintable(name));  // longer is no file name here
    if (disposition.endsWith(".txt") || disposition.endsWith(".txt\"")) QVERIFY2(name.endsWith(".txt"), qPrintable(name));
    for (QChar c : name) QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7f && c != '\\', qPrintable(name));
    QCOMPARE(server.RequestsTo("/named").size(), 1);
    QVERIFY2(NewFiles(before).isEmpty(), qPrintable(NewFiles(before).join(", ")));
  }

  // Cancelled while the body is still coming: no file, not even a partial one.
  void cancelledWhileTheBodyComes() {
    HttpResponse r = Attachment(Body(4 << 20), "attachment; filename=\"krv-h11-cancel.bin\"");
    r.pieceSize = 64 * 1024;
    r.pieceDelayMs = 50;
    server.Route("/cancel", r);
    const auto before = Snapshot();
    int seen = 0;
    connect(&server, &HttpServer::requestReceived, this, [&] { ++seen; });
    OnSaveDialog dialog([&](QFileDialog* d) {
      // Give the body time to flow into the engine before the user decides.
      QTimer::singleShot(1500, d, [d] { d->reject(); });
    });
    form->crm->Load(server.Url("/cancel"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(dialog.Done, kWait);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!VisibleTopLevel<QFileDialog>(), kWait);
    QVERIFY2(NewFiles(before).isEmpty(), qPrintable(NewFiles(before).join(", ")));
    disconnect(&server, &HttpServer::requestReceived, this, nullptr);
  }

  // The server drops the connection mid-body: nothing claims to be the whole
  // file under its name.
  void interruptedByTheServer_data() {
    QTest::addColumn<int>("framing");
    QTest::newRow("with length") << int(HttpResponse::Length);
    QTest::newRow("chunked") << int(HttpResponse::Chunked);
  }
  void interruptedByTheServer() {
    QFETCH(int, framing);
    HttpResponse r = Attachment(Body(1 << 20), "attachment; filename=\"krv-h11-cut.bin\"");
    r.framing = HttpResponse::Framing(framing);
    r.pieceSize = 32 * 1024;
    r.pieceDelayMs = 10;
    r.abortAfter = 300 * 1024;
    server.Route("/cut", r);
    QTemporaryDir target;
    const QString saved = target.filePath("cut.bin");
    auto watch = WatchDownloads();
    OnSaveDialog dialog([&](QFileDialog* d) { SaveAs(d, saved); });
    form->crm->Load(server.Url("/cut"));
    EVENT_TRY_VERIFY_WITH_TIMEOUT(dialog.Done, kWait);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(watch->finished, 60000);
    QVERIFY(!watch->complete);
    QVERIFY(watch->cancelled);
    // Said as what happened: the player cancelled nothing.
    QVERIFY2(!watch->reason.isEmpty() && !watch->reason.contains("cancel", Qt::CaseInsensitive), qPrintable(watch->reason));
    QVERIFY2(!QFile::exists(saved), qPrintable(Entries(target.path()).join(", ")));
    QVERIFY2(QFileInfo(saved).size() < (1 << 20), qPrintable(Entries(target.path()).join(", ")));
  }

  // A popup starts a download and asks to close while the save dialog waits:
  // it closes with its bar, the dialog stays; nothing is saved, nothing
  // crashes.
  void popupClosesDuringTheSaveDialog() {
    server.Route("/gone.bin", Attachment("payload", "attachment; filename=\"krv-h11-gone.bin\""));
    server.Route("/closer", HttpResponse::Html("<title>closer</title><script>"
                                                "setTimeout(() => { location = '/gone.bin'; }, 0);"
                                                "setTimeout(() => window.close(), 800);</script>"));
    int closed = 0;
    const auto previous = form->crm->OnBeforeClose;
    form->crm->OnBeforeClose = [&, previous](QObject* s, CefRefPtr<CefBrowser> b) {
      if (b && b->IsPopup()) ++closed;
      if (previous) previous(s, b);
    };
    // A failed check returns at once: the handler, which holds this test's locals, goes with it.
    const auto restore = qScopeGuard([&] { form->crm->OnBeforeClose = previous; });
    const auto before = Snapshot();
    // The dialog belongs to the main window: it stays while the popup goes;
    // the user cancels once the popup is gone.
    OnSaveDialog dialog([&](QFileDialog* d) {
      auto* poll = new QTimer(d);
      QElapsedTimer waited;
      waited.start();
      connect(poll, &QTimer::timeout, d, [&, d, waited] {
        if (closed == 0 && waited.elapsed() < 3000) return;
        d->reject();
      });
      poll->start(50);
    });
    form->crm->Browser()->GetMainFrame()->ExecuteJavaScript("window.open('/closer', '_blank', 'width=300,height=200')",
                                                            "about:blank", 0);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(dialog.Done, kWait);
    EVENT_TRY_VERIFY_WITH_TIMEOUT(!VisibleTopLevel<QFileDialog>(), 2 * kWait);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(closed, 1, kWait);
    EVENT_TRY_COMPARE_WITH_TIMEOUT(PopupBars().Count(), 0, kWait);
    QVERIFY2(NewFiles(before).isEmpty(), qPrintable(NewFiles(before).join(", ")));
    // The main window still works.
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/")), 200);
  }

  // Fifty popups opened and closed: no bar, no bar's timer, no registry entry
  // and no popup window left.
  void fiftyPopups() {
    QVector<CefRefPtr<CefBrowser>> created;
    const auto previous = form->crm->OnAfterCreated;
    form->crm->OnAfterCreated = [&, previous](QObject* s, CefRefPtr<CefBrowser> b) {
      if (b && b->IsPopup()) created << b;
      if (previous) previous(s, b);
    };
    server.SetFallback([](const HttpRequest& r) {
      return HttpResponse::Html("<title>" + r.path.toUtf8() + "</title><p>popup</p>");
    });
    auto timers = [] {
      int n = 0;
      for (QWidget* w : QApplication::topLevelWidgets()) n += w->findChildren<QTimer*>().size();
      return n;
    };
    const int windowsBefore = QApplication::topLevelWidgets().size();
    const int timersBefore = timers();
    QVector<QPointer<TUrl_F>> bars;
    for (int i = 0; i < 50; ++i) {
      const int n = created.size();
      form->crm->Browser()->GetMainFrame()->ExecuteJavaScript(
          QString("window.open('/p%1', '_blank', 'width=300,height=200')").arg(i), "about:blank", 0);
      EVENT_TRY_VERIFY_WITH_TIMEOUT(created.size() > n, kWait);
      QVERIFY(PopupBars().Find(created.last()->GetIdentifier()));
      bars << PopupBars().Find(created.last()->GetIdentifier());
      // Half close themselves, half are closed by the user below.
      if (i % 2) created.last()->GetMainFrame()->ExecuteJavaScript("window.close()", "about:blank", 0);
    }
    EVENT_TRY_COMPARE_WITH_TIMEOUT(PopupBars().Count(), 25, kWait);
    for (const auto& b : created) {
      CefRefPtr<CefBrowserHost> host = b->GetHost();
      if (QWidget* w = host && host->GetWindowHandle() ? QWidget::find(WId(host->GetWindowHandle())) : nullptr)
        w->close();
    }
    EVENT_TRY_COMPARE_WITH_TIMEOUT(PopupBars().Count(), 0, kWait);
    for (const auto& bar : bars) QVERIFY(!bar);
    // Closed windows and their bars go with the next event-loop turns.
    EVENT_TRY_VERIFY_WITH_TIMEOUT(QApplication::topLevelWidgets().size() <= windowsBefore, kWait);
    for (QWidget* w : QApplication::topLevelWidgets()) QVERIFY(!qobject_cast<TUrl_F*>(w));
    QVERIFY2(timers() <= timersBefore, qPrintable(QString("%1 timers, %2 before").arg(timers()).arg(timersBefore)));
    form->crm->OnAfterCreated = previous;
    server.SetFallback(nullptr);
  }
};

KARVESTA_ENGINE_TEST_MAIN(ReliabilityEngineTest)
#include "reliability_engine_test.moc"
