// Stand-ins for engine modules the loader must refuse: one exports nothing it
// wants; one lacks the last entry point; one has every entry point of the
// engine's C interface but does not name itself as ours (another library of
// the same file name); one names itself with another interface version.
#define EXPORT extern "C" __attribute__((visibility("default")))

#if defined(ALL_BUT_LAST_ENTRY_POINT) || defined(NO_IDENTITY) || defined(OTHER_VERSION)
#define STUB(name) \
  EXPORT void name() { __builtin_trap(); }
STUB(cef_execute_process)
STUB(cef_initialize)
STUB(cef_shutdown)
STUB(cef_do_message_loop_work)
STUB(cef_register_scheme_handler_factory)
STUB(cef_register_extension)
STUB(cef_parse_url)
STUB(cef_create_url)
STUB(cef_browser_host_create_browser_sync)
STUB(cef_process_message_create)
STUB(cef_v8context_get_current_context)
STUB(cef_v8value_create_undefined)
STUB(cef_v8value_create_string)
STUB(cef_v8value_create_object)
#if !defined(ALL_BUT_LAST_ENTRY_POINT)
STUB(cef_v8value_create_function)
#endif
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
