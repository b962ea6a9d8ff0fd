// The screen's own controls in the theme: icons drawn from the Material
// Design icon font shipped in the library, a switch, a spinning progress
// indicator and the round badge that shows the tunnel's state.
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QWidget>

class QTimer;

namespace kvr::client {

// The theme's colours.
namespace theme {
inline const QColor seed{0x08, 0x7F, 0x6D};
inline const QColor text{0x13, 0x28, 0x31};
inline const QColor muted{0x5F, 0x73, 0x79};
inline const QColor disabled{0xA9, 0xB6, 0xBA};
inline const QColor background{0xF4, 0xF7, 0xF8};
inline const QColor tint{0xDD, 0xF1, 0xEC};
inline const QColor error{0xB3, 0x26, 0x1E};
inline const QColor errorTint{0xF9, 0xDE, 0xDC};
inline const QColor pending{0xA8, 0x5F, 0x00};
inline const QColor pendingTint{0xFB, 0xEB, 0xD2};
inline const QColor neutralTint{0xE3, 0xE9, 0xEB};
}  // namespace theme

// Glyphs of the Material Design icon font, by code point.
enum class Glyph : char16_t {
  power = 0xE8AC,          // power_settings_new
  shield = 0xE9E0,         // shield
  verifiedUser = 0xE8E8,   // verified_user
  dns = 0xE875,            // dns (server rack)
  altRoute = 0xF184,       // alt_route
  person = 0xE7FF,         // person_outline
  accountCircle = 0xE853,  // account_circle
  help = 0xE8FD,           // help_outline
  info = 0xE88F,           // info_outline
  visibility = 0xE8F4,     // visibility
  visibilityOff = 0xE8F5,  // visibility_off
  radioOn = 0xE837,        // radio_button_checked
  radioOff = 0xE836,       // radio_button_unchecked
  refresh = 0xE5D5,        // refresh
  add = 0xE145,            // add
  apps = 0xE5C3,           // apps
  close = 0xE5CD,          // close
  chevron = 0xE5CC,        // chevron_right
  openInNew = 0xE89E,      // open_in_new
  menu = 0xE5D2,           // menu
  systemUpdate = 0xE62A,   // system_update
  sync = 0xE627,           // sync
  error = 0xE000,          // error
  linkOff = 0xE16F,        // link_off
};

// The icon font's family, loaded from the library's resources on first use;
// empty when it cannot be loaded.
QString iconFamily();
// One glyph in one colour, size x size device-independent pixels.
QPixmap glyphPixmap(Glyph glyph, const QColor& color, int size, qreal devicePixelRatio = 1.0);
// An icon with the glyph in color, and in the theme's disabled colour when disabled.
QIcon glyphIcon(Glyph glyph, const QColor& color = theme::seed, int size = 24);

// An on/off switch with its title (and an optional subtitle) at the left;
// a whole-row target that Space and Enter toggle.
class Switch final : public QCheckBox {
 public:
  explicit Switch(const QString& title, QWidget* parent = nullptr);
  void setSubtitle(const QString& subtitle);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& position) const override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QRect trackRect() const;
  QString subtitle_;
};

// A turning arc in the seed colour; turns only while shown.
class Spinner final : public QWidget {
 public:
  explicit Spinner(int diameter, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {diameter_, diameter_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int diameter_;
  int angle_ = 0;
  QTimer* timer_;
};

// The tunnel state's look: its glyph and colours.
struct StateLook {
  Glyph glyph;
  QColor color;
  QColor tint;
};
StateLook stateLook(const std::string& state);

}  // namespace kvr::client
