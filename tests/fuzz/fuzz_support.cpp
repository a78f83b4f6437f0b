#include "fuzz_support.hpp"

#include "core/client.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

namespace orv_fuzz {

fake_world world;

std::uint8_t choose()
{
    return world.choices[world.next_choice++ % sizeof world.choices];
}

void begin(const std::uint8_t *data, std::size_t size, bool with_header)
{
    std::uint8_t header[header_size] = {};
    std::size_t header_length = with_header ? std::min(size, header_size) : 0;
    std::memcpy(header, data, header_length);
    world = fake_world{};
    world.input = {reinterpret_cast<const char *>(data) + header_length, size - header_length};
    world.kind = (header[0] & 2) != 0 ? terminal::lines : terminal::none;
    world.interrupting = (header[0] & 4) != 0;
    std::memcpy(world.choices, header + 1, sizeof world.choices);
    auto time_text = orv::client.time_text; // the writer formats it once a minute
    orv::client = orv::client_record{};
    orv::client.time_text = time_text;
    orv::strlcpy(orv::client.nick.data(), "bob", orv::nick_capacity);
    orv::client.host = fake_host;
    orv::client.registration = orv::client_record::stage::welcomed;
    orv::client.server_stream = 3; // any number: no descriptor is ever opened
    orv::client.console_is_terminal = (header[0] & 1) != 0;
    orv::client.console_is_eight_bit = (header[0] & 9) == 9;
}

bool exits(void (*call)())
{
    std::jmp_buf trap;
    if (setjmp(trap) == 0) {
        world.exit_trap = &trap;
        call();
        world.exit_trap = nullptr;
        return false;
    }
    world.exit_trap = nullptr;
    return true;
}

void arrive()
{
    std::size_t have = world.server.bytes.size(), left = world.input.size() - have;
    std::uint8_t count = choose();
    world.server.bytes += world.input.substr(have, count == 0 ? left : std::min<std::size_t>(count, left));
    world.server.ended = world.server.bytes.size() == world.input.size();
}

// Something moved: bytes, a line handled, or time.
static void progress()
{
    world.idle_calls = 0;
}

// A system call; a loop that makes many with nothing moving is busy.
static void call()
{
    if (++world.idle_calls > 64)
        fail("a busy loop: system calls one after another while nothing arrives", world.input, "");
}

// Appends up to limit bytes of the pieces to out; returns how many.
static std::size_t collect(std::string &out, const iovec *pieces, std::size_t count,
                           std::size_t limit)
{
    std::size_t written = 0;
    for (std::size_t i = 0; i < count && written < limit; ++i) {
        std::size_t length = std::min(pieces[i].iov_len, limit - written);
        out.append(static_cast<const char *>(pieces[i].iov_base), length);
        written += length;
    }
    return written;
}

// A write as the choices have it: whole, short, or failed with EAGAIN or
// EINTR, never failed twice in a row.
static ssize_t fake_write(std::string &out, const iovec *pieces, std::size_t count)
{
    call();
    if (world.must_wait_writable)
        fail("a write tried again after EAGAIN without waiting", world.input, out);
    if (std::all_of(pieces, pieces + count, [](const iovec &piece) { return piece.iov_len == 0; }))
        fail("a write of no byte: a system call for nothing", world.input, out);
    std::uint8_t choice = world.last_write_failed ? 0 : choose();
    world.last_write_failed = choice >= 0xc0 && choice < 0xe0;
    if (world.last_write_failed) {
        errno = choice < 0xd0 ? EAGAIN : EINTR;
        world.must_wait_writable = errno == EAGAIN;
        return -1;
    }
    progress();
    std::size_t limit = choice >= 0xe0 ? (choice & 0x1fu) + 1 : SIZE_MAX;
    std::size_t written = collect(out, pieces, count, limit), offered = 0;
    for (std::size_t i = 0; i < count; ++i)
        offered += pieces[i].iov_len;
    world.whole_console_writes += &out == &world.console && written == offered ? 1 : 0; // a writer's last
    return static_cast<ssize_t>(written);
}

void fail(const char *what, std::string_view line, std::string_view output)
{
    auto print_escaped = [](const char *label, std::string_view text) {
        std::fprintf(stderr, "%s (%zu bytes): \"", label, text.size());
        for (unsigned char c : text.substr(0, 400)) {
            if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
                std::fputc(c, stderr);
            else
                std::fprintf(stderr, "\\x%02x", c);
        }
        std::fprintf(stderr, "%s\"\n", text.size() > 400 ? "..." : "");
    };
    std::fprintf(stderr, "\nbroken invariant: %s\n", what);
    print_escaped("line", line);
    print_escaped("output", output);
    std::abort();
}

void check_protocol_lines(std::string_view wire, std::string_view line)
{
    std::size_t start = 0; // of the protocol line being looked at
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] != '\r' && wire[i] != '\n')
            continue;
        if (wire.substr(i, 2) != "\r\n")
            fail("a protocol line does not end in one CR LF, or holds another CR or LF", line, wire);
        if (i - start > orv::line_capacity - 1)
            fail("a protocol line longer than format_buffer allows", line, wire);
        start = ++i + 1;
    }
    if (start != wire.size())
        fail("a protocol line does not end in CR LF", line, wire);
}

