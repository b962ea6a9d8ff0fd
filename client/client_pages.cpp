/*
 * Builds the client screen's pages (home, server list, help and about, account, VPN pass) as Qt
 * widgets that read the ClientController through the ClientScreen and bring their widgets up to
 * date in refresh(). Presses start controller, screen or page coroutines through detached(), which
 * swallows their failures, so no page awaits them; operations that must tell the user about a
 * failure set the controller's message themselves. Each refresh() compares what it last showed
 * (state, server numbers, stale ids, list version, cached item properties) so that costly steps
 * such as repainting icons or clearing lists run only on change. PassPage keeps its own draft of
 * the China option and the excluded ids until save() hands them to the controller.
 */
#include "client/client_pages.h"

#include <QApplication>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <dlfcn.h>

#include <kelvora/build_settings.h>

#include "client/client_screen.h"
#include "client/client_widgets.h"

namespace kvr::client {
namespace {

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Plain text, so names and texts from the host or the settings are never read as rich-text
  // markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QLabel* title(const QString& text, QWidget* parent) {
  QLabel* label = plainLabel(text, parent);
  QFont font = label->font();
  // Titles are 1.4 times the inherited point size, e.g. 10 pt becomes 14 pt, and bold.
  font.setPointSizeF(font.pointSizeF() * 1.4);
  font.setBold(true);
  label->setFont(font);
  return label;
}

QPushButton* flatButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  // The "flat" property is only a hook for the style sheet's selectors.
  button->setProperty("flat", true);
  return button;
}

QPushButton* flatButton(const QString& text, Glyph glyph, QWidget* parent) {
  QPushButton* button = flatButton(text, parent);
  button->setIcon(glyphIcon(glyph));
  button->setIconSize(QSize(20, 20));
  return button;
}

// A tile that leads to another page: icon, title and a chevron at the right.
QPushButton* linkTile(const QString& text, Glyph glyph, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  // A layout inside the button puts a stretch before the chevron, pushing it to the right edge
  // with a 10 px margin while the icon and text stay on the left.
  button->setProperty("row", true);
  button->setIcon(glyphIcon(glyph, theme::muted));
  button->setIconSize(QSize(22, 22));
  auto* chevron = new QLabel(button);
  chevron->setTextFormat(Qt::PlainText);
  chevron->setPixmap(glyphPixmap(Glyph::chevron, theme::muted, 20, button->devicePixelRatioF()));
  // The chevron lets mouse events through, so a click on it still presses the button.
  chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* layout = new QHBoxLayout(button);
  layout->setContentsMargins(0, 0, 10, 0);
  layout->addStretch(1);
  layout->addWidget(chevron);
  return button;
}

// Presses on Enter and Return in a list: the list's own answer to them is
// the activation that a double click also gives.
class EnterFilter final : public QObject {
 public:
  EnterFilter(QObject* parent, std::function<void()> onEnter) : QObject(parent), onEnter_(std::move(onEnter)) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    // Every event but Enter and Return passes through untouched.
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
    onEnter_();
    // Returning true consumes the key, so the list's own activation does not also run after
    // onEnter_.
    return true;
  }

 private:
  std::function<void()> onEnter_;
};

// Keeps the current row of a list that does not scroll itself in view of the
// scroll area around it.
void followCurrentRow(QListWidget* list, QScrollArea* scroll) {
  // The list is the context object, so the connection ends when the list is destroyed.
  QObject::connect(list, &QListWidget::currentRowChanged, list, [list, scroll](int row) {
    // Row -1 comes while the list is empty or cleared; nothing is scrolled then.
    if (row < 0 || !scroll->widget()) return;
    const QRect rect = list->visualItemRect(list->item(row));
    const QPoint centre = list->viewport()->mapTo(scroll->widget(), rect.center());
    // The row's centre is mapped from the list's viewport into the scroll area's content widget;
    // the vertical margin of half the row height plus 8 keeps the whole row and 8 px beside it in
    // view, e.g. a 40 px row gets a 28 px margin around its centre.
    scroll->ensureVisible(centre.x(), centre.y(), 0, rect.height() / 2 + 8);
  });
}

// The scroll area that holds a page, if any.
QScrollArea* enclosingScroll(QWidget* widget) {
  // Walks up the parent chain and returns the nearest scroll area, or null when the widget is not
  // yet inside one.
  for (QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* scroll = qobject_cast<QScrollArea*>(w)) return scroll;
  }
  return nullptr;
}

QIcon radioIcon(bool on) { return on ? glyphIcon(Glyph::radioOn, theme::seed, 22) : glyphIcon(Glyph::radioOff, theme::muted, 22); }

// Fits a list that does not scroll itself to its rows.
void fitToRows(QListWidget* list) {
  // An empty list collapses to zero height instead of keeping a blank gap.
  const int rows = list->count();
  if (rows == 0) {
    list->setFixedHeight(0);
    return;
  }
  const int row = list->sizeHintForRow(0);
  // Every row is taken to be as tall as row 0; e.g. 3 rows with a 40 px hint, spacing 2 and no
  // frame give 3 * (40 + 4) + 0 + 4 = 136 px.
  list->setFixedHeight(rows * (row + list->spacing() * 2) + 2 * list->frameWidth() + 4);
}

// Fits the list again once its style sheet gives its rows their real height.
class RowFitter final : public QObject {
 public:
  // Parented to the list, so the filter is deleted together with it.
  explicit RowFitter(QListWidget* list) : QObject(list), list_(list) { list->installEventFilter(this); }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    // Show, style changes and polish are the moments when the row height from the style sheet can
    // first be known or change.
    if (event->type() == QEvent::Show || event->type() == QEvent::StyleChange || event->type() == QEvent::Polish) {
      fitToRows(list_);
    }
    // Never consumes an event; the list still handles all of them.
    return false;
  }

 private:
  QListWidget* list_;
};

QPushButton* filledButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  // The "filled" property selects the style sheet's filled look; 40 px is only a minimum, the home
  // page raises it.
  button->setProperty("filled", true);
  button->setMinimumHeight(40);
  return button;
}

