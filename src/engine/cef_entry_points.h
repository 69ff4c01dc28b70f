// The entry points of the engine module: plain C symbols resolved by name at
// run time. Objects cross as the C++ interfaces of cef.h (same compiler).
#pragma once

#include "engine/cef.h"
#include "engine/module_identity.h"

struct CefEntryPoints {
  int (*execute_process)(const CefMainArgs&, CefRefPtr<CefApp>, void*);
  bool (*initialize)(CefMainArgs&, const CefSettings&, CefRefPtr<CefApp>, void*);
  void (*shutdown)();
  void (*do_message_loop_work)();
  bool (*register_scheme_handler_factory)(const CefString&, const CefString&, CefRefPtr<CefSchemeHandlerFactory>);
  bool (*register_extension)(const CefString&, const CefString&, CefRefPtr<CefV8Handler>);
  bool (*parse_url)(const CefString&, CefURLParts&);
  bool (*create_url)(const CefURLParts&, CefString&);
  CefRefPtr<CefBrowser> (*browser_host_create_browser_sync)(const CefWindowInfo&, CefRefPtr<CefClient>,
                                                            const CefString&, const CefBrowserSettings&);
  CefRefPtr<CefProcessMessage> (*process_message_create)(const CefString&);
  CefRefPtr<CefV8Context> (*v8context_get_current_context)();
  CefRefPtr<CefV8Value> (*v8value_create_undefined)();
  CefRefPtr<CefV8Value> (*v8value_create_string)(const CefString&);
  CefRefPtr<CefV8Value> (*v8value_create_object)();
  CefRefPtr<CefV8Value> (*v8value_create_function)(const CefString&, CefRefPtr<CefV8Handler>);
};

// Symbol names, in the order of the fields above.
#define CEF_ENTRY_POINT_NAMES                                                                            \
  "cef_execute_process", "cef_initialize", "cef_shutdown", "cef_do_message_loop_work",                  \
      "cef_register_scheme_handler_factory", "cef_register_extension", "cef_parse_url", "cef_create_url", \
      "cef_browser_host_create_browser_sync", "cef_process_message_create",                              \
      "cef_v8context_get_current_context", "cef_v8value_create_undefined", "cef_v8value_create_string",  \
      "cef_v8value_create_object", "cef_v8value_create_function"

// The table in use: filled by LoadEngine from the module, or by a test's fake.
CefEntryPoints& CefApi();
