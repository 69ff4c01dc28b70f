// The real main window and engine module in one process, driven by bench.py:
// each task prints one line "RESULT <task> <json>". Waits run inside a real
// event loop that the engine's own events end, so no polling skews the times.
//
// Run it in a scratch working folder.
// Usage: bench_client --server http://127.0.0.1:PORT [--mouseover] [--load-f12]
//        [--source MB,MB,...] [--read TASK URL] [--listing URL] [--plain-loads] [--flash]
//        [--flash-rows first|all] [--flash-outside URL,URL,...] [--flood] [--follow]
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <time.h>
#include <unistd.h>

#include "engine/chromium.h"
#include "engine/devtools.h"
#include "engine/file_scheme.h"
#include "engine/loader.h"
#include "gui/application.h"
#include "window/main.h"
#include "process/startup.h"
#include "x_input.h"

namespace {

QElapsedTimer Clock;
double NowMs() { return Clock.nsecsElapsed() / 1e6; }

// One wait at a time: the engine's events call Poke, which ends the wait once
// its condition holds.
QEventLoop* GLoop = nullptr;
std::function<bool()> GCondition;

void Poke() {
  if (GLoop && GCondition && GCondition()) GLoop->quit();
}

bool RunUntil(std::function<bool()> condition, int timeoutMs) {
  if (condition()) return true;
  QEventLoop loop;
  QTimer timeout;
  timeout.setSingleShot(true);
  QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
  timeout.start(timeoutMs);
  GLoop = &loop;
  GCondition = condition;
  loop.exec();
  GLoop = nullptr;
  GCondition = nullptr;
  return condition();
}

void Sleep(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

struct Arrival {
  double at;
  QString text;    // argument 0 of the message
  QString status;  // the window's status text right after its handler
};

struct Observed {
  QVector<Arrival> arrivals;
  QVector<QString> loadEnds;  // main-frame addresses
  QVector<QString> titles;    // of the main browser
  QVector<double> panelShown, panelHidden;
};
Observed Seen;

void Print(const QString& task, const QJsonObject& result) {
  std::printf("RESULT %s %s\n", qPrintable(task), QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
  std::fflush(stdout);
}

class PanelWatch : public QObject {
 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show) Seen.panelShown << NowMs(), Poke();
    if (event->type() == QEvent::Hide) Seen.panelHidden << NowMs(), Poke();
    return false;
  }
};

// Hooks the window's own handlers: each event still reaches the window first.
void Watch(TMainForm* form) {
  TChromium* crm = form->crm;
  const auto message = crm->OnProcessMessageReceived;
  crm->OnProcessMessageReceived = [form, message](QObject* sender, CefRefPtr<CefBrowser> browser, CefProcessId id,
                                                  CefRefPtr<CefProcessMessage> m, bool& result) {
    if (message) message(sender, browser, id, m, result);
    auto args = m ? m->GetArgumentList() : nullptr;
    Seen.arrivals.push_back({NowMs(), args ? args->GetString(0) : QString(), form->StatusText()});
    Poke();
  };
  const auto loadEnd = crm->OnLoadEnd;
  crm->OnLoadEnd = [crm, loadEnd](QObject* sender, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                  int status) {
    if (loadEnd) loadEnd(sender, browser, frame, status);
    if (frame && frame->IsMain() && browser && browser->GetIdentifier() == crm->BrowserId())
      Seen.loadEnds << frame->GetURL();
    Poke();
  };
  const auto title = crm->OnTitleChange;
  crm->OnTitleChange = [crm, title](QObject* sender, CefRefPtr<CefBrowser> browser, const CefString& text) {
    if (title) title(sender, browser, text);
    if (browser && browser->GetIdentifier() == crm->BrowserId()) Seen.titles << text;
    Poke();
  };
  form->DevTools->installEventFilter(new PanelWatch);
}

bool SameAddress(const QString& a, const QString& b) {
  const auto options = QUrl::StripTrailingSlash | QUrl::NormalizePathSegments;
  return QUrl(a).adjusted(options) == QUrl(b).adjusted(options);
}

// Milliseconds from the call to the main frame's load end at `expected`; -1 on timeout.
double LoadTimed(TMainForm*, std::function<void()> start, const QString& expected, int timeoutMs = 60000) {
  const int before = Seen.loadEnds.size();
  const double t0 = NowMs();
  start();
  const bool done = RunUntil(
      [&] {
        for (int i = before; i < Seen.loadEnds.size(); ++i)
          if (SameAddress(Seen.loadEnds[i], expected)) return true;
        return false;
      },
      timeoutMs);
  return done ? NowMs() - t0 : -1;
}

double Load(TMainForm* form, const QString& url, int timeoutMs = 60000) {
  return LoadTimed(form, [&] { form->crm->Load(url); }, url, timeoutMs);
}

void Js(TMainForm* form, const QString& code) {
  CefRefPtr<CefFrame> frame = form->crm->Browser()->GetMainFrame();
  if (frame) frame->ExecuteJavaScript(code, QString(), 0);
}

// Waits for a message whose text starts with `prefix`; its index or -1.
int AwaitMessage(const QString& prefix, int from, int timeoutMs) {
  int found = -1;
  RunUntil(
      [&] {
        for (int i = from; i < Seen.arrivals.size(); ++i)
          if (Seen.arrivals[i].text.startsWith(prefix)) return found = i, true;
        return false;
      },
      timeoutMs);
  return found;
}

// Pages of the scheme local report through their title.
QString AwaitTitle(const QString& prefix, int from, int timeoutMs) {
  QString found;
  RunUntil(
      [&] {
        for (int i = from; i < Seen.titles.size(); ++i)
          if (Seen.titles[i].startsWith(prefix)) return found = Seen.titles[i], true;
        return false;
      },
      timeoutMs);
  return found;
}

double Quantile(QVector<double> v, double q) {
  if (v.isEmpty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min<int>(v.size() - 1, int(q * (v.size() - 1) + 0.5))];
}

QJsonObject Summary(const QVector<double>& v) {
  return {{"n", v.size()}, {"median", Quantile(v, 0.5)}, {"p90", Quantile(v, 0.9)}, {"max", Quantile(v, 1.0)}};
}

// The sum of the given fields of a process's smaps_rollup, in kB.
qint64 RollupKb(qint64 pid, const QList<QByteArray>& fields) {
  QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  qint64 kb = 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    for (const QByteArray& field : fields)
      if (line.startsWith(field + ':')) kb += line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
  return kb;
}

qint64 PssKb(qint64 pid) { return RollupKb(pid, {"Pss"}); }

// Summed proportional set size (kB) of this process and its descendants,
// or another sum of their smaps_rollup fields.
qint64 TreePssKb(const QList<QByteArray>& fields = {"Pss"}) {
  QMap<qint64, qint64> parent;
  for (const QString& name : QDir("/proc").entryList(QDir::Dirs)) {
    bool ok = false;
    const qint64 pid = name.toLongLong(&ok);
    if (!ok) continue;
    QFile stat("/proc/" + name + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray s = stat.readAll();
    const QList<QByteArray> rest = s.mid(s.lastIndexOf(')') + 2).split(' ');
    if (rest.size() > 1) parent[pid] = rest[1].toLongLong();
  }
  QList<qint64> tree{QCoreApplication::applicationPid()};
  for (int i = 0; i < tree.size(); ++i)
    for (auto it = parent.begin(); it != parent.end(); ++it)
      if (it.value() == tree[i]) tree << it.key();
  qint64 kb = 0;
  for (qint64 pid : tree) kb += RollupKb(pid, fields);
  return kb;
}

// ---------------------------------------------------------------- tasks

void MouseoverTask(TMainForm* form, const QString& server) {
  Load(form, server + "/plain.html");
  // Round trip: one call at a time, from the script's start to the status text.
  QVector<double> rt;
  int bad = 0;
  for (int i = 0; i < 300; ++i) {
    const QString text = QStringLiteral("R%1").arg(i);
    const int from = Seen.arrivals.size();
    const double t0 = NowMs();
    Js(form, QStringLiteral("app.mouseover('%1')").arg(text));
    const int k = AwaitMessage(text, from, 5000);
    if (k < 0 || Seen.arrivals[k].text != text || Seen.arrivals[k].status != text) {
      ++bad;
      continue;
    }
    rt << Seen.arrivals[k].at - t0;
  }
  // Burst: the page calls as fast as it can and times itself.
  const int n = 1000;
  const int from = Seen.arrivals.size();
  const double t0 = NowMs();
  Js(form, QStringLiteral("(function(){var t=performance.now();for(var i=0;i<%1;i++)app.mouseover('B'+i);"
                          "app.mouseover('BDONE '+(performance.now()-t));})()")
               .arg(n));
  const int done = AwaitMessage("BDONE", from, 60000);
  int lost = 0, outOfOrder = 0, statusWrong = 0, got = 0;
  for (int i = from; i < (done < 0 ? Seen.arrivals.size() : done); ++i) {
    const Arrival& a = Seen.arrivals[i];
    if (a.text != QStringLiteral("B%1").arg(got)) ++outOfOrder;
    if (a.status != a.text) ++statusWrong;
    ++got;
  }
  lost = n - got;
  const double pageMs = done < 0 ? -1 : Seen.arrivals[done].text.mid(6).toDouble();
  const double lastArrival = done < 0 ? -1 : Seen.arrivals[done - 1].at - t0;
  Print("mouseover", {{"round_trip_ms", Summary(rt)},
                      {"round_trip_failed", bad},
                      {"burst_calls", n},
                      {"burst_page_ms", pageMs},
                      {"burst_rate_per_s", pageMs > 0 ? n * 1000.0 / pageMs : -1},
                      {"burst_last_arrival_ms", lastArrival},
                      {"burst_lost", lost},
                      {"burst_out_of_order", outOfOrder},
                      {"burst_status_wrong", statusWrong}});
}

// Five cross-origin frames each send 20,000 one-way calls of 1,000
// characters while the page reports each frame it paints: the widest gap
// between painted frames (page clock), the calls that arrived, and private
// memory of the process tree at its peak and 30 s after the last call came.
void FloodTask(TMainForm* form, const QString& server) {
  const QList<QByteArray> privateFields{"Private_Clean", "Private_Dirty"};
  Load(form, server + "/plain.html");
  const double before = TreePssKb(privateFields);
  QVector<double> memory;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] { memory << double(TreePssKb(privateFields)); });
  sampler.start(250);
  const int from = Seen.arrivals.size();
  const double t0 = NowMs();
  Load(form, server + "/floods.html");
  double last = -1;
  bool done = true;
  for (int k = 0; k < 5; ++k) {
    const int i = AwaitMessage(QStringLiteral("flood %1 19999 ").arg(k), from, 180000);
    if (i < 0) done = false;
    else last = std::max(last, Seen.arrivals[i].at - t0);
  }
  const double peak = memory.isEmpty() ? -1 : *std::max_element(memory.begin(), memory.end());
  Sleep(30000);
  sampler.stop();
  const double after = TreePssKb(privateFields);
  int calls = 0;
  double previous = -1, widest = 0;
  for (int i = from; i < Seen.arrivals.size(); ++i) {
    const QString& text = Seen.arrivals[i].text;
    if (text.startsWith("flood ")) ++calls;
    if (!text.startsWith("paint ")) continue;
    const double t = text.mid(6).toDouble();
    if (previous >= 0) widest = std::max(widest, t - previous);
    previous = t;
  }
  Print("flood", {{"all_last_calls_arrived", done},
                  {"last_call_ms", last},
                  {"calls_arrived", calls},
                  {"widest_paint_gap_ms", widest},
                  {"private_before_mib", before / 1024},
                  {"private_peak_mib", peak / 1024},
                  {"private_30s_after_mib", after / 1024}});
}