// Runs a page operation nobody awaits; nothing escapes.
QCoro::Task<void> detached(QCoro::Task<void> task) {
  // A failure is lost here, so each operation started this way reports its own errors, as loadApps
  // and addApplication do through the controller's message.
  try {
    co_await task;
  } catch (...) {
  }
}

// The folder of the licence texts shipped beside the library.
QString licenceFolder() {
  Dl_info info{};
  // dladdr finds the shared object that holds applicationLabel; the licence folder is resolved
  // beside that file, and an empty path comes back when the lookup fails or gives no file name.
  if (dladdr(reinterpret_cast<void*>(&applicationLabel), &info) == 0 || !info.dli_fname) return {};
  return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).dir().filePath(QStringLiteral("assets/licenses"));
}

}  // namespace

QString applicationLabel(const std::string& id) {
  constexpr std::string_view prefix = "exe-sha256:";
  // A prefixed id carries 64 characters after the 11-character prefix and a colon at index 75;
  // only the text after that colon is shown, e.g. the prefix, 64 characters, ":" and "Tool.exe"
  // show "Tool.exe". Size above 76 ensures that text is not empty; any other id is shown whole.
  if (id.starts_with(prefix) && id.size() > 76 && id[75] == ':') return QString::fromStdString(id.substr(76));
  return QString::fromStdString(id);
}

// ---------------------------------------------------------------- home

HomePage::HomePage(ClientScreen* screen) : QWidget(screen), screen_(screen) {
  // Object names are what the style sheet and lookups of these widgets match on.
  setObjectName(QStringLiteral("homePage"));
  auto* layout = new QVBoxLayout(this);
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("card"));
  auto* c = new QVBoxLayout(card);
  c->setContentsMargins(20, 20, 20, 16);
  badge = new QLabel(card);
  badge->setTextFormat(Qt::PlainText);
  badge->setObjectName(QStringLiteral("stateBadge"));
  badge->setAlignment(Qt::AlignCenter);
  badge->setFixedSize(96, 96);
  c->addWidget(badge, 0, Qt::AlignHCenter);
  stateLabel = title({}, card);
  stateLabel->setObjectName(QStringLiteral("stateText"));
  stateLabel->setAlignment(Qt::AlignHCenter);
  stateLabel->setAccessibleDescription(QStringLiteral("live"));
  lineLabel = plainLabel({}, card);
  lineLabel->setAlignment(Qt::AlignHCenter);
  lineLabel->setProperty("muted", true);
  detailLabel = plainLabel({}, card);
  detailLabel->setAlignment(Qt::AlignHCenter);
  detailLabel->setProperty("muted", true);
  serverButton = linkTile({}, Glyph::dns, card);
  serverButton->setObjectName(QStringLiteral("serverButton"));
  reasonLabel = plainLabel({}, card);
  // The notice is always built; refresh() shows it only while the controller reports its settings
  // unreadable.
  unreadableLabel = plainLabel(
      QStringLiteral("계정 정보 보호를 위해 연결을 중지했습니다. 기기 잠금을 해제한 뒤 다시 열어 주세요."), card);
  unreadableLabel->setObjectName(QStringLiteral("unreadableNotice"));
  c->addWidget(stateLabel);
  c->addWidget(lineLabel);
  c->addWidget(detailLabel);
  c->addSpacing(12);
  QLabel* chosen = plainLabel(QStringLiteral("선택한 서버"), card);
  chosen->setProperty("muted", true);
  c->addWidget(chosen);
  c->addWidget(serverButton);
  c->addWidget(reasonLabel);
  c->addWidget(unreadableLabel);
  layout->addWidget(card);
  layout->addStretch(1);
  connectButton = filledButton({}, this);
  connectButton->setObjectName(QStringLiteral("connectButton"));
  connectButton->setMinimumHeight(48);
  connectButton->setIconSize(QSize(22, 22));
  layout->addWidget(connectButton);
  // The server tile leads to the server list page; nothing happens once the screen is gone.
  QObject::connect(serverButton, &QPushButton::clicked, this, [this] {
    if (screen_) screen_->navigate("servers");
  });
  QObject::connect(connectButton, &QPushButton::clicked, this, [this] { press(); });
}

