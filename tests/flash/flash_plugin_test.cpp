// With a shared library of this machine at the plug-in's path the engine
// runs as it always did: the plug-in switches reach Chromium and no page
// gets the emulator. That holds also while another thread of the program
// holds the lock of a library the plug-in calls as it loads.
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <future>
#include <thread>

#include "devtools_client.h"
#include "engine/chromium.h"
#include "engine/loader.h"
#include "engine_fixture.h"
#include "event_wait.h"
#include "http_server.h"
#include "window/main.h"

namespace {

// The path start-up names: beside the executable.
QString PluginFile() {
  // Reads the symlink the kernel keeps for the running program, so the path can be worked out in
  // main before any application object exists; applicationDirPath() would need one.
  return QFileInfo(QFileInfo("/proc/self/exe").canonicalFilePath()).absolutePath() +
         "/pepflashplayer32_32_0_0_223.dll";
}

extern "C" void karvesta_test_lock();
extern "C" void karvesta_test_unlock();

// A thread that holds the shared library's lock for a second from Start on,
// as the program's font thread holds the font configuration's at start-up.
class LockingThread {
 public:
  void Start() {
    std::promise<void> held;
    std::future<void> holding = held.get_future();
    Thread = std::thread([held = std::move(held)]() mutable {
      karvesta_test_lock();
      held.set_value();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      karvesta_test_unlock();
    });
    holding.wait();
  }
  ~LockingThread() {
    if (Thread.joinable()) Thread.join();
  }

 private:
  std::thread Thread;
};

}  // namespace

class FlashPluginTest : public QObject {
  Q_OBJECT
  HttpServer server;
  TMainForm* form = nullptr;

 private slots:
  void initTestCase() {
    QVERIFY(server.Listen());
    server.Route("/a.swf", HttpResponse::Text("FWS", "application/x-shockwave-flash"));
    server.Route("/flash.html", HttpResponse::Html("<title>Flash</title><embed src='/a.swf' "
                                                   "type='application/x-shockwave-flash' width=200 height=150>"
                                                   "<iframe src='/inner.html'></iframe>"));
    server.Route("/inner.html", HttpResponse::Html("<object data='/a.swf' width=100 height=100></object>"));
    form = EngineFixture::CreateMainForm();
    QVERIFY(EngineFixture::HoldsDebugPort());
  }

  void pluginSwitchesReachTheEngine() {
    QStringList argv;
    const CefMainArgs& args = EngineConfig().MainArgs;
    for (int i = 0; i < args.argc; ++i) argv << QString::fromLocal8Bit(args.argv[i]);
    QVERIFY2(argv.contains("--ppapi-flash-path=" + PluginFile()), qPrintable(argv.join(' ')));
    QVERIFY(argv.contains("--ppapi-flash-version=32_0_0_223"));
    // filter() matches substrings, so the switch counts as present with a value attached too.
    QVERIFY(!argv.filter("--autoplay-policy").size());
  }

  void noPageGetsTheEmulator() {
    QCOMPARE(EngineFixture::LoadAndWait(form, server.Url("/flash.html")), 200);
    DevToolsClient devtools;
    QVERIFY(devtools.Connect("/flash.html"));
    // The plug-in is the one the engine registered, not the emulator's stand-in.
    EVENT_TRY_COMPARE_WITH_TIMEOUT(devtools.Evaluate("navigator.plugins['Shockwave Flash'].filename").toString(),
                              QString("pepflashplayer32_32_0_0_223.dll"), 15000);
    QCOMPARE(devtools.Evaluate("typeof window.RufflePlayer").toString(), QString("undefined"));
    // The engine's own media policy stays: no sound before a click.
    QCOMPARE(devtools.Evaluate("new AudioContext().state").toString(), QString("suspended"));
    QCOMPARE(devtools.Evaluate("typeof frames[0].RufflePlayer").toString(), QString("undefined"));
    QCOMPARE(devtools.Evaluate("document.querySelectorAll('script, ruffle-embed, ruffle-object').length").toInt(), 0);
    QCOMPARE(devtools.Evaluate("new Promise(done => { const x = new XMLHttpRequest(); "
                               "x.open('GET', 'karvesta-flash://ruffle/ruffle.js'); x.onload = () => done('served'); "
                               "x.onerror = () => done('failed'); x.send(); })")
                 .toString(),
             QString("failed"));
  }
};

int main(int argc, char** argv) {
  QFile::remove(PluginFile());
  if (!QFile::copy(STAND_IN_PLUGIN, PluginFile())) return 1;
  LockingThread locking;
  if (!EngineFixture::Start(argc, argv, [&locking] { locking.Start(); })) return 1;
  int result;
  {
    FlashPluginTest tc;
    result = QTest::qExec(&tc, argc, argv);
  }
  EngineFixture::Stop();
  QFile::remove(PluginFile());
  return result;
}

#include "flash_plugin_test.moc"
