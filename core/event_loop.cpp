#include "core/event_loop.hpp"

#include "core/client.hpp"
#include "lines/server_line.hpp"
#include "lines/terminal_line.hpp"
#include "output/writers.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace orv {

namespace {
using input_kind = client_record::input_kind;
// After this long with no line from either source, orv pings the server,
// or gives up on one silent for the longer limit.
constexpr std::int64_t idle_wait_ms = 120'000;
constexpr std::int64_t silence_limit_ms = 300'000;
// A server that has not welcomed us this long after the connection opened
// never will; one that refused the registration of piped input is left
// this long after.
constexpr std::int64_t welcome_limit_ms = 300'000;
constexpr std::int64_t refusal_grace_ms = 5000;
constexpr const char *not_sent_message = "orv: not registered; the input was not sent\n";
// Typed lines are read on the flood-control clock servers keep for their
// clients: each line that sends something costs two seconds, and the clock
// may run up to ten seconds ahead of the time. A paste leaves five lines at
// once, then one every two seconds, and the server never drops us for
// flooding it.
constexpr std::int64_t typed_line_cost_ms = 2000;
constexpr std::int64_t typing_burst_ms = 10000;
// After the end of input, how long the server's last lines are awaited.
constexpr std::int64_t closing_grace_ms = 5000;
constexpr const char *input_end_message = "orv: broken pipe\n";
constexpr std::size_t line_room = line_capacity - 1;
// A server line is at most 512 bytes with its CR LF, so a first look this
// long nearly always finds the line feed, without copying the lines queued
// behind it as a look at the whole room would; a longer line gets one more
// look, at the rest of the room.
constexpr std::size_t first_look_length = 512;
// A terminal in canonical mode hands over a line of at most 4095 bytes and
// its end a read: a read asked for more and given no line end was ended by
// Ctrl-D, however long.
constexpr std::size_t terminal_read_length = line_capacity;
static_assert(sizeof client.typed_ahead >= line_room + terminal_read_length);
// Reads of what a terminal still holds when orv ends: a line a read, and
// it holds 4095 bytes at most, but a program may write to it as fast as
// orv reads.
constexpr int most_leftover_reads = 4096;
} // namespace

std::int64_t monotonic_milliseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// When the keep-alive is due: 120 seconds after the last line from either
// source or the last keep-alive ping.
static std::int64_t keep_alive_due()
{
    return std::max(client.last_server_line, client.last_activity) + idle_wait_ms;
}

std::int64_t next_deadline()
{
    std::int64_t deadline = keep_alive_due();
    if (client.registration != client_record::stage::welcomed)
        deadline = std::min(deadline, client.connected_at + welcome_limit_ms);
    if (client.registration == client_record::stage::refused)
        deadline = std::min(deadline, client.refused_at + refusal_grace_ms);
    return deadline;
}

void meet_deadlines(std::int64_t now)
{
    bool welcomed = client.registration == client_record::stage::welcomed;
    if (client.registration == client_record::stage::refused && now >= client.refused_at + refusal_grace_ms)
        exit_with_error("%s", not_sent_message);
    if (!welcomed && now >= client.connected_at + welcome_limit_ms)
        exit_with_error("orv shutting down: parse timeout\n");
    if (now < keep_alive_due())
        return;
    if (now - client.last_server_line >= silence_limit_ms)
        exit_with_error("orv shutting down: parse timeout\n");
    if (welcomed) // before, a ping draws only "not registered"
        send_to_server("PING %s", client.host);
    client.last_activity = now;
}

// How long a wait may last from now: until the next time limit, and no
// longer than max_wait when that is positive.
static int wait_limit(std::int64_t now, std::int64_t max_wait)
{
    std::int64_t limit = next_deadline() - now;
    if (max_wait > 0)
        limit = std::min(limit, max_wait);
    return static_cast<int>(std::max<std::int64_t>(limit, 0));
}

