// The scheme `local` through the real engine: what a page of the main window
// shows for a folder with tricky names, a large file, a missing path and a
// folder named without its trailing '/'.
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QFileInfo>
#include <QFile>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <thread>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/chromium.h"
#include "engine/file_scheme.h"
#include "engine_fixture.h"
#include "event_wait.h"
#include "window/main.h"

namespace {

void WriteFile(const QByteArray& path, const QByteArray& content) {
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  QVERIFY(fd >= 0);
  QCOMPARE(qint64(::write(fd, content.constData(), size_t(content.size()))), qint64(content.size()));
  ::close(fd);
}

quint32 Fnv1a(const QByteArray& data) {
  quint32 h = 2166136261u;
  for (const char c : data) h = (h ^ quint8(c)) * 16777619u;
  return h;
}

// Fetches each name with a reader, then tries ranges by XMLHttpRequest; the
// results go to the page's text as "name length hash" lines.
const char kFetchPage[] = R"(<!doctype html><body><script>
var out = [];
async function one(name) {
  try {
    var r = await fetch(name), rd = r.body.getReader(), n = 0, h = 2166136261;
    for (;;) {
      var c = await rd.read();
      if (c.done) break;
      for (var i = 0; i < c.value.length; ++i) h = Math.imul(h ^ c.value[i], 16777619) >>> 0;
      n += c.value.length;
    }
    out.push(name + ' ' + n + ' ' + h);
  } catch (e) { out.push(name + ' failed ' + e); }
}
function range(name, value) {
  return new Promise(function (done) {
    var x = new XMLHttpRequest();
    x.open('GET', name);
    x.responseType = 'arraybuffer';
    x.setRequestHeader('Range', value);
    x.onload = function () {
      var b = new Uint8Array(x.response), h = 2166136261;
      for (var i = 0; i < b.length; ++i) h = Math.imul(h ^ b[i], 16777619) >>> 0;
      out.push('range ' + value + ' ' + b.length + ' ' + h);
      done();
    };
    x.onerror = function () { out.push('range ' + value + ' failed'); done(); };
    x.send();
  });
}
(async function () {
  for (var name of NAMES) await one(name);
  for (var value of ['bytes=5-9', 'bytes=4194303-8388607', 'bytes=8388608-', 'bytes=2-99999999', 'bytes=8388609-', 'bytes=-3'])
    await range('s8388609', value);
  await one('s1');
  var pre = document.createElement('pre');
  pre.textContent = 'done\n' + out.join('\n');
  document.body.appendChild(pre);
})();
</script></body>)";

// A file whose open or read blocks, as on a hung network share, stood in by
// a named pipe; every other address is served by the scheme itself.
class TStallHandler : public CefResourceHandler {
 public:
  TStallHandler(QByteArray fifo, bool atOpen) : FFifo(std::move(fifo)), FAtOpen(atOpen) {}
  ~TStallHandler() override { Cancel(); }
  bool ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefCallback>) override {
    // Blocks until a writer comes; the other pipe has one that never writes.
    FFd = ::open(FFifo.constData(), FAtOpen ? O_RDONLY : O_RDONLY | O_NONBLOCK);
    if (FFd >= 0 && !FAtOpen) ::fcntl(FFd, F_SETFL, 0);
    return true;
  }
  void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& length, CefString& redirect) override {
    response->SetStatus(200);
    response->SetMimeType("text/plain");
    length = -1;
    redirect.clear();
  }
  bool ReadResponse(void* data, int size, int& read, CefRefPtr<CefCallback>) override {
    const ssize_t n = FFd < 0 ? -1 : ::read(FFd, data, size_t(size));
    read = n > 0 ? int(n) : 0;
    return n > 0;
  }
  bool Skip(int64_t, int64_t& skipped, CefRefPtr<CefCallback>) override {
    skipped = 0;
    return false;
  }
  void Cancel() override {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  const QByteArray FFifo;
  const bool FAtOpen;
  int FFd = -1;
};

class TStallFactory : public CefSchemeHandlerFactory {
 public:
  explicit TStallFactory(QByteArray root) : FRoot(std::move(root)) {}
  CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser> b, CefRefPtr<CefFrame> f, const CefString& scheme,
                                       CefRefPtr<CefRequest> request) override {
    const QString url = request->GetURL();
    if (url.endsWith(".stall-open")) return std::make_shared<TStallHandler>(FRoot + "open.fifo", true);
    if (url.endsWith(".stall-read")) return std::make_shared<TStallHandler>(FRoot + "read.fifo", false);
    return TFileSchemeFactory().Create(b, f, scheme, request);
  }

 private:
  const QByteArray FRoot;
};

}  // namespace

class FileSchemeEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QByteArray templ = QFile::encodeName(QDir::tempPath()) + "/local_scheme_engine-XXXXXX";
    QVERIFY(mkdtemp(templ.data()));
    FRoot = templ + '/';
    QCOMPARE(mkdir((FRoot + "sub dir").constData(), 0755), 0);
    WriteFile(FRoot + "<img src=x onerror=alert(1)>", "x");
    WriteFile(FRoot + "raw\xFF\xFE.txt", "raw bytes");
    // Plain text, so that the page's own text is the file, byte for byte.
    quint32 x = 7;
    for (int i = 0; i < 5 * 1024 * 1024 + 7; ++i) {
      x = x * 1103515245u + 12345u;
      FText.append(char('a' + (x >> 24) % 26));
    }
    WriteFile(FRoot + "big.txt", FText);
    QCOMPARE(mkdir((FRoot + "fetch").constData(), 0755), 0);
    FForm = EngineFixture::CreateMainForm();
  }

  void cleanupTestCase() {
    nftw(FRoot.constData(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }

  void listingShowsNamesAsText() {
    QVERIFY(EngineFixture::LoadAndWait(FForm, FolderUrl()) >= 0);
    const QString text = Visit(false);
    const QStringList names = {"Parent folder", "sub dir/", "<img src=x onerror=alert(1)>", "big.txt",
                               QString::fromUtf8("raw\uFFFD\uFFFD.txt")};
    int at = 0;
    for (const QString& name : names) {
      const int next = text.indexOf(name, at);
      QVERIFY2(next >= at, qPrintable(name + " missing or out of order in: " + text));
      at = next + name.size();
    }
    // The page as the engine holds it: the name is text, not an element.
    const QString source = Visit(true);
    QVERIFY(source.contains("&lt;img src=x onerror=alert(1)&gt;"));
    QVERIFY(!source.contains("<img", Qt::CaseInsensitive));
  }

  // Rows past the first screens become links as they come near it: the
  // page's script runs under its own policy.
  void bigListingMakesRowsNearTheScreen() {
    const QByteArray many = FRoot + "many/";
    QCOMPARE(mkdir(many.constData(), 0755), 0);
    for (int i = 0; i < 3000; ++i) WriteFile(many + "n" + QByteArray::number(i).rightJustified(4, '0'), "");
    QVERIFY(EngineFixture::LoadAndWait(FForm, file_scheme::LocalUrlFromPath(many)) >= 0);
    auto links = [&](const QString& then) {
      FForm->crm->Browser()->GetMainFrame()->ExecuteJavaScript(
          then + "; document.title = 'links ' + document.links.length + ' ' + "
                 "!!document.querySelector('a[href=\"n2999\"]')",
          "about:blank", 0);
    };
    links("void 0");
    EVENT_TRY_VERIFY_WITH_TIMEOUT(FForm->windowTitle().startsWith("links "), 10000);
    const QStringList first = FForm->windowTitle().split(' ');
    QVERIFY2(first[1].toInt() > 30 && first[1].toInt() < 3001 && first[2] == "false", qPrintable(FForm->windowTitle()));
    links("window.scrollTo(0, document.documentElement.scrollHeight)");
    EVENT_TRY_VERIFY_WITH_TIMEOUT((links("void 0"), FForm->windowTitle().endsWith(" true")), 10000);
  }

  void linksOpenTheirEntries() {
    // The addresses the listing links to.
    QVERIFY(EngineFixture::LoadAndWait(FForm, FolderUrl() + "raw%FF%FE.txt") >= 0);
    QCOMPARE(Visit(false).trimmed(), QString("raw bytes"));
    QVERIFY(EngineFixture::LoadAndWait(FForm, FolderUrl() + "sub%20dir/") >= 0);
    QVERIFY(Visit(false).contains("Parent folder"));
  }

  void largeFileArrivesWhole() {
    QVERIFY(EngineFixture::LoadAndWait(FForm, FolderUrl() + "big.txt", QString(), 60000) >= 0);
    const QByteArray seen = Visit(false).toLatin1();
    QCOMPARE(seen.size(), FText.size());
    QVERIFY(seen == FText);
  }

  // A page's fetch() streams in ranged pieces: bodies at and around a
  // piece's size (8 MiB) arrive whole and in order; ranges the engine cannot
  // serve fail instead of taking the engine down.
  void fetchStreamsBodiesWholeAndRangesFailCleanly() {
    const int piece = 8 << 20;
    const QList<int> sizes = {0, 1, piece - 1, piece, piece + 1, 3 * piece + 5};
    QStringList names, expected;
    QMap<int, QByteArray> bodies;
    quint32 x = 11;
    for (int size : sizes) {
      QByteArray data(size, Qt::Uninitialized);
      for (char& c : data) c = char((x = x * 1103515245u + 12345u) >> 23);
      const QString name = QStringLiteral("s%1").arg(size);
      WriteFile(FRoot + "fetch/" + name.toLatin1(), data);
      names << "'" + name + "'";
      expected << QStringLiteral("%1 %2 %3").arg(name).arg(size).arg(Fnv1a(data));
      bodies[size] = data;
    }
    WriteFile(FRoot + "fetch/page.html", QByteArray(kFetchPage).replace("NAMES", "[" + names.join(',').toLatin1() + "]"));
    const QByteArray& ranged = bodies[piece + 1];
    auto served = [&](const QString& value, const QByteArray& part) {
      return QStringLiteral("range %1 %2 %3").arg(value).arg(part.size()).arg(Fnv1a(part));
    };
    expected << served("bytes=5-9", ranged.mid(5, 5))
             << served("bytes=4194303-8388607", ranged.mid(4194303, 4194305)) << served("bytes=8388608-", ranged.mid(piece))
             << served("bytes=2-99999999", ranged.mid(2)) << "range bytes=8388609- failed"
             << "range bytes=-3 failed" << expected[1];
    QVERIFY(EngineFixture::LoadAndWait(FForm, FolderUrl() + "fetch/page.html") >= 0);
    QString text;
    EventWait::Until(
        [&] {
          text = Visit(false);
          return text.startsWith("done");
        },
        60000);
    const QStringList seen = text.trimmed().split('\n').mid(1);
    QVERIFY2(seen == expected, qPrintable(text + "\nexpected " + expected.join(" | ")));
  }

  // A file whose open or read blocks holds neither the window nor other
  // loads: the page's other file comes at once, the blocked ones fail after
  // a time, and the event loop never stops meanwhile.
  void blockedFileHoldsNothingElse() {
    const QByteArray openFifo = FRoot + "open.fifo", readFifo = FRoot + "read.fifo";
    QCOMPARE(::mkfifo(openFifo.constData(), 0600), 0);
    QCOMPARE(::mkfifo(readFifo.constData(), 0600), 0);
    // A writer that writes nothing, so that reads wait.
    const int silent = ::open(readFifo.constData(), O_RDWR);
    QVERIFY(silent >= 0);
    // Lets the blocked calls go in the end, should they still wait (and the
    // test not hang where they block the event loop).
    std::atomic<bool> released{false};
    auto release = [&] {
      if (released.exchange(true)) return;
      const int w = ::open(openFifo.constData(), O_RDWR);
      if (::write(silent, "x", 1) != 1) qWarning() << "release write failed";
      ::close(silent);
      QThread::msleep(200);
      if (w >= 0) ::close(w);
    };
    std::thread watchdog([&] {
      for (int i = 0; i < 250 && !released; ++i) QThread::msleep(100);
      release();
    });
    WriteFile(FRoot + "ok.txt", "ok");
    const QByteArray page = R"(<!doctype html><body><script>
var out = [], t0 = Date.now();
function get(name) {
  var x = new XMLHttpRequest();
  x.open('GET', name);
  x.onload = function () { out.push(name + ' loaded'); show(); };
  x.onerror = function () { out.push(name + ' failed'); show(); };
  x.send();
}
function show() {
  if (out.length == 3) document.body.textContent = 'stalled ' + out.sort().join(', ');
  else if (out.length == 1 && out[0] == 'ok.txt loaded') document.title = 'ok in time';
}
get('x.stall-open');
get('x.stall-read');
setTimeout(function () { get('ok.txt'); }, 500);
</script></body>)";
    WriteFile(FRoot + "stall.html", page);
    CefRegisterSchemeHandlerFactory("local", QString(), std::make_shared<TStallFactory>(FRoot));
    FForm->crm->Browser()->GetMainFrame()->LoadURL(FolderUrl() + "stall.html");
    // The event loop's longest pause while the calls block.
    QElapsedTimer clock, sinceTick;
    clock.start();
    sinceTick.start();
    qint64 longest = 0, okAt = -1;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      longest = qMax(longest, sinceTick.restart());
      if (okAt < 0 && FForm->windowTitle() == "ok in time") okAt = clock.elapsed();
    });
    tick.start(50);
    QString text;
    EventWait::Until(
        [&] {
          text = Visit(false);
          return text.startsWith("stalled");
        },
        40000);
    tick.stop();
    const qint64 doneAt = clock.elapsed();
    release();
    watchdog.join();
    CefRegisterSchemeHandlerFactory("local", QString(), std::make_shared<TFileSchemeFactory>());
    qDebug() << "other file after" << okAt << "ms, blocked loads failed after" << doneAt << "ms, longest pause of the event loop"
             << longest << "ms";
    QCOMPARE(text.trimmed(), QString("stalled ok.txt loaded, x.stall-open failed, x.stall-read failed"));
    // Generous bounds: on a frozen loop or I/O thread, each was 25 s.
    QVERIFY2(okAt >= 0 && okAt < 5000, qPrintable(QString::number(okAt)));
    QVERIFY2(longest < 2000, qPrintable(QString::number(longest)));
    QVERIFY2(doneAt < 20000, qPrintable(QString::number(doneAt)));
  }

  // A file cut short while its body is read ends as a failed load, not as a
  // whole body of the new size. The page holds its thread while the body
  // comes, so the engine stops reading once its pipe is full; the test cuts
  // the file then, at the handler's position in it.
  void fileCutWhileReadFailsTheLoad() {
    const QByteArray path = FRoot + "cut.bin";
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::ftruncate(fd, 128 << 20), 0);  // sparse: takes no room
    ::close(fd);
    const QByteArray page = R"(<!doctype html><body><script>
