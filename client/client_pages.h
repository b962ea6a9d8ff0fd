// The six pages of the client screen. Each reads the controller through the
// screen and redraws itself in refresh(); the account and pass pages keep
// their edits while the user moves between pages.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/client_tunnel.h"

class QLabel;
class QPushButton;
class QCheckBox;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QScrollArea;
class QVBoxLayout;

namespace kvr::client {

class ClientScreen;

// The label of an application id: an "exe-sha256:" id with its colon at
// index 75 is shown from index 76 on; every other id whole.
QString applicationLabel(const std::string& id);

class HomePage final : public QWidget {
 public:
  explicit HomePage(ClientScreen* screen);
  void refresh();

  QLabel* badge = nullptr;  // the state's glyph on a round tint
  QLabel* stateLabel = nullptr;
  QLabel* lineLabel = nullptr;
  QLabel* detailLabel = nullptr;
  QPushButton* serverButton = nullptr;
  QLabel* reasonLabel = nullptr;
  QLabel* unreadableLabel = nullptr;
  QPushButton* connectButton = nullptr;

 private:
  void press();
  QPointer<ClientScreen> screen_;
  std::string shownState_;  // the state whose form the badge shows
};

class ServersPage final : public QWidget {
 public:
  explicit ServersPage(ClientScreen* screen);
  void refresh();

  QPushButton* refreshButton = nullptr;
  QPushButton* automaticEntry = nullptr;
  QLabel* emptyLabel = nullptr;
  QListWidget* list = nullptr;

 private:
  QPointer<ClientScreen> screen_;
  std::vector<int> shown_;  // server numbers in the list
  bool following_ = false;
};

// The help or the about page: texts and a few buttons.
class InfoPage final : public QWidget {
 public:
  enum class Kind { help, about };
  InfoPage(ClientScreen* screen, Kind kind);
  void refresh();

  QLabel* reasonLabel = nullptr;
  QLabel* versionLabel = nullptr;
  QWidget* licences = nullptr;

 private:
  QPointer<ClientScreen> screen_;
  Kind kind_;
};

class AccountPage final : public QWidget {
 public:
  explicit AccountPage(ClientScreen* screen);
  void refresh();
  // Checks both fields and, when they pass, hands the new settings to the screen.
  void submit();

  QLabel* usernameLabel = nullptr;
  QLabel* passwordLabel = nullptr;
  QLineEdit* username = nullptr;
  QLineEdit* password = nullptr;
  QPushButton* reveal = nullptr;
  QLabel* usernameError = nullptr;
  QLabel* passwordError = nullptr;
  QPushButton* saveButton = nullptr;

 private:
  QPointer<ClientScreen> screen_;
  bool obscure_ = true;
};

class PassPage final : public QWidget {
 public:
  // Largest selection made here, as for the stored settings.
  static constexpr std::size_t kMaxSelected = 128;

  explicit PassPage(ClientScreen* screen);
  void refresh();

  QCoro::Task<void> loadApps();
  QCoro::Task<void> addApplication();
  QCoro::Task<void> save();

  // The edits.
  bool china = false;
  std::vector<std::string> excluded;  // insertion order, no repeats
  std::vector<ApplicationEntry> apps;
  bool loadingApps = false;
  bool appsLoaded = false;
  bool saving = false;

  // Ticks or clears one application; false when the tick was refused.
  bool setSelected(const std::string& id, bool selected);

  QCheckBox* chinaSwitch = nullptr;
  QLabel* reasonLabel = nullptr;
  QPushButton* dropStored = nullptr;
  QProgressBar* progress = nullptr;
  QPushButton* reloadButton = nullptr;
  QPushButton* addButton = nullptr;
  QLabel* noAppsLabel = nullptr;
  QPushButton* clearAll = nullptr;
  QWidget* staleBox = nullptr;
  QListWidget* appList = nullptr;
  QPushButton* saveButton = nullptr;

 private:
  void fillApps();
  QPointer<ClientScreen> screen_;
  QScrollArea* scroll_ = nullptr;
  QVBoxLayout* staleLayout_ = nullptr;
  // The row of each application id in the list, and the ids whose rows are ticked.
  std::unordered_map<std::string, int> rowOf_;
  std::unordered_set<std::string> shownTicked_;
  bool filling_ = false;
  // Moves whenever apps changes, so the list's texts and icons are made once per change.
  int appsVersion_ = 0;
  int shownVersion_ = -1;
  // What the stale-selection rows show, so they are made again only on a change.
  std::vector<std::string> shownStale_;
  bool shownStaleBusy_ = false;
};

}  // namespace kvr::client
