// A library that both the program and the plug-in use, with a lock of its own,
// as the font configuration library is to the program's font thread.
#include <mutex>

namespace {
std::mutex gLock;
}

extern "C" void karvesta_test_lock() { gLock.lock(); }
extern "C" void karvesta_test_unlock() { gLock.unlock(); }
// What the library's users do: take the lock for a moment.
extern "C" void karvesta_test_locked_call() { std::lock_guard<std::mutex> hold(gLock); }
