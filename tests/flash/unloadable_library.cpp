// Shared libraries of this machine that do not load: built once per kind.
#include <csignal>
#include <unistd.h>

#if defined(UNRESOLVED)
// A symbol that no library defines, needed as it loads.
extern int karvesta_no_such_symbol;
extern "C" int karvesta_stand_in() { return karvesta_no_such_symbol; }
#elif defined(CRASHING)
__attribute__((constructor)) static void Crash() { std::raise(SIGSEGV); }
#elif defined(HANGING)
__attribute__((constructor)) static void Hang() {
  for (;;) pause();
}
#endif