// F12 from real X input; milliseconds until the panel shows or hides.
double PressF12(bool expectShown) {
  const int before = expectShown ? Seen.panelShown.size() : Seen.panelHidden.size();
  const double t0 = NowMs();
  auto* key = new QProcess;
  QObject::connect(key, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), key, &QObject::deleteLater);
  key->start("xdotool", {"key", "F12"});
  const bool ok = RunUntil(
      [&] { return (expectShown ? Seen.panelShown.size() : Seen.panelHidden.size()) > before; }, 5000);
  return ok ? (expectShown ? Seen.panelShown.last() : Seen.panelHidden.last()) - t0 : -1;
}

void LoadF12Task(TMainForm* form, const QString& server) {
  Load(form, server + "/plain.html");
  XInput::Key(form->winId(), "shift");  // focus the window once; later keys go to it at once
  // Without load first: the floor of the measure (it includes starting xdotool).
  QVector<double> idle;
  for (int i = 0; i < 4; ++i) {
    idle << PressF12(i % 2 == 0);
    Sleep(300);
  }
  // 1,000 calls a second for 10 s, paced by the page's clock.
  const int n = 10000;
  const int from = Seen.arrivals.size();
  Js(form, QStringLiteral("(function(){var N=%1,s=0,t0=performance.now();"
                          "function tick(){var due=Math.min(N,Math.floor(performance.now()-t0)+1);"
                          "while(s<due&&performance.now()-t0<10000){app.mouseover('L'+s);s++;}"
                          "if(s<N&&performance.now()-t0<10000)setTimeout(tick,1);"
                          "else app.mouseover('LDONE '+(performance.now()-t0)+' '+s);}"
                          "tick();})()")
               .arg(n));
  const double t0 = NowMs();
  QVector<double> loaded;
  for (int i = 0; i < 8; ++i) {
    const double target = t0 + 1000 + i * 1100;
    if (NowMs() < target) Sleep(int(target - NowMs()));
    loaded << PressF12(i % 2 == 0);
  }
  const int done = AwaitMessage("LDONE", from, 120000);
  int got = 0, outOfOrder = 0, statusWrong = 0;
  for (int i = from; i < (done < 0 ? Seen.arrivals.size() : done); ++i) {
    const Arrival& a = Seen.arrivals[i];
    if (!a.text.startsWith('L')) continue;
    if (a.text != QStringLiteral("L%1").arg(got)) ++outOfOrder;
    if (a.status != a.text) ++statusWrong;
    ++got;
  }
  // "LDONE <ms> <calls sent>": the page stops at 10 s whatever it reached.
  const QStringList report = done < 0 ? QStringList() : Seen.arrivals[done].text.split(' ');
  const double pageMs = report.value(1, "-1").toDouble();
  const int sent = report.value(2, "-1").toInt();
  if (form->DevTools->isVisible()) PressF12(false);
  Print("load_f12", {{"calls_asked", n},
                     {"calls_sent", sent},
                     {"page_ms", pageMs},
                     {"rate_per_s", pageMs > 0 ? sent * 1000.0 / pageMs : -1},
                     {"lost", sent - got},
                     {"out_of_order", outOfOrder},
                     {"status_wrong", statusWrong},
                     {"f12_idle_ms", Summary(idle)},
                     {"f12_loaded_ms", Summary(loaded)}});
}

