// tests/support/leak_check.h: the fixture every unit test derives from.
//
// A test must leave the allocator as it found it; the fixture also turns
// off the one-second pause of the error printers and any allocation failure
// a test left armed.
#pragma once

#include "core/zemta.h"

#include <gtest/gtest.h>

class leak_checked : public ::testing::Test {
  protected:
    long start_total = mem_total;
    void SetUp() override
    {
        error_pause = false;
        start_total = mem_total;
    }
    void TearDown() override
    {
        mem_fail_after(0);
        EXPECT_EQ(mem_total, start_total) << "the test leaked memory";
    }
};

// Runs `scenario` once to count its allocations, then once per allocation
// with that allocation failing. After each run `check` must hold and the
// allocator must be back where it started.
template <class Scenario, class Check>
void
for_each_allocation_failure(Scenario scenario, Check check)
{
    long before = mem_alloc_count;
    long total = mem_total;
    scenario();
    check();
    long count = mem_alloc_count - before;
    for (long i = 1; i <= count; i++) {
        SCOPED_TRACE("failing allocation " + std::to_string(i));
        mem_fail_after(static_cast<int>(i));
        scenario();
        mem_fail_after(0);
        check();
        EXPECT_EQ(mem_total, total);
    }
}
