// The engine prints the debugging port's browser address, secret id included,
// to standard error, which the launcher keeps in a log that any page allowed to
// read local files could read. Standard error passes a filter that drops the
// id until that line has gone by.
#pragma once

namespace LogFilter {

// Before the engine starts. Does nothing when standard error cannot be piped.
void Install();

}  // namespace LogFilter