void HomePage::refresh() {
  if (!screen_) return;
  const ClientController& c = screen_->controller();
  const TunnelState& state = c.state();
  stateLabel->setText(screen_->stateText());
  // The badge and heading colour are redrawn only when the state differs from the one last drawn.
  if (state.state != shownState_) {
    // The state's form: a round badge with its glyph, and the heading in its colour.
    const StateLook look = stateLook(state.state);
    const qreal ratio = devicePixelRatioF();
    // The pixmap is made in device pixels and tagged with the ratio, so drawing in 96 logical
    // units stays sharp, e.g. ratio 1.5 gives a 144 px pixmap; the 48 unit glyph at offset 24 sits
    // in the centre.
    QPixmap disc(qRound(96 * ratio), qRound(96 * ratio));
    disc.setDevicePixelRatio(ratio);
    disc.fill(Qt::transparent);
    {
      QPainter painter(&disc);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(Qt::NoPen);
      painter.setBrush(look.tint);
      painter.drawEllipse(QRectF(0, 0, 96, 96));
      painter.drawPixmap(QPointF(24, 24), glyphPixmap(look.glyph, look.color, 48, ratio));
    }
    badge->setPixmap(disc);
    QPalette palette = stateLabel->palette();
    // A muted state colour would be too faint for the heading, so the normal text colour takes its
    // place there.
    palette.setColor(QPalette::WindowText, look.color == theme::muted ? theme::text : look.color);
    stateLabel->setPalette(palette);
    // The same colour is also set through a style sheet, which Qt applies over the palette when a
    // style sheet styles the label.
    stateLabel->setStyleSheet(QStringLiteral("color: %1;").arg(palette.color(QPalette::WindowText).name()));
    shownState_ = state.state;
  }
  // Any state other than these three, disconnected included, gets the prompt to check the server
  // and connect.
  if (state.is(kStateConnected)) {
    lineLabel->setText(QStringLiteral("VPN에 연결되어 있습니다."));
  } else if (state.is(kStateConnecting)) {
    lineLabel->setText(QStringLiteral("서버 연결을 진행하고 있습니다."));
  } else if (state.is(kStateDisconnecting)) {
    lineLabel->setText(QStringLiteral("연결을 안전하게 해제하고 있습니다."));
  } else {
    lineLabel->setText(QStringLiteral("서버를 확인하고 연결하세요."));
  }
  // The detail line is hidden, not left blank, when the state carries none.
  detailLabel->setText(state.detail ? QString::fromStdString(*state.detail) : QString());
  detailLabel->setVisible(state.detail.has_value());
  serverButton->setText(screen_->serverLabel());
  reasonLabel->setText(QString::fromStdString(c.capabilities().reason));
  // The capability reason is shown only when IKEv2 is unavailable.
  reasonLabel->setVisible(!c.capabilities().ikev2);
  unreadableLabel->setVisible(c.settingsUnreadable());

  // stops ends false only for the busy row and the disconnected row; cancelling, disconnecting and
  // every other state give the red stop outline.
  bool stops = true;
  if (c.canCancelConnection()) {
    connectButton->setText(QStringLiteral("연결 취소"));
    connectButton->setEnabled(true);
  } else if (c.busy()) {
    connectButton->setText(QStringLiteral("처리 중…"));
    connectButton->setEnabled(false);
    stops = false;
  } else if (state.is(kStateDisconnected)) {
    connectButton->setText(QStringLiteral("VPN 연결"));
    connectButton->setEnabled(c.canConnect());
    stops = false;
  } else if (state.is(kStateDisconnecting)) {
    connectButton->setText(QStringLiteral("연결 해제 중…"));
    connectButton->setEnabled(true);
  } else {
    connectButton->setText(QStringLiteral("연결 해제"));
    connectButton->setEnabled(true);
  }
  // The power icon in the label's colour; a press that stops the tunnel is outlined in red.
  const QString tone = stops ? QStringLiteral("stop") : QString();
  // The property, icon and polish are touched only when the tone changes or no icon exists yet;
  // unpolish and polish make the style sheet read the new "tone" value.
  if (connectButton->property("tone").toString() != tone || connectButton->icon().isNull()) {
    connectButton->setProperty("tone", tone);
    connectButton->setIcon(glyphIcon(Glyph::power, stops ? theme::error : QColor(Qt::white)));
    connectButton->style()->unpolish(connectButton);
    connectButton->style()->polish(connectButton);
  }
}

void HomePage::press() {
  if (!screen_) return;
  // The shared controller keeps the controller alive while the detached operation runs, even if
  // the screen goes away.
  const std::shared_ptr<ClientController> c = screen_->sharedController();
  // The same rows as refresh(): cancel, busy, connect, disconnect.
  if (c->canCancelConnection()) {
    detached(c->disconnect());
  } else if (c->busy()) {
    // A press while busy does nothing, matching the disabled button of that row.
    return;
  } else if (c->state().is(kStateDisconnected)) {
    if (c->canConnect()) detached(c->connect());
  } else {
    // Covers disconnecting as well, so a press on the enabled disconnecting button asks for the
    // disconnect again.
    detached(c->disconnect());
  }
}

// ---------------------------------------------------------------- servers

ServersPage::ServersPage(ClientScreen* screen) : QWidget(screen), screen_(screen) {
  setObjectName(QStringLiteral("serversPage"));
  auto* layout = new QVBoxLayout(this);
  auto* header = new QHBoxLayout;
  header->addWidget(title(QStringLiteral("서버 목록"), this), 1);
  refreshButton = flatButton({}, Glyph::refresh, this);
  refreshButton->setObjectName(QStringLiteral("refreshServers"));
  header->addWidget(refreshButton);
  layout->addLayout(header);
  automaticEntry = new QPushButton(this);
  automaticEntry->setProperty("row", true);
  automaticEntry->setIconSize(QSize(22, 22));
  automaticEntry->setObjectName(QStringLiteral("automaticServer"));
  layout->addWidget(automaticEntry);
  emptyLabel = plainLabel(QStringLiteral("서버 목록이 없습니다. 새로고침해 주세요."), this);
  emptyLabel->setAlignment(Qt::AlignCenter);
  layout->addWidget(emptyLabel);
  // The list has no scroll bars of its own: its height is fitted to its rows and the scroll area
  // around the page scrolls it.
  list = new QListWidget(this);
  list->setObjectName(QStringLiteral("serverList"));
  list->setUniformItemSizes(true);
  list->setIconSize(QSize(22, 22));
  list->setFrameShape(QFrame::NoFrame);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // No selection is drawn, but the current row still moves with the keys, which Enter and
  // followCurrentRow rely on.
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setFocusPolicy(Qt::StrongFocus);
  list->setSpacing(2);
  new RowFitter(list);
  layout->addWidget(list);
  layout->addStretch(1);
  list->installEventFilter(new EnterFilter(list, [this] {
    QListWidgetItem* item = list->currentItem();
    if (!screen_ || !item || !(item->flags() & Qt::ItemIsEnabled)) return;
    // The hostname kept under Qt::UserRole identifies the server; disabled rows are ignored, as
    // with a click.
    detached(screen_->chooseServer(item->data(Qt::UserRole).toString().toStdString()));
  }));
  QObject::connect(refreshButton, &QPushButton::clicked, this, [this] {
    if (screen_) detached(screen_->sharedController()->refreshServers());
  });
  QObject::connect(automaticEntry, &QPushButton::clicked, this, [this] {
    // None chooses the automatic server.
    if (screen_) detached(screen_->chooseServer(std::nullopt));
  });
  QObject::connect(list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    if (!screen_ || !(item->flags() & Qt::ItemIsEnabled)) return;
    detached(screen_->chooseServer(item->data(Qt::UserRole).toString().toStdString()));
  });
}

