// The real engine module inside a Qt Test binary, started as the client starts
// it: once per process, in a fresh temporary working folder, before the GUI
// application exists. Use KARVESTA_ENGINE_TEST_MAIN(TestClass) for main().
#pragma once

#include <QString>
#include <QTest>
#include <functional>

class TMainForm;

namespace EngineFixture {

// Configures the engine as start-up does (with the build's engine module),
// waits for port 9000 to be free, loads it, registers `local` and creates the
// GUI application. False (why on standard error) when the engine did not start.
// `whileStarting` runs inside the engine's start, once the program has made its
// switches and before the module's parts look at them.
bool Start(int argc, char** argv, std::function<void()> whileStarting = {});
// The windows first, then the engine, then the application.
void Stop();
QString WorkDir();

// A new main window, shown; the fixture deletes it at Stop unless the test does.
TMainForm* CreateMainForm();
// True once this process's engine listens on port 9000 (the port is free when
// Start returns, but another engine may have taken it since).
bool HoldsDebugPort(int timeoutMs = 20000);
// Loads `url` into the window's main browser and waits for the main frame's
// load end at `expectedUrl` (default: `url`); its HTTP status, -1 on timeout.
int LoadAndWait(TMainForm* form, const QString& url, const QString& expectedUrl = QString(), int timeoutMs = 15000);

}  // namespace EngineFixture

#define KARVESTA_ENGINE_TEST_MAIN(TestObject)        \
  int main(int argc, char** argv) {                  \
    if (!EngineFixture::Start(argc, argv)) return 1; \
    int result;                                      \
    {                                                \
      TestObject tc;                                 \
      QTEST_SET_MAIN_SOURCE_PATH                     \
      result = QTest::qExec(&tc, argc, argv);        \
    }                                                \
    EngineFixture::Stop();                           \
    return result;                                   \
  }
