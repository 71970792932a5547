#include <gtest/gtest.h>

#include "server/supervisor.h"

namespace pelluvia {
namespace {

// The pause before a server is started again grows with its ends within the window, and stays at
// a minute from the fourth on.
TEST(RestartPause, GrowsWithTheEndsWithinTheWindow) {
    const std::pair<size_t, int> cases[] = {{0, 0}, {1, 0}, {2, 5}, {3, 30}, {4, 60}, {5, 60}, {40, 60}};
    for (const auto& [ends, pause] : cases) EXPECT_EQ(restartPause(ends).count(), pause) << ends;
}

}  // namespace
}  // namespace pelluvia
