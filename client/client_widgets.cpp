/*
 * Draws the client's own controls in the theme colours. Glyphs come from an icon font that is
 * registered once and rendered into pixmaps at ratios 1 and 2. Switch is a QCheckBox repainted as
 * a row with the title and subtitle at the left and a track at the right. Its heightForWidth and
 * paintEvent wrap the texts with the same widths and gaps, so the row height fits what is drawn.
 * Spinner advances an arc from a timer that runs only while it is shown, and stateLook maps a
 * tunnel state text to a glyph and two colours.
 */
#include "client/client_widgets.h"

#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOption>
#include <QTimer>

#include "client/client_tunnel.h"

namespace kvr::client {
namespace {

// The track size and padding are shared by the size hints, trackRect and painting, so changing one
// moves the drawn track and the layout together.
constexpr int kTrackWidth = 40;
constexpr int kTrackHeight = 22;
constexpr int kPadding = 8;

}  // namespace

QString iconFamily() {
  // The static initialiser runs on the first call only, so the font is added to the database once
  // per process; a negative id or an empty family list leaves the family empty.
  static const QString family = [] {
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/kelvora/icons/MaterialIcons-Regular.ttf"));
    const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QString() : families.front();
  }();
  return family;
}

QPixmap glyphPixmap(Glyph glyph, const QColor& color, int size, qreal devicePixelRatio) {
  // The pixmap is allocated in physical pixels but painted in logical ones: size 24 at ratio 2
  // gives a 48x48 pixmap that is drawn into a 24x24 rectangle.
  const int pixels = qRound(size * devicePixelRatio);
  QPixmap pixmap(pixels, pixels);
  pixmap.fill(Qt::transparent);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::TextAntialiasing);
  QFont font(iconFamily());
  font.setPixelSize(size);
  // NoFontMerging stops Qt from taking a look-alike character from another font when the icon font
  // lacks the code point.
  font.setStyleStrategy(QFont::NoFontMerging);
  painter.setFont(font);
  painter.setPen(color);
  // The enum's value is the code point itself, drawn as one centred character.
  painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QString(QChar(static_cast<char16_t>(glyph))));
  return pixmap;
}

QIcon glyphIcon(Glyph glyph, const QColor& color, int size) {
  QIcon icon;
  // Pixmaps at ratios 1 and 2 let QIcon pick a sharp one per screen; the Disabled mode gets the
  // theme's disabled colour instead of a derived one.
  for (const qreal ratio : {1.0, 2.0}) {
    icon.addPixmap(glyphPixmap(glyph, color, size, ratio), QIcon::Normal);
    icon.addPixmap(glyphPixmap(glyph, theme::disabled, size, ratio), QIcon::Disabled);
  }
  return icon;
}

// ---------------------------------------------------------------- switch