void check_console_line(std::string_view console, std::string_view line)
{
    if (console.empty())
        return;
    if (console.find('\n') != console.size() - 1)
        fail("not exactly one console line", line, console);
    if (!orv::client.console_is_terminal)
        return;
    for (std::size_t i = 0; i + 1 < console.size(); ++i) {
        auto c = static_cast<unsigned char>(console[i]);
        auto next = static_cast<unsigned char>(console[i + 1]);
        if ((c < 0x20 && c != '\t') || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)
            || (orv::client.console_is_eight_bit && c >= 0x80 && c <= 0x9f))
            fail("a control character reached the terminal", line, console);
    }
}

std::string_view kept_nick(std::string_view nick)
{
    std::size_t end = orv::nick_capacity - 1, continuations = 0;
    if (nick.size() <= end)
        return nick;
    while (continuations < 3 && (nick[end - continuations] & 0xc0) == 0x80)
        ++continuations;
    return nick.substr(0, end - continuations);
}

void check_record_texts(std::string_view line)
{
    const orv::client_record &c = orv::client;
    if (std::memchr(c.nick.data(), '\0', c.nick.size()) == nullptr)
        fail("nick is not terminated within its array", line, {c.nick.data(), c.nick.size()});
    if (std::memchr(c.default_channel.data(), '\0', c.default_channel.size()) == nullptr)
        fail("default_channel is not terminated within its array", line,
             {c.default_channel.data(), c.default_channel.size()});
}

std::string_view line_text(std::string_view piece)
{
    std::size_t length = 0;
    while (length < piece.size() && piece[length] != '\0' && piece[length] != '\r'
           && piece[length] != '\n')
        ++length;
    return piece.substr(0, length);
}

std::string protocol_line(std::string_view text)
{
    return std::string(text.substr(0, orv::line_capacity - 1)) + "\r\n";
}

static bool ends_line(char c)
{
    return c == '\n' || c == '\r';
}

bool begins_line(std::size_t at)
{
    return at == 0 || ends_line(world.kept[at - 1]) || std::binary_search(world.breaks.begin(), world.breaks.end(), at);
}

// What a read of standard input handed over joins kept.
static void keep(const char *bytes, std::size_t got, std::size_t asked)
{
    ++world.reads;
    world.last_asked = asked;
    for (std::size_t i = 0; i < got; ++i)
        if (bytes[i] != '\0')
            world.kept += bytes[i];
    bool line_end = std::any_of(bytes, bytes + got, ends_line);
    if (got == 0 || (world.kind == terminal::lines && !line_end && got < asked))
        world.breaks.push_back(world.kept.size());
}

