// harness.cpp: the runner's reports made test failures. This file is linked
// into every test program as an object of its own (not from an archive), so
// that the hook is set before any test starts a daemon.
#include "harness.h"

#include <gtest/gtest.h>

namespace qbt {
namespace {

void report_failure(void *, const std::string &text) {
    ADD_FAILURE() << "sanitizer report of the daemon:\n" << text;
}

[[maybe_unused]] const bool report_hook_set = (runner_set_report(report_failure, nullptr), true);

}  // namespace
}  // namespace qbt
