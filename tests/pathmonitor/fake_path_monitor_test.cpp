#include "platform/pathmonitor/fake_path_monitor.h"

#include <gtest/gtest.h>

namespace kvr::platform {
namespace {

const NetworkInterface kWifi{"wlan0", 3, InterfaceType::wifi};
const NetworkInterface kTun{"kvr0", 9, InterfaceType::other};
const NetworkInterface kLo{"lo", 1, InterfaceType::loopback};

struct Fixture : ::testing::Test {
  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
  // Prohibiting other and loopback means kTun and kLo never appear in a delivered path; only kWifi
  // can.
  FakePathMonitor monitor{{InterfaceType::other, InterfaceType::loopback}};
  std::vector<NetworkPath> seen;
  void SetUp() override {
    monitor.pathUpdateHandler = [this](const NetworkPath& p) { seen.push_back(p); };
  }
};

TEST_F(Fixture, DeliversCurrentPathOnStartThenEachSetOnTheQueue) {
  monitor.setPath(satisfiedPath({kWifi}));
  EXPECT_TRUE(seen.empty());  // not started: nothing delivered
  monitor.start(queue);
  EXPECT_TRUE(seen.empty());  // never inside start()
  // drain runs what start posted: the path set before start, delivered once.
  queue->drain();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], satisfiedPath({kWifi}));
  monitor.setPath(satisfiedPath({kWifi}));  // a repeat is delivered too
  queue->drain();
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(Fixture, LeavesOutProhibitedTypes) {
  monitor.start(queue);
  monitor.setPath(satisfiedPath({kTun, kWifi, kLo}));
  monitor.setPath(satisfiedPath({kTun, kLo}));
  queue->drain();
  // Three deliveries: the default path posted by start, then one for each setPath.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].status, PathStatus::unsatisfied);  // the empty start path
  EXPECT_EQ(seen[1].availableInterfaces, std::vector<NetworkInterface>{kWifi});
  EXPECT_TRUE(seen[1].usesInterfaceType(InterfaceType::wifi));
  EXPECT_FALSE(seen[1].usesInterfaceType(InterfaceType::other));
  EXPECT_EQ(seen[2].status, PathStatus::unsatisfied);
  // With every interface filtered out, nothing usable is left, so the path turns unsatisfied
  // rather than keeping an empty satisfied one.
  EXPECT_TRUE(seen[2].availableInterfaces.empty());
}

TEST_F(Fixture, CancelDropsPostedUpdatesAndStartDoesNotRevive) {
  monitor.start(queue);
  monitor.setPath(satisfiedPath({kWifi}));
  monitor.cancel();
  queue->drain();
  EXPECT_TRUE(seen.empty());
  monitor.start(queue);
  monitor.setPath(satisfiedPath({kWifi}));
  queue->drain();
  // start after cancel posts nothing, so the second setPath stays unseen too.
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(monitor.isCancelled());
}

}  // namespace
}  // namespace kvr::platform
