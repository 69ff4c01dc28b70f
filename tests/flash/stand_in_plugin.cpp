// A shared library of this machine under the plug-in's name: with it the
// engine gets the plug-in switches, as with the real plug-in.
extern "C" int karvesta_stand_in() { return 0; }
