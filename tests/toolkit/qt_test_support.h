// Helpers for toolkit tests that run on a Qt event loop.
#pragma once

#include <QtCore/qtestsupport_core.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/toolkit/method_channel.h"

namespace kvr::toolkit::qt_test {

// Runs the event loop until done() holds or five seconds have passed.
inline bool waitUntil(const std::function<bool()>& done) { return QTest::qWaitFor(done, 5000); }

// Runs the event loop once over everything already posted.
inline void spinOnce() { QTest::qWait(0); }

// Calls method on channel and runs the event loop until the answer is there.
inline MethodResponse askAndWait(const MethodChannel& channel, const std::string& method,
                                 const EncodableValue& arguments = {}) {
  std::optional<MethodResponse> answer;
  channel.invokeMethod(method, arguments, [&](MethodResponse r) { answer = std::move(r); });
  EXPECT_TRUE(waitUntil([&] { return answer.has_value(); })) << method;
  return answer.value_or(MethodResponse::invalid(DecodeError::Truncated));
}

}  // namespace kvr::toolkit::qt_test