class TextTimer : public CefStringVisitor {
 public:
  explicit TextTimer(std::function<void(const QString&)> done) : FDone(std::move(done)) {}
  void Visit(const CefString& text) override { FDone(text); }

 private:
  std::function<void(const QString&)> FDone;
};

void SourceTask(TMainForm* form, const QString& server, const QStringList& sizes) {
  QJsonArray rows;
  for (const QString& mb : sizes) {
    const QString url = server + "/big.html?mb=" + mb;
    const double loadMs = Load(form, url, 120000);
    // The engine's part alone: the page's text handed over.
    double textMs = -1;
    int textSize = 0;
    {
      const double t0 = NowMs();
      auto visitor = std::make_shared<TextTimer>([&](const QString& text) {
        textMs = NowMs() - t0, textSize = text.size();
        Poke();
      });
      form->crm->Browser()->GetMainFrame()->GetSource(visitor);
      RunUntil([&] { return textMs >= 0; }, 120000);
    }
    const double sourceMs = LoadTimed(form, [&] { form->actGetSourceExecute(nullptr); }, "source://html", 120000);
    // Where the engine's time went, from the view's navigation start.
    const int from = Seen.titles.size();
    Js(form, "var n = performance.getEntriesByType('navigation')[0] || {};"
             "document.title = 'PHASES ' + [n.responseStart, n.responseEnd, n.domInteractive, n.loadEventEnd].join(' ')");
    const QString done = AwaitTitle("PHASES", from, 30000);
    QJsonObject phases;
    const char* names[] = {"first_byte_ms", "last_byte_ms", "parsed_ms", "load_event_end_ms"};
    for (int i = 0; i < 4; ++i) phases[names[i]] = done.section(' ', 1 + i, 1 + i).toDouble();
    rows.append(QJsonObject{{"mb", mb.toDouble()}, {"page_load_ms", loadMs}, {"source_ms", sourceMs},
                            {"get_source_ms", textMs}, {"chars", textSize}, {"phases", phases}});
  }
  Print("source", {{"sizes", rows}});
}

