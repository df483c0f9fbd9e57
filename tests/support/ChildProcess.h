#pragma once

#include <functional>

namespace tav::test {

// Runs `body` in a forked child and returns its result (the child's exit status), or -1 when
// the child died by a signal. For tests that need process-wide limits (file-size limits, a
// different user) without touching the test process itself. The body must not start threads
// that the parent relies on.
int runInChild(const std::function<int()>& body);

}  // namespace tav::test
