// How the engine module names itself. Checked before any other entry point is
// looked up: a library of the same file name that is not this engine module, or
// one built against other interfaces, lacks the symbol or answers another
// number, and is refused before any of its functions runs.
#pragma once

#define CEF_MODULE_IDENTITY_NAME "karvesta_engine_interface_version"

// Raise whenever cef.h's interfaces or the entry-point table change.
constexpr int kEngineInterfaceVersion = 1;