// A handler gets exactly the bytes read for it.
static void check_given(std::string_view piece)
{
    const char *buffer = orv::client.line_buffer.data();
    if (piece.size() > line_room || piece.compare(0, piece.size(), buffer, piece.size()) != 0 || buffer[piece.size()] != '\0')
        fail("the handler was given other bytes than were read", piece, {buffer, std::min(piece.size() + 1, line_room)});
}

// Each typed piece a handler gets must be the next bytes of what was read,
// up to what orv still holds, less the line feed of a CR LF that two reads
// split; it stops at a line end, where a line ended without one, or at
// 4095 bytes, before a character they would cut; a line of 4095 bytes comes
// whole, without its line end. A piece that begins a
// line is handled as a line, the rest of a long one as its rest.
static void note_typed(bool rest)
{
    const std::string &kept = world.kept;
    std::size_t start = world.piece_start, end = kept.size() - orv::client.typed_ahead_length;
    if (end < start)
        fail("a handler was given bytes twice", kept.substr(end), "");
    std::string_view piece = std::string_view(kept).substr(start, end - start);
    if (world.after_cr && piece.starts_with('\n'))
        piece.remove_prefix(1);
    // A line of 4095 bytes comes without its line end.
    check_given(piece.substr(0, piece.size() - (piece.size() <= line_room ? 0 : piece.ends_with("\r\n") ? 2 : 1)));
    std::size_t first = end - piece.size();
    bool ended = !piece.empty() && ends_line(piece.back());
    std::size_t inner_end = piece.find_first_of("\r\n");
    auto inner_break = std::upper_bound(world.breaks.begin(), world.breaks.end(), first);
    if ((inner_end < piece.size() - 1 && piece.substr(inner_end) != "\r\n")
        || (inner_break != world.breaks.end() && *inner_break < end))
        fail("two typed lines merged into one", piece, "");
    bool at_break = std::binary_search(world.breaks.begin(), world.breaks.end(), end);
    std::size_t short_by = line_room - piece.size();
    if (!ended && !at_break
        && (short_by > 3 || (short_by > 0 && end < kept.size() && (kept[end] & 0xc0) != 0xc0)))
        fail("a line stopped inside a line", piece, "");
    bool begins = begins_line(start);
    if (begins == rest)
        fail(rest ? "a line was taken for the rest of the one before"
                  : "the rest of a long line was taken for a line of its own",
             piece, kept.substr(start - std::min<std::size_t>(start, 40), 40));
    world.piece = piece;
    world.piece_began_line = begins;
    world.piece_start = end;
    world.after_cr = ended && piece.back() == '\r';
}

// A handler call, which moves things on; a line target's server line is
// what it read since the piece began.
static void note_handler(int which)
{
    progress();
    if (which == 1 || which == 2)
        note_typed(which == 2);
    world.handled_lines += which < 2 ? 1 : 0;
    world.handled_rests += which == 2 ? 1 : 0;
    if (which == 0 && world.handling == nullptr)
        check_given(std::string_view(world.server.bytes).substr(world.server_piece_start,
                                                                world.server.taken - world.server_piece_start));
}

// Where the next read of standard input must stop: the end of the line a
// canonical terminal hands over, or of all that has come.
static std::size_t typed_end()
{
    const stream &in = world.typed;
    if (world.hung_up)
        return in.taken;
    if (world.kind != terminal::lines)
        return in.bytes.size();
    return in.next_unit < in.units.size() ? std::max(in.units[in.next_unit], in.taken) : in.taken;
}

