// The module's logging categories. A part's trace is debug output, off by
// default; warnings of every part are on.
#include "engine/qt/engine_internal.h"

namespace engine {

Q_LOGGING_CATEGORY(lcKarvesta, "karvesta", QtInfoMsg)
Q_LOGGING_CATEGORY(lcChannel, "karvesta.channel", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDialogs, "karvesta.dialogs", QtInfoMsg)
Q_LOGGING_CATEGORY(lcFlash, "karvesta.flash", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPages, "karvesta.pages", QtInfoMsg)
Q_LOGGING_CATEGORY(lcScripts, "karvesta.scripts", QtInfoMsg)

}  // namespace engine
