// tests/support/registered_modules.cpp: the start-up's registrations for
// every test.
//
// The program registers the configuration keywords of its modules and the
// code-page names of the HTTP client when it starts; the tests call the
// modules directly, so they get the same registrations before any test
// runs.
#include "core/main.h"

#include <gtest/gtest.h>

namespace {

class registered_modules : public ::testing::Environment {
  public:
    void SetUp() override { register_modules(); }
};

[[maybe_unused]] ::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new registered_modules);

} // namespace
