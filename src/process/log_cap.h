// The log that the launcher sends standard error to, kept small while the client runs: past
// a size it moves to NAME.old (the launcher does the same at each start).
#pragma once

#include <QtGlobal>

class QObject;

namespace LogCap {

constexpr qint64 kLimit = 1 << 20;

// Checks at once, then once a minute while `owner` lives; nothing when standard error is
// not a file being appended to (a terminal, a pipe).
void Keep(QObject* owner);
// One check; true when the log was moved.
bool Check(qint64 limit = kLimit);

}  // namespace LogCap
