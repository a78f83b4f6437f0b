// What the fuzz targets share: a make-believe world around the client, in
// memory. The targets are linked with --wrap for the system calls the client
// makes (recv, read, sendmsg, writev, poll, shutdown, tcgetattr, isatty,
// tcgetpgrp, getpgrp, tcflush, time, clock_gettime, atexit, exit) and for
// the line handlers, so that the real readers and writers run on bytes the
// fuzzer gives, in pieces it chooses, and every write is collected. A
// broken check prints what broke and aborts, which libFuzzer reports as a
// crash.
//
// Standard input behaves as Linux's does: a pipe or a raw terminal hands
// over what is asked of what has come; a terminal in canonical mode a line
// a read, at most 4095 bytes and its line feed, or a line Ctrl-D ended at
// any length (Ctrl-D itself is never handed over, and a read that stops
// just before it consumes it), or once what was typed while the shell had
// the terminal raw, 4095 bytes at most, whose rest joins the next line.
//
// A line target's input is a header and the bytes that arrive. The header's
// first byte holds flags (1: standard output is a terminal; 2: standard
// input is a terminal in canonical mode; 4: each wait is interrupted by a
// signal once before it goes through; 8 with 1: the terminal's locale is
// 8-bit); the next 8 bytes are the choices, taken in turn, over and over,
// whenever the world must decide something:
//   bytes arriving from the server: 0 all that is left, n the next n;
//   the wait for the rest of a server line: F0 to F3 time out 0 to 3 times
//     (each time the wait's full limit passes) before bytes come;
//   a write: below C0 it takes everything, C0 to CF fail with EAGAIN, D0 to
//     DF with EINTR, E0 to FF take (n & 1F) + 1 bytes at most;
//   a line typed on a terminal: D0 to DF the next (n & F) + 1 lines typed
//     ahead, E0 to EF Ctrl-D after (n & F) + 1 bytes, F0 to FF after
//     4095 - (n & F).
#pragma once

#include "core/client.hpp"
#include "text/text.hpp"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <poll.h>
#include <string>
#include <string_view>
#include <vector>

