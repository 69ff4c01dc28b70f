// The real engine module inside a Qt Test binary: once per process, in a fresh
// temporary working folder, loaded by the program's loader from the build and
// started before the GUI application exists. Either as the client starts it
// (Start: the program's start-up, `local`, its application object; main() by
// KARVESTA_ENGINE_TEST_MAIN(TestClass)), or as the module alone under a
// configuration of the test's own (StartModule: no program code around it).
#pragma once

#include <QString>
#include <QStringList>
#include <QTest>
#include <functional>
#include <utility>
#include <vector>

#include "engine/cef.h"

class TMainForm;
struct TEngineConfig;

namespace EngineFixture {

// Configures the engine as start-up does (with the build's engine module),
// waits for port 9000 to be free, loads it, registers `local` and creates the
// GUI application. False (why on standard error) when the engine did not start.
// `whileStarting` runs inside the engine's start, once the program has made its
// switches and before the module's parts look at them.
bool Start(int argc, char** argv, std::function<void()> whileStarting = {});

using SchemeFactories = std::vector<std::pair<QString, CefRefPtr<CefSchemeHandlerFactory>>>;
// The module alone: `configure` fills the engine configuration (the process's
// arguments, port 9000 and the profile folder "cache" are set before it), the
// factories are registered once the engine runs, as start-up registers `local`,
// and a plain QApplication is made. False (why on standard error) as Start.
bool StartModule(int argc, char** argv, const std::function<void(TEngineConfig&)>& configure,
                 const SchemeFactories& factories);

// The windows first, then the engine, then the application.
void Stop();
QString WorkDir();
// The process's arguments as the engine handed them on, its switches appended.
QStringList EngineArguments();
// A symbol of the loaded engine module (its test entry points); null when absent.
void* ModuleSymbol(const char* name);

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