void ReadTask(TMainForm* form, const QString& task, const QString& url) {
  Load(form, url);
  const int from = Seen.titles.size();
  // The browser process (where the scheme's handler runs) and the whole tree.
  const qint64 self = QCoreApplication::applicationPid();
  QVector<double> pss{double(TreePssKb())}, own{double(PssKb(self))};
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] { pss << double(TreePssKb()), own << double(PssKb(self)); });
  sampler.start(250);
  Js(form, "readAll()");
  const QString done = AwaitTitle("LR ", from, 240000);
  sampler.stop();
  pss << double(TreePssKb());
  const QStringList parts = done.split(' ');
  const double bytes = parts.value(1).toDouble(), ms = parts.value(2).toDouble();
  Print(task, {{"bytes", bytes},
                       {"report", done},
                       {"ms", ms},
                       {"mb_per_s", ms > 0 ? bytes / 1048576.0 / (ms / 1000.0) : -1},
                       {"pss_kb_before", pss.first()},
                       {"pss_kb_min", *std::min_element(pss.begin(), pss.end())},
                       {"pss_kb_max", *std::max_element(pss.begin(), pss.end())},
                       {"browser_pss_kb_before", own.first()},
                       {"browser_pss_kb_max", *std::max_element(own.begin(), own.end())},
                       {"pss_samples", pss.size()}});
}