// Waits for more of a server line that has partly arrived. The bytes that
// came are server activity, and a link that stalls inside a line is kept
// alive, or given up, as between lines; after the end of input, the line
// gets what is left of the closing wait, however slowly it comes.
static void wait_for_rest_of_line()
{
    client.last_server_line = monotonic_milliseconds();
    pollfd server{client.server_stream, POLLIN, 0};
    for (;;) {
        std::int64_t now = monotonic_milliseconds();
        bool closing = client.closing_deadline != 0;
        if (!closing)
            meet_deadlines(now);
        std::int64_t limit = closing ? client.closing_deadline - now : wait_limit(now, 0);
        int ready = limit > 0 ? poll(&server, 1, static_cast<int>(limit)) : 0;
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return; // the read tells the rest
        if (ready == 0 && closing)
            exit_with_error("%s", input_end_message);
    }
}

std::size_t read_server_line()
{
    char *line = client.line_buffer.data();
    std::size_t length = 0;
    while (length < line_room) {
        if (length > 0)
            wait_for_rest_of_line();
        // Look at what is pending, then take exactly up to the line feed:
        // whatever follows stays with the system, where select sees it.
        std::size_t look = length == 0 ? first_look_length : line_room - length;
        ssize_t pending = recv(client.server_stream, line + length, look, MSG_PEEK);
        if (pending < 0 && errno == EINTR)
            continue;
        if (pending < 0 && errno == EAGAIN) { // the socket is non-blocking
            pollfd server{client.server_stream, POLLIN, 0};
            poll(&server, 1, -1);
            continue;
        }
        if (pending <= 0)
            break;
        auto *line_feed = static_cast<char *>(std::memchr(line + length, '\n', static_cast<std::size_t>(pending)));
        std::size_t wanted = line_feed != nullptr ? static_cast<std::size_t>(line_feed - (line + length)) + 1
                                                  : static_cast<std::size_t>(pending);
        ssize_t taken;
        do
            taken = recv(client.server_stream, line + length, wanted, 0);
        while (taken < 0 && errno == EINTR);
        if (taken <= 0)
            break;
        length += static_cast<std::size_t>(taken);
        if (line[length - 1] == '\n')
            break;
    }
    line[length] = '\0';
    return length;
}

// One read of standard input. A read that finds nothing yet, on an input
// a parent left non-blocking, waits for more: it is neither the end of a
// line nor the end of the input.
static ssize_t read_input(char *into, std::size_t length)
{
    for (;;) {
        ssize_t taken = read(STDIN_FILENO, into, length);
        if (taken >= 0 || (errno != EINTR && errno != EAGAIN))
            return taken;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (errno == EAGAIN && poll(&input, 1, -1) < 0 && errno != EINTR)
            return -1;
    }
}

static input_kind kind_of_input()
{
    // A terminal that has hung up fails with EIO, not ENOTTY: the lines it
    // handed over before are still a terminal's, CR-ended ones included.
    termios mode;
    if (tcgetattr(STDIN_FILENO, &mode) != 0)
        return errno == ENOTTY ? input_kind::stream : client.typed_input_kind;
    client.typed_input_kind = (mode.c_lflag & ICANON) != 0 ? input_kind::lines : input_kind::keys;
    return client.typed_input_kind;
}

// Where the first line of text ends: past its line feed, carriage return
// or CR LF. 0 when no line ends in it.
static std::size_t line_end(const char *text, std::size_t length)
{
    for (std::size_t at = 0; at < length; ++at) {
        if (text[at] == '\n')
            return at + 1;
        if (text[at] == '\r')
            return at + (at + 1 < length && text[at + 1] == '\n' ? 2 : 1);
    }
    return 0;
}

// How many lines text holds: each line end, CR LF as one, and an unended
// tail when counted.
static std::size_t count_lines(const char *text, std::size_t length, bool count_tail)
{
    std::size_t lines = 0;
    for (std::size_t end; (end = line_end(text, length)) != 0; text += end, length -= end)
        ++lines;
    return lines + (count_tail && length > 0 ? 1 : 0);
}

// Leaves the NULs out of text, which no protocol line can carry. Returns
// the length left.
static std::size_t drop_nuls(char *text, std::size_t length)
{
    char *kept = std::remove(text, text + length, '\0');
    return static_cast<std::size_t>(kept - text);
}