void ServersPage::refresh() {
  if (!screen_) return;
  const ClientController& c = screen_->controller();
  // The controller's settings are dereferenced without a check, so they are expected to exist
  // whenever the page refreshes.
  const ClientSettings& settings = *c.settings();
  refreshButton->setText(c.loadingServers() ? QStringLiteral("불러오는 중") : QStringLiteral("새로고침"));
  refreshButton->setEnabled(!c.loadingServers());
  // Servers can be chosen only with an account and while the controller is not busy.
  const bool enabled = !c.busy() && settings.hasAccount();
  automaticEntry->setText(QStringLiteral("자동"));
  // The radio icon and repolish run only when the automatic choice changes, or before the entry
  // has an icon.
  if (automaticEntry->property("chosen").toBool() != settings.automaticServer() || automaticEntry->icon().isNull()) {
    automaticEntry->setProperty("chosen", settings.automaticServer());
    automaticEntry->setIcon(radioIcon(settings.automaticServer()));
    automaticEntry->style()->unpolish(automaticEntry);
    automaticEntry->style()->polish(automaticEntry);
  }
  automaticEntry->setEnabled(enabled);
  emptyLabel->setVisible(c.servers().empty());
  list->setVisible(!c.servers().empty());

  std::vector<int> numbers;
  for (const Server& server : c.servers()) numbers.push_back(server.number);
  // The list is rebuilt only when the sequence of server numbers changes; otherwise the loop below
  // only updates names, ticks and flags on the existing rows.
  if (numbers != shown_) {
    list->clear();
    for (const Server& server : c.servers()) {
      auto* item = new QListWidgetItem(list);
      item->setData(Qt::UserRole, QString::fromStdString(server.hostname));
    }
    shown_ = numbers;
    fitToRows(list);
    // The enclosing scroll area is looked up here, where the page may already sit in one, and the
    // follow connection is made at most once, so repeated rebuilds add no duplicate connections.
    if (QScrollArea* scroll = enclosingScroll(this); scroll && !following_) {
      followCurrentRow(list, scroll);
      following_ = true;
    }
  }
  for (int i = 0; i < list->count(); ++i) {
    QListWidgetItem* item = list->item(i);
    // Index i fits c.servers() because the rows were rebuilt whenever the server numbers, and so
    // their count, changed.
    const Server& server = c.servers()[static_cast<std::size_t>(i)];
    // A server is chosen only when automatic selection is off and the stored server equals its
    // hostname.
    const bool chosen = !settings.automaticServer() && settings.server() == server.hostname;
    item->setText(QString::fromStdString(server.name));
    // Qt::UserRole + 1 caches 1 for unchosen and 2 for chosen, so the icon and font change only
    // when the choice does; a new row holds no value there and is always set the first time.
    if (item->data(Qt::UserRole + 1).toInt() != (chosen ? 2 : 1)) {
      item->setData(Qt::UserRole + 1, chosen ? 2 : 1);
      item->setIcon(radioIcon(chosen));
      QFont font = list->font();
      font.setBold(chosen);
      item->setFont(font);
    }
    // Disabled rows get no flags at all, which the click and Enter handlers check before choosing.
    item->setFlags(enabled ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags);
  }
}

// ---------------------------------------------------------------- help and about

InfoPage::InfoPage(ClientScreen* screen, Kind kind) : QWidget(screen), screen_(screen), kind_(kind) {
  auto* layout = new QVBoxLayout(this);
  // The web host comes from the build settings and is only shown as text.
  const QString webHost = QString::fromUtf8(KVR_WEB_HOST);
  if (kind == Kind::help) {
    setObjectName(QStringLiteral("helpPage"));
    layout->addWidget(title(QStringLiteral("연결이 어렵다면"), this));
    layout->addWidget(
        plainLabel(QStringLiteral("인터넷 연결을 확인한 뒤, 발급받은 VPN 계정과 선택한 서버를 확인해 주세요."), this));
    auto* account = linkTile(QStringLiteral("계정 확인"), Glyph::person, this);
    account->setObjectName(QStringLiteral("helpAccount"));
    auto* servers = linkTile(QStringLiteral("서버 확인"), Glyph::dns, this);
    servers->setObjectName(QStringLiteral("helpServers"));
    layout->addWidget(account);
    layout->addWidget(servers);
    QObject::connect(account, &QPushButton::clicked, this, [this] {
      if (screen_) screen_->navigate("account");
    });
    QObject::connect(servers, &QPushButton::clicked, this, [this] {
      if (screen_) screen_->navigate("servers");
    });
    QLabel* support =
        plainLabel(QStringLiteral("추가 도움이 필요하면 ") + webHost + QStringLiteral(" 홈페이지의 고객지원을 이용해 주세요."), this);
    // The support text can be selected with the mouse for copying, but it holds no link.
    support->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(support);
  } else {
    setObjectName(QStringLiteral("aboutPage"));
    layout->addWidget(title(QStringLiteral("Kelvora"), this));
    layout->addWidget(plainLabel(
        QStringLiteral("기존 켈보라 VPN 계정으로 이용하는 IKEv2 접속기입니다. 홈페이지 로그인은 필요하지 않습니다."), this));
    layout->addWidget(plainLabel(QStringLiteral("서버 인증서는 시스템 신뢰 저장소와 선택한 서버 주소로 검증합니다. "
                                                "계정은 기기의 보안 저장소에 보관하며 서버 목록 API로 보내지 않습니다."),
                                 this));
    reasonLabel = plainLabel({}, this);
    versionLabel = plainLabel({}, this);
    layout->addWidget(reasonLabel);
    layout->addWidget(versionLabel);
    auto* downloads = flatButton(QStringLiteral("공식 다운로드·업데이트 안내"), Glyph::openInNew, this);
    downloads->setObjectName(QStringLiteral("openDownloads"));
    layout->addWidget(downloads);
    QObject::connect(downloads, &QPushButton::clicked, this, [this] {
      if (screen_) detached(screen_->openDownloads());
    });
    auto* licenceButton = flatButton(QStringLiteral("오픈소스 라이선스"), this);
    licenceButton->setObjectName(QStringLiteral("licences"));
    layout->addWidget(licenceButton);
    licences = new QWidget(this);
    licences->setObjectName(QStringLiteral("licenceList"));
    auto* l = new QVBoxLayout(licences);
    l->addWidget(plainLabel(QStringLiteral("Kelvora 0.1.3"), licences));
    const QDir folder(licenceFolder());
    // Each package's text is read from "<package>.txt" in the licence folder once, at
    // construction; a file that cannot be opened leaves an empty label.
    for (const char* package : {"strongswan", "openssl"}) {
      l->addWidget(title(QString::fromLatin1(package), licences));
      QFile file(folder.filePath(QString::fromLatin1(package) + QStringLiteral(".txt")));
      QLabel* text = plainLabel(file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString(), licences);
      text->setTextInteractionFlags(Qt::TextSelectableByMouse);
      l->addWidget(text);
    }
    licences->hide();
    layout->addWidget(licences);
    // The licence button only toggles the visibility of the texts already loaded.
    QObject::connect(licenceButton, &QPushButton::clicked, this, [this] { licences->setVisible(!licences->isVisible()); });
  }
  layout->addStretch(1);
}