short readiness(int descriptor)
{
    const stream &in = descriptor == STDIN_FILENO ? world.typed : world.server;
    if (descriptor == orv::client.server_stream)
        return in.taken < in.bytes.size() || in.ended ? POLLIN : 0;
    if (descriptor != STDIN_FILENO)
        return 0;
    if (world.hung_up)
        return POLLIN | POLLHUP;
    if (world.kind == terminal::lines ? in.next_unit < in.units.size() : in.taken < in.bytes.size())
        return POLLIN;
    return in.ended && in.taken == in.bytes.size() ? (world.kind == terminal::none ? POLLHUP : POLLIN) : 0;
}

std::size_t budget(std::size_t framing)
{
    std::size_t used = 77 + std::strlen(orv::client.nick.data()) + framing;
    return used + 64 > 512 ? 64 : 512 - used;
}

// The argument's first word; rest is what follows the whitespace after it.
static std::string_view first_word(std::string_view text, std::string_view &rest)
{
    std::size_t start = 0;
    while (start < text.size() && is_space(text[start]))
        ++start;
    std::size_t end = start;
    while (end < text.size() && !is_space(text[end]))
        ++end;
    rest = end < text.size() ? text.substr(end + 1) : "";
    return text.substr(start, end - start);
}

typed_model::effect typed_model::chat(std::string_view target, std::string_view text)
{
    rest_is_chat = true;
    rest_target = target;
    return {"", true, false, std::string(target), std::string(text)};
}

typed_model::effect typed_model::line(std::string_view piece, bool welcomed)
{
    std::string_view line = line_text(piece);
    rest_is_chat = false;
    if (piece.starts_with('\0')) // where orv still cuts at a NUL, an empty line
        return {};
    char letter = line.size() > 2 && line[0] == ':' && is_space(line[2]) ? line[1] : 'x';
    if (!welcomed && (!line.starts_with(':') || std::string_view("jlm").find(letter) != line.npos))
        return {"", false, true, "", ""};
    if (!line.starts_with(':'))
        return chat(channel, line);
    if (std::string_view("jlms").find(letter) == line.npos)
        return {protocol_line(line.substr(1))};
    std::string_view argument = line.substr(3), rest;
    std::string_view word = first_word(argument, rest);
    std::size_t kept = std::min(word.size(), orv::channel_capacity - 1); // never part of a character
    for (int step = 0; step < 3 && kept < word.size() && (word[kept] & 0xc0) == 0x80; ++step)
        --kept;
    std::string first(word.substr(0, kept));
    switch (letter) {
    case 'j': // of a list, the first name
        first.erase(std::min(first.find(','), first.size()));
        if (channel.empty() && !first.empty() && std::strchr("#&+!", first[0]) != nullptr)
            channel = first;
        return {protocol_line("JOIN " + std::string(argument))};
    case 's':
        channel = first;
        return {};
    case 'm':
        return chat(word, rest);
    default: { // 'l': a long text is cut to fit, never inside a UTF-8 character
        std::string left = word.empty() ? channel : std::string(word);
        std::string text(rest.empty() ? "orv - 250 LOC are too much!" : rest);
        std::size_t end = std::min(text.size(), budget(left.size() + 9));
        for (int step = 0; step < 3 && end < text.size() && (text[end] & 0xc0) == 0x80; ++step)
            --end;
        return {protocol_line("PART " + left + " :" + text.substr(0, end))};
    }
    }
}

typed_model::effect typed_model::rest(std::string_view piece)
{
    std::string_view line = line_text(piece);
    return line.empty() || !rest_is_chat ? effect{} : chat(rest_target, line);
}

} // namespace orv_fuzz

using orv_fuzz::world;

