#include "page/main_rewrite.h"

bool RewriteHomeUrl(const CefString& url, const CefString& host, CefString& rewritten) {
  rewritten.clear();
  CefURLParts parts;
  if (!CefParseURL(url, parts)) return false;
  if (parts.host != QLatin1String("home")) return false;
  parts.host = host;
  parts.spec.clear();  // compose from the parts, with the new host
  CefString composed;
  // A URL that cannot be built leaves the request as it was rather than emptying it.
  if (!CefCreateURL(parts, composed) || composed.isEmpty()) return false;
  rewritten = composed;
  return true;
}
