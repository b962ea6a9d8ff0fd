// Helpers for toolkit tests that run on a Qt event loop.
#pragma once

#include <QtCore/qtestsupport_core.h>

#include <functional>

namespace kvr::toolkit::testing {

// Runs the event loop until done() holds or five seconds have passed.
inline bool waitUntil(const std::function<bool()>& done) { return QTest::qWaitFor(done, 5000); }

// Runs the event loop once over everything already posted.
inline void spinOnce() { QTest::qWait(0); }

}  // namespace kvr::toolkit::testing