void InfoPage::refresh() {
  // Only the about page has anything that changes; the help page stays as built.
  if (!screen_ || kind_ != Kind::about) return;
  reasonLabel->setText(QStringLiteral("이 플랫폼의 VPN 패스 지원: ") +
                       QString::fromStdString(screen_->controller().capabilities().reason));
  versionLabel->setText(QStringLiteral("버전 ") + screen_->hostVersion());
}

// ---------------------------------------------------------------- account

AccountPage::AccountPage(ClientScreen* screen) : QWidget(screen), screen_(screen) {
  setObjectName(QStringLiteral("accountPage"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(title(QStringLiteral("계정 설정"), this));
  layout->addWidget(plainLabel(
      QStringLiteral("기존 VPN 아이디와 비밀번호를 입력하세요. 저장할 때만 기기의 보안 저장소에 반영합니다."), this));
  // The fields are filled from the settings once, at construction; refresh() never reloads them,
  // so typed text survives refreshes.
  const ClientSettings& settings = *screen->controller().settings();
  usernameLabel = plainLabel(QStringLiteral("VPN 아이디"), this);
  usernameLabel->setProperty("fieldLabel", true);
  layout->addWidget(usernameLabel);
  username = new QLineEdit(QString::fromStdString(settings.username()), this);
  username->setObjectName(QStringLiteral("username"));
  username->setAccessibleName(QStringLiteral("VPN 아이디"));
  layout->addWidget(username);
  usernameError = plainLabel(QStringLiteral("아이디를 확인해 주세요."), this);
  usernameError->setObjectName(QStringLiteral("usernameError"));
  usernameError->setProperty("error", true);
  usernameError->hide();
  layout->addWidget(usernameError);
  passwordLabel = plainLabel(QStringLiteral("VPN 비밀번호"), this);
  passwordLabel->setProperty("fieldLabel", true);
  layout->addWidget(passwordLabel);
  auto* passwordRow = new QHBoxLayout;
  password = new QLineEdit(QString::fromStdString(settings.password()), this);
  password->setObjectName(QStringLiteral("password"));
  password->setAccessibleName(QStringLiteral("VPN 비밀번호"));
  password->setEchoMode(QLineEdit::Password);
  // The hints ask input methods not to predict, learn or capitalise the password.
  password->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  reveal = flatButton({}, this);
  reveal->setObjectName(QStringLiteral("revealPassword"));
  reveal->setIconSize(QSize(22, 22));
  passwordRow->addWidget(password, 1);
  passwordRow->addWidget(reveal);
  layout->addLayout(passwordRow);
  passwordError = plainLabel(QStringLiteral("비밀번호를 확인해 주세요."), this);
  passwordError->setObjectName(QStringLiteral("passwordError"));
  passwordError->setProperty("error", true);
  passwordError->hide();
  layout->addWidget(passwordError);
  saveButton = filledButton(QStringLiteral("저장하고 시작"), this);
  saveButton->setObjectName(QStringLiteral("saveAccount"));
  layout->addWidget(saveButton);
  layout->addStretch(1);
  // Return in the user name field only moves the focus to the password; Return there submits.
  QObject::connect(username, &QLineEdit::returnPressed, password, [this] { password->setFocus(); });
  QObject::connect(password, &QLineEdit::returnPressed, this, [this] { submit(); });
  QObject::connect(reveal, &QPushButton::clicked, this, [this] {
    // The reveal button only flips the flag; refresh() applies the echo mode and icon.
    obscure_ = !obscure_;
    refresh();
  });
  QObject::connect(saveButton, &QPushButton::clicked, this, [this] { submit(); });
}

void AccountPage::refresh() {
  if (!screen_) return;
  const ClientController& c = screen_->controller();
  // Editing and saving are blocked while the controller is busy or its settings cannot be read.
  const bool disabled = c.busy() || c.settingsUnreadable();
  username->setEnabled(!disabled);
  password->setEnabled(!disabled);
  usernameLabel->setEnabled(!disabled);
  passwordLabel->setEnabled(!disabled);
  reveal->setEnabled(!disabled);
  saveButton->setEnabled(!disabled);
  password->setEchoMode(obscure_ ? QLineEdit::Password : QLineEdit::Normal);
  // The "obscure" property caches 1 or 2 so the icon is replaced only when the mode changes; an
  // unset property reads 0, so the first refresh always sets it.
  if (reveal->property("obscure").toInt() != (obscure_ ? 2 : 1)) {
    reveal->setProperty("obscure", obscure_ ? 2 : 1);
    reveal->setIcon(glyphIcon(obscure_ ? Glyph::visibility : Glyph::visibilityOff, theme::muted, 22));
  }
  reveal->setToolTip(obscure_ ? QStringLiteral("비밀번호 보기") : QStringLiteral("비밀번호 숨기기"));
  reveal->setAccessibleName(reveal->toolTip());
}

void AccountPage::submit() {
  // Checking the save button keeps Return in the password field from saving while the page is
  // disabled.
  if (!screen_ || !saveButton->isEnabled()) return;
  const std::string user = username->text().toStdString();
  const std::string secret = password->text().toStdString();
  const bool userOk = validCredential(user, true);
  const bool secretOk = validCredential(secret);
  // Both fields are checked and marked together, so the user sees every invalid field at once.
  usernameError->setVisible(!userOk);
  passwordError->setVisible(!secretOk);
  if (!userOk || !secretOk) return;
  // Only the user name and password change in the copied settings; the rest are kept.
  ClientSettings next = screen_->controller().settings()->copyWith({.username = user, .password = secret});
  detached(screen_->saveAccount(std::move(next)));
}

// ---------------------------------------------------------------- pass

PassPage::PassPage(ClientScreen* screen) : QWidget(screen), screen_(screen) {
  setObjectName(QStringLiteral("passPage"));
  const ClientController& c = screen->controller();
  // The page edits its own draft of the settings; nothing reaches the controller until save().
  china = c.settings()->chinaBypass();
  for (const std::string& id : c.settings()->excludedApplications()) {
    // Duplicate stored ids are dropped, keeping the first occurrence and the stored order.
    if (std::find(excluded.begin(), excluded.end(), id) == excluded.end()) excluded.push_back(id);
  }
  // The options scroll as one; the bar with the save button stays below them.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  scroll_ = new QScrollArea(this);
  scroll_->setFocusPolicy(Qt::NoFocus);  // its controls take the focus and scroll into view
  scroll_->setObjectName(QStringLiteral("passScroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll_);
  auto* layout = new QVBoxLayout(content);
  layout->addWidget(title(QStringLiteral("VPN 패스"), content));
  layout->addWidget(plainLabel(QStringLiteral("선택한 트래픽을 VPN 대신 현재 인터넷 회선으로 연결합니다."), content));
  auto* chinaRow = new Switch(QStringLiteral("중국 IP 직접 연결"), content);
  chinaRow->setSubtitle(QStringLiteral("중국 IPv4 대역을 VPN에서 제외"));
  chinaSwitch = chinaRow;
  chinaSwitch->setObjectName(QStringLiteral("chinaSwitch"));
  layout->addWidget(chinaSwitch);
  reasonLabel = plainLabel({}, content);
  reasonLabel->setProperty("muted", true);
  layout->addWidget(reasonLabel);
  layout->addWidget(title(QStringLiteral("앱별 패스"), content));
  dropStored = flatButton(QStringLiteral("저장된 앱 패스 해제"), Glyph::close, content);
  dropStored->setObjectName(QStringLiteral("dropStored"));
  layout->addWidget(dropStored);
  progress = new QProgressBar(content);
  // A range of 0 to 0 makes the bar an indeterminate busy indicator.
  progress->setRange(0, 0);
  progress->setMaximumHeight(4);
  progress->setTextVisible(false);
  progress->setStyleSheet(QStringLiteral("QProgressBar { background: #DDF1EC; border: none; }"
                                         "QProgressBar::chunk { background: #087F6D; }"));
  layout->addWidget(progress);
  reloadButton = flatButton(QStringLiteral("앱 목록 새로고침"), Glyph::refresh, content);
  reloadButton->setObjectName(QStringLiteral("reloadApps"));
  addButton = flatButton(QStringLiteral("앱 직접 추가 (.app)"), Glyph::add, content);
  addButton->setObjectName(QStringLiteral("addApp"));
  layout->addWidget(reloadButton);
  layout->addWidget(addButton);
  noAppsLabel = plainLabel(QStringLiteral("선택할 수 있는 앱이 없습니다."), content);
  layout->addWidget(noAppsLabel);
  clearAll = flatButton({}, content);
  clearAll->setObjectName(QStringLiteral("clearAll"));
  layout->addWidget(clearAll);
  staleBox = new QWidget(content);
  staleLayout_ = new QVBoxLayout(staleBox);
  staleLayout_->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(staleBox);
  appList = new QListWidget(content);
  appList->setObjectName(QStringLiteral("appList"));
  appList->setIconSize(QSize(32, 32));
  appList->setWordWrap(true);
  appList->setTextElideMode(Qt::ElideRight);
  appList->setUniformItemSizes(true);
  appList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  appList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  appList->setFocusPolicy(Qt::StrongFocus);
  new RowFitter(appList);
  layout->addWidget(appList);
  layout->addWidget(plainLabel(QStringLiteral("저장한 설정은 다음 연결부터 적용됩니다."), content));
  layout->addStretch(1);
  scroll_->setWidget(content);
  outer->addWidget(scroll_, 1);
  auto* bar = new QFrame(this);
  bar->setObjectName(QStringLiteral("passBar"));
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(12, 8, 12, 8);
  saveButton = filledButton(QStringLiteral("설정 저장"), bar);
  saveButton->setObjectName(QStringLiteral("savePass"));
  barLayout->addWidget(saveButton);
  outer->addWidget(bar);
  followCurrentRow(appList, scroll_);
  // Enter ticks or clears the current row, as Space does.
  appList->installEventFilter(new EnterFilter(appList, [this] {
    QListWidgetItem* item = appList->currentItem();
    if (!item || !appList->isEnabled()) return;
    item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
  }));

  // The switch only changes the draft; refresh() then brings the other controls in line with it.
  QObject::connect(chinaSwitch, &QCheckBox::toggled, this, [this](bool on) {
    china = on;
    refresh();
  });
  // Both buttons clear the whole draft selection; refresh() shows this one only when the platform
  // lacks application bypass, and clearAll only when it has it.
  QObject::connect(dropStored, &QPushButton::clicked, this, [this] {
    excluded.clear();
    refresh();
  });
  QObject::connect(clearAll, &QPushButton::clicked, this, [this] {
    excluded.clear();
    refresh();
  });
  QObject::connect(reloadButton, &QPushButton::clicked, this, [this] { detached(loadApps()); });
  QObject::connect(addButton, &QPushButton::clicked, this, [this] { detached(addApplication()); });
  QObject::connect(saveButton, &QPushButton::clicked, this, [this] { detached(save()); });
  QObject::connect(appList, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
    // fillApps sets check states itself; filling_ keeps those changes from being taken as the
    // user's.
    if (filling_) return;
    const std::string id = item->data(Qt::UserRole).toString().toStdString();
    // The row shows what the user made of it; refresh() takes it back when refused.
    if (item->checkState() == Qt::Checked) {
      shownTicked_.insert(id);
    } else {
      shownTicked_.erase(id);
    }
    // setSelected can refuse a tick at the limit; e.g. with kMaxSelected ids already chosen, the
    // new tick is in shownTicked_ but not in excluded, so fillApps in the following refresh
    // unticks that row again.
    setSelected(id, item->checkState() == Qt::Checked);
    refresh();
  });
  // The installed applications are loaded once at construction only when the platform supports
  // application bypass; later loads come from the reload button.
  if (c.capabilities().applicationBypass) detached(loadApps());
}

bool PassPage::setSelected(const std::string& id, bool selected) {
  // Unticking always succeeds, whether or not the id was chosen.
  const auto at = std::find(excluded.begin(), excluded.end(), id);
  if (!selected) {
    if (at != excluded.end()) excluded.erase(at);
    return true;
  }
  if (at != excluded.end()) return true;
  // A new id is refused, returning false, once the draft holds kMaxSelected ids; an id already
  // present is accepted at any size.
  if (excluded.size() >= kMaxSelected) return false;
  // New ids go to the end, so the draft keeps the order of choice until save() sorts a copy.
  excluded.push_back(id);
  return true;
}

void PassPage::refresh() {
  if (!screen_) return;
  const ClientController& c = screen_->controller();
  const Capabilities& caps = c.capabilities();
  {
    // The blocker keeps setChecked from emitting toggled, which would call refresh() from within
    // refresh().
    const QSignalBlocker block(chinaSwitch);
    chinaSwitch->setChecked(china);
  }
  // The switch stays enabled when it is on, so a stored China option can still be turned off where
  // the platform no longer supports it.
  chinaSwitch->setEnabled(!c.busy() && (caps.chinaBypass || china));
  reasonLabel->setText(QString::fromStdString(caps.reason));
  reasonLabel->setVisible(!caps.reason.empty());
  dropStored->setVisible(!caps.applicationBypass && !excluded.empty());
  progress->setVisible(loadingApps);
  reloadButton->setVisible(caps.applicationBypass);
  addButton->setVisible(caps.applicationBypass);
  reloadButton->setEnabled(!loadingApps && !c.busy());
  addButton->setEnabled(!loadingApps && !c.busy());
  // The no-apps notice appears only after a list has actually been loaded.
  noAppsLabel->setVisible(appsLoaded && apps.empty());
  clearAll->setVisible(caps.applicationBypass && !excluded.empty());
  // The count shown is that of the whole draft, stale ids included.
  clearAll->setText(QStringLiteral("앱 선택 모두 해제 (") + QString::number(excluded.size()) + QStringLiteral("개)"));
  clearAll->setEnabled(!c.busy());

  // The stored selections that the list does not hold.
  std::vector<std::string> stale;
  // Before a list is loaded every id would look stale, so none is shown as stale until then.
  if (appsLoaded) {
    for (const std::string& id : excluded) {
      if (!rowOf_.contains(id)) stale.push_back(id);
    }
  }
  // The stale rows are rebuilt when their ids or the busy flag change, since the busy flag is
  // built into each remove button's enabled state.
  if (stale != shownStale_ || c.busy() != shownStaleBusy_) {
    while (QLayoutItem* item = staleLayout_->takeAt(0)) {
      // deleteLater, because this refresh can run from the clicked signal of a remove button
      // inside one of these rows, which must not be destroyed while it emits.
      if (QWidget* row = item->widget()) row->deleteLater();
      delete item;
    }
    for (const std::string& id : stale) {
      auto* row = new QFrame(staleBox);
      row->setObjectName(QStringLiteral("staleApp"));
      auto* r = new QHBoxLayout(row);
      auto* texts = new QVBoxLayout;
      texts->addWidget(plainLabel(QStringLiteral("다시 선택해야 하는 앱"), row));
      texts->addWidget(plainLabel(applicationLabel(id) + QStringLiteral("\n앱이 변경되었거나 목록에서 확인되지 않습니다. "
                                                                         "기존 선택을 해제한 뒤 다시 선택하세요."),
                                  row));
      r->addLayout(texts, 1);
      auto* remove = flatButton({}, Glyph::close, row);
      remove->setObjectName(QStringLiteral("dropStale"));
      remove->setToolTip(QStringLiteral("기존 앱 선택 해제"));
      remove->setAccessibleName(QStringLiteral("기존 앱 선택 해제"));
      remove->setEnabled(!c.busy());
      // The id is captured by value; the stale vector it came from is gone when the button is
      // pressed.
      QObject::connect(remove, &QPushButton::clicked, this, [this, id] {
        setSelected(id, false);
        refresh();
      });
      r->addWidget(remove);
      staleLayout_->addWidget(row);
    }
    shownStale_ = stale;
    shownStaleBusy_ = c.busy();
  }
  fillApps();
  saveButton->setText(saving ? QStringLiteral("저장 중…") : QStringLiteral("설정 저장"));
  saveButton->setEnabled(!saving && !c.busy());
}

void PassPage::fillApps() {
  filling_ = true;
  // Without a screen the list is treated as not busy.
  const bool busy = screen_ && screen_->controller().busy();
  // appsVersion_ rises whenever loadApps or addApplication installs a new list; only then is the
  // list cleared and built again.
  if (shownVersion_ != appsVersion_) {
    // A new list: every row is made once, here.
    appList->clear();
    rowOf_.clear();
    // All new rows start unticked, so the record of ticked rows starts empty and the loops below
    // tick the wanted ones.
    shownTicked_.clear();
    const QIcon generic = glyphIcon(Glyph::apps, theme::muted, 32);
    int row = 0;
    for (const ApplicationEntry& entry : apps) {
      auto* item = new QListWidgetItem(appList);
      // The subtitle is the entry's path when it has one, otherwise the label derived from its id.
      const QString subtitle = entry.path ? QString::fromStdString(*entry.path) : applicationLabel(entry.id);
      item->setText(QString::fromStdString(entry.name) + QStringLiteral("\n") + subtitle);
      item->setData(Qt::UserRole, QString::fromStdString(entry.id));
      item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      item->setCheckState(Qt::Unchecked);
      QPixmap pixmap;
      // The icon arrives as base64 image data; missing or undecodable data falls back to the
      // generic apps glyph.
      if (entry.icon && pixmap.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(*entry.icon)))) {
        item->setIcon(QIcon(pixmap.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
      } else {
        item->setIcon(generic);
      }
      // emplace keeps the first row for a repeated id, so later rows with the same id are never
      // ticked or unticked by id.
      rowOf_.emplace(entry.id, row++);
    }
    fitToRows(appList);
    shownVersion_ = appsVersion_;
  }
  // Only the rows whose tick differs from the selection change.
  std::unordered_set<std::string> wanted;
  for (const std::string& id : excluded) {
    if (rowOf_.contains(id)) wanted.insert(id);
  }
  for (auto it = shownTicked_.begin(); it != shownTicked_.end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    // erase returns the next position, which keeps the loop valid while it removes rows that are
    // no longer wanted.
    appList->item(rowOf_.at(*it))->setCheckState(Qt::Unchecked);
    it = shownTicked_.erase(it);
  }
  for (const std::string& id : wanted) {
    // insert reports true only for an id not yet ticked, so rows that are already ticked are left
    // alone.
    if (shownTicked_.insert(id).second) appList->item(rowOf_.at(id))->setCheckState(Qt::Checked);
  }
  // The enabled state is written only when it differs from the one wanted.
  if (appList->isEnabled() == busy) appList->setEnabled(!busy);
  filling_ = false;
}

QCoro::Task<void> PassPage::loadApps() {
  // The page can be destroyed during the await; the guarded pointer is checked before any member
  // is touched afterwards, while the shared native and controller outlive it.
  const QPointer<PassPage> self(this);
  const std::shared_ptr<NativeVpn> native = screen_->native();
  const std::shared_ptr<ClientController> c = screen_->sharedController();
  loadingApps = true;
  refresh();
  try {
    QCoro::Task<std::vector<ApplicationEntry>> ask = native->applications();
    std::vector<ApplicationEntry> list = co_await ask;
    // A list that arrives after the page is gone is dropped.
    if (self) {
      apps = std::move(list);
      ++appsVersion_;
      appsLoaded = true;
    }
  } catch (...) {
    // A failure becomes the controller's message unless the controller has been disposed.
    if (!c->disposed()) {
      c->setMessage("앱 목록을 확인할 수 없습니다.");
      c->changed();
    }
  }
  if (self) {
    loadingApps = false;
    refresh();
  }
}

QCoro::Task<void> PassPage::addApplication() {
  const QPointer<PassPage> self(this);
  const std::shared_ptr<NativeVpn> native = screen_->native();
  const std::shared_ptr<ClientController> c = screen_->sharedController();
  loadingApps = true;
  refresh();
  try {
    QCoro::Task<std::optional<ApplicationEntry>> ask = native->pickApplication();
    // None means the picker was cancelled and leaves the list as it is.
    std::optional<ApplicationEntry> picked = co_await ask;
    if (self && picked) {
      // A picked entry replaces any entry with the same id, then the list is sorted by name with
      // ties in their previous order; e.g. picking "B" into "A", "C" gives "A", "B", "C".
      std::erase_if(apps, [&picked](const ApplicationEntry& e) { return e.id == picked->id; });
      apps.push_back(std::move(*picked));
      std::stable_sort(apps.begin(), apps.end(),
                       [](const ApplicationEntry& a, const ApplicationEntry& b) { return a.name < b.name; });
      ++appsVersion_;
      appsLoaded = true;
    }
  } catch (...) {
    if (!c->disposed()) {
      c->setMessage("이 실행 파일을 추가할 수 없습니다.");
      c->changed();
    }
  }
  if (self) {
    loadingApps = false;
    refresh();
  }
}

QCoro::Task<void> PassPage::save() {
  // A second save while one runs returns at once, as does a save without a screen.
  if (saving || !screen_) co_return;
  const QPointer<PassPage> self(this);
  const QPointer<ClientScreen> screen = screen_;
  const std::shared_ptr<ClientController> c = screen_->sharedController();
  saving = true;
  refresh();
  // The saved ids are a sorted copy; the draft keeps the order of choice.
  std::vector<std::string> ids = excluded;
  std::sort(ids.begin(), ids.end());
  ClientSettings next = c->settings()->copyWith({.chinaBypass = china, .excludedApplications = std::move(ids)});
  bool stored = false;
  try {
    QCoro::Task<bool> run = c->save(std::move(next));
    stored = co_await run;
  } catch (...) {
    // On failure the saving state is reset on a surviving page and the error is rethrown, where
    // detached() swallows it.
    if (self) {
      saving = false;
      refresh();
    }
    throw;
  }
  if (!self) co_return;
  saving = false;
  refresh();
  // The screen's prompt runs only while the screen still exists; stored is the controller's own
  // answer from save().
  if (!ClientScreen::alive(screen)) co_return;
  QCoro::Task<void> prompt = screen->saved(stored);
  co_await prompt;
}

}  // namespace kvr::client
