// The rewrite of requests to the host "home", apart from the window so that
// it can be driven without one.
#pragma once

#include "engine/cef.h"

// True, with the new address in `rewritten`, when `url` parses and its host is
// exactly "home": the same address with the host `host`. False otherwise;
// `rewritten` is then left empty and the request must stay as it was.
bool RewriteHomeUrl(const CefString& url, const CefString& host, CefString& rewritten);
