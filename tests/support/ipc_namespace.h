// The zoom queue has a fixed name, so every C++ test program that starts a
// handler or a simulator moves into an IPC namespace of its own first, once,
// at the start of main (stack/stack.py's "ipc" does the same for the shell
// scripts). The queue needs room for kZoomQueueDepth messages there, more
// than a stock kernel allows.
#pragma once

#include <string>

// Moves this process into a new IPC namespace with msg_max raised to the
// queue's depth, and marks it as stack.py does (PTZ_IPC_NAMESPACE_OF, its
// process id). Call before any thread starts: a namespace is a thread's. ""
// once inside, else why not (needs root).
std::string enter_ipc_namespace();

// For a child between fork and exec (async-signal-safe): a new IPC
// namespace with the kernel's stock limits, where the queue cannot be made
// as the handler asks. False when it could not be made.
bool enter_stock_ipc_namespace();
