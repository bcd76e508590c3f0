// Tests that check what is fixed per process (a FIPS policy, a store, a
// mode) run one test of their own binary again in a fresh process.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"

namespace vsktest {

// Runs the one test `name` ("Suite.Test") of this binary in a fresh process
// with `environment` ("NAME=value ...") added: it must run and pass.
inline void expectChildPasses(const std::string& name, const std::string& environment) {
    std::string output;
    EXPECT_EQ(runThisBinary(name, environment, &output), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

}  // namespace vsktest
