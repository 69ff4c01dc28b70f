// A shared library of this machine under the plug-in's name: with it the
// engine gets the plug-in switches, as with the real plug-in. As it loads it
// calls into a library the program has loaded too.
extern "C" void karvesta_test_locked_call();

extern "C" int karvesta_stand_in() { return 0; }

__attribute__((constructor)) static void SetUp() { karvesta_test_locked_call(); }
