#pragma once
// How many threads this process has, for tests that check that threads are gone again.

#include <optional>

namespace marrowbeck::test {

// Linux reads /proc/self/status, Windows walks a thread snapshot; empty where neither exists.
std::optional<int> process_thread_count();

} // namespace marrowbeck::test
