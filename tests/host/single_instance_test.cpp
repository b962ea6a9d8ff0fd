// One running application per user.
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "host/app/single_instance.h"
#include "tests/toolkit/qt_test_support.h"

namespace kvr::host {
namespace {

TEST(SingleInstance, ALaterLaunchShowsTheRunningOneInstead) {
  QTemporaryDir runtime;
  const QString folder = runtime.filePath("kelvora");
  std::unique_ptr<SingleInstance> first;
  // The first claim creates the folder, becomes primary and hands over the object that holds the
  // claim while it lives.
  ASSERT_EQ(SingleInstance::claim(folder, first), SingleInstance::Claim::primary);
  ASSERT_NE(first, nullptr);
  // The created folder must be readable by neither the group nor others, and not writable by
  // others.
  EXPECT_EQ(QFile::permissions(folder) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);
  QSignalSpy activated(first.get(), &SingleInstance::activated);

  std::unique_ptr<SingleInstance> second;
  // A second claim reaches the primary, which emits activated, and leaves its own pointer null.
  EXPECT_EQ(SingleInstance::claim(folder, second), SingleInstance::Claim::forwarded);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(toolkit::qt_test::waitUntil([&] { return activated.count() == 1; }));
  // The same pointer can claim again, and each forward adds one more activation.
  EXPECT_EQ(SingleInstance::claim(folder, second), SingleInstance::Claim::forwarded);
  EXPECT_TRUE(toolkit::qt_test::waitUntil([&] { return activated.count() == 2; }));

  // Once the first has ended, the next launch runs.
  first.reset();
  // Destroying the primary gives up its claim, so the next claim on the same folder wins.
  EXPECT_EQ(SingleInstance::claim(folder, second), SingleInstance::Claim::primary);
}

TEST(SingleInstance, ASocketLeftByADeadProcessDoesNotBlock) {
  QTemporaryDir runtime;
  const QString folder = runtime.filePath("kelvora");
  ASSERT_TRUE(QDir().mkpath(folder));
  {
    // The server ends with this block. If that removes its socket file, the lines below put a
    // plain file there, so either way a file named instance remains with no holder of
    // instance.lock.
    QLocalServer stale;
    ASSERT_TRUE(stale.listen(QDir(folder).filePath("instance")));
    stale.setProperty("keep", true);
  }
  // A stale socket file without a lock holder.
  QFile leftover(QDir(folder).filePath("instance"));
  if (!leftover.exists()) {
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();
  }
  std::unique_ptr<SingleInstance> instance;
  EXPECT_EQ(SingleInstance::claim(folder, instance), SingleInstance::Claim::primary);
}

TEST(SingleInstance, ALockHolderThatDoesNotAnswerIsReported) {
  QTemporaryDir runtime;
  const QString folder = runtime.filePath("kelvora");
  ASSERT_TRUE(QDir().mkpath(folder));
  QLockFile lock(QDir(folder).filePath("instance.lock"));
  // This test process holds the lock itself but serves nothing on instance. The claim can neither
  // win nor forward, so it reports failed.
  ASSERT_TRUE(lock.tryLock(0));  // held, but nobody listens
  std::unique_ptr<SingleInstance> instance;
  EXPECT_EQ(SingleInstance::claim(folder, instance), SingleInstance::Claim::failed);
}

}  // namespace
}  // namespace kvr::host