namespace orv_fuzz {

constexpr std::size_t header_size = 9;
constexpr std::size_t line_room = orv::line_capacity - 1; // what one read can fill
constexpr const char *fake_host = "irc.test";
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// One source of bytes: what has come so far, and how much the client took.
struct stream {
    std::string bytes;
    std::size_t taken = 0;
    bool ended = false;             // no more will come once it is all taken
    std::vector<std::size_t> units; // a canonical terminal: where each read must stop
    std::size_t next_unit = 0;      // the first not read (Ctrl-D alone: an empty one)
};

enum class terminal { none, lines, keys }; // standard input: a pipe, canonical, raw

struct fake_world {
    std::string_view input; // a line target's: what the server sends or the user types
    stream server, typed;
    terminal kind = terminal::none;
    bool hung_up = false, foreground = true, flushed = false;
    bool interrupting = false, poll_interrupted = false; // flag 4; the last wait failed with EINTR
    std::uint8_t choices[header_size - 1] = {};
    std::size_t next_choice = 0;
    bool last_write_failed = false;
    bool must_wait_writable = false; // an EAGAIN not yet followed by poll
    std::int64_t now = 1'000'000'000'000; // milliseconds
    std::int64_t event_at = never;        // the next thing that happens while the client waits
    void (*happen)() = nullptr;           // makes it happen and sets event_at for the next
    void (*waiting)(nfds_t count, std::int64_t until) = nullptr; // a wait is about to pass time
    void (*handling)(int handler, bool done) = nullptr; // 0 server line, 1 typed line, 2 rest, 3 unsent piece
    int timeouts = 0;  // waits that ran out
    std::int64_t server_read_at = 0; // when bytes last came from the server
    bool server_end_read = false;    // orv read the end of the server's stream
    std::int64_t typed_end_at = never, shut_at = never; // orv read the end of input; shut down
    int idle_calls = 0; // system calls since anything moved
    int reads = 0;      // reads of standard input
    std::size_t last_asked = 0; // by the last read
    int handled_lines = 0, handled_rests = 0;
    std::size_t server_piece_start = 0;
    // What standard input handed over, NULs left out, and where a line
    // ended with no line end in it: a canonical read without one that
    // did not fill what it asked, or the end of the input.
    std::string kept;
    std::vector<std::size_t> breaks;
    std::size_t piece_start = 0; // in kept, of the next piece a handler gets
    std::string_view piece;      // the last typed piece handled, as kept
    bool after_cr = false;       // it ended at a carriage return
    bool piece_began_line = false;
    std::string wire, console, error; // what was written
    int whole_console_writes = 0;
    void (*at_exit)() = nullptr; // what orv asked to run at its exit
    bool exiting = false;
    std::size_t taken_at_exit = 0;
    std::jmp_buf *exit_trap = nullptr;
    int exit_status = 0;
};

extern fake_world world;

// Resets the world and the client record (nick "bob", host "irc.test",
// welcomed) for a new input, read with or without a header.
void begin(const std::uint8_t *data, std::size_t size, bool with_header);

std::uint8_t choose();

// The next bytes from the server arrive, as many as the choice gives.
void arrive();

// Calls call, and returns whether the client exited meanwhile; the status
// and what went to standard error are in the world.
bool exits(void (*call)());

// Prints the failed check with the input it was about, and aborts.
[[noreturn]] void fail(const char *what, std::string_view line, std::string_view output);

// Each protocol line ends in one CR LF, holds no other CR or LF and fits
// format_buffer.
void check_protocol_lines(std::string_view wire, std::string_view line);

// The console holds nothing or one line; on a terminal no control but tab,
// no DEL and no C1 control written in UTF-8 (C2 80 to C2 9F), and in an
// 8-bit locale no byte 0x80 to 0x9F.
void check_console_line(std::string_view console, std::string_view line);

// nick and default_channel are terminated within their arrays.
void check_record_texts(std::string_view line);

using orv::is_space;

// A nickname as the record keeps it: its first 31 bytes, less the start of
// a UTF-8 character (three bytes at most) that the 32nd byte continues.
std::string_view kept_nick(std::string_view nick);

// What the handlers see of a piece: the text up to a NUL, CR or LF.
std::string_view line_text(std::string_view piece);

// A protocol line as the writer sends it: cut to 4095 bytes, then CR LF.
std::string protocol_line(std::string_view text);

// A typed piece at kept's at begins a line: it is the first, or follows a
// line end or a break.
bool begins_line(std::size_t at);

// What a wait on the descriptor would report now.
short readiness(int descriptor);

// What a typed line asks for, as orv's design has it: a plain line is chat
// for the default channel; ":s" leaves the argument's first word as the
// default channel and ":j" too when it names a channel and there is none;
// ":m" chats with its first word, ":l" leaves it (its text cut to fit);
// any other line beginning with a colon goes out as typed. Of a line too
// long for one piece, the rest of chat is more chat for the same target,
// the rest of anything else goes nowhere. Before the welcome, chat, ":j",
// ":l" and ":m" are refused and their rest with them.
struct typed_model {
    std::string channel, rest_target;
    bool rest_is_chat = false;
    struct effect {
        std::string wire;     // the protocol lines it sends, but for chat
        bool chat = false;    // text goes as chat to target
        bool refused = false; // not sent before the welcome
        std::string target, text;
    };
    effect line(std::string_view piece, bool welcomed = true);
    effect rest(std::string_view piece);

private:
    effect chat(std::string_view target, std::string_view text);
};

// The room for text in 512 bytes behind ":nick!", a 10-byte user, "@", a
// 63-byte host, a blank and the framing (command, target, " :", CR LF).
std::size_t budget(std::size_t framing);

} // namespace orv_fuzz
