// The Kelvora program itself: a second launch by the same user shows the
// running one and ends; once the first has gone, the next launch runs.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "tests/toolkit/qt_test_support.h"

namespace {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.isValid() && config_.isValid());
    ASSERT_TRUE(QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("XDG_RUNTIME_DIR", runtime_.path());
    env_.insert("XDG_CONFIG_HOME", config_.path());
    env_.insert("XDG_CACHE_HOME", config_.filePath("cache"));
    env_.insert("QT_QPA_PLATFORM", "offscreen");
    env_.remove("DBUS_SESSION_BUS_ADDRESS");  // never the user's own session
    // A copy without the client library beside it: the client app would
    // reach for the service's web host.
    ASSERT_TRUE(QFile::copy(QStringLiteral(KVR_KELVORA), program_.filePath("Kelvora")));
    ASSERT_TRUE(QFile::setPermissions(program_.filePath("Kelvora"), QFile::ReadOwner | QFile::ExeOwner));
  }

  std::unique_ptr<QProcess> launch() {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env_);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(program_.filePath("Kelvora"), {});
    EXPECT_TRUE(process->waitForStarted(10000));
    return process;
  }

  bool listening() const { return QFile::exists(runtime_.filePath("kelvora/instance")); }

  // The process that holds the instance lock (its first line is the pid).
  qint64 lockHolder() const {
    QFile lock(runtime_.filePath("kelvora/instance.lock"));
    if (!lock.open(QIODevice::ReadOnly)) return 0;
    return lock.readLine().trimmed().toLongLong();
  }

  QTemporaryDir runtime_;
  QTemporaryDir config_;
  QTemporaryDir program_;
  QProcessEnvironment env_;
};

TEST_F(ProgramTest, OneRunningApplicationPerUser) {
  auto first = launch();
  ASSERT_TRUE(QTest::qWaitFor([&] { return listening(); }, 20000)) << "the first launch never listened";

  auto second = launch();
  ASSERT_TRUE(second->waitForFinished(20000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_EQ(first->state(), QProcess::Running) << "the first keeps running";

  first->kill();
  ASSERT_TRUE(first->waitForFinished(20000));

  // The lock of a process that died is stale: the next launch runs, and a
  // launch after it is forwarded to it.
  auto third = launch();
  ASSERT_TRUE(QTest::qWaitFor([&] { return lockHolder() == third->processId(); }, 20000));
  auto fourth = launch();
  ASSERT_TRUE(fourth->waitForFinished(20000));
  EXPECT_EQ(fourth->exitCode(), 0);
  EXPECT_EQ(third->state(), QProcess::Running);
  third->kill();
  third->waitForFinished(20000);
}

}  // namespace
