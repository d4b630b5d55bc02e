#pragma once

// For the main() of a test program whose work ran on fileWorkPool(); included once.
//
// QThread::wait() returns when a pool thread has finished its Qt work, before the thread
// itself has exited and run its thread-local destructors; libcrypto frees its per-thread
// state in one of those. A program that ends right after the pool may therefore leave
// that block behind, at random: it is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
