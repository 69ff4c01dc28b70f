// Loading the engine module.
#pragma once

#include <stdexcept>
#include <string>

#include "engine/cef.h"
#include "engine/engine_config.h"

struct CefEntryPoints;

// Errors before the GUI loop end the run through the last-chance report.
class ECefException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EOSError : public std::runtime_error {
 public:
  EOSError(int code, const std::string& message) : std::runtime_error(message), Code(code) {}
  int Code;
};

// True in the browser process once the engine runs (at once when it already
// does); false when this run was an engine sub-process, whose work is done.
// Throws EOSError when the module cannot be loaded, ECefException when it
// lacks an entry point.
bool LoadEngine();
// The system error code that a dlopen failure's message names.
int DlopenErrorCode(const char* message);
// Shuts the engine down if it was initialised here, then unloads the module.
void UnloadEngine();
bool EngineInitialized();

// Tests: run on this table as if a module had been loaded.
void SetEngineEntryPointsForTesting(const CefEntryPoints& entryPoints);
