// LinuxPathMonitor in a network namespace of the test's own: two veth pairs
// and a TUN device brought up and down, addresses and routes added and removed.
#include "platform/pathmonitor/linux_path_monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace kvr::platform {
namespace {

using namespace std::chrono_literals;

// Runs a program without a shell; true when it exits with 0.
bool run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Collects the paths a monitor delivers.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<NetworkPath> paths;

  PathMonitor::UpdateHandler handler() {
    return [this](const NetworkPath& p) {
      std::lock_guard lock(mutex);
      paths.push_back(p);
      changed.notify_all();
    };
  }
  // Waits (bounded, for a failing test only) until the latest path fits.
  bool waitFor(const std::function<bool(const NetworkPath&)>& fits) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return !paths.empty() && fits(paths.back()); });
  }
  // Waits (bounded) until n paths arrived.
  bool waitForCount(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return paths.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return paths.size();
  }
  NetworkPath latest() {
    std::lock_guard lock(mutex);
    return paths.empty() ? NetworkPath{} : paths.back();
  }
  NetworkPath at(std::size_t i) {
    std::lock_guard lock(mutex);
    return i < paths.size() ? paths[i] : NetworkPath{};
  }
};

std::vector<std::string> names(const NetworkPath& p) {
  std::vector<std::string> out;
  for (const auto& i : p.availableInterfaces) out.push_back(i.name);
  return out;
}

class LinuxPathMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const auto id = std::to_string(::getpid());
    ns = "kvrpm" + id;
    va = "pmva" + id;
    vb = "pmvb" + id;
    du = "pmda" + id;
    dp = "pmdb" + id;
    tun = "pmtu" + id;
    if (!run({"ip", "netns", "add", ns})) GTEST_SKIP() << "cannot create a network namespace";
    created = true;
    ASSERT_TRUE(ip({"link", "add", va, "type", "veth", "peer", "name", vb}));
    ASSERT_TRUE(ip({"link", "add", du, "type", "veth", "peer", "name", dp}));
    ASSERT_TRUE(ip({"link", "set", dp, "up"}));
    sysfs = std::filesystem::temp_directory_path() / ("kvr-pm-sysfs-" + id);
    std::filesystem::create_directories(sysfs);
  }

  void TearDown() override {
    monitors.clear();  // cancels them
    // Let a handler that was already running finish before the recorders go.
    std::promise<void> flushed;
    queue->async([&] { flushed.set_value(); });
    flushed.get_future().wait();
    if (tunFd >= 0) ::close(tunFd);
    if (created) run({"ip", "netns", "del", ns});
    if (!sysfs.empty()) std::filesystem::remove_all(sysfs);
  }

  bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", ns});
    return run(std::move(args));
  }

  // Runs fn on this thread inside the test namespace.
  void insideNamespace(const std::function<void()>& fn) {
    int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(target, 0);
    ASSERT_GE(home, 0);
    ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
    fn();
    ASSERT_EQ(::setns(home, CLONE_NEWNET), 0);
    ::close(target);
    ::close(home);
  }

  // A running TUN device in the namespace (running while its fd stays open).
  void openTun() {
    insideNamespace([&] {
      tunFd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (tunFd < 0) return;
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, tun.c_str(), IFNAMSIZ - 1);
      if (::ioctl(tunFd, TUNSETIFF, &ifr) < 0) {
        ::close(tunFd);
        tunFd = -1;
      }
    });
  }

  Recorder& startMonitor(std::vector<InterfaceType> prohibited, std::filesystem::path sysfsNet = "/sys/class/net") {
    auto monitor = std::make_unique<LinuxPathMonitor>(std::move(prohibited), std::move(sysfsNet));
    recorders.push_back(std::make_unique<Recorder>());
    monitor->pathUpdateHandler = recorders.back()->handler();
    insideNamespace([&] { monitor->start(queue); });
    monitors.push_back(std::move(monitor));
    return *recorders.back();
  }

  // Returns once every delivery posted to the monitors' queue so far has run.
  void flushQueue() {
    std::promise<void> done;
    queue->async([&] { done.set_value(); });
    done.get_future().wait();
  }

  std::string ns, va, vb, du, dp, tun;
  bool created = false;
  int tunFd = -1;
  std::filesystem::path sysfs;
  std::shared_ptr<ThreadQueue> queue = std::make_shared<ThreadQueue>("pathmonitor-test");
  std::vector<std::unique_ptr<Recorder>> recorders;  // outlive the monitors
  std::vector<std::unique_ptr<LinuxPathMonitor>> monitors;
};

const std::vector<InterfaceType> kProvider{InterfaceType::other, InterfaceType::loopback};

