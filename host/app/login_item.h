// The application as a login item: an XDG autostart entry in the user's
// configuration folder that starts this installation's executable with the
// argument that marks a login-item launch.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace kvr::host {

// The argument the autostart entry passes; its presence marks a login-item launch.
inline constexpr const char* kLoginItemArgument = "--login-item";

class LoginItem {
 public:
  // configHome is the user's configuration folder ($XDG_CONFIG_HOME or
  // ~/.config); executable the absolute path of this installation's program.
  LoginItem(QString configHome, QString executable);

  // The entry's file: <configHome>/autostart/<bundle identifier>.desktop.
  QString entryPath() const;
  // Enabled: the entry exists, is a valid application entry whose command
  // starts this installation's executable, and is neither hidden nor switched off.
  bool isEnabled() const;
  // Writes the entry (replacing any other); false when it cannot be written.
  bool registerItem() const;
  // Removes the entry; true when it is gone afterwards.
  bool unregisterItem() const;

 private:
  QString configHome_;
  QString executable_;
};

// The text of an autostart entry that runs executable with the login-item argument.
QString autostartEntry(const QString& executable);
// The command line of an entry's Exec value split into arguments by the
// desktop-entry quoting rules; none when it is malformed.
std::optional<QStringList> splitExec(const QString& exec);

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config.
QString userConfigHome();

}  // namespace kvr::host
