// Stand-ins for a broken engine module. Built once with nothing the loader
// needs, once with every entry point but the last.
#define EXPORT extern "C" __attribute__((visibility("default")))

#ifdef ALL_BUT_LAST_ENTRY_POINT
#define STUB(name) \
  EXPORT void name() {}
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
#else
EXPORT int karvesta_test_nothing_here() { return 0; }
#endif
