// The engine's global operations, called through the table that the loader
// resolved. Without an engine each does nothing and answers "none".
#include "engine/cef_entry_points.h"

// The table is a function-local static, so it exists from the first call on, whichever file makes
// it, and `{}` starts each pointer at null. The reference is writable: whoever fills the table
// writes through it, and the wrappers below read it afresh on each call, so a pointer set later
// takes effect at once.
CefEntryPoints& CefApi() {
  static CefEntryPoints table{};
  return table;
}

// Without a module the answer is -1, which in CEF also means "not a helper process", so a caller
// that follows that convention goes on with its start-up instead of exiting.
int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void* sandbox) {
  return CefApi().execute_process ? CefApi().execute_process(args, application, sandbox) : -1;
}
// False covers both a missing entry point and a failed initialisation. args is passed on by
// reference, so changes the module makes to it reach the caller.
bool CefInitialize(CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application, void* sandbox) {
  return CefApi().initialize && CefApi().initialize(args, settings, application, sandbox);
}
void CefShutdown() {
  if (CefApi().shutdown) CefApi().shutdown();
}
void CefDoMessageLoopWork() {
  if (CefApi().do_message_loop_work) CefApi().do_message_loop_work();
}
bool CefRegisterSchemeHandlerFactory(const CefString& scheme_name, const CefString& domain_name,
                                     CefRefPtr<CefSchemeHandlerFactory> factory) {
  return CefApi().register_scheme_handler_factory &&
         CefApi().register_scheme_handler_factory(scheme_name, domain_name, factory);
}
bool CefRegisterExtension(const CefString& extension_name, const CefString& javascript_code,
                          CefRefPtr<CefV8Handler> handler) {
  return CefApi().register_extension && CefApi().register_extension(extension_name, javascript_code, handler);
}
// When the pointer is null, parts stays as the caller left it, so read it only after true.
bool CefParseURL(const CefString& url, CefURLParts& parts) {
  return CefApi().parse_url && CefApi().parse_url(url, parts);
}
// As with parsing, a null pointer leaves url untouched: text the caller had in it survives a false
// result.
bool CefCreateURL(const CefURLParts& parts, CefString& url) {
  return CefApi().create_url && CefApi().create_url(parts, url);
}
// Null here means no module; callers must test the result before using it, as
// TChromium::CreateBrowser does.
CefRefPtr<CefBrowser> CefBrowserHost_CreateBrowserSync(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                                       const CefString& url, const CefBrowserSettings& settings) {
  return CefApi().browser_host_create_browser_sync
             ? CefApi().browser_host_create_browser_sync(windowInfo, client, url, settings)
             : nullptr;
}
CefRefPtr<CefProcessMessage> CefProcessMessage_Create(const CefString& name) {
  return CefApi().process_message_create ? CefApi().process_message_create(name) : nullptr;
}
CefRefPtr<CefV8Context> CefV8Context_GetCurrentContext() {
  return CefApi().v8context_get_current_context ? CefApi().v8context_get_current_context() : nullptr;
}
CefRefPtr<CefV8Value> CefV8Value_CreateUndefined() {
  return CefApi().v8value_create_undefined ? CefApi().v8value_create_undefined() : nullptr;
}
CefRefPtr<CefV8Value> CefV8Value_CreateString(const CefString& value) {
  return CefApi().v8value_create_string ? CefApi().v8value_create_string(value) : nullptr;
}
CefRefPtr<CefV8Value> CefV8Value_CreateObject() {
  return CefApi().v8value_create_object ? CefApi().v8value_create_object() : nullptr;
}
CefRefPtr<CefV8Value> CefV8Value_CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler) {
  return CefApi().v8value_create_function ? CefApi().v8value_create_function(name, handler) : nullptr;
}