Switch::Switch(const QString& title, QWidget* parent) : QCheckBox(title, parent) {
  // StrongFocus lets the row take focus by Tab or click, so keyPressEvent receives Enter.
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void Switch::setSubtitle(const QString& subtitle) {
  subtitle_ = subtitle;
  // A subtitle changes the needed height, so the layout is asked to query heightForWidth again.
  updateGeometry();
  update();
}

int Switch::heightForWidth(int width) const {
  // The text column is the width minus the track and three paddings, at least 40: a width of 260
  // gives 260 - 40 - 24 = 196. The 10000-pixel-tall box leaves the wrapped height unbounded.
  const int textWidth = std::max(40, width - kTrackWidth - 3 * kPadding);
  const QFontMetrics metrics(font());
  int height = metrics.boundingRect(QRect(0, 0, textWidth, 10000), Qt::TextWordWrap, text()).height();
  if (!subtitle_.isEmpty()) {
    QFont small = font();
    // The subtitle uses 0.9 of the point size and sits 2 pixels below the title, matching
    // paintEvent.
    small.setPointSizeF(font().pointSizeF() * 0.9);
    height += 2 + QFontMetrics(small).boundingRect(QRect(0, 0, textWidth, 10000), Qt::TextWordWrap, subtitle_).height();
  }
  // The row is at least as tall as the track: one 16-pixel line gives max(16, 22) + 16 = 38.
  return std::max(height, kTrackHeight) + 2 * kPadding;
}

QSize Switch::sizeHint() const { return {260, heightForWidth(260)}; }

// This leaves 60 pixels for the text column beside the track and paddings.
QSize Switch::minimumSizeHint() const { return {kTrackWidth + 3 * kPadding + 60, kTrackHeight + 2 * kPadding}; }

QRect Switch::trackRect() const {
  return {width() - kPadding - kTrackWidth, (height() - kTrackHeight) / 2, kTrackWidth, kTrackHeight};
}

// The whole widget, not just an indicator, counts as the click target.
bool Switch::hitButton(const QPoint& position) const { return rect().contains(position); }

void Switch::keyPressEvent(QKeyEvent* event) {
  // Enter and Return click like Space. The event is accepted even when the switch is disabled, so
  // it does not pass on to the parent.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (isEnabled()) click();
    event->accept();
    return;
  }
  QCheckBox::keyPressEvent(event);
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool enabled = isEnabled();
  const QRect track = trackRect();
  if (hasFocus()) {
    painter.setPen(QPen(theme::seed, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
  }
  // The texts.
  const int textWidth = track.left() - 2 * kPadding;
  QFont small = font();
  small.setPointSizeF(font().pointSizeF() * 0.9);
  const QFontMetrics metrics(font());
  const QRect titleRect = metrics.boundingRect(QRect(0, 0, textWidth, 10000), Qt::TextWordWrap, text());
  const int subtitleHeight =
      subtitle_.isEmpty()
          ? 0
          : 2 + QFontMetrics(small).boundingRect(QRect(0, 0, textWidth, 10000), Qt::TextWordWrap, subtitle_).height();
  // The title and subtitle are centred as one block, with the same widths used by heightForWidth
  // apart from its floor of 40.
  int top = (height() - titleRect.height() - subtitleHeight) / 2;
  painter.setPen(enabled ? theme::text : theme::disabled);
  painter.drawText(QRect(kPadding, top, textWidth, titleRect.height()), Qt::TextWordWrap, text());
  if (!subtitle_.isEmpty()) {
    top += titleRect.height() + 2;
    painter.setFont(small);
    painter.setPen(enabled ? theme::muted : theme::disabled);
    painter.drawText(QRect(kPadding, top, textWidth, subtitleHeight), Qt::TextWordWrap, subtitle_);
  }
  // The track and its thumb.
  const bool on = isChecked();
  QColor trackColor = on ? theme::seed : QColor(0xC4, 0xCF, 0xD2);
  if (!enabled) trackColor = on ? QColor(0x9C, 0xC9, 0xC1) : QColor(0xE1, 0xE7, 0xE9);
  painter.setPen(Qt::NoPen);
  painter.setBrush(trackColor);
  painter.drawRoundedRect(track, kTrackHeight / 2.0, kTrackHeight / 2.0);
  // The thumb is 6 pixels shorter than the track, leaving 3 pixels on each side. With the track at
  // x 0, it sits at x 3 when off and at 39 - 2 - 16 = 21 when on, ending 3 pixels before the edge.
  const int thumb = kTrackHeight - 6;
  const int x = on ? track.right() - 2 - thumb : track.left() + 3;
  painter.setBrush(enabled ? QColor(Qt::white) : QColor(0xF6, 0xF8, 0xF9));
  painter.drawEllipse(QRect(x, track.top() + 3, thumb, thumb));
}

// ---------------------------------------------------------------- spinner

Spinner::Spinner(int diameter, QWidget* parent) : QWidget(parent), diameter_(diameter), timer_(new QTimer(this)) {
  setFixedSize(diameter, diameter);
  setAccessibleName(QStringLiteral("불러오는 중"));
  // The arc advances 6 degrees every 16 ms, one turn in 60 ticks (about 0.96 s).
  timer_->setInterval(16);
  QObject::connect(timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 6) % 360;
    update();
  });
}

// The timer runs only while the widget is shown, so a hidden spinner causes no repaints.
void Spinner::showEvent(QShowEvent*) { timer_->start(); }

void Spinner::hideEvent(QHideEvent*) { timer_->stop(); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The stroke is a tenth of the diameter, at least 3, and the ring is inset by a whole stroke.
  const qreal stroke = std::max(3.0, diameter_ / 10.0);
  const QRectF ring = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
  painter.setPen(QPen(theme::tint, stroke));
  painter.drawEllipse(ring);
  painter.setPen(QPen(theme::seed, stroke, Qt::SolidLine, Qt::RoundCap));
  // Qt measures arcs in sixteenths of a degree; the negative start makes the 100-degree arc turn
  // clockwise as angle_ grows.
  painter.drawArc(ring, -angle_ * 16, 100 * 16);
}

// Connecting and disconnecting share one look; any other text, including "unknown", gets the help
// glyph.
StateLook stateLook(const std::string& state) {
  if (state == kStateConnected) return {Glyph::verifiedUser, theme::seed, theme::tint};
  if (state == kStateConnecting || state == kStateDisconnecting) return {Glyph::sync, theme::pending, theme::pendingTint};
  if (state == kStateFailed) return {Glyph::error, theme::error, theme::errorTint};
  if (state == kStateDisconnected) return {Glyph::shield, theme::muted, theme::neutralTint};
  return {Glyph::help, theme::muted, theme::neutralTint};
}

}  // namespace kvr::client
