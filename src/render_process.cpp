/*
 * Overrides the engine's WebKit start-up hook with an empty body.
 */
#include "render_process.h"

void TCustomRenderProcessHandler::OnWebKitInitialized() {}