extern "C" {

// The wrapped system calls: only the client calls them in a session (a
// call under exits), so they always play their part in the world; the
// others pass isatty, atexit and exit on to the C library.

ssize_t __wrap_recv(int, void *buffer, std::size_t length, int flags)
{
    orv_fuzz::call();
    orv_fuzz::stream &in = world.server;
    if (in.taken == in.bytes.size() && !in.ended)
        orv_fuzz::fail("a read waits for bytes that have not come: a stalled link freezes orv",
                       std::string_view(in.bytes).substr(world.server_piece_start), "");
    std::size_t got = std::min(length, in.bytes.size() - in.taken);
    std::memcpy(buffer, in.bytes.data() + in.taken, got);
    if ((flags & MSG_PEEK) == 0 && got > 0) {
        in.taken += got;
        world.server_read_at = world.now;
        orv_fuzz::progress();
    }
    world.server_end_read = world.server_end_read || got == 0;
    return static_cast<ssize_t>(got);
}

// Standard input, as the header of fuzz_support.hpp tells.
ssize_t __wrap_read(int, void *buffer, std::size_t length)
{
    orv_fuzz::call();
    orv_fuzz::stream &in = world.typed;
    std::size_t end = orv_fuzz::typed_end(), got = std::min(length, end - in.taken);
    bool line_read = world.kind == orv_fuzz::terminal::lines && in.next_unit < in.units.size(); // or Ctrl-D alone
    if (got == 0 && !in.ended && !world.hung_up && !line_read)
        orv_fuzz::fail("a read waits for typing: the server goes unserved", world.kept, "");
    std::memcpy(buffer, in.bytes.data() + in.taken, got);
    in.taken += got;
    in.next_unit += line_read && in.taken == end ? 1 : 0;
    if (got > 0 || line_read)
        orv_fuzz::progress();
    if (world.exiting)
        return static_cast<ssize_t>(got);
    orv_fuzz::keep(static_cast<const char *>(buffer), got, length);
    world.typed_end_at = got == 0 ? std::min(world.typed_end_at, world.now) : world.typed_end_at;
    return static_cast<ssize_t>(got);
}

ssize_t __wrap_sendmsg(int, const msghdr *message, int)
{
    return orv_fuzz::fake_write(world.wire, message->msg_iov, message->msg_iovlen);
}

ssize_t __wrap_writev(int descriptor, const iovec *pieces, int count)
{
    return orv_fuzz::fake_write(descriptor == STDOUT_FILENO ? world.console : world.error, pieces,
                                static_cast<std::size_t>(count));
}

// A wait to write, which has no time limit but the socket's, ends writable
// at once. A wait to read ends when a descriptor it watches is ready, or
// when its time-out has passed, the world's events happening meanwhile.
int __wrap_poll(pollfd *descriptors, nfds_t count, int timeout)
{
    orv_fuzz::call();
    for (nfds_t i = 0; i < count; ++i) {
        if ((descriptors[i].events & POLLOUT) == 0)
            continue;
        if (timeout != (descriptors[i].fd == orv::client.server_stream ? 300'000 : -1))
            orv_fuzz::fail("a wait to write that can end before the output takes more: a busy loop", world.input, "");
        world.must_wait_writable = false;
        descriptors[i].revents = POLLOUT;
        return 1;
    }
    // A wait is interrupted once before it goes through, with flag 4: orv
    // was stopped and continued, as by Ctrl-Z and fg. Nothing else waits.
    world.poll_interrupted = timeout != 0 && world.interrupting && !world.poll_interrupted;
    if (world.poll_interrupted) {
        errno = EINTR;
        return -1;
    }
    std::int64_t until = timeout < 0 ? orv_fuzz::never : world.now + timeout;
    for (;;) {
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            pollfd &watched = descriptors[i];
            watched.revents = watched.fd < 0 ? 0 : orv_fuzz::readiness(watched.fd) & (watched.events | POLLHUP);
            ready += watched.revents != 0 ? 1 : 0;
        }
        if (ready > 0 || timeout == 0)
            return ready;
        if (world.waiting != nullptr)
            world.waiting(count, until);
        orv_fuzz::progress();
        if (world.event_at > until) {
            if (until == orv_fuzz::never)
                orv_fuzz::fail("a wait with no time limit for what never comes", world.input, "");
            world.now = until;
            ++world.timeouts;
            return 0;
        }
        world.now = std::max(world.now, world.event_at);
        world.happen();
    }
}

int __wrap_shutdown(int, int)
{
    world.shut_at = world.now;
    return 0;
}

// Standard input's kind as the world has it; a terminal that hung up fails
// with EIO. isatty must agree: glibc's does not call tcgetattr.
int __wrap_tcgetattr(int, termios *mode)
{
    orv_fuzz::call();
    *mode = termios{};
    mode->c_lflag = world.kind == orv_fuzz::terminal::lines ? ICANON : 0;
    errno = world.hung_up ? EIO : ENOTTY;
    return world.kind != orv_fuzz::terminal::none && !world.hung_up ? 0 : -1;
}

int __real_isatty(int);
int __wrap_isatty(int descriptor)
{
    if (world.exit_trap == nullptr || descriptor > STDERR_FILENO)
        return __real_isatty(descriptor);
    termios mode;
    return descriptor == STDIN_FILENO ? __wrap_tcgetattr(descriptor, &mode) == 0 : orv::client.console_is_terminal;
}

// orv's process group leads the terminal's foreground, or another job does.
pid_t __wrap_getpgrp()
{
    return 100;
}

pid_t __wrap_tcgetpgrp(int)
{
    termios mode;
    return __wrap_tcgetattr(STDIN_FILENO, &mode) == 0 ? (world.foreground ? 100 : 200) : -1;
}

// Only ever a make-believe terminal's typing is discarded.
int __wrap_tcflush(int, int)
{
    termios mode;
    if (__wrap_tcgetattr(STDIN_FILENO, &mode) != 0)
        return -1;
    if (!world.foreground)
        orv_fuzz::fail("a flush of a terminal another job has: its typing is lost", world.kept, "");
    world.flushed = true;
    world.typed.taken = world.typed.bytes.size();
    world.typed.next_unit = world.typed.units.size();
    return 0;
}

std::time_t __wrap_time(std::time_t *result)
{
    std::time_t now = world.now / 1000;
    return result != nullptr ? *result = now : now;
}

int __wrap_clock_gettime(clockid_t, timespec *now)
{
    orv_fuzz::call();
    *now = {world.now / 1000, world.now % 1000 * 1'000'000};
    return 0;
}

// What orv registers in a session runs at its exit, before the jump out.
int __real_atexit(void (*)());
int __wrap_atexit(void (*handler)())
{
    if (world.exit_trap == nullptr)
        return __real_atexit(handler);
    world.at_exit = handler;
    return 0;
}

[[noreturn]] void __real_exit(int);
[[noreturn]] void __wrap_exit(int status)
{
    if (world.exit_trap == nullptr)
        __real_exit(status);
    world.exit_status = status;
    world.taken_at_exit = world.typed.taken;
    if (world.at_exit != nullptr && !world.exiting) {
        world.exiting = true;
        world.at_exit();
    }
    std::longjmp(*world.exit_trap, 1);
}

// The handlers, as the event loop calls them.
#define NOTE_HANDLER(symbol, which)                                                                \
    void __real_##symbol();                                                                        \
    void __wrap_##symbol()                                                                         \
    {                                                                                              \
        orv_fuzz::note_handler(which);                                                             \
        if (world.handling != nullptr)                                                             \
            world.handling(which, false);                                                          \
        __real_##symbol();                                                                         \
        if (world.handling != nullptr)                                                             \
            world.handling(which, true);                                                           \
    }
NOTE_HANDLER(_ZN3orv18handle_server_lineEv, 0)
NOTE_HANDLER(_ZN3orv20handle_terminal_lineEv, 1)
NOTE_HANDLER(_ZN3orv25handle_terminal_line_restEv, 2)
NOTE_HANDLER(_ZN3orv17send_unsent_pieceEv, 3)

} // extern "C"