TEST_F(LinuxPathMonitorTest, FollowsLinksAddressesAndRoutes) {
  auto& rec = startMonitor(kProvider);
  ASSERT_TRUE(rec.waitFor([](const NetworkPath& p) {
    return p.status == PathStatus::unsatisfied && p.availableInterfaces.empty();
  }));
  ASSERT_TRUE(queue->label() == "pathmonitor-test");

  // Up, but no address: nothing usable. An address brings its route along.
  ASSERT_TRUE(ip({"link", "set", va, "up"}));
  ASSERT_TRUE(ip({"link", "set", vb, "up"}));
  ASSERT_TRUE(ip({"addr", "add", "198.51.100.1/24", "dev", va}));
  ASSERT_TRUE(rec.waitFor([&](const NetworkPath& p) { return names(p) == std::vector<std::string>{va}; }));
  auto path = rec.latest();
  EXPECT_EQ(path.status, PathStatus::satisfied);
  EXPECT_EQ(path.availableInterfaces[0].type, InterfaceType::wiredEthernet);
  EXPECT_GT(path.availableInterfaces[0].index, 0u);
  EXPECT_TRUE(path.usesInterfaceType(InterfaceType::wiredEthernet));
  EXPECT_FALSE(path.usesInterfaceType(InterfaceType::wifi));

  // The peer going down takes the carrier away.
  ASSERT_TRUE(ip({"link", "set", vb, "down"}));
  ASSERT_TRUE(rec.waitFor([](const NetworkPath& p) { return p.status == PathStatus::unsatisfied; }));
  ASSERT_TRUE(ip({"link", "set", vb, "up"}));
  ASSERT_TRUE(rec.waitFor([&](const NetworkPath& p) { return names(p) == std::vector<std::string>{va}; }));

  // A second interface with the lower default-route metric comes first.
  ASSERT_TRUE(ip({"link", "set", du, "up"}));
  ASSERT_TRUE(ip({"addr", "add", "203.0.113.1/24", "dev", du}));
  ASSERT_TRUE(ip({"route", "add", "default", "via", "203.0.113.2", "dev", du, "metric", "10"}));
  ASSERT_TRUE(rec.waitFor([&](const NetworkPath& p) { return names(p) == std::vector<std::string>{du, va}; }));
  ASSERT_TRUE(ip({"route", "add", "default", "via", "198.51.100.2", "dev", va, "metric", "5"}));
  ASSERT_TRUE(rec.waitFor([&](const NetworkPath& p) { return names(p) == std::vector<std::string>{va, du}; }));

  // Removing the address removes the interface.
  ASSERT_TRUE(ip({"addr", "del", "198.51.100.1/24", "dev", va}));
  ASSERT_TRUE(rec.waitFor([&](const NetworkPath& p) { return names(p) == std::vector<std::string>{du}; }));

  // No update after cancel; a second monitor shows when the change was seen.
  auto& witness = startMonitor(kProvider);
  ASSERT_TRUE(witness.waitFor([&](const NetworkPath& p) { return names(p) == std::vector<std::string>{du}; }));
  monitors[0]->cancel();
  const auto before = rec.count();
  ASSERT_TRUE(ip({"link", "set", du, "down"}));
  ASSERT_TRUE(witness.waitFor([](const NetworkPath& p) { return p.status == PathStatus::unsatisfied; }));
  flushQueue();  // the witness's update and anything the cancelled one posted
  EXPECT_EQ(rec.count(), before);
  // A cancelled monitor does not start again.
  insideNamespace([&] { monitors[0]->start(queue); });
  ASSERT_TRUE(ip({"link", "set", du, "up"}));
  ASSERT_TRUE(witness.waitFor([&](const NetworkPath& p) { return names(p) == std::vector<std::string>{du}; }));
  flushQueue();
  EXPECT_EQ(rec.count(), before);
}

// The path stays the same while the interface's address changes under it; a
// consumer that reads the address must hear of that, once per change.
TEST_F(LinuxPathMonitorTest, AddressChangesOnTheSameInterface) {
  ASSERT_TRUE(ip({"link", "set", va, "up"}));
  ASSERT_TRUE(ip({"link", "set", vb, "up"}));
  ASSERT_TRUE(ip({"addr", "add", "198.51.100.1/24", "dev", va}));
  auto& rec = startMonitor(kProvider);
  ASSERT_TRUE(rec.waitFor([&](const NetworkPath& p) { return names(p) == std::vector<std::string>{va}; }));
  const auto path = rec.latest();
  const auto updates = rec.count();

  // A second address behind the first changes nothing a consumer reads: no
  // update. Replacing the first by it (removing the first) is one update.
  ASSERT_TRUE(ip({"addr", "add", "203.0.113.5/24", "dev", va}));
  ASSERT_TRUE(ip({"addr", "del", "198.51.100.1/24", "dev", va}));
  ASSERT_TRUE(rec.waitForCount(updates + 1));
  EXPECT_EQ(rec.latest(), path);

  // Events that leave the first address as it is report nothing: its
  // lifetimes renewed, a further address added. Removing the first then
  // reports the next one, once.
  ASSERT_TRUE(ip({"addr", "change", "203.0.113.5/24", "dev", va, "valid_lft", "3000", "preferred_lft", "3000"}));
  ASSERT_TRUE(ip({"addr", "add", "198.51.100.200/24", "dev", va}));
  ASSERT_TRUE(ip({"addr", "del", "203.0.113.5/24", "dev", va}));
  ASSERT_TRUE(rec.waitForCount(updates + 2));
  EXPECT_EQ(rec.at(updates + 1), path);
  // A last change that is reported: the monitor reads its events in order, so
  // once this one is there every earlier one has been handled.
  ASSERT_TRUE(ip({"link", "set", vb, "down"}));
  ASSERT_TRUE(rec.waitFor([](const NetworkPath& p) { return p.status == PathStatus::unsatisfied; }));
  EXPECT_EQ(rec.at(updates + 2).status, PathStatus::unsatisfied);  // nothing came between
}

