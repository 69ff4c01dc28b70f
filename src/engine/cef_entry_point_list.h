// The list of the engine module's entry points, without the types it names,
// so that stand-ins that see no engine headers can follow it too.
#pragma once

// Each entry point once: its name (the module exports it as "cef_" NAME), its
// result and its parameters. The table, the loader, the module's definitions
// and the test stand-ins all follow from this list.
#define CEF_ENTRY_POINTS(X)                                                                                   \
  X(execute_process, int, (const CefMainArgs&, CefRefPtr<CefApp>, void*))                                     \
  X(initialize, bool, (CefMainArgs&, const CefSettings&, CefRefPtr<CefApp>, void*))                           \
  X(shutdown, void, ())                                                                                       \
  X(do_message_loop_work, void, ())                                                                           \
  X(register_scheme_handler_factory, bool,                                                                    \
    (const CefString&, const CefString&, CefRefPtr<CefSchemeHandlerFactory>))                                 \
  X(register_extension, bool, (const CefString&, const CefString&, CefRefPtr<CefV8Handler>))                  \
  X(parse_url, bool, (const CefString&, CefURLParts&))                                                        \
  X(create_url, bool, (const CefURLParts&, CefString&))                                                       \
  X(browser_host_create_browser_sync, CefRefPtr<CefBrowser>,                                                  \
    (const CefWindowInfo&, CefRefPtr<CefClient>, const CefString&, const CefBrowserSettings&))                \
  X(process_message_create, CefRefPtr<CefProcessMessage>, (const CefString&))                                 \
  X(v8context_get_current_context, CefRefPtr<CefV8Context>, ())                                               \
  X(v8value_create_undefined, CefRefPtr<CefV8Value>, ())                                                      \
  X(v8value_create_string, CefRefPtr<CefV8Value>, (const CefString&))                                         \
  X(v8value_create_object, CefRefPtr<CefV8Value>, ())                                                         \
  X(v8value_create_function, CefRefPtr<CefV8Value>, (const CefString&, CefRefPtr<CefV8Handler>))