// A terminal read that found nothing: true when the terminal hung up.
static bool input_hung_up()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return poll(&input, 1, 0) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Reads a pipe or a file behind what typed_ahead holds. It cannot be
// peeked at, and another program may read it after orv: take a byte at a
// time, nothing ahead, and no more than has come: a line a script has only
// begun to write ("deploying... ", then "done" a minute later) must not
// hold up the server, whose pings would go unanswered. Returns where the
// line ends: 0 when it has not ended yet, or at the end of the input.
static std::size_t read_piped()
{
    char *ahead = client.typed_ahead.data();
    std::size_t &held = client.typed_ahead_length;
    // NULs are left out, but count here: the server is served between
    // lines, whatever the input is.
    for (std::size_t reads = 0; held < line_room && reads < line_room; ++reads) {
        if (read_input(ahead + held, 1) <= 0) {
            client.typed_input_ended = true;
            return 0;
        }
        char c = ahead[held];
        if (c != '\0') { // a NUL is left out
            bool rest_of_cr_lf = c == '\n' && held == 0 && client.typed_after_cr;
            client.typed_after_cr = false;
            held += rest_of_cr_lf ? 0 : 1;
            if (!rest_of_cr_lf && (c == '\n' || c == '\r'))
                return held;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (held < line_room && poll(&input, 1, 0) == 0)
            return 0; // the rest of the line, when it comes
    }
    return 0; // a piece of a long line, or of NULs
}

// Reads a terminal behind what typed_ahead holds. It hands over a line a
// read, or in canonical mode all that was typed before the read when the
// shell had it raw: several lines, and a tail that begins the next line.
// A canonical read asked for more than a line and given no line end was
// ended by Ctrl-D: all that is held is one line, typed_line_end long; a
// raw read that finds nothing yet is nothing at all. Returns where the
// first line ends: 0 when none has ended yet.
static std::size_t read_typed(input_kind kind)
{
    char *ahead = client.typed_ahead.data();
    std::size_t &held = client.typed_ahead_length;
    std::size_t before = held, asked = client.typed_ahead.size() - held;
    ssize_t taken = read_input(ahead + held, asked);
    if (taken == 0 && kind == input_kind::keys && !input_hung_up())
        return 0;
    if (taken <= 0) {
        client.typed_input_ended = true;
        return 0;
    }
    bool filled = static_cast<std::size_t>(taken) == asked;
    bool ends_line = line_end(ahead + before, static_cast<std::size_t>(taken)) != 0;
    held += drop_nuls(ahead + before, static_cast<std::size_t>(taken));
    // A line feed that begins the read after a carriage return ended the
    // last line is the rest of that line's CR LF; a read of NULs alone
    // stands between them.
    if (held > before) {
        if (before == 0 && client.typed_after_cr && ahead[0] == '\n')
            std::memmove(ahead, ahead + 1, --held);
        client.typed_after_cr = false;
    }
    if (std::size_t end = line_end(ahead, held); end != 0)
        return end;
    if (kind == input_kind::lines && !ends_line && !filled)
        client.typed_line_end = held;
    return client.typed_line_end;
}

// Moves the first length bytes of typed_ahead to line_buffer, and takes
// taken bytes out of it.
static void take_typed(std::size_t length, std::size_t taken)
{
    std::memcpy(client.line_buffer.data(), client.typed_ahead.data(), length);
    client.line_buffer[length] = '\0';
    client.typed_ahead_length -= taken;
    std::memmove(client.typed_ahead.data(), client.typed_ahead.data() + taken, client.typed_ahead_length);
}

// The length of the line that ends at end, without its line end.
static std::size_t without_line_end(const char *line, std::size_t end)
{
    std::size_t length = end;
    if (length > 0 && line[length - 1] == '\n')
        --length;
    if (length > 0 && line[length - 1] == '\r' && length + 2 > end)
        --length;
    return length;
}

bool typed_line_waits()
{
    std::size_t held = client.typed_ahead_length;
    return client.typed_input_ended || client.typed_line_end != 0 || held >= line_room
           || line_end(client.typed_ahead.data(), held) != 0;
}

std::size_t read_terminal_line()
{
    const char *ahead = client.typed_ahead.data();
    std::size_t &held = client.typed_ahead_length;
    // Where the line ends, when that is known: at a line end, at the end
    // of a line Ctrl-D ended, or at the end of the input.
    std::size_t end = client.typed_line_end != 0 ? client.typed_line_end : line_end(ahead, held);
    if (end == 0 && !client.typed_input_ended && held < line_room) {
        input_kind kind = kind_of_input();
        end = kind == input_kind::stream ? read_piped() : read_typed(kind);
    }
    if (end == 0 && client.typed_input_ended)
        end = held;
    // Without its end, a full line_buffer is a piece of a long line.
    bool goes_on = end == 0 && held >= line_room;
    if (end == 0 && !goes_on)
        return 0;
    // A line of 4095 bytes is whole without its line end.
    std::size_t length = goes_on ? line_room : end;
    if (length > line_room)
        length = without_line_end(ahead, end);
    goes_on = goes_on || length > line_room;
    // A piece cut inside a character leaves its start to the next piece.
    if (goes_on)
        length = line_room - unfinished_character(ahead, line_room);
    std::size_t taken = goes_on ? length : end;
    client.terminal_line_goes_on = goes_on;
    client.typed_line_end -= std::min(client.typed_line_end, taken);
    client.typed_after_cr = ahead[taken - 1] == '\r';
    take_typed(length, taken);
    return taken;
}

// True when a read of this length stopped in the middle of a line.
static bool stopped_mid_line(std::size_t length)
{
    return length == line_room && client.line_buffer[length - 1] != '\n';
}

// Reads one server line and hands it to the handler, then records its
// time; the rest of an over-long line is dropped. Returns false at the end
// of the stream.
static bool take_server_line()
{
    std::size_t length = read_server_line();
    if (length == 0)
        return false;
    bool rest_of_line = client.server_line_goes_on;
    client.server_line_goes_on = stopped_mid_line(length);
    if (!rest_of_line)
        handle_server_line();
    client.last_server_line = monotonic_milliseconds();
    return true;
}

// Piped input waits for the welcome: a server that closes before it has
// been sent none of it.
void serve_server_line()
{
    if (take_server_line())
        return;
    if (client.registration != client_record::stage::welcomed && isatty(STDIN_FILENO) != 1)
        exit_with_error("%s", not_sent_message);
    exit_with_error("orv: remote host closed connection\n");
}

// At the end of input, everything sent must still reach the server: a close
// with the server's lines unread would reset the connection, and the server
// would lose what it had not read yet. So the connection is shut down for
// writing, and the server's last lines (the ERROR after a QUIT) are shown
// until it closes the connection, or for five seconds.
[[noreturn]] static void end_of_input()
{
    shutdown(client.server_stream, SHUT_WR);
    client.closing_deadline = monotonic_milliseconds() + closing_grace_ms;
    pollfd server{client.server_stream, POLLIN, 0};
    for (std::int64_t left; (left = client.closing_deadline - monotonic_milliseconds()) > 0;) {
        int ready = poll(&server, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || !take_server_line())
            break;
    }
    exit_with_error("%s", input_end_message);
}

// A typed line, or a piece of a long message, costs on the typing clock
// when it sent something to the server.
static void charge_typing_clock(std::uint64_t lines_sent_before)
{
    if (client.lines_sent != lines_sent_before)
        client.typing_clock += typed_line_cost_ms;
}

void serve_terminal_line()
{
    std::int64_t now = monotonic_milliseconds();
    client.typing_clock = std::max(client.typing_clock, now);
    bool rest_of_line = client.terminal_line_goes_on;
    std::size_t length = read_terminal_line();
    if (length == 0 && client.typed_input_ended)
        end_of_input();
    if (length == 0)
        return;
    std::uint64_t sent = client.lines_sent;
    if (rest_of_line)
        handle_terminal_line_rest();
    else
        handle_terminal_line();
    charge_typing_clock(sent);
    client.last_activity = now;
}

// Sends the next piece of a long chat message, which costs as a typed line.
static void serve_unsent_piece(std::int64_t now)
{
    client.typing_clock = std::max(client.typing_clock, now);
    std::uint64_t sent = client.lines_sent;
    send_unsent_piece();
    charge_typing_clock(sent);
    client.last_activity = now;
}

// How long typing must wait from now before the next line may go: one
// more line must not take the clock past the burst. 0 when it may go now.
static std::int64_t pacing_wait(std::int64_t now)
{
    std::int64_t wait = client.typing_clock + typed_line_cost_ms - typing_burst_ms - now;
    return std::max<std::int64_t>(wait, 0);
}

// Reads what the terminal still holds, without waiting, and discards the
// rest, so that the shell never runs it. Returns how many whole lines it
// held: a line still being typed is not counted, nor the line feed of a
// CR LF whose carriage return came before (after_cr). Does nothing unless
// the terminal is orv's and orv runs in its foreground: from a background
// job a read or a flush would stop orv, and throw away another job's
// typing.
static std::size_t discard_unread_typing(bool after_cr)
{
    if (isatty(STDIN_FILENO) != 1 || tcgetpgrp(STDIN_FILENO) != getpgrp())
        return 0;
    bool canonical = kind_of_input() == input_kind::lines;
    char *read_into = client.line_buffer.data();
    std::size_t lines = 0;
    for (int reads = 0; reads < most_leftover_reads; ++reads) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 0) <= 0 || (input.revents & POLLIN) == 0
            || (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            break; // nothing more, or a hang-up
        // An empty read is a Ctrl-D on a line of its own: more may follow.
        ssize_t taken = read(STDIN_FILENO, read_into, line_capacity);
        if (taken < 0)
            break;
        auto length = static_cast<std::size_t>(taken);
        // A canonical read without a line end is a line Ctrl-D ended.
        bool ctrl_d_line = canonical && line_end(read_into, length) == 0;
        std::size_t rest_of_cr_lf = after_cr && length > 0 && read_into[0] == '\n' ? 1 : 0;
        lines += count_lines(read_into + rest_of_cr_lf, length - rest_of_cr_lf, ctrl_d_line);
        after_cr = length > 0 ? read_into[length - 1] == '\r' : after_cr;
    }
    tcflush(STDIN_FILENO, TCIFLUSH);
    return lines;
}

