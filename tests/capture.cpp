/*
 * Test helpers for the shared client record: reset it to a welcomed state, run an action with the
 * server stream on a socket pair and standard output on a pipe, and return what reached each with
 * timestamps replaced by "T". Nothing reads until the action returns, so its output must fit in
 * the pipe and socket buffers.
 */
#include "capture.hpp"

#include "text/text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace orv_test {

void reset_client(const char *default_channel)
{
    // The writer formats the timestamp once a minute: keep the one it made.
    auto time_text = orv::client.time_text;
    // The time text is copied out first and put back after, so the cached stamp outlives the
    // reset.
    orv::client = orv::client_record{};
    orv::client.time_text = time_text;
    orv::strlcpy(orv::client.nick.data(), "bob", orv::nick_capacity);
    orv::client.host = "irc.test";
    orv::client.registration = orv::client_record::stage::welcomed;
    orv::strlcpy(orv::client.default_channel.data(), default_channel, orv::channel_capacity);
}

static std::string drain(int descriptor)
{
    std::string text;
    char chunk[65536];
    ssize_t got;
    while ((got = read(descriptor, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(got));
    close(descriptor);
    return text;
}

captured capture(const std::function<void()> &action)
{
    int server[2], console[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, server), 0);
    EXPECT_EQ(pipe(console), 0);
    // Text still buffered in stdio would otherwise land in the pipe.
    std::fflush(stdout);
    int saved_stdout = dup(STDOUT_FILENO);
    dup2(console[1], STDOUT_FILENO);
    close(console[1]);
    orv::client.server_stream = server[0];
    action();
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    close(server[0]);
    orv::client.server_stream = -1;
    // Non-blocking, so drain stops once the pipe is empty even if a copy of its write end stays
    // open somewhere.
    fcntl(console[0], F_SETFL, O_NONBLOCK);
    static const std::regex timestamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}");
    return {std::regex_replace(drain(console[0]), timestamp, "T"), drain(server[1])};
}

void put_line(std::string_view text)
{
    ASSERT_LT(text.size(), orv::line_capacity);
    std::memcpy(orv::client.line_buffer.data(), text.data(), text.size());
    orv::client.line_buffer[text.size()] = '\0';
}

// Builds the expected console line, with the column padded to twelve.
std::string shown(std::string_view column, std::string_view text)
{
    std::string line(column);
    if (line.size() < 12)
        line.append(12 - line.size(), ' ');
    return line.append(": T ").append(text).append("\n");
}

std::vector<cut_row> cuts_at(std::size_t keep, char filler)
{
    // For keep 4 with 'x', kept is "xxx": each multibyte row starts a character at byte 4, which a
    // 4-byte cut drops whole; "over" loses only its fifth byte.
    std::string kept(keep - 1, filler), full = kept + filler;
    return {{"c2", kept + "\xc2\x80!", kept},         {"df", kept + "\xdf\xbf!", kept},
            {"e0", kept + "\xe0\xa0\x80!", kept},     {"ef", kept + "\xef\xbf\xbf!", kept},
            {"f0", kept + "\xf0\x90\x80\x80!", kept}, {"f4", kept + "\xf4\x8f\xbf\xbf!", kept},
            {"under", kept, kept},                    {"at", full, full},
            {"over", full + filler, full}};
}

} // namespace orv_test
