// Rough timings of the source view of a 10 MB page on the real engine; not a
// test, run by hand under a display (SOURCE_VIEW_MB sets the page's size).
#include <QElapsedTimer>
#include <QLineEdit>
#include <QtTest>
#include <algorithm>
#include <cstdio>

#include "engine/chromium.h"
#include "engine_fixture.h"
#include "event_wait.h"
#include "http_server.h"
#include "window/main.h"
#include "ui_main.h"

namespace {

// Times the stages of showing a page's source, three runs over: loading a generated page from a
// local server, fetching its text through a bare visitor, and running the form's own command until
// its view has loaded. Each run loads the served page again first, because the run before it left
// the source view in the main frame. The visitor records just the length and the arrival of the
// text, so the second figure holds no escaping and no view loading. The medians go to standard
// output at the end.
class Catcher : public CefStringVisitor {
 public:
  bool done = false;
  int size = 0;
  void Visit(const CefString& text) override {
    size = text.size();
    done = true;
  }
};

// Works on its own copy, so sorting leaves the caller's run order alone. Three samples give the
// middle one, an even count the upper of the two middle ones.
double Median(QVector<double> v) {
  std::sort(v.begin(), v.end());
  return v.isEmpty() ? 0 : v[v.size() / 2];
}

}  // namespace

class SourceViewBench : public QObject {
  Q_OBJECT
 private slots:
  void sourceView() {
    int megabytes = qEnvironmentVariableIntValue("SOURCE_VIEW_MB");
    if (megabytes <= 0) megabytes = 10;
    QByteArray page = "<html><head><title>big</title></head><body>";
    const QByteArray row = "<div class=\"r\"><b>row</b> <i>text</i> and more text here</div>\n";
    while (page.size() < megabytes * 1024 * 1024) page += row;
    page += "</body></html>";
    HttpServer server;
    QVERIFY(server.Listen());
    server.Route("/big", HttpResponse::Html(page));
    TMainForm* form = EngineFixture::CreateMainForm();
    QVector<double> original, engineOnly, committed, view;
    int delivered = 0;
    for (int run = 0; run < 3; ++run) {
      QElapsedTimer load;
      load.start();
      QVERIFY(EngineFixture::LoadAndWait(form, server.Url("/big"), QString(), 60000) > 0);
      original << load.elapsed();
      // The engine's part alone: the text handed to a visitor.
      auto catcher = std::make_shared<Catcher>();
      QElapsedTimer t;
      t.start();
      form->crm->Browser()->GetMainFrame()->GetSource(catcher);
      QVERIFY(EventWait::Until([&] { return catcher->done; }, 60000));
      engineOnly << t.elapsed();
      delivered = catcher->size;
      // The whole command: text, escaping, loading the view until its load ends.
      bool loaded = false;
      const auto previous = form->crm->OnLoadEnd;
      form->crm->OnLoadEnd = [&, previous](QObject* s, CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame> f, int code) {
        previous(s, b, f, code);
        if (f && f->IsMain() && f->GetURL() == "source://html") loaded = true;
      };
      t.restart();
      form->actGetSourceExecute(nullptr);
      QVERIFY(EventWait::Until([&] { return form->ui->edAddress->text() == "source://html"; }, 60000));
      committed << t.elapsed();
      QVERIFY(EventWait::Until([&] { return loaded; }, 60000));
      view << t.elapsed();
      form->crm->OnLoadEnd = previous;
    }
    std::printf("source view of a %d-character page (%d MB served), median of 3:\n", delivered, megabytes);
    std::printf("  loading the served page:             %.0f ms\n", Median(original));
    std::printf("  engine's text alone:                 %.0f ms\n", Median(engineOnly));
    std::printf("  command until the view's address:    %.0f ms\n", Median(committed));
    std::printf("  whole command until the view loaded: %.0f ms\n", Median(view));
  }
};

KARVESTA_ENGINE_TEST_MAIN(SourceViewBench)
#include "source_view_bench.moc"