// At every end but the end of input, says how many typed lines were not
// sent: those read and not handled, the unsent rest of a long message as
// one, and those the terminal still held.
static void report_unsent_lines()
{
    if (client.closing_deadline != 0)
        return; // the input ended, and all of it was handled
    const char *ahead = client.typed_ahead.data();
    std::size_t held = client.typed_ahead_length;
    // An unended tail held is a line still being typed, unless a pipe gave
    // it, Ctrl-D ended it, or it is the rest of a long line, which counts
    // there, with the rest of its message.
    bool rest_held = client.terminal_line_goes_on && held > 0;
    bool tail_counts = client.typed_input_kind == input_kind::stream || client.typed_line_end != 0 || rest_held;
    bool after_cr = held > 0 ? ahead[held - 1] == '\r' : client.typed_after_cr;
    std::size_t unsent = count_lines(ahead, held, tail_counts)
                         + (client.unsent_text[0] != '\0' && !rest_held ? 1 : 0) + discard_unread_typing(after_cr);
    if (unsent != 0)
        write_to_standard_error("orv: %zu typed line%s not sent\n", unsent, unsent == 1 ? "" : "s");
}

// Typed lines go once the server has welcomed us; at a terminal, raw
// lines go after a refusal too.
static bool typing_may_go()
{
    return client.registration == client_record::stage::welcomed
           || client.registration == client_record::stage::answering;
}

