/*
 * Builds and drives the client's main screen: an app bar, a centred body with a startup spinner, a
 * message banner, a stack of six pages and a short-lived snack label, and a drawer that floats
 * over the body. The controller triggers redraws. start() registers a listener that calls
 * rebuild() and updateDesktop(), and rebuild() copies controller and screen state into every
 * widget and then calls each page's refresh(). Host calls for startup, update and download
 * settings run as coroutines started through detached(). Each one keeps a QPointer to the screen
 * and checks alive() after every await before it touches members. Open prompts raise modalDepth_,
 * which blocks navigation and desktop actions and is reported to the host.
 */
#include "client/client_screen.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <coroutine>
#include <optional>

#include <kelvora/build_settings.h>
#include <qcoro/qcorosignal.h>

#include "client/client_pages.h"
#include "client/client_widgets.h"
#include "client/windows_update.h"

namespace kvr::client {
namespace {

using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodResponse;

// Style sheet applied once to the whole screen in the constructor. Most rules select on object
// names set in buildUi and the pages, or on properties such as filled, flat, entry, row, tone and
// chosen that the builders set with setProperty.
constexpr const char* kStyle = R"(
kvr--client--ClientScreen, QWidget#screenBody, QScrollArea, QScrollArea > QWidget > QWidget { background: #F4F7F8; }
QWidget { color: #132831; font-family: "NanumGothic", "Noto Sans CJK KR", sans-serif; }
QFrame#appBar { background: #FFFFFF; border-bottom: 1px solid #D5DEE1; }
QPushButton#titleButton { font-weight: bold; font-size: 15pt; color: #087F6D; }
QWidget#scrim { background: rgba(19, 40, 49, 90); }
QFrame#drawer, QFrame#drawer QScrollArea, QFrame#drawer QWidget#drawerContent { background: #FFFFFF; }
QFrame#drawer QFrame[line="true"] { background: #E3E9EB; border: none; }
QPushButton#wordMark { font-weight: bold; font-size: 16pt; color: #087F6D; letter-spacing: 2px; padding: 12px 12px; }
QFrame#banner { background: #DDF1EC; border-radius: 8px; }
QFrame#card { background: #FFFFFF; border-radius: 16px; border: 1px solid #E3E9EB; }
QPushButton { border: 2px solid transparent; outline: none; }
QPushButton#automaticServer { margin: 0 2px; }
QPushButton[filled="true"] { background: #087F6D; color: #FFFFFF; border-radius: 20px; padding: 8px 20px;
  font-weight: bold; }
QPushButton[filled="true"]:hover { background: #0A6F60; }
QPushButton[filled="true"]:focus { border: 2px solid #132831; }
QPushButton[filled="true"]:disabled { background: #C9D4D7; color: #7D8F94; }
QPushButton[filled="true"][tone="stop"] { background: #FFFFFF; color: #B3261E; border: 2px solid #B3261E; }
QPushButton[filled="true"][tone="stop"]:hover { background: #FBEDEC; }
QPushButton[filled="true"][tone="stop"]:focus { border: 2px solid #132831; }
QPushButton[flat="true"] { text-align: left; padding: 6px 8px; color: #087F6D; border-radius: 8px; }
QPushButton[flat="true"]:hover { background: #E8F3F0; }
QPushButton[flat="true"]:focus { border: 2px solid #087F6D; }
QPushButton[flat="true"]:disabled { color: #8A9AA0; }
QPushButton[entry="true"] { text-align: left; padding: 10px 12px; border-radius: 20px; color: #132831; }
QPushButton[entry="true"]:hover { background: #EEF3F4; }
QPushButton[entry="true"]:checked { background: #DDF1EC; color: #05594C; font-weight: bold; }
QPushButton[entry="true"]:focus { border: 2px solid #087F6D; }
QPushButton[row="true"] { text-align: left; padding: 10px 12px; color: #132831; background: #FFFFFF;
  border-radius: 10px; min-height: 24px; }
QPushButton[row="true"]:hover { background: #EEF3F4; }
QPushButton[row="true"]:focus { border: 2px solid #087F6D; }
QPushButton[row="true"]:disabled { color: #8A9AA0; }
QPushButton[row="true"][chosen="true"] { background: #DDF1EC; font-weight: bold; }
QListWidget#serverList { background: transparent; border: none; outline: none; }
QListWidget#serverList::item { background: #FFFFFF; border-radius: 10px; padding: 10px 8px;
  color: #132831; border: 2px solid transparent; }
QListWidget#serverList::item:hover { background: #EEF3F4; }
QListWidget#serverList::item:disabled { color: #8A9AA0; }
QListWidget#serverList::item:focus { border: 2px solid #087F6D; }
QListWidget#serverList::item:selected { color: #132831; }
QListWidget#appList { background: #FFFFFF; border: 1px solid #E3E9EB; border-radius: 10px; outline: none; }
QListWidget#appList::item { padding: 6px 4px; border-bottom: 1px solid #EEF2F3; color: #132831;
  border-left: 2px solid transparent; }
QListWidget#appList::item:focus { border: 2px solid #087F6D; }
QListWidget#appList::item:selected { background: #EEF6F4; color: #132831; }
QListWidget#appList:disabled { color: #8A9AA0; }
QLineEdit { border: 1px solid #8A9AA0; border-radius: 6px; padding: 8px; background: #FFFFFF; }
QLineEdit:focus { border: 2px solid #087F6D; padding: 7px; }
QLineEdit:disabled { background: #EEF2F3; color: #8A9AA0; border: 1px dashed #C4CFD2; }
QLabel[fieldLabel="true"]:disabled { color: #8A9AA0; }
QLabel#snack { background: #132831; color: #FFFFFF; padding: 10px; border-radius: 6px; }
QLabel[error="true"] { color: #B3261E; }
QLabel[muted="true"] { color: #5F7379; }
QFrame#passBar { background: #FFFFFF; border-top: 1px solid #D5DEE1; }
QFrame#staleApp { background: #FBEBD2; border-radius: 10px; }
QDialog#reconnectPrompt { background: #FFFFFF; }
QLabel#promptTitle { font-size: 14pt; font-weight: bold; }
)";

// Banner text set by initializeClient when the automatic connection at start throws.
constexpr const char* kAutoConnectFailed = "자동 연결을 시작하지 못했습니다. 연결 상태를 확인해 주세요.";

// Plain text keeps controller and host messages from being read as rich text. Word wrap lets long
// messages fit the column, whose width is capped at kReadableWidth.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// Drawer entry. It is checkable so rebuild() can mark the entry of the page shown. Its focus
// policy includes TabFocus, which focusNextPrevChild requires for a widget to join the drawer's
// focus ring.
QPushButton* entryButton(const QString& text, Glyph glyph, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setIcon(glyphIcon(glyph, theme::muted));
  button->setIconSize(QSize(22, 22));
  button->setProperty("entry", true);
  button->setCheckable(true);
  button->setFocusPolicy(Qt::StrongFocus);
  return button;
}

// Sets the button's flat property, which the style sheet's flat rules select. Used for secondary
// actions in the app bar, the drawer and the prompts.
QPushButton* flatButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setProperty("flat", true);
  return button;
}

// Waits for a dialog's answer: the code it finished with, or nothing when it
// is destroyed unanswered (its owner went). Either way the waiting coroutine
// resumes, inside the signal, exactly once. Copies (the coroutine's machinery
// may copy an awaiter) share one wait.
class DialogAnswer {
 public:
  // Every awaiter made here owns a fresh Wait, so its answer starts empty.
  explicit DialogAnswer(QDialog* dialog) : dialog_(dialog), wait_(std::make_shared<Wait>()) {}

  // A dialog that is already gone resumes at once, and await_resume then returns the empty answer.
  bool await_ready() const noexcept { return !dialog_; }
  // Both slots hold only a weak reference to the shared Wait, so a signal that arrives after the
  // last awaiter copy is gone does nothing. The first slot to fire disconnects both, so done()
  // followed by a later deleteLater cannot resume the handle twice.
  void await_suspend(std::coroutine_handle<> waiting) {
    const std::weak_ptr<Wait> weak = wait_;
    wait_->finished = QObject::connect(dialog_, &QDialog::finished, [weak, waiting](int code) {
      if (const std::shared_ptr<Wait> wait = weak.lock()) {
        // Disconnects before resuming. The resumed coroutine may delete the dialog or end its
        // frame, and no second signal may reach the handle after that.
        wait->disconnect();
        // Stored before the resume so that await_resume, which runs inside resume(), sees the
        // code.
        wait->answer = code;
        waiting.resume();
      }
    });
    wait_->destroyed = QObject::connect(dialog_, &QObject::destroyed, [weak, waiting] {
      if (const std::shared_ptr<Wait> wait = weak.lock()) {
        wait->disconnect();
        waiting.resume();
      }
    });
  }
  // Empty when the dialog was destroyed unanswered or was already gone at the await.
  std::optional<int> await_resume() const { return wait_->answer; }

 private:
  // One per wait, shared by all copies of the awaiter. Its destructor drops both connections, so a
  // frame destroyed mid-wait leaves no slot holding its handle.
  struct Wait {
    QMetaObject::Connection finished, destroyed;
    std::optional<int> answer;
    void disconnect() {
      QObject::disconnect(finished);
      QObject::disconnect(destroyed);
    }
    ~Wait() { disconnect(); }
  };

  // A QPointer, so await_ready sees a dialog that was deleted before the await.
  QPointer<QDialog> dialog_;
  std::shared_ptr<Wait> wait_;
};

// Sends the desktop state; nothing escapes (the call is not awaited).
QCoro::Task<void> sendDesktopState(std::shared_ptr<NativeVpn> native, bool canConnect, bool canDisconnect,
                                   bool modalActive, std::vector<std::pair<std::string, bool>> further) {
  // The host call is held and awaited inside the try, so an exception stops in this frame instead
  // of leaving a task that nobody awaits.
  try {
    QCoro::Task<void> send = native->updateDesktopState(canConnect, canDisconnect, modalActive, std::move(further));
    co_await send;
  } catch (...) {
  }
}

// Runs a screen operation that nobody awaits; nothing escapes.
QCoro::Task<void> detached(QCoro::Task<void> task) {
  // Callers drop the returned task. The try keeps an exception from the wrapped screen operation
  // inside this frame.
  try {
    co_await task;
  } catch (...) {
  }
}

// Asks the host a method of the screen's own and resumes with the answer.
QCoro::Task<MethodResponse> askHost(std::shared_ptr<toolkit::MethodChannel> channel, std::string method,
                                    EncodableValue argument = {}) {
  // The channel is held by shared_ptr in this frame, so it lives at least until the call answers.
  QCoro::Task<MethodResponse> call = channel->call(std::move(method), std::move(argument));
  MethodResponse response = co_await call;
  co_return response;
}

// True only for a successful response whose value is the boolean true. An error, a non-boolean
// value and false all count as a refusal.
bool answeredTrue(const MethodResponse& response) {
  const bool* b = response.isSuccess() ? response.value().ifBool() : nullptr;
  return b && *b;
}

// The confirmation asked right before the automatic connection at start.
QCoro::Task<bool> confirmStartup(QPointer<ClientScreen> screen, std::shared_ptr<NativeVpn> native) {
  // Checks both startup switches again at the moment of connecting, because they can change
  // between the launch check in initializeClient and this call. The host's stored auto-connect
  // value then decides.
  if (!ClientScreen::alive(screen) || screen->loginItemEnabled() != true || screen->loginAutoConnect() != true) {
    co_return false;
  }
  QCoro::Task<bool> ask = native->startupAutoConnect();
  const bool enabled = co_await ask;
  co_return enabled;
}

// The host may call this handler after the screen is gone, so the screen is reached only through
// the guard.
QCoro::Task<void> runTrayAction(QPointer<ClientScreen> screen, std::string action) {
  if (!ClientScreen::alive(screen)) co_return;
  QCoro::Task<void> run = screen->desktopAction(std::move(action));
  co_await run;
}

}  // namespace

// Builds only the widgets. Listening to the controller, the host's action handler and
// initialization all begin in start().
ClientScreen::ClientScreen(std::shared_ptr<ClientController> controller, std::shared_ptr<NativeVpn> native,
                           bool startupArgument, Clock& clock, QWidget* parent)
    : QWidget(parent),
      controller_(std::move(controller)),
      native_(std::move(native)),
      startupArgument_(startupArgument),
      clock_(clock) {
  setObjectName(QStringLiteral("clientScreen"));
  setStyleSheet(QString::fromUtf8(kStyle));
  setMinimumSize(320, 480);
  buildUi();
}

ClientScreen::~ClientScreen() {
  // Set first so that rebuild(), updateDesktop() and the controller listener, all of which test
  // tornDown_, stop touching widgets during teardown.
  tornDown_ = true;
  // Open prompts go first, while the screen is whole: their waits end here
  // and find the screen torn down.
  for (QDialog* prompt : findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) delete prompt;
  snackTimer_.cancel();
  // Unhooks the host's action handler and the controller listener before the controller is
  // disposed, so neither one calls back into this screen while it is being destroyed.
  native_->setDesktopActionHandler({});
  controller_->removeListener(listener_);
  controller_->dispose();
}

// May come after start(). rebuild() shows or hides the Windows update entry depending on whether
// windows_ is set.
void ClientScreen::setWindows(std::shared_ptr<WindowsDesktopSettings> windows, ServiceAccess access) {
  windows_ = std::move(windows);
  updateAccess_ = std::move(access);
  rebuild();
}

void ClientScreen::start() {
  // Every controller change redraws the screen and reports the new state to the host. After
  // teardown has begun, the callback does nothing.
  listener_ = controller_->addListener([this] {
    if (tornDown_) return;
    rebuild();
    updateDesktop();
  });
  // Fills the drawer's update tile and automatic-update switch early. openDrawer asks the host
  // again each time.
  detached(loadAppleUpdate());
  // Captures a guard instead of this, because the host may deliver a tray action after the screen
  // is gone.
  native_->setDesktopActionHandler(
      [screen = QPointer<ClientScreen>(this)](std::string id) { return runTrayAction(screen, std::move(id)); });
  // Runs controller initialization, the startup switch reads and any automatic connection, without
  // blocking start().
  detached(initializeClient());
  // First draw, which shows the spinner while the controller initializes.
  rebuild();
}

void ClientScreen::buildUi() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* appBar = new QFrame(this);
  appBar->setObjectName(QStringLiteral("appBar"));
  auto* barLayout = new QHBoxLayout(appBar);
  barLayout->setContentsMargins(8, 4, 8, 4);
  appBar_ = appBar;
  menuButton_ = new QPushButton(appBar);
  menuButton_->setObjectName(QStringLiteral("menuButton"));
  menuButton_->setProperty("flat", true);
  menuButton_->setIcon(glyphIcon(Glyph::menu, theme::text));
  menuButton_->setIconSize(QSize(24, 24));
  menuButton_->setAccessibleName(QStringLiteral("메뉴"));
  menuButton_->setToolTip(QStringLiteral("메뉴"));
  titleButton_ = new QPushButton(QStringLiteral("켈보라"), appBar);
  titleButton_->setObjectName(QStringLiteral("titleButton"));
  titleButton_->setProperty("flat", true);
  barLayout->addWidget(menuButton_);
  barLayout->addWidget(titleButton_, 1);
  outer->addWidget(appBar);
  // The menu button toggles the drawer. It stays reachable because the drawer and scrim start
  // below the app bar.
  QObject::connect(menuButton_, &QPushButton::clicked, this, [this] { drawerOpen() ? closeDrawer() : openDrawer(); });
  QObject::connect(titleButton_, &QPushButton::clicked, this, [this] { navigate("home"); });

  // The content keeps a readable width, centred, however wide the window is.
  auto* page = new QWidget(this);
  page->setObjectName(QStringLiteral("screenBody"));
  auto* pageLayout = new QHBoxLayout(page);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  auto* body = new QWidget(page);
  body->setObjectName(QStringLiteral("screenColumn"));
  // The two zero-stretch spacers around the body let the body grow up to kReadableWidth. After
  // that the spacers take the extra width and keep the body centred.
  body->setMaximumWidth(kReadableWidth);
  pageLayout->addStretch(0);
  pageLayout->addWidget(body, 1);
  pageLayout->addStretch(0);
  auto* bodyLayout = new QVBoxLayout(body);
  bodyLayout->setContentsMargins(12, 8, 12, 8);
  // Shown instead of the page stack only while the controller initializes, as rebuild() decides.
  progress_ = new QWidget(body);
  progress_->setObjectName(QStringLiteral("startupIndicator"));
  auto* progressLayout = new QVBoxLayout(progress_);
  progressLayout->addStretch(1);
  progressLayout->addWidget(new Spinner(48, progress_), 0, Qt::AlignHCenter);
  progressLayout->addStretch(1);
  bodyLayout->addWidget(progress_, 1);

  banner_ = new QFrame(body);
  banner_->setObjectName(QStringLiteral("banner"));
  banner_->setAccessibleName(QStringLiteral("안내"));
  auto* bannerLayout = new QHBoxLayout(banner_);
  auto* icon = new QLabel(banner_);
  icon->setTextFormat(Qt::PlainText);
  icon->setPixmap(glyphPixmap(Glyph::info, theme::seed, 22, devicePixelRatioF()));
  icon->setAlignment(Qt::AlignTop);
  bannerText_ = plainLabel({}, banner_);
  bannerText_->setObjectName(QStringLiteral("bannerText"));
  auto* closeBanner = new QPushButton(banner_);
  closeBanner->setProperty("flat", true);
  closeBanner->setIcon(glyphIcon(Glyph::close, theme::text, 20));
  closeBanner->setObjectName(QStringLiteral("closeBanner"));
  closeBanner->setToolTip(QStringLiteral("안내 닫기"));
  closeBanner->setAccessibleName(QStringLiteral("안내 닫기"));
  bannerLayout->addWidget(icon);
  bannerLayout->addWidget(bannerText_, 1);
  bannerLayout->addWidget(closeBanner);
  bodyLayout->addWidget(banner_);
  // The message is cleared through the controller and its changed(), so every listener sees it.
  // This screen's own rebuild then hides the banner.
  QObject::connect(closeBanner, &QPushButton::clicked, this, [this] {
    controller_->setMessage(std::nullopt);
    controller_->changed();
  });

  stack_ = new QStackedWidget(body);
  home_ = new HomePage(this);
  servers_ = new ServersPage(this);
  // The pass and account pages are created later by ensurePages, once settings are loaded. These
  // slots hold their places, so the stack order home, servers, pass, account, about, help is fixed
  // from the start and must match kPageKeys, which rebuild() uses to choose the index.
  passSlot_ = new QWidget(this);
  accountSlot_ = new QWidget(this);
  about_ = new InfoPage(this, InfoPage::Kind::about);
  help_ = new InfoPage(this, InfoPage::Kind::help);
  for (QWidget* page : {static_cast<QWidget*>(home_), static_cast<QWidget*>(servers_), passSlot_, accountSlot_,
                        static_cast<QWidget*>(about_), static_cast<QWidget*>(help_)}) {
    if (page == passSlot_) {
      // The pass page scrolls its options itself and keeps its save bar in view.
      stack_->addWidget(page);
      continue;
    }
    // Every page except the pass slot gets its own frameless, resizable scroll area.
    auto* scroll = new QScrollArea(stack_);
    scroll->setFocusPolicy(Qt::NoFocus);  // its controls take the focus and scroll into view
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(page);
    stack_->addWidget(scroll);
  }
  bodyLayout->addWidget(stack_, 1);
  // Hidden until showSnack, which hides it again after four seconds.
  snack_ = plainLabel({}, body);
  snack_->setObjectName(QStringLiteral("snack"));
  snack_->hide();
  bodyLayout->addWidget(snack_);
  outer->addWidget(page, 1);

  // The drawer floats over the body on the left, below the app bar (whose
  // menu button stays in reach), over a scrim that closes it on a click.
  scrim_ = new QWidget(this);
  scrim_->setObjectName(QStringLiteral("scrim"));
  scrim_->setAttribute(Qt::WA_StyledBackground);
  // eventFilter turns a mouse press on the scrim into closeDrawer and swallows the press.
  scrim_->installEventFilter(this);
  scrim_->hide();
  drawer_ = new QFrame(this);
  drawer_->setObjectName(QStringLiteral("drawer"));
  // The shadow falls to the right, over the scrim side of the drawer.
  auto* shadow = new QGraphicsDropShadowEffect(drawer_);
  shadow->setBlurRadius(24);
  shadow->setOffset(4, 0);
  shadow->setColor(QColor(19, 40, 49, 110));
  drawer_->setGraphicsEffect(shadow);
  drawer_->hide();
  auto* drawerScroll = new QScrollArea(drawer_);
  drawerScroll->setFocusPolicy(Qt::NoFocus);
  drawerScroll->setWidgetResizable(true);
  drawerScroll->setFrameShape(QFrame::NoFrame);
  auto* drawerContent = new QWidget(drawerScroll);
  drawerContent->setObjectName(QStringLiteral("drawerContent"));
  auto* d = new QVBoxLayout(drawerContent);
  d->setSpacing(2);
  auto* wordMark = flatButton(QStringLiteral("KELVORA"), drawerContent);
  wordMark->setObjectName(QStringLiteral("wordMark"));
  QObject::connect(wordMark, &QPushButton::clicked, this, [this] { navigate("home"); });
  d->addWidget(wordMark);
  struct Entry {
    const char* key;
    QString title;
    Glyph glyph;
  };
  // Together with the about entry appended below, these must keep the order of drawerKeys in
  // rebuild(), which checks drawerEntries_ by index.
  const std::vector<Entry> entries = {
      {"home", QStringLiteral("연결"), Glyph::shield},        {"servers", QStringLiteral("서버 목록"), Glyph::dns},
      {"pass", QStringLiteral("VPN 패스"), Glyph::altRoute},  {"account", QStringLiteral("계정 설정"), Glyph::person},
      {"help", QStringLiteral("도움받기"), Glyph::help},
  };
  for (const auto& [key, title, glyph] : entries) {
    QPushButton* entry = entryButton(title, glyph, drawerContent);
    entry->setObjectName(QStringLiteral("drawer_") + QString::fromLatin1(key));
    // Copied into a std::string so the lambda owns its key.
    const std::string target = key;
    QObject::connect(entry, &QPushButton::clicked, this, [this, target] { navigate(target); });
    drawerEntries_.push_back(entry);
    d->addWidget(entry);
  }
  startupBox_ = new QWidget(drawerContent);
  auto* s = new QVBoxLayout(startupBox_);
  s->setContentsMargins(0, 0, 0, 0);
  auto* line1 = new QFrame(startupBox_);
  line1->setProperty("line", true);
  line1->setFixedHeight(1);
  s->addWidget(line1);
  loginSwitch_ = new Switch(QStringLiteral("로그인 시 자동 실행"), startupBox_);
  loginSwitch_->setObjectName(QStringLiteral("loginSwitch"));
  autoConnectSwitch_ = new Switch(QStringLiteral("로그인 시 자동 연결"), startupBox_);
  autoConnectSwitch_->setObjectName(QStringLiteral("autoConnectSwitch"));
  // Shown only while the login item state is unknown, so the user can ask the host again.
  retryStartup_ = flatButton(QStringLiteral("자동 실행 설정 다시 확인"), startupBox_);
  desktopMessageLabel_ = plainLabel({}, startupBox_);
  desktopMessageLabel_->setObjectName(QStringLiteral("desktopMessage"));
  s->addWidget(loginSwitch_);
  s->addWidget(autoConnectSwitch_);
  s->addWidget(retryStartup_);
  windowsLine_ = new QFrame(startupBox_);
  windowsLine_->setProperty("line", true);
  windowsLine_->setFixedHeight(1);
  // Not checkable: this entry starts an action and does not mark a page.
  windowsUpdateTile_ = entryButton({}, Glyph::systemUpdate, startupBox_);
  windowsUpdateTile_->setCheckable(false);
  windowsUpdateTile_->setObjectName(QStringLiteral("windowsUpdateTile"));
  QObject::connect(windowsUpdateTile_, &QPushButton::clicked, this, [this] { detached(checkWindowsUpdate()); });
  s->addWidget(windowsLine_);
  s->addWidget(windowsUpdateTile_);
  s->addWidget(desktopMessageLabel_);
  d->addWidget(startupBox_);
  // The switches show the screen's values; a click asks for the change and
  // the switch follows the value once the host has answered.
  QObject::connect(loginSwitch_, &QCheckBox::clicked, this, [this](bool value) {
    // Puts the switch back to the known value at once, undoing the click's own toggle. The switch
    // moves only when rebuild() runs after the host has answered.
    loginSwitch_->setChecked(loginItemEnabled_.value_or(false));
    detached(changeStartup(value));
  });
  QObject::connect(autoConnectSwitch_, &QCheckBox::clicked, this, [this](bool value) {
    // Same as the login switch: the click is undone, and the value follows the host's answer.
    autoConnectSwitch_->setChecked(loginAutoConnect_.value_or(false));
    detached(changeStartupAutoConnect(value));
  });
  QObject::connect(retryStartup_, &QPushButton::clicked, this, [this] { detached(loadStartup()); });
  auto* line2 = new QFrame(drawerContent);
  line2->setProperty("line", true);
  line2->setFixedHeight(1);
  d->addWidget(line2);
  updateTile_ = entryButton({}, Glyph::systemUpdate, drawerContent);
  updateTile_->setCheckable(false);
  updateTile_->setObjectName(QStringLiteral("updateTile"));
  // Closes the drawer before asking the host. A refusal shows as a snack in the body.
  QObject::connect(updateTile_, &QPushButton::clicked, this, [this] {
    closeDrawer();
    detached(checkAppleUpdate());
  });
  d->addWidget(updateTile_);
  automaticUpdatesSwitch_ = new Switch(QStringLiteral("자동 업데이트"), drawerContent);
  QObject::connect(automaticUpdatesSwitch_, &QCheckBox::clicked, this, [this](bool value) {
    // Undoes the click as the startup switches do. A successful change reloads the update state,
    // which sets the switch.
    automaticUpdatesSwitch_->setChecked(automaticUpdates_);
    detached(setAppleAutomaticUpdates(value));
  });
  d->addWidget(automaticUpdatesSwitch_);
  // Appended last to drawerEntries_, after the five entries above, matching "about" as the last
  // key of drawerKeys.
  QPushButton* aboutEntry = entryButton(QStringLiteral("앱 정보"), Glyph::info, drawerContent);
  aboutEntry->setObjectName(QStringLiteral("drawer_about"));
  QObject::connect(aboutEntry, &QPushButton::clicked, this, [this] { navigate("about"); });
  drawerEntries_.push_back(aboutEntry);
  d->addWidget(aboutEntry);
  d->addStretch(1);
  drawerScroll->setWidget(drawerContent);
  auto* drawerLayout = new QVBoxLayout(drawer_);
  drawerLayout->setContentsMargins(0, 0, 0, 0);
  drawerLayout->addWidget(drawerScroll);
}

void ClientScreen::ensurePages() {
  // Runs once: a set account_ marks the pages as built. Nothing is built while the controller
  // initializes, so the pages take their first values from loaded settings. rebuild() calls this
  // every time.
  if (account_ || controller_->initializing()) return;
  // The editing pages take their first values from the settings read at start.
  account_ = new AccountPage(this);
  pass_ = new PassPage(this);
  // Each page fills its slot through a margin-free layout. The slots are already in the stack, so
  // the stack indices do not move.
  for (auto [slot, page] : {std::pair<QWidget*, QWidget*>{accountSlot_, account_}, {passSlot_, pass_}}) {
    auto* layout = new QVBoxLayout(slot);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
  }
}

bool ClientScreen::drawerOpen() const { return drawer_->isVisible(); }

// Empty while the snack is hidden, even though the label keeps its last text.
QString ClientScreen::snackText() const { return snack_->isVisible() ? snack_->text() : QString(); }

// The scrim and the drawer run from just below the app bar to the bottom. The drawer is at most
// 300 px wide and leaves at least 56 px of scrim: a 320 px window gives a 264 px drawer.
void ClientScreen::placeDrawer() {
  const int top = appBar_->geometry().bottom() + 1;
  scrim_->setGeometry(0, top, width(), height() - top);
  drawer_->setGeometry(0, top, std::min(300, width() - 56), height() - top);
}

void ClientScreen::openDrawer() {
  placeDrawer();
  // Raising the scrim first and then the drawer puts the drawer on top of the scrim, with both
  // above the body.
  scrim_->raise();
  scrim_->show();
  drawer_->raise();
  drawer_->show();
  // The keyboard starts at the entry of the page shown.
  for (QPushButton* entry : drawerEntries_) {
    if (entry->isChecked()) entry->setFocus(Qt::TabFocusReason);
  }
  // Each opening asks for the update state again, so the tile's version and the automatic switch
  // are current.
  detached(loadAppleUpdate());
  rebuild();
}

void ClientScreen::closeDrawer() {
  if (drawer_->isHidden()) return;
  // Tested before hiding, because hiding takes the focus away. Focus that was inside the drawer
  // goes back to the menu button.
  const bool focusInside = drawer_->isAncestorOf(QApplication::focusWidget());
  drawer_->hide();
  scrim_->hide();
  if (focusInside) menuButton_->setFocus(Qt::OtherFocusReason);
}

void ClientScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // An open drawer follows the window's new size.
  if (!drawer_->isHidden()) placeDrawer();
}

void ClientScreen::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && drawerOpen()) {
    closeDrawer();
    return;
  }
  // Enter presses the focused button as Space does.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    // Presses only a visible, enabled button inside this screen. Anything else passes on to
    // QWidget as usual.
    if (button && isAncestorOf(button) && button->isEnabled() && button->isVisible()) {
      button->click();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

bool ClientScreen::focusNextPrevChild(bool next) {
  if (!drawerOpen()) return QWidget::focusNextPrevChild(next);
  // While the drawer is open, Tab and the arrows go round its own controls.
  std::vector<QWidget*> ring;
  for (QWidget* w : drawer_->findChildren<QWidget*>()) {
    // Keeps only enabled, tab-focusable widgets that are shown within the drawer. The hidden retry
    // button and Windows entry drop out.
    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(drawer_) && w->isEnabled()) ring.push_back(w);
  }
  // With nothing focusable, the move is still reported as done, so focus does not leave for the
  // body.
  if (ring.empty()) return true;
  // In the order of the focus chain, which is the order the drawer built them.
  std::vector<QWidget*> ordered;
  QWidget* w = ring.front();
  // Walks the focus chain from the first ring member. It stops when the walk returns to that
  // member, when the chain ends, or when every member has been collected.
  do {
    if (std::find(ring.begin(), ring.end(), w) != ring.end()) ordered.push_back(w);
    w = w->nextInFocusChain();
  } while (w && w != ring.front() && ordered.size() < ring.size());
  const auto at = std::find(ordered.begin(), ordered.end(), QApplication::focusWidget());
  std::size_t index = 0;
  if (at != ordered.end()) {
    const std::size_t here = static_cast<std::size_t>(at - ordered.begin());
    // Wraps in both directions. With 4 widgets and focus on index 3, next gives (3+1)%4 = 0. On
    // index 0, previous gives (0+4-1)%4 = 3. Focus outside the ring starts at index 0.
    index = next ? (here + 1) % ordered.size() : (here + ordered.size() - 1) % ordered.size();
  }
  ordered[index]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

bool ClientScreen::eventFilter(QObject* watched, QEvent* event) {
  // A press on the scrim closes the drawer and is consumed, so it never reaches the widgets under
  // it.
  if (watched == scrim_ && event->type() == QEvent::MouseButtonPress) {
    closeDrawer();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

std::string ClientScreen::effectivePage() const {
  const ClientController& c = *controller_;
  // Forces the account page while there is no account, until the user navigates once. The page is
  // not forced during initialization or when the settings could not be read.
  if (!c.settings()->hasAccount() && !c.initializing() && !c.settingsUnreadable() && !navigated_) return "account";
  return page_;
}

QString ClientScreen::stateText() const {
  const std::string& s = controller_->state().state;
  if (s == kStateConnected) return QStringLiteral("연결됨");
  if (s == kStateConnecting) return QStringLiteral("VPN 연결 중");
  if (s == kStateDisconnecting) return QStringLiteral("연결 해제 중");
  if (s == kStateDisconnected) return QStringLiteral("연결되지 않음");
  if (s == kStateFailed) return QStringLiteral("연결 실패");
  // Any state string not matched above gets a generic label.
  return QStringLiteral("연결 상태 확인 필요");
}

QString ClientScreen::serverLabel() const {
  const ClientController& c = *controller_;
  const ClientSettings& settings = *c.settings();
  std::optional<std::string> hostname = settings.server();
  // While connected, the server in the connection state replaces the saved one.
  if (c.state().is(kStateConnected) && c.state().server) hostname = c.state().server;
  // With no hostname, the label depends only on whether automatic choice is on.
  if (!hostname) return settings.automaticServer() ? QStringLiteral("자동") : QStringLiteral("서버를 선택해 주세요");
  for (const Server& server : c.servers()) {
    if (server.hostname == *hostname) {
      const QString name = QString::fromStdString(server.name);
      return settings.automaticServer() ? QStringLiteral("자동 · ") + name : name;
    }
  }
  // A hostname missing from the controller's server list gets a generic label.
  return QStringLiteral("선택한 서버");
}

void ClientScreen::navigate(const std::string& key, bool record) {
  // Ignored while a prompt is open.
  if (modalDepth_ > 0) return;
  // Clears focus inside the screen so a widget on the page being left does not keep the keyboard.
  if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) focused->clearFocus();
  closeDrawer();
  if (about_) {
    about_->refresh();
    // The licence texts open only on the page where they were asked for.
    if (about_->licences) about_->licences->hide();
  }
  const std::string current = effectivePage();
  // Calls with record false leave the history alone. A recorded move to another page pushes the
  // current page and drops the forward list.
  if (record && key != current) {
    backHistory_.push_back(current);
    forwardHistory_.clear();
  }
  // Ends the forced account page from effectivePage for good.
  navigated_ = true;
  page_ = key;
  rebuild();
}

void ClientScreen::historyMove(bool back) {
  if (modalDepth_ > 0) return;
  std::vector<std::string>& source = back ? backHistory_ : forwardHistory_;
  std::vector<std::string>& target = back ? forwardHistory_ : backHistory_;
  // Nothing to move to: the screen stays as it is.
  if (source.empty()) return;
  if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) focused->clearFocus();
  closeDrawer();
  // The page shown now, including a forced account page, goes onto the opposite list, so back and
  // then forward returns to it.
  target.push_back(effectivePage());
  page_ = source.back();
  source.pop_back();
  navigated_ = true;
  rebuild();
}

void ClientScreen::updateDesktop() {
  if (!native_ || tornDown_) return;
  const ClientController& c = *controller_;
  // Both actions are offered only when no prompt is open and initialization is done. Disconnect
  // also needs an idle controller that is not already disconnected.
  const bool calm = modalDepth_ == 0 && !c.initializing();
  // Not awaited. sendDesktopState swallows the host's errors.
  sendDesktopState(native_, calm && c.canConnect(), calm && !c.busy() && !c.state().is(kStateDisconnected),
                   modalDepth_ > 0,
                   {{"startupLaunch", startupArgument_},
                    {"startupAutoConnect", loginAutoConnect_ == true},
                    {"startupEnabled", loginItemEnabled_ == true},
                    {"startupSettingsValid", c.startupSettingsValid()},
                    {"initialized", !c.initializing()}});
}

void ClientScreen::modalOpened() {
  ++modalDepth_;
  updateDesktop();
}

void ClientScreen::modalClosed() {
  // Clamped at zero. An unmatched close cannot leave the depth at -1, which would let the next
  // prompt open with a depth of 0 and leave navigation unblocked.
  modalDepth_ = std::max(0, modalDepth_ - 1);
  updateDesktop();
}

void ClientScreen::showSnack(const QString& text) {
  // Cancelling the old timer first gives each new text its full four seconds, and an earlier timer
  // cannot hide it early.
  snackTimer_.cancel();
  snack_->setText(text);
  snack_->show();
  // The timer holds a guard to the label, so firing after the screen is gone does nothing.
  snackTimer_ = clock_.after(std::chrono::seconds(4), [snack = QPointer<QLabel>(snack_)] {
    if (snack) snack->hide();
  });
}

void ClientScreen::rebuild() {
  if (tornDown_) return;
  // Creates the editing pages on the first redraw after initialization ends.
  ensurePages();
  const ClientController& c = *controller_;
  progress_->setVisible(c.initializing());
  banner_->setVisible(!c.initializing() && c.message().has_value());
  bannerText_->setText(c.message() ? QString::fromStdString(*c.message()) : QString());
  stack_->setVisible(!c.initializing());
  const std::string shown = effectivePage();
  const auto at = std::find(kPageKeys.begin(), kPageKeys.end(), shown);
  // A key missing from kPageKeys gives an index one past the end, which setCurrentIndex ignores,
  // so the stack keeps its current page.
  stack_->setCurrentIndex(static_cast<int>(at - kPageKeys.begin()));

  static const std::array<const char*, 6> drawerKeys{"home", "servers", "pass", "account", "help", "about"};
  // Checks exactly the entry whose key is the page shown, the help and about entries included.
  for (std::size_t i = 0; i < drawerEntries_.size(); ++i) drawerEntries_[i]->setChecked(shown == drawerKeys[i]);
  loginSwitch_->setChecked(loginItemEnabled_.value_or(false));
  // Disabled while the login item state is unknown or while a startup change waits for the host.
  loginSwitch_->setEnabled(loginItemEnabled_.has_value() && !startupBusy_);
  autoConnectSwitch_->setChecked(loginAutoConnect_.value_or(false));
  // Auto-connect can change only when the login item is known to be on and the auto-connect value
  // is known.
  autoConnectSwitch_->setEnabled(loginItemEnabled_ == true && loginAutoConnect_.has_value() && !startupBusy_);
  retryStartup_->setVisible(!loginItemEnabled_.has_value());
  // Only a Windows host offers the Windows update entry.
  windowsLine_->setVisible(windows_ != nullptr);
  windowsUpdateTile_->setVisible(windows_ != nullptr);
  windowsUpdateTile_->setText(windowsUpdating_ ? QStringLiteral("업데이트 처리 중…") : QStringLiteral("업데이트 확인"));
  windowsUpdateTile_->setEnabled(!windowsUpdating_ && !c.busy());
  desktopMessageLabel_->setText(desktopMessage_);
  desktopMessageLabel_->setVisible(!desktopMessage_.isEmpty());
  updateTile_->setText(QStringLiteral("업데이트 확인\n현재 버전 ") + hostVersion_);
  automaticUpdatesSwitch_->setChecked(automaticUpdates_);
  // Enabled only when the host's last update state reported "available" as true.
  automaticUpdatesSwitch_->setEnabled(updateAvailable_);

  // Every existing page redraws on each rebuild. The account and pass pages exist only after
  // ensurePages.
  home_->refresh();
  servers_->refresh();
  about_->refresh();
  help_->refresh();
  if (account_) account_->refresh();
  if (pass_) pass_->refresh();
}

QCoro::Task<void> ClientScreen::desktopAction(std::string action) {
  // Tray actions are dropped during teardown and while a prompt is open.
  if (tornDown_ || modalDepth_ != 0) co_return;
  const QPointer<ClientScreen> self(this);
  const std::shared_ptr<ClientController> c = controller_;
  if (action == "back" || action == "forward") {
    historyMove(action == "back");
  } else if (action == "connect") {
    // The same conditions updateDesktop offers to the host, checked again because the host may act
    // on an older state.
    if (!c->canConnect()) co_return;
    // Shows the home page without a history entry before the connection starts.
    navigate("home", false);
    QCoro::Task<void> run = c->connect();
    co_await run;
  } else if (action == "disconnect") {
    if (c->initializing() || c->busy() || c->state().is(kStateDisconnected)) co_return;
    navigate("home", false);
    QCoro::Task<void> run = c->disconnect();
    co_await run;
  } else if (action == "pass" || action == "servers" || action == "account") {
    navigate(action);
  }
}

QCoro::Task<void> ClientScreen::initializeClient() {
  const QPointer<ClientScreen> self(this);
  // Local copies keep the controller and the host link alive across the awaits, even if the screen
  // goes.
  const std::shared_ptr<ClientController> c = controller_;
  const std::shared_ptr<NativeVpn> native = native_;
  QCoro::Task<void> initialize = c->initialize();
  co_await initialize;
  if (!alive(self)) co_return;
  // The startup switches are read only after the controller has initialized, and before the launch
  // check below needs them.
  QCoro::Task<void> startup = loadStartup();
  co_await startup;
  if (!alive(self)) co_return;
  updateDesktop();
  bool launch = false;
  // If asking for the launch flag throws, the run is treated as not a startup launch.
  try {
    QCoro::Task<bool> ask = native->startupLaunch();
    launch = co_await ask;
  } catch (...) {
    launch = false;
  }
  // Connects automatically only when this run was a startup launch and both switches were read as
  // on.
  if (!alive(self) || !launch || loginItemEnabled_ != true || loginAutoConnect_ != true) co_return;
  bool failed = false;
  try {
    // The controller calls this confirmation right before connecting. It captures the guard and
    // the host link, not the screen.
    QCoro::Task<void> run = c->connectAtStartup([self, native] { return confirmStartup(self, native); });
    co_await run;
  } catch (...) {
    failed = true;
  }
  // The failure message goes through the controller, so the banner shows it on the next rebuild.
  if (failed && alive(self)) {
    c->setMessage(kAutoConnectFailed);
    c->changed();
  }
}

QCoro::Task<void> ClientScreen::loadStartup() {
  if (!native_) co_return;
  const QPointer<ClientScreen> self(this);
  const std::shared_ptr<NativeVpn> native = native_;
  try {
    // Both values are asked in turn and stored only together. A throw from either keeps the
    // previous values and sets the desktop message.
    QCoro::Task<bool> askEnabled = native->startupEnabled();
    const bool enabled = co_await askEnabled;
    QCoro::Task<bool> askAuto = native->startupAutoConnect();
    const bool automatic = co_await askAuto;
    if (!alive(self)) co_return;
    loginItemEnabled_ = enabled;
    loginAutoConnect_ = automatic;
  } catch (...) {
    if (alive(self)) desktopMessage_ = QStringLiteral("자동 실행 설정을 확인하지 못했습니다.");
  }
  // Redraws in both cases, so the retry button and the message reflect the result.
  if (alive(self)) rebuild();
}

QCoro::Task<void> ClientScreen::changeStartup(bool value) {
  // One startup change at a time. startupBusy_ also disables both switches in rebuild().
  if (startupBusy_ || !native_) co_return;
  const QPointer<ClientScreen> self(this);
  const std::shared_ptr<NativeVpn> native = native_;
  startupBusy_ = true;
  desktopMessage_.clear();
  rebuild();
  try {
    QCoro::Task<void> set = native->setStartupEnabled(value);
    co_await set;
    if (alive(self)) {
      loginItemEnabled_ = value;
      // Turning the login item off also clears auto-connect locally, which rebuild() then shows as
      // off and disabled.
      if (!value) loginAutoConnect_ = false;
    }
  } catch (...) {
    if (alive(self)) desktopMessage_ = QStringLiteral("자동 실행 설정을 변경하지 못했습니다.");
  }
  // The busy flag is cleared only on a live screen. A screen that is gone has nothing left to
  // redraw.
  if (alive(self)) {
    startupBusy_ = false;
    rebuild();
  }
}

QCoro::Task<void> ClientScreen::changeStartupAutoConnect(bool value) {
  if (startupBusy_ || !native_ || loginItemEnabled_ != true) co_return;
  const ClientController& c = *controller_;
  // Turning auto-connect on needs an account, a saved server and readable settings. Turning it off
  // skips this check.
  if (value && (!c.settings()->hasAccount() || !c.settings()->server() || c.settingsUnreadable())) {
    desktopMessage_ = QStringLiteral("계정과 서버를 먼저 저장해 주세요.");
    rebuild();
    co_return;
  }
  const QPointer<ClientScreen> self(this);
  const std::shared_ptr<NativeVpn> native = native_;
  startupBusy_ = true;
  desktopMessage_.clear();
  rebuild();
  try {
    QCoro::Task<void> set = native->setStartupAutoConnect(value);
    co_await set;
    if (alive(self)) loginAutoConnect_ = value;
  } catch (...) {
    if (alive(self)) desktopMessage_ = QStringLiteral("자동 연결 설정을 변경하지 못했습니다.");
  }
  if (alive(self)) {
    startupBusy_ = false;
    rebuild();
  }
}

QCoro::Task<void> ClientScreen::loadAppleUpdate() {
  const QPointer<ClientScreen> self(this);
  const MethodResponse answer = co_await askHost(native_->channel(), "appleUpdateState");
  // Anything but a map is a failure, and a failure changes nothing.
  if (!alive(self) || !answer.isSuccess() || !answer.value().ifMap()) co_return;
  const EncodableMap* map = answer.value().ifMap();
  // A key that is missing or not a boolean reads as false.
  const auto flag = [map](const char* key) {
    const EncodableValue* v = map ? map->find(key) : nullptr;
    return v && v->ifBool() && *v->ifBool();
  };
  updateAvailable_ = flag("available");
  automaticUpdates_ = flag("automatic");
  const EncodableValue* version = map ? map->find("version") : nullptr;
  // A missing or empty version keeps the version shown before.
  if (version && version->ifString() && !version->ifString()->empty()) {
    hostVersion_ = QString::fromStdString(*version->ifString());
  }
  rebuild();
}

QCoro::Task<void> ClientScreen::checkAppleUpdate() {
  const QPointer<ClientScreen> self(this);
  const MethodResponse answer = co_await askHost(native_->channel(), "checkAppleUpdate");
  // Any answer other than true, errors included, shows the retry snack.
  if (alive(self) && !answeredTrue(answer)) {
    showSnack(QStringLiteral("업데이트 배포를 준비 중이거나 지금은 확인할 수 없습니다. 잠시 후 다시 시도해 주세요."));
  }
}

QCoro::Task<void> ClientScreen::setAppleAutomaticUpdates(bool value) {
  const QPointer<ClientScreen> self(this);
  const MethodResponse answer = co_await askHost(native_->channel(), "setAppleAutomaticUpdates", value);
  if (!alive(self)) co_return;
  if (!answeredTrue(answer)) {
    showSnack(QStringLiteral("자동 업데이트 설정을 저장하지 못했습니다."));
    co_return;
  }
  // After a stored change, the state is read again so the switch follows the host's value.
  QCoro::Task<void> reload = loadAppleUpdate();
  co_await reload;
}

QCoro::Task<void> ClientScreen::openDownloads() {
  const QPointer<ClientScreen> self(this);
  const MethodResponse answer = co_await askHost(native_->channel(), "openDownloads");
  // When the host cannot open the downloads page, the snack names the web host so the user can
  // open it by hand.
  if (alive(self) && !answeredTrue(answer)) {
    showSnack(QStringLiteral("브라우저에서 ") + QString::fromUtf8(KVR_WEB_HOST) +
              QStringLiteral("/downloads/를 열어 주세요."));
  }
}

QCoro::Task<void> ClientScreen::saveAccount(ClientSettings settings) {
  const QPointer<ClientScreen> self(this);
  const std::shared_ptr<ClientController> c = controller_;
  QCoro::Task<bool> save = c->save(std::move(settings));
  const bool stored = co_await save;
  // A stored save returns to the home page without a history entry. The reconnect prompt follows.
  if (stored && alive(self)) navigate("home", false);
  if (!alive(self)) co_return;
  // saved() itself returns at once for a failed save.
  QCoro::Task<void> prompt = saved(stored);
  co_await prompt;
}

QCoro::Task<void> ClientScreen::chooseServer(std::optional<std::string> hostname) {
  const QPointer<ClientScreen> self(this);
  const std::shared_ptr<ClientController> c = controller_;
  const ClientSettings& current = *c->settings();
  // A hostname pins that server and turns automatic choice off. nullopt only turns automatic
  // choice on.
  ClientSettings next = hostname ? current.copyWith({.server = *hostname, .automaticServer = false})
                                 : current.copyWith({.automaticServer = true});
  QCoro::Task<bool> save = c->save(std::move(next));
  const bool stored = co_await save;
  // Unlike saveAccount, this return to home is recorded, so back leads to the server list.
  if (stored && alive(self)) navigate("home");
}

QCoro::Task<void> ClientScreen::saved(bool result) {
  // Asks only after a successful save while the controller reports a connection.
  if (!result || tornDown_ || !controller_->connected()) co_return;
  const QPointer<ClientScreen> self(this);
  const std::shared_ptr<ClientController> c = controller_;
  // Raises the modal depth, which is lowered at the end only if the screen still exists.
  modalOpened();
  auto* dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("reconnectPrompt"));
  dialog->setWindowTitle(QStringLiteral("저장한 설정을 적용할까요?"));
  // Minimum width between 280 and 360 px: a 340 px screen gives max(280, 308) = 308, then min(360,
  // 308) = 308.
  dialog->setMinimumWidth(std::min(360, std::max(280, width() - 32)));
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(12);
  auto* title = plainLabel(QStringLiteral("저장한 설정을 적용할까요?"), dialog);
  title->setObjectName(QStringLiteral("promptTitle"));
  QFont heading = title->font();
  heading.setBold(true);
  heading.setPointSizeF(heading.pointSizeF() * 1.3);
  title->setFont(heading);
  layout->addWidget(title);
  layout->addWidget(plainLabel(QStringLiteral("지금 재연결하면 현재 VPN을 해제한 뒤 새 설정으로 연결합니다."), dialog));
  auto* buttons = new QHBoxLayout;
  auto* later = flatButton(QStringLiteral("다음 연결에 적용"), dialog);
  later->setObjectName(QStringLiteral("applyLater"));
  auto* now = new QPushButton(QStringLiteral("지금 재연결"), dialog);
  now->setObjectName(QStringLiteral("reconnectNow"));
  now->setProperty("filled", true);
  buttons->addStretch(1);
  buttons->addWidget(later);
  buttons->addWidget(now);
  layout->addLayout(buttons);
  // 1 answers "later", 2 "now"; closing the dialog otherwise answers nothing.
  QObject::connect(later, &QPushButton::clicked, dialog, [dialog] { dialog->done(1); });
  QObject::connect(now, &QPushButton::clicked, dialog, [dialog] { dialog->done(2); });
  // Deleted only after the wait; a screen that goes first deletes it and so
  // ends the wait without an answer.
  dialog->open();
  // The answer is 1 for later, 2 for now, or empty when the dialog is destroyed without an answer.
  DialogAnswer finished(dialog);
  const std::optional<int> answer = co_await finished;
  // A screen that went first has deleted the dialog in its destructor, so neither the dialog nor
  // the depth is touched.
  if (!alive(self)) co_return;
  dialog->deleteLater();
  modalClosed();
  // Only answer 2 reconnects. Later or no answer leaves the connection as it is.
  if (answer == 2) {
    QCoro::Task<void> reconnect = c->connect(true);
    co_await reconnect;
  }
}

// The screen as the Windows update flow sees it. Lives as long as one run
// of the flow; every call after a wait finds the screen through a guard.
class WindowsUpdateSide final : public WindowsUpdateScreen {
 public:
  // Copies the controller and the Windows settings, so the flow can still use them after the
  // screen is gone.
  explicit WindowsUpdateSide(ClientScreen* screen)
      : screen_(screen), controller_(screen->controller_), windows_(screen->windows_) {}

  bool hasWindows() const override { return windows_ != nullptr; }
  // False once the screen is gone, since there is no flag left to read.
  bool windowsUpdating() const override { return shown() && screen_->windowsUpdating_; }
  void setWindowsUpdating(bool updating) override {
    if (!shown()) return;
    screen_->windowsUpdating_ = updating;
    screen_->rebuild();
  }
  void setDesktopMessage(const QString& message) override {
    if (!shown()) return;
    screen_->desktopMessage_ = message;
    screen_->rebuild();
  }
  bool controllerBusy() const override { return controller_->busy(); }
  // Goes through the controller, whose changed() redraws every listener.
  void setControllerBusy(bool busy) override {
    controller_->setBusy(busy);
    controller_->changed();
  }

  QCoro::Task<bool> confirmWindowsUpdate(QString title, QString text) override {
    // With no screen there is nobody to ask, so the answer is no.
    if (!shown()) co_return false;
    const QPointer<ClientScreen> self(screen_);
    // Paired with modalClosed below, which runs only if the screen is still alive.
    screen_->modalOpened();
    auto* dialog = new QDialog(screen_);
    dialog->setObjectName(QStringLiteral("windowsUpdatePrompt"));
    dialog->setWindowTitle(title);
    dialog->setMinimumWidth(std::min(360, std::max(280, screen_->width() - 32)));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(12);
    auto* heading = plainLabel(title, dialog);
    heading->setObjectName(QStringLiteral("promptTitle"));
    QFont font = heading->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.3);
    heading->setFont(font);
    layout->addWidget(heading);
    layout->addWidget(plainLabel(text, dialog));
    auto* buttons = new QHBoxLayout;
    auto* later = flatButton(QStringLiteral("나중에"), dialog);
    later->setObjectName(QStringLiteral("updateLater"));
    auto* install = new QPushButton(QStringLiteral("다운로드 및 설치"), dialog);
    install->setObjectName(QStringLiteral("updateInstall"));
    install->setProperty("filled", true);
    buttons->addStretch(1);
    buttons->addWidget(later);
    buttons->addWidget(install);
    layout->addLayout(buttons);
    // 2 answers "install"; any other way of closing answers "later".
    QObject::connect(later, &QPushButton::clicked, dialog, [dialog] { dialog->done(1); });
    QObject::connect(install, &QPushButton::clicked, dialog, [dialog] { dialog->done(2); });
    // Deleted only after the wait, as the reconnect prompt.
    dialog->open();
    DialogAnswer finished(dialog);
    const std::optional<int> answer = co_await finished;
    // A screen destroyed during the wait has already deleted the dialog.
    if (!ClientScreen::alive(self)) co_return false;
    dialog->deleteLater();
    screen_->modalClosed();
    // Only the install button's 2 counts as yes. Later or closing the dialog gives false.
    co_return answer == 2;
  }

  QCoro::Task<void> installWindowsUpdate(WindowsRelease release, QByteArray installer) override {
    // Uses the Windows settings held by this side, without going through the screen.
    QCoro::Task<void> install = windows_->installWindowsUpdate(std::move(release), std::move(installer));
    co_await install;
  }

 private:
  // Every call that touches the screen goes through this check.
  bool shown() const { return ClientScreen::alive(screen_); }

  QPointer<ClientScreen> screen_;
  std::shared_ptr<ClientController> controller_;
  std::shared_ptr<WindowsDesktopSettings> windows_;
};

QCoro::Task<void> ClientScreen::checkWindowsUpdate() {
  if (!windows_ || tornDown_) co_return;
  // The side is owned by this frame until the flow ends, so the flow's raw pointer stays valid for
  // the whole run.
  auto side = std::make_unique<WindowsUpdateSide>(this);
  QCoro::Task<void> flow =
      kvr::client::checkWindowsUpdate(side.get(), QPointer<QObject>(this), updateAccess_, &clock_);
  co_await flow;
}

}  // namespace kvr::client
