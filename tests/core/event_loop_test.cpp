#include "core/event_loop.hpp"

#include "capture.hpp"

#include <gtest/gtest.h>

namespace orv_test {
namespace {

// One millisecond either side of the limits: 120 seconds after the last
// line the server is pinged, until it has been silent for 300 seconds.
TEST(meet_deadlines, pings_until_the_server_has_been_silent_300_seconds)
{
    const std::int64_t now = 1'709'647'620'000;
    reset_client();
    orv::client.last_server_line = now - 299'999;
    orv::client.last_activity = now - 120'000;
    EXPECT_EQ(capture([&] { orv::meet_deadlines(now); }).wire, "PING irc.test\r\n");
    EXPECT_EQ(orv::next_deadline(), now + 120'000);
    orv::client.last_activity = now - 119'999;
    EXPECT_EQ(capture([&] { orv::meet_deadlines(now); }).wire, "");
    orv::client.last_server_line = now - 300'000;
    orv::client.last_activity = now - 120'000;
    EXPECT_EXIT(orv::meet_deadlines(now), testing::ExitedWithCode(1), "^orv shutting down: parse timeout\n$");
    // Before the welcome: no ping, and 300 seconds from the connection at most.
    orv::client.registration = orv::client_record::stage::sent;
    orv::client.last_server_line = now - 120'000;
    orv::client.connected_at = now - 299'999;
    EXPECT_EQ(capture([&] { orv::meet_deadlines(now); }).wire, "");
    orv::client.connected_at = now - 300'000;
    EXPECT_EXIT(orv::meet_deadlines(now), testing::ExitedWithCode(1), "^orv shutting down: parse timeout\n$");
}

} // namespace
} // namespace orv_test
