// The tray's rules and the window's size, as tables.
#include <gtest/gtest.h>

#include "host/app/tray_model.h"
#include "host/app/window_geometry.h"

namespace kvr::host {
namespace {

// Each row's string is matched letter by letter against kTrayItems in their declared order, so
// reordering that list breaks every row.
TEST(TrayModel, EnablingTable) {
  struct Case {
    bool quitting, modal;
    DesktopFlags flags;
    const char* enabled;  // one letter per item in menu order: show connect disconnect servers pass account quit
  };
  // With neither quitting nor a modal, only show is enabled by default. The first flag adds
  // connect, the second adds disconnect, and the third adds the last four items. A modal leaves
  // only show, and quitting disables all seven even with every flag set.
  const Case cases[] = {
      {false, false, {}, "1000000"},
      {false, false, {true, false, false}, "1100000"},
      {false, false, {false, true, false}, "1010000"},
      {false, false, {false, false, true}, "1001111"},
      {false, false, {true, true, true}, "1111111"},
      {false, true, {true, true, true}, "1000000"},
      {true, false, {true, true, true}, "0000000"},
      {true, true, {}, "0000000"},
  };
  for (const Case& c : cases) {
    std::string got;
    for (const TrayItem& item : kTrayItems) got += trayItemEnabled(item.id, c.quitting, c.modal, c.flags) ? '1' : '0';
    EXPECT_EQ(got, c.enabled) << "quitting " << c.quitting << " modal " << c.modal;
  }
}

TEST(TrayModel, ActionRules) {
  using O = TrayOutcome;
  struct Case {
    std::optional<std::string> id;
    bool enabled, quitting, modal;
    TrayOutcome outcome;
  };
  // Show still opens the window when it is disabled under a modal, and quit still gives terminate
  // under a modal. While quitting, both give nothing. Connect needs to be enabled, not modal and
  // not quitting. A missing id does nothing.
  const Case cases[] = {
      {"show", true, false, false, O::showWindow},
      {"show", false, false, true, O::showWindow},
      {"show", true, true, false, O::nothing},
      {"quit", true, false, false, O::terminate},
      {"quit", true, false, true, O::terminate},  // the terminate flow refuses it
      {"quit", true, true, false, O::nothing},
      {"connect", true, false, false, O::sendAction},
      {"connect", false, false, false, O::nothing},
      {"connect", true, false, true, O::nothing},
      {"connect", true, true, false, O::nothing},
      {"account", true, false, false, O::sendAction},
      {std::nullopt, true, false, false, O::nothing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trayOutcome(c.id, c.enabled, c.quitting, c.modal), c.outcome) << c.id.value_or("(none)");
  }
}

TEST(WindowGeometry, FittedContentSize) {
  struct Case {
    std::optional<QRect> available;
    double titleBar;
    QSizeF size;
  };
  // The expected sizes fit scale = min(1, (width − 32) / 460, (height − titleBar − 32) / 800)
  // applied to 460 by 800. At 1280 by 720 that gives (720 − 28 − 32) / 800 = 0.825, and 460 ×
  // 0.825 = 379.5. The rect's top offset of 25 plays no part.
  const Case cases[] = {
      {QRect(0, 0, 1440, 900), 28, {460, 800}},       // scale 1.05, capped at 1
      {QRect(0, 0, 1280, 720), 28, {379.5, 660}},     // scale 660 / 800 = 0.825
      {QRect(0, 25, 400, 2000), 0, {368, 640}},       // the width decides: (400 - 32) / 460 = 0.8
      {std::nullopt, 28, {460, 800}},                 // no screen
  };
  for (const Case& c : cases) {
    const QSizeF size = fittedContentSize(c.available, c.titleBar);
    EXPECT_DOUBLE_EQ(size.width(), c.size.width());
    EXPECT_DOUBLE_EQ(size.height(), c.size.height());
  }
}

}  // namespace
}  // namespace kvr::host
