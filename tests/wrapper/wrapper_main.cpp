// The entry of every wrapper end-to-end test program: the sandbox's
// environment is installed once, before any test runs.
#include <gtest/gtest.h>

#include "tests/wrapper/wrapper_fixture.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qv::wrappertest::InstallSandboxEnvironment();
  return RUN_ALL_TESTS();
}
