/*
 * Checks openerPlan's browser launch plans per host system: the ordered commands to try for a URL,
 * and whether the plan waits.
 */
#include "system/opener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnvell {
namespace {

using Commands = std::vector<std::vector<std::string>>;

TEST(OpenerTest, MacOSOpensChromeAsAnApplicationWindowElseTheDefaultBrowser) {
  // On macOS, open -na starts a new Chrome instance with --app so the page gets an application
  // window; plain open is the fallback.
  const OpenerPlan plan = openerPlan(HostSystem::macOS, "http://127.0.0.1:47615/");
  EXPECT_EQ(plan.commands,
            (Commands{{"open", "-na", "Google Chrome", "--args", "--app=http://127.0.0.1:47615/"},
                      {"open", "http://127.0.0.1:47615/"}}));
  EXPECT_TRUE(plan.wait);
}

TEST(OpenerTest, LinuxTriesChromeThenChromiumThenXdgOpenAndWaitsForNoBrowser) {
  const OpenerPlan plan = openerPlan(HostSystem::Linux, "http://127.0.0.1:47615/");
  EXPECT_EQ(plan.commands, (Commands{{"google-chrome", "--app=http://127.0.0.1:47615/"},
                                     {"chromium", "--app=http://127.0.0.1:47615/"},
                                     {"xdg-open", "http://127.0.0.1:47615/"}}));
  EXPECT_FALSE(plan.wait);
}

}  // namespace
}  // namespace tarnvell