void ListingTask(TMainForm* form, const QString& url) {
  const double ms = Load(form, url, 120000);
  const int from = Seen.titles.size();
  // Rows: the links made so far and those still waiting in their parts'
  // text, a line a row; the first paint as the engine timed it from the
  // navigation's start. A fast load may end before that paint: it is awaited
  // for 5 s, and none is written as null.
  Js(form, "var w = 0; document.querySelectorAll('div.part>noscript').forEach(function (n) {"
           "w += n.textContent.split('\\n').length; });"
           "var n = performance.getEntriesByType('navigation')[0] || {}, said = false;"
           "function say(p) { if (said) return; said = true;"
           "document.title = 'LINKS ' + document.links.length + ' ' + w + ' ' + (p ? p.startTime : -1) + ' ' +"
           "[n.responseStart, n.responseEnd, n.domInteractive, n.loadEventEnd].join(' '); }"
           "var fcp = function (l) { return l.getEntriesByName('first-contentful-paint')[0]; };"
           "var p = fcp(performance); if (p) say(p); else {"
           "new PerformanceObserver(function (l, o) { if (fcp(l)) { o.disconnect(); say(fcp(l)); } })"
           ".observe({type: 'paint', buffered: true}); setTimeout(function () { say(null); }, 5000); }");
  const QString done = AwaitTitle("LINKS", from, 30000);
  const int links = done.section(' ', 1, 1).toInt();
  const double paint = done.section(' ', 3, 3).toDouble();
  // Where the engine's time went, from the navigation's start: the first
  // byte, the last byte, the parser's end and the load event's end.
  QJsonObject phases;
  const char* names[] = {"first_byte_ms", "last_byte_ms", "parsed_ms", "load_event_end_ms"};
  for (int i = 0; i < 4; ++i) phases[names[i]] = done.section(' ', 4 + i, 4 + i).toDouble();
  Print("listing", {{"ms", ms},
                    {"links", links},
                    {"rows", links + done.section(' ', 2, 2).toInt()},
                    {"first_paint_ms", paint < 0 ? QJsonValue() : QJsonValue(paint)},
                    {"phases", phases}});
}