var x = new XMLHttpRequest();
x.open('GET', 'cut.bin');
x.responseType = 'arraybuffer';
x.onload = function () { document.body.textContent = 'cut loaded ' + x.response.byteLength; };
x.onerror = function () { document.body.textContent = 'cut failed'; };
var held = false;
x.onreadystatechange = function () {
  if (held || x.readyState < 2) return;
  held = true;
  for (var until = Date.now() + 3000; Date.now() < until;) {}
};
x.send();
</script></body>)";
    WriteFile(FRoot + "cut.html", page);
    FForm->crm->Browser()->GetMainFrame()->LoadURL(FolderUrl() + "cut.html");
    // Where this process reads the file, once it does.
    auto position = [&]() -> qint64 {
      for (const QFileInfo& link : QDir("/proc/self/fd").entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        if (QFile::encodeName(link.symLinkTarget()) == path) {
          QFile info("/proc/self/fdinfo/" + link.fileName());
          if (!info.open(QIODevice::ReadOnly)) continue;
          const QByteArray text = info.readAll();
          return text.mid(text.indexOf("pos:") + 4).trimmed().split('\n').value(0).toLongLong();
        }
      return -1;
    };
    qint64 at = -1;
    EVENT_TRY_VERIFY_WITH_TIMEOUT((at = position()) > 0, 10000);
    QVERIFY2(at < (64 << 20), qPrintable(QString::number(at)));
    QCOMPARE(::truncate(path.constData(), at), 0);
    QString text;
    EventWait::Until(
        [&] {
          text = Visit(false);
          return text.startsWith("cut");
        },
        30000);
    QCOMPARE(text.trimmed(), QString("cut failed"));
  }

  void missingPathGivesTheNotFoundPage() {
    QVERIFY(EngineFixture::LoadAndWait(FForm, FolderUrl() + "no%20such%20%3Cfile%3E") >= 0);
    const QString text = Visit(false);
    QVERIFY2(text.contains(QString::fromUtf8(FRoot) + "no such <file> not found"), qPrintable(text));
    QVERIFY(text.startsWith("Not found"));
  }

  void folderWithoutSlashKeepsItsLinks() {
    QVERIFY(EngineFixture::LoadAndWait(FForm, FolderUrl() + "sub%20dir") >= 0);
    // Where "Parent folder" leads, as the engine resolves it.
    FForm->crm->Browser()->GetMainFrame()->ExecuteJavaScript(
        "document.body.textContent = 'link ' + document.querySelector('a').href", "about:blank", 0);
    QString text;
    EventWait::Until(
        [&] {
          text = Visit(false);
          return text.startsWith("link ");
        },
        15000);
    QCOMPARE(text.trimmed(), "link " + FolderUrl());
  }

 private:
  QString FolderUrl() const { return file_scheme::LocalUrlFromPath(FRoot); }

  // The main frame's text, or its source.
  QString Visit(bool source) {
    struct TVisitor : CefStringVisitor {
      QString text;
      bool done = false;
      void Visit(const CefString& string) override {
        text = string;
        done = true;
      }
    };
    auto visitor = std::make_shared<TVisitor>();
    CefRefPtr<CefFrame> frame = FForm->crm->Browser()->GetMainFrame();
    if (source) frame->GetSource(visitor);
    else frame->GetText(visitor);
    EventWait::Until([&] { return visitor->done; }, 30000);
    return visitor->text;
  }

  QByteArray FRoot, FText;
  TMainForm* FForm = nullptr;
};

KARVESTA_ENGINE_TEST_MAIN(FileSchemeEngineTest)
#include "file_scheme_engine_test.moc"
