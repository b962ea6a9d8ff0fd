// The login item's autostart entry, written and read in a temporary
// configuration folder.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "host/app/login_item.h"

namespace kvr::host {
namespace {

// The installation path every fixture item is built for; the cases below search for this exact
// text inside entries and replace it to test how entries are matched.
constexpr const char* kExecutable = "/opt/kelvora/Kelvora.app/Contents/MacOS/Kelvora";

// config_ is declared before item_, so the temporary folder exists before the item is built from
// its path; each test gets a fresh folder standing in for the configuration home.
class LoginItemTest : public ::testing::Test {
 protected:
  // Overwrites the item's own entry with raw text, creating the autostart folder first, so
  // isEnabled can be checked on hand-made entries; a failed ASSERT here only leaves write, not the
  // test.
  void write(const QString& text) {
    ASSERT_TRUE(QDir().mkpath(config_.path() + "/autostart"));
    QFile file(item_.entryPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
  }
  QTemporaryDir config_;
  LoginItem item_{config_.path(), kExecutable};
};

// The entry counts as enabled only for the executable it names, so another item in the same folder
// built for another path reads it as off; the second unregister runs with no entry present and
// must still report success.
TEST_F(LoginItemTest, RegisterWritesAnEntryThatStartsThisInstallationMarked) {
  EXPECT_FALSE(item_.isEnabled());
  ASSERT_TRUE(item_.registerItem());
  EXPECT_TRUE(item_.entryPath().startsWith(config_.path() + "/autostart/"));
  EXPECT_TRUE(item_.entryPath().endsWith(".desktop"));
  EXPECT_TRUE(item_.isEnabled());
  EXPECT_FALSE(LoginItem(config_.path(), "/usr/local/bin/Kelvora").isEnabled()) << "another installation";
  EXPECT_TRUE(item_.unregisterItem());
  EXPECT_FALSE(item_.isEnabled());
  EXPECT_TRUE(item_.unregisterItem()) << "removing a missing entry succeeds";
}

TEST_F(LoginItemTest, EntriesThatDoNotCount) {
  const QString good = autostartEntry(kExecutable);
  struct Case {
    const char* why;
    QString text;
    bool enabled;
  };
  // Only the entry as autostartEntry writes it, and one whose unquoted Exec adds an argument,
  // count as enabled; a near-identical path, a key outside the main group or a broken quote do
  // not.
  const std::vector<Case> cases{
      {"as written", good, true},
      {"hidden", good + "Hidden=true\n", false},
      {"switched off in the desktop's settings", QString(good).replace("X-GNOME-Autostart-enabled=true",
                                                                       "X-GNOME-Autostart-enabled=false"),
       false},
      {"another program", QString(good).replace(kExecutable, "/usr/bin/other"), false},
      {"a program whose path only starts alike", QString(good).replace(kExecutable, QString(kExecutable) + "2"), false},
      {"not an application", QString(good).replace("Type=Application", "Type=Link"), false},
      {"unterminated quote", "[Desktop Entry]\nType=Application\nExec=\"/opt/kelvora/Kelvora.app/Contents/MacOS/Kelvora\n",
       false},
      {"no main group", "[Other]\nType=Application\nExec=/opt/kelvora/Kelvora.app/Contents/MacOS/Kelvora\n", false},
      {"unquoted path", "[Desktop Entry]\nType=Application\nExec=/opt/kelvora/Kelvora.app/Contents/MacOS/Kelvora --login-item\n",
       true},
      {"key in another group only", "[Desktop Entry]\nType=Application\n[Extra]\nExec=/opt/kelvora/Kelvora.app/Contents/MacOS/Kelvora\n",
       false},
      {"empty", "", false},
  };
  // All cases share one entry file; write truncates it, so no case sees text left over from the
  // one before.
  for (const Case& c : cases) {
    write(c.text);
    EXPECT_EQ(item_.isEnabled(), c.enabled) << c.why;
  }
}

// Spaces, quotes, shell characters, a backslash, a percent sign and non-ASCII letters must all
// survive: the entry reads back as enabled, has as many lines as autostartEntry produces, and its
// Exec line still ends in the login-item flag.
TEST(LoginItemExec, PathsWithSpecialCharactersRoundTrip) {
  for (const QString& path : {QStringLiteral("/opt/My Apps/Kelvora"), QStringLiteral("/opt/a\"b/Kelvora"),
                             QStringLiteral("/opt/$HOME/`x`/Kelvora"), QStringLiteral("/opt/back\\slash/Kelvora"),
                             QStringLiteral("/opt/100%/Kelvora"), QStringLiteral("/opt/한글/Kelvora")}) {
    QTemporaryDir config;
    LoginItem item(config.path(), path);
    ASSERT_TRUE(item.registerItem()) << path.toStdString();
    EXPECT_TRUE(item.isEnabled()) << path.toStdString();
    QFile file(item.entryPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_EQ(text.count('\n'), autostartEntry(path).count('\n'));
    const qsizetype at = text.indexOf("Exec=");
    ASSERT_GE(at, 0);
    // mid from "Exec=" up to the next newline cuts out the Exec line alone, without its line
    // break.
    EXPECT_TRUE(text.mid(at, text.indexOf('\n', at) - at).endsWith(" --login-item")) << text.toStdString();
  }
}

// A line break in the path would put a key line of its own into the entry, so registration must
// refuse it and leave no file; a relative path is refused too.
TEST(LoginItemExec, APathWithALineBreakIsNotRegistered) {
  QTemporaryDir config;
  LoginItem item(config.path(), "/opt/evil\nHidden=false/Kelvora");
  EXPECT_FALSE(item.registerItem());
  EXPECT_FALSE(QFile::exists(item.entryPath()));
  EXPECT_FALSE(LoginItem(config.path(), "relative/Kelvora").registerItem());
}

// Inside quotes a backslash may escape a quote or a dollar, while any other escape such as \q, or
// an unterminated quote, gives nullopt; %% stands for one percent, runs of spaces only separate
// arguments, and an empty line gives an empty list.
TEST(LoginItemExec, SplitsByTheQuotingRules) {
  struct Case {
    QString exec;
    std::optional<QStringList> args;
  };
  const std::vector<Case> cases{
      {"/a/b --x", QStringList{"/a/b", "--x"}},
      {"\"/a b/c\" --x", QStringList{"/a b/c", "--x"}},
      {"\"/a\\\"b\" y", QStringList{"/a\"b", "y"}},
      {"\"/a\\$b\"", QStringList{"/a$b"}},
      {"\"/a\\qb\"", std::nullopt},
      {"\"/a", std::nullopt},
      {"/100%%", QStringList{"/100%"}},
      {"  /a   b ", QStringList{"/a", "b"}},
      {"", QStringList{}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitExec(c.exec), c.args) << c.exec.toStdString();
}

}  // namespace
}  // namespace kvr::host