// Median time to the load end of a small page without Flash content.
void PlainLoadsTask(TMainForm* form, const QString& server) {
  QVector<double> ms;
  for (int i = 0; i < 21; ++i) ms << Load(form, server + QStringLiteral("/plain.html?n=%1").arg(i));
  Print("plain_loads", {{"load_ms", Summary(ms)}});
}

// Time from the load call to the stage colour of a SWF on screen; -1 on timeout.
double FlashFirstFrame(TMainForm* form, const QString& url, QColor colour) {
  const QPoint at = form->crm->mapToGlobal(QPoint(200, 150));
  QScreen* screen = QGuiApplication::primaryScreen();
  bool shown = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const QColor c = screen->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixelColor(0, 0);
    shown = shown || (qAbs(c.red() - colour.red()) < 8 && qAbs(c.green() - colour.green()) < 8 &&
                      qAbs(c.blue() - colour.blue()) < 8);
    Poke();
  });
  const double t0 = NowMs();
  form->crm->Load(url);
  poll.start(10);
  const bool ok = RunUntil([&] { return shown; }, 60000);
  return ok ? NowMs() - t0 : -1;
}

// The emulator: time from the load call to the tiny SWF's background colour on
// screen, and the memory that the page with it adds.
void FlashTask(TMainForm* form, const QString& server) {
  Load(form, server + "/plain.html");
  Sleep(1500);
  const double before = TreePssKb();
  const double ms = FlashFirstFrame(form, server + "/flash.html", QColor(0x20, 0xc0, 0x60));
  Sleep(1500);
  const double after = TreePssKb();
  Print("flash", {{"first_frame_ms", ms}, {"pss_added_kb", after - before}});
}

// Flash rows: the first frame of the first Flash load (its stage colour on
// screen), the PSS one Flash page adds over a settled plain page and what is
// left 5 s after a plain page replaces it; with `later`, also what is left
// 15 s after, and 20 loads alternating two SWFs (first frame and PSS after each).
void FlashRowsTask(TMainForm* form, const QString& server, bool later) {
  const QColor a(0x20, 0xc0, 0x60), b(0xc0, 0x40, 0x20);
  Load(form, server + "/plain.html");
  Sleep(3000);
  const double idle = TreePssKb();
  const double first = FlashFirstFrame(form, server + "/flash.html", a);
  Sleep(1500);
  const double flash = TreePssKb();
  Load(form, server + "/plain.html");
  Sleep(5000);
  const double left = TreePssKb();
  QJsonObject result{{"idle_kb", idle}, {"first_frame_ms", first}, {"flash_kb", flash}, {"left_kb", left}};
  if (later) {
    Sleep(10000);
    result["left_15s_kb"] = TreePssKb();
    QJsonArray frames, pss;
    for (int i = 0; i < 20; ++i) {
      const bool odd = i % 2;
      frames << FlashFirstFrame(form, server + (odd ? "/flash-b.html" : "/flash.html"), odd ? b : a);
      Sleep(500);
      pss << TreePssKb();
    }
    result["alternating_ms"] = frames;
    result["alternating_kb"] = pss;
  }
  Print("flash_rows", result);
}

// Flash pages watched from another process: before each load call, one line
// "MARK <CLOCK_MONOTONIC ns> <x> <y>" (a point of the stage on screen); the
// watcher reads the screen there and answers with a line on standard input
// when it has seen the movie, and the next page loads.
void FlashOutsideTask(TMainForm* form, const QStringList& urls) {
  Load(form, urls.value(0).section('/', 0, 2) + "/plain.html");
  Sleep(1500);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  int answers = 0;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) input.setEnabled(false);
    for (ssize_t i = 0; i < n; ++i) answers += buffer[i] == '\n';
    Poke();
  });
  for (int i = 0; i < urls.size(); ++i) {
    const QPoint at = form->crm->mapToGlobal(QPoint(200, 150));
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("MARK %lld %d %d\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec, at.x(), at.y());
    std::fflush(stdout);
    form->crm->Load(urls[i]);
    if (!RunUntil([&] { return answers > i; }, 60000)) break;
  }
}