TEST_F(LinuxPathMonitorTest, TunDevicesAreOther) {
  openTun();
  if (tunFd < 0) GTEST_SKIP() << "cannot create a TUN device";
  ASSERT_TRUE(ip({"link", "set", va, "up"}));
  ASSERT_TRUE(ip({"link", "set", vb, "up"}));
  ASSERT_TRUE(ip({"addr", "add", "198.51.100.1/24", "dev", va}));
  ASSERT_TRUE(ip({"link", "set", tun, "up"}));
  ASSERT_TRUE(ip({"addr", "add", "203.0.113.77/32", "dev", tun}));
  ASSERT_TRUE(ip({"route", "add", "203.0.113.0/24", "dev", tun}));
  ASSERT_TRUE(ip({"route", "add", "default", "dev", tun, "metric", "1"}));

  auto& all = startMonitor({});
  ASSERT_TRUE(all.waitFor([&](const NetworkPath& p) { return names(p) == std::vector<std::string>{tun, va}; }));
  EXPECT_EQ(all.latest().availableInterfaces[0].type, InterfaceType::other);
  EXPECT_TRUE(all.latest().usesInterfaceType(InterfaceType::other));

  // The providers' monitor never offers the tunnel, even as the default route.
  auto& provider = startMonitor(kProvider);
  ASSERT_TRUE(provider.waitFor([&](const NetworkPath& p) { return names(p) == std::vector<std::string>{va}; }));
  EXPECT_FALSE(provider.latest().usesInterfaceType(InterfaceType::other));

  // Closing the TUN device's file takes it out of the path.
  ::close(tunFd);
  tunFd = -1;
  ASSERT_TRUE(all.waitFor([&](const NetworkPath& p) { return names(p) == std::vector<std::string>{va}; }));
}

TEST_F(LinuxPathMonitorTest, TypesFromSysfsAndCurrentPath) {
  std::filesystem::create_directories(sysfs / va / "wireless");
  std::filesystem::create_directories(sysfs / du);
  std::ofstream(sysfs / du / "uevent") << "DEVTYPE=wwan\nINTERFACE=" << du << "\n";
  ASSERT_TRUE(ip({"link", "set", va, "up"}));
  ASSERT_TRUE(ip({"link", "set", vb, "up"}));
  ASSERT_TRUE(ip({"link", "set", du, "up"}));
  ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ip({"addr", "add", "198.51.100.1/24", "dev", va}));
  ASSERT_TRUE(ip({"addr", "add", "203.0.113.1/24", "dev", du}));
  ASSERT_TRUE(ip({"addr", "add", "198.51.100.200/24", "dev", vb}));

  auto& rec = startMonitor({InterfaceType::loopback}, sysfs);
  ASSERT_TRUE(rec.waitFor([](const NetworkPath& p) { return p.availableInterfaces.size() == 3; }));
  auto path = rec.latest();
  for (const auto& i : path.availableInterfaces) {
    auto want = i.name == va ? InterfaceType::wifi : i.name == du ? InterfaceType::cellular : InterfaceType::wiredEthernet;
    EXPECT_EQ(i.type, want) << i.name;
  }
  EXPECT_TRUE(path.usesInterfaceType(InterfaceType::wifi));
  EXPECT_TRUE(path.usesInterfaceType(InterfaceType::cellular));
  EXPECT_TRUE(path.usesInterfaceType(InterfaceType::wiredEthernet));

  // One reading on demand gives the same, from inside the namespace.
  NetworkPath once;
  insideNamespace([&] { once = monitors[0]->currentPath(); });
  EXPECT_EQ(once, path);

  // Loopback, up and addressed, is never usable (host scope, local routes only).
  auto& all = startMonitor({}, sysfs);
  ASSERT_TRUE(all.waitFor([](const NetworkPath& p) { return p.availableInterfaces.size() == 3; }));
  EXPECT_FALSE(all.latest().usesInterfaceType(InterfaceType::loopback));
}

}  // namespace
}  // namespace kvr::platform
