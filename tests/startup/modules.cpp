// Stand-ins for engine modules the loader must refuse: one exports nothing it
// wants; one lacks the last entry point; one has every entry point of the
// engine's C interface but does not name itself as ours (another library of
// the same file name); one names itself with another interface version.
#define EXPORT extern "C" __attribute__((visibility("default")))

#if defined(ALL_BUT_LAST_ENTRY_POINT) || defined(NO_IDENTITY) || defined(OTHER_VERSION)
#include "engine/cef_entry_point_list.h"
// The partial module hides the last one at link time (partial_module.map).
#define STUB(name, result, params) \
  EXPORT void cef_##name() { __builtin_trap(); }
CEF_ENTRY_POINTS(STUB)
#if defined(ALL_BUT_LAST_ENTRY_POINT)
#include "engine/module_identity.h"
EXPORT int karvesta_engine_interface_version() { return kEngineInterfaceVersion; }
#elif defined(OTHER_VERSION)
#include "engine/module_identity.h"
EXPORT int karvesta_engine_interface_version() { return kEngineInterfaceVersion + 1; }
#endif
#else
EXPORT int karvesta_test_nothing_here() { return 0; }
#endif