// Loads each address that comes as a line on standard input, until it ends:
// bench.py drives this and the bare view alike and measures them from outside,
// at the page's top left on screen, which it prints first ("VIEW x y").
void FollowTask(TMainForm* form) {
  const QPoint at = form->crm->mapToGlobal(QPoint(0, 0));
  std::printf("VIEW %d %d\n", at.x(), at.y());
  std::fflush(stdout);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QByteArray pending;
  bool ended = false;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input.setEnabled(false);
      ended = true;
    } else {
      pending.append(buffer, int(n));
    }
    for (int at; (at = pending.indexOf('\n')) >= 0; pending.remove(0, at + 1))
      if (at > 0) form->crm->Load(QString::fromUtf8(pending.left(at)));
    Poke();
  });
  RunUntil([&] { return ended; }, 3600000);
}

// ---------------------------------------------------------------- local://

// A body of 1 GiB that costs nothing to make: the read of it through the
// scheme's handler and the engine is the most any handler can give a page.
class InMemoryBody : public CefResourceHandler {
 public:
  bool ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefCallback> callback) override {
    if (callback) callback->Continue();
    return true;
  }
  void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& length, CefString& redirect) override {
    if (response) response->SetMimeType(QStringLiteral("application/octet-stream"));
    length = kSize;
    redirect.clear();
  }
  bool ReadResponse(void*, int want, int& got, CefRefPtr<CefCallback>) override {
    got = int(std::min<int64_t>(want, kSize - pos_));
    pos_ += got;
    return got > 0;
  }
  bool Skip(int64_t want, int64_t& skipped, CefRefPtr<CefCallback>) override {
    skipped = std::min<int64_t>(want, kSize - pos_);
    pos_ += skipped;
    return true;
  }
  void Cancel() override {}

 private:
  static constexpr int64_t kSize = int64_t(1) << 30;
  int64_t pos_ = 0;
};

// The scheme's real handler, but for the one name of the in-memory body.
class BenchLocalFactory : public TFileSchemeFactory {
 public:
  CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                       const CefString& scheme, CefRefPtr<CefRequest> request) override {
    if (request && request->GetURL().endsWith(QLatin1String("/in-memory-1g.bin")))
      return std::make_shared<InMemoryBody>();
    return TFileSchemeFactory::Create(browser, frame, scheme, request);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Clock.start();
  // The profile ("cache") goes into the working folder, which bench.py makes
  // and removes: the engine may still write there while this process exits.
  InitializeModule();
  ConfigureEngine(argc, argv);
  TEngineConfig& config = EngineConfig();
  config.LibraryFile = QStringLiteral(KARVESTA_BINARY_DIR "/libcef.so");
  config.RemoteDebuggingPort = 0;  // the port is shared with other engines on this machine
  if (!LoadEngine()) return 0;     // a sub-process run
  CefRegisterSchemeHandlerFactory(QStringLiteral("local"), QString(), std::make_shared<BenchLocalFactory>());

  {
    TApplication app(config.MainArgs.argc, config.MainArgs.argv);
    app.setApplicationName(QStringLiteral("Karvesta"));
    const QStringList args = app.arguments();
    const QString server = args.value(args.indexOf("--server") + 1);
    {
      TMainForm form;
      form.show();
      Watch(&form);
      // The home page first, as the client starts.
      RunUntil([] { return !Seen.loadEnds.isEmpty(); }, 30000);
      for (int i = 1; i < args.size(); ++i) {
        const QString a = args[i];
        if (a == "--mouseover") MouseoverTask(&form, server);
        if (a == "--load-f12") LoadF12Task(&form, server);
        if (a == "--flood") FloodTask(&form, server);
        if (a == "--source") SourceTask(&form, server, args.value(++i).split(','));
        if (a == "--read") {
          const QString task = args.value(++i);
          ReadTask(&form, task, args.value(++i));
        }
        if (a == "--listing") ListingTask(&form, args.value(++i));
        if (a == "--plain-loads") PlainLoadsTask(&form, server);
        if (a == "--flash") FlashTask(&form, server);
        if (a == "--flash-rows") FlashRowsTask(&form, server, args.value(++i) != "first");
        if (a == "--flash-outside") FlashOutsideTask(&form, args.value(++i).split(','));
        if (a == "--follow") FollowTask(&form);
      }
    }
    FinalizeModule();
  }
  return 0;
}
