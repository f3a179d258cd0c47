/*
 * Tests TqmScopeGuard. A guard runs its action at scope end unless it was dismissed. A kOnFailure
 * guard runs only when an exception leaves the scope. An action that throws during unwinding does
 * not replace the error in flight, and one that throws at a normal end reaches the caller.
 * TemporaryValue sets a value for a scope and puts the old one back, even on unwinding.
 */
#include "text/qmScopeGuard.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qm {
namespace {

TEST(ScopeGuard, RunsAtTheEndOfItsScope) {
  int runs = 0;
  {
    const TqmScopeGuard guard([&runs] { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
  {
    TqmScopeGuard guard([&runs] { ++runs; });
    guard.Dismiss();
  }
  EXPECT_EQ(runs, 1);
  {
    const TqmScopeGuard guard(kOnFailure, [&runs] { ++runs; });
  }
  EXPECT_EQ(runs, 1);  // the scope ended without an error
}

TEST(ScopeGuard, RunsWhenAnErrorLeavesAndKeepsThatError) {
  int runs = 0;
  try {
    const TqmScopeGuard always([&runs] { ++runs; });
    // This action throws while "first" unwinds. The catch below must still see "first".
    const TqmScopeGuard onFailure(kOnFailure, [&runs] {
      ++runs;
      throw std::logic_error("cleanup failed too");
    });
    throw std::runtime_error("first");
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "first");
  }
  // Both guards ran once each.
  EXPECT_EQ(runs, 2);
}

TEST(ScopeGuard, AnErrorOfTheActionAtANormalEndReachesTheCaller) {
  // With no error in flight, the action's exception leaves the guard's destructor and reaches
  // EXPECT_THROW.
  EXPECT_THROW({ const TqmScopeGuard guard([] { throw std::runtime_error("close"); }); },
               std::runtime_error);
}

TEST(ScopeGuard, TemporaryValueRestoresTheOldValue) {
  bool flag = true;
  try {
    // TemporaryValue sets flag to false now, and restores true when this scope is left by the
    // throw below.
    const auto temporary = TemporaryValue(flag, false);
    EXPECT_FALSE(flag);
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(flag);
}

}  // namespace
}  // namespace qm
