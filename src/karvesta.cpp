// The program's entry: one run of the client.
#include "startup.h"

int main(int argc, char** argv) { return RunClient(argc, argv); }