void run_event_loop()
{
    std::atexit(report_unsent_lines);
    client.last_activity = monotonic_milliseconds(); // the login: 120 seconds from it
    // poll, unlike select, takes descriptors of any number: a parent may
    // leave a thousand open, and the socket then lies past select's set.
    pollfd sources[] = {{client.server_stream, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        std::int64_t now = monotonic_milliseconds();
        meet_deadlines(now);
        // Typing, and the pieces of a long message before it, wait while
        // the clock is too far ahead; the wait then lasts until they may go
        // on. Before the welcome, typing waits for it.
        std::int64_t paced = pacing_wait(now);
        if (paced == 0 && client.unsent_text[0] != '\0') {
            serve_unsent_piece(now);
            continue;
        }
        // A line typed ahead goes when its turn comes, without a wait: the
        // server is only looked at first.
        bool typing = paced == 0 && typing_may_go();
        bool typed_ahead = typing && typed_line_waits();
        // A negative descriptor is not watched.
        sources[1].fd = typing && !typed_ahead ? STDIN_FILENO : -1;
        int ready = poll(sources, 2, typed_ahead ? 0 : wait_limit(now, paced));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            exit_with_error("orv: error on select():");
        }
        // A hang-up or an error is ready too: the read tells which.
        if (ready > 0 && sources[0].revents != 0)
            serve_server_line();
        if (typed_ahead || (ready > 0 && sources[1].revents != 0))
            serve_terminal_line();
    }
}

} // namespace orv
