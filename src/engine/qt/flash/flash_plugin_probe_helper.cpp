// The check of the plug-in file, as a program of its own that the engine
// module starts fresh for it: it loads the library its one argument names and
// exits at once, 0 when it loaded. Why it did not load goes to descriptor 3;
// standard output and error stay the client's. A library's finalisers are not
// run: what they do is no part of whether it loads.
#include <cstring>
#include <dlfcn.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) _exit(2);
  // A library that crashes as it loads leaves no core file behind.
  prctl(PR_SET_DUMPABLE, 0);
  if (dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL)) _exit(0);
  const char* why = dlerror();
  if (why && write(3, why, std::strlen(why)) < 0) _exit(2);
  _exit(1);
}
