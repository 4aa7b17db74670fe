// Makes a failed set-up fail its tests. GoogleTest marks every test as skipped
// when a global environment's or a suite's set-up has a fatal failure, and
// CTest counts "[  SKIPPED ]" as not failed: a display that did not start
// looked green. The guard ends the program with status 1 at the first failure
// outside a test body, before anything is marked skipped.
//
// It also writes every skip with its reason, one line each
// ("<suite>.<test>\t<reason>"), to the file named by QUORIN_SKIP_LOG, which the
// test command summarises at the end. A skip is for a named absence only (not
// root, no AVX2, Wine lacks the call): give the reason in GTEST_SKIP().
#pragma once

#include <string_view>

namespace quorin::testing {

// Adds the guard to GoogleTest's listeners (the test main does it).
void install_set_up_guard();

// Appends one line to the skip log (no-op without QUORIN_SKIP_LOG).
void record_skip(std::string_view test, std::string_view reason);

}  // namespace quorin::testing
