#include "fuzz/fake_memory_support.h"

#include <gtest/gtest.h>

#include "fuzz/support.h"

namespace fuzz {
namespace {

class FailureIsFatal : public testing::EmptyTestEventListener {
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (result.failed()) Fail(result.message());
  }
};

}  // namespace

void ReportTestFailuresAsFindings() {
  testing::UnitTest::GetInstance()->listeners().Append(new FailureIsFatal);
}

}  // namespace fuzz

// Every simulated mapping is a fresh page-aligned block; with ASan's default quarantine of
// 256 MiB each one lands on untouched pages, and page faults take most of the time. A smaller
// quarantine still holds a run's worth of released mappings.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }
