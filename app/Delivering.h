#pragma once

#include <functional>

// Runs `work` on the global queue while the calling (GUI) thread keeps delivering events, for
// work that waits on this thread, as every bus call that reports to the application's client
// does. Returns once the work has run, or after `limitMs`; true when it ran to its end.
bool runWhileDelivering(std::function<void()> work, int limitMs);
