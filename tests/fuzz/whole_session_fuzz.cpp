// A whole session in the make-believe world: orv from its connection to its
// exit, entered at run_event_loop with the record as main leaves it. The
// input is a header and steps. The header's first byte: 3 standard input
// (0 a pipe, 1 a canonical terminal, 2 a raw one, 3 a canonical one another
// job has in its foreground), 4 standard output is a terminal (8 in an 8-bit
// locale), 16 each wait is interrupted once, 96 the nickname (nicks); then
// the choices for writes, as for the line targets. A step's byte gives how
// long the clock runs before it (low half: gaps) and what happens then
// (high half: happen), with the bytes it takes. The rules, after every
// step and at the end, as a user states them:
// - nothing lost, merged or misdirected: each typed line is handled once,
//   whole, in order (the world checks), and sends what it asks for to the
//   party it was meant for when typed (typed_model), chat in pieces that
//   rejoin to it; or it is named as not sent, on the console or at the end;
// - nothing early: no typed line is read before the welcome but at a
//   terminal after a refusal, and then only raw lines and :s go;
// - the pace: typing sends five lines at once, then one each 2 s, and
//   waits no longer than that while a line waits;
// - always ending: no wait lasts past a deadline;
// - never busy: the world's bound on system calls while nothing moves;
// - the console: each server line that shows anything, once, in one
//   write; nothing unescaped reaches a terminal;
// - the end: status 1, the message its cause calls for, the typed lines
//   not sent, and nothing left in orv's terminal for the shell to run.
#include "fuzz_support.hpp"

#include "core/client.hpp"
#include "core/event_loop.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <utility>

using namespace orv_fuzz;
using namespace std::literals;

namespace {

constexpr std::int64_t gaps[] = {0,      1,      999,     1000,    1999,    2000,    4999,    5000,
                                 10'000, 60'000, 119'999, 120'000, 299'999, 300'000, 600'000, 3'600'000};
constexpr std::string_view server_lines[] = {
    ":srv 001 bob :Welcome", ":srv 001 bob_ :Hi", ":srv 431 * :No nickname given", ":srv 432 * bob :Erroneous",
    ":srv 433 * bob :In use", ":srv 436 * bob :Collision", ":srv 437 * bob :Unavailable", ":srv 439 * :Wait",
    ":srv 451 * :Not registered", ":srv 461 * NICK :Syntax error", ":srv 461 * USER :Not enough parameters",
    ":srv 461 bob JOIN :Not enough parameters", ":srv 464 * :Password incorrect", ":srv 465 * :Banned",
    ":srv NOTICE * :Looking up", "ERROR :Closing link", "PING :tok", ":a!b@c PRIVMSG #c :hi \x1b[31m",
    ":bob!b@h NICK :bobby", ":srv PONG srv :irc.test"};
constexpr std::string_view typed_texts[] = {
    "hello all", ":j #c", ":j #den,bob", ":s #c", ":m alice secret", ":l", ":l #c bye", ":NICK alice",
    ":nick :zed", ":PASS secret", ":QUIT", "progress 10%\rprogress 100%", "", "\0:QUIT"sv, "a \x1b[2J", ":j"};
// LF, CR, CR LF, none yet, Ctrl-D, typed ahead while the shell had the terminal raw.
constexpr std::string_view line_ends[] = {"\n", "\r", "\r\n", "", "\x04", ""};
constexpr std::size_t long_lengths[] = {1000, 4094, 4095, 4096, 4097, 5000, 8191, 8193};
constexpr std::string_view fillers[] = {"z", "\xc3\xa9", "\xe6\x97\xa5", "ab "};
constexpr const char *nicks[] = {"bob", "", "abcdefghijklmnopqrstuvwxyz01234", "robert.x"};
const std::string not_sent = "orv: not registered; the input was not sent\n", broken_pipe = "orv: broken pipe\n";

enum class stage { sent, answering, refused, welcomed };

// The session as its user sees it.
struct session {
    std::size_t at = 0; // the next step in the input
    int steps = 0, kind = 0, tries = 0; // tries: other nicknames sent
    stage registration = stage::sent;
    std::int64_t connected = world.now, refused_at = 0, last_typed = 0, last_ping = world.now, flood = 0;
    typed_model model;
    // The chat typed last, how much of it went in how many pieces (-1: no
    // chat yet); the other line a typed line sends; the server line; the
    // nickname orv registers under, and the one before the last NICK.
    std::string target, text, exact, line, nick, nick_before;
    std::size_t sent = 0, wire_seen = 0, console_seen = 0;
    int pieces = -1, whole_writes = 0;
    bool chatting = false, named = false; // what the typed line being handled calls for
} s;

std::uint8_t next_byte() { return s.at < world.input.size() ? static_cast<std::uint8_t>(world.input[s.at++]) : 0; }
std::string_view next_bytes(std::size_t count)
{
    count = std::min(count, world.input.size() - s.at);
    return world.input.substr((s.at += count) - count, count);
}

// The first word of text, taken off it.
std::string_view word(std::string_view &text)
{
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    std::string_view first = text.substr(0, text.find(' '));
    text.remove_prefix(first.size());
    return first;
}

bool at_terminal() { return world.kind != terminal::none && !world.hung_up; } // as isatty has it
bool welcomed() { return s.registration == stage::welcomed; }
bool chat_gone() { return s.pieces < 0 || (s.pieces > 0 && s.sent + (s.text.ends_with(' ') ? 1 : 0) >= s.text.size()); }

// How many typed lines text holds: each line end, CR LF as one, and an
// unended tail when counted.
std::size_t count_lines(std::string_view text, bool tail)
{
    std::size_t lines = 0;
    for (std::size_t end; (end = text.find_first_of("\r\n")) != text.npos; ++lines)
        text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
    return lines + (tail && !text.empty() ? 1 : 0);
}

// What orv read and no handler has had yet, less the line feed of a CR LF
// two reads split.
std::string_view held()
{
    std::string_view held = std::string_view(world.kept).substr(world.piece_start);
    return world.after_cr && held.starts_with('\n') ? held.substr(1) : held;
}

// Typing: a pipe or a raw terminal takes the bytes as they are, a terminal
// 64 KB unread at most; a canonical one hands over a line at its line feed
// or Ctrl-D (alone, a read of nothing), 4095 bytes at most (the rest is
// lost), a CR being an ordinary byte there; what was typed ahead comes as
// one line of 4095 bytes at most, the rest beginning the next.
void type(std::string_view text, unsigned end)
{
    stream &in = world.typed;
    if (in.ended || world.hung_up)
        return;
    if (world.kind != terminal::none)
        text = text.substr(0, 65536 - std::min<std::size_t>(65536, in.bytes.size() - in.taken));
    if (world.kind != terminal::lines)
        return void(in.bytes += std::string(text) + std::string(line_ends[end]));
    std::size_t start = in.units.empty() ? 0 : in.units.back(), unit = start;
    if (end == 5) {
        in.bytes += text;
        unit = std::min(in.bytes.size(), start + line_room);
        in.bytes.resize(std::min(in.bytes.size(), unit + line_room));
    } else {
        std::string line = std::string(text) + (end == 1 || end == 2 ? "\r" : "");
        in.bytes += line.substr(0, line_room - std::min(line_room, in.bytes.size() - start)) + (end % 2 == 0 && end < 4 ? "\n" : "");
        unit = end % 2 == 0 ? in.bytes.size() : start;
    }
    if (unit > start || end == 4)
        in.units.push_back(unit);
}

void schedule()
{
    bool more = s.at < world.input.size() && s.steps++ < 200;
    std::uint8_t step = next_byte();
    s.kind = (step >> 4) % 9;
    world.event_at = more ? world.now + gaps[step & 15] : never;
}

void happen()
{
    std::uint8_t choice = s.kind == 1 || s.kind == 2 || (s.kind >= 4 && s.kind <= 6) ? next_byte() : 0;
    std::string text;
    if (s.kind == 1) // a server line
        text = std::string(server_lines[choice % std::size(server_lines)]) + (choice & 0x80 ? "\n" : "\r\n");
    if (s.kind == 2) // a piece of anything from the server
        text = next_bytes(choice);
    world.server.ended = world.server.ended || s.kind == 3;
    world.server.bytes += world.server.ended ? "" : text;
    if (s.kind == 4) // a line typed
        type(typed_texts[choice & 15], (choice >> 4) % 6);
    if (s.kind == 5) { // bytes typed: how they end, then the bytes
        unsigned end = next_byte() % 6;
        type(next_bytes(choice), end);
    }
    for (text.clear(); s.kind == 6 && text.size() < long_lengths[choice & 7];) // a long line typed
        text += fillers[choice >> 3 & 3];
    if (s.kind == 6)
        type(std::string_view(text).substr(0, long_lengths[choice & 7]), (choice >> 5) % 6);
    for (int ctrl_d = 0; s.kind == 7 && world.kind == terminal::lines && ctrl_d < 2; ++ctrl_d)
        type("", 4); // the end of input: one ends a line begun
    world.typed.ended = world.typed.ended || (s.kind >= 7 && world.kind == terminal::none);
    world.hung_up = world.hung_up || (world.kind != terminal::none && (s.kind == 8 || (s.kind == 7 && world.kind == terminal::keys)));
    schedule();
}

// The keep-alive falls due 120 s after the last line from either source or
// the last keep-alive (before the welcome a moment with no PING): a PING,
// or the end when the server's last line is 300 s old.
std::int64_t keep_alive_due()
{
    return std::max({world.server_read_at, s.last_typed, s.last_ping}) + 120'000;
}

// When orv must act next: the keep-alive; before the welcome, the end 300 s
// after the connection or 5 s after a refused piped registration; 5 s after
// the shutdown at the end of input, the end.
std::int64_t deadline()
{
    if (world.shut_at != never)
        return world.shut_at + 5000;
    std::int64_t refusal = s.registration == stage::refused ? s.refused_at + 5000 : never;
    return std::min(keep_alive_due(), welcomed() ? never : std::min(s.connected + 300'000, refusal));
}

// What orv sends outside the handlers: the keep-alive PING, when due.
void outside_handlers()
{
    std::string_view fresh = std::string_view(world.wire).substr(s.wire_seen);
    s.wire_seen = world.wire.size();
    if (!fresh.empty()
        && (fresh != "PING irc.test\r\n"sv || !welcomed() || world.now < deadline()
            || world.now - world.server_read_at >= 300'000))
        fail("a PING other than the keep-alive due", s.line, fresh);
    s.last_ping = fresh.empty() ? s.last_ping : world.now;
}

// A wait ends by the next deadline; the main wait does not wait at all
// while a typed line may go (its gate open, and the flood clock allowing).
void waiting(nfds_t count, std::int64_t until)
{
    outside_handlers();
    if (!welcomed() && world.now >= keep_alive_due() && world.now - world.server_read_at < 300'000)
        s.last_ping = world.now;
    if (until > deadline())
        fail("a wait past the moment orv must act: a keep-alive or its end", world.kept, "");
    std::string_view typed = held();
    bool open = welcomed() || s.registration == stage::answering;
    bool line_waits = readiness(STDIN_FILENO) != 0 || typed.find_first_of("\r\n") != typed.npos
                      || typed.size() >= line_room || (!world.breaks.empty() && world.breaks.back() > world.piece_start)
                      || (world.typed_end_at != never && world.shut_at == never);
    if (count == 2 && ((open && line_waits) || !chat_gone()) && until > std::max(world.now, s.flood - 8000))
        fail("typing waits though its turn has come", typed, "");
}

// What the typed line or piece about to be handled calls for.
void expect_typed(int which)
{
    s.last_typed = world.now;
    s.chatting = which == 3;
    s.named = false;
    s.exact.clear();
    if (which == 3)
        return;
    if (!welcomed() && s.registration != stage::answering)
        fail("a typed line was read before the welcome", world.piece, "");
    typed_model::effect effect = which == 2 ? s.model.rest(world.piece) : s.model.line(world.piece, welcomed());
    s.named = effect.refused;
    s.exact = effect.wire;
    s.chatting = effect.chat && !effect.target.empty();
    if (s.chatting && which == 1 && !chat_gone())
        fail("a typed line went before the one before it had all gone", world.piece, s.text);
    if (s.chatting && which == 1)
        s.target = effect.target, s.text.clear(), s.sent = 0, s.pieces = 0;
    s.text += s.chatting ? effect.text : "";
}

// A NICK sent before the welcome names the nickname orv registers under:
// its first parameter, a leading colon dropped.
void note_nick(std::string_view line)
{
    if (welcomed() || line.size() < 5 || strncasecmp(line.data(), "NICK ", 5) != 0)
        return;
    line.remove_prefix(4);
    std::string_view nick = word(line);
    nick = nick.substr(nick.starts_with(':') ? 1 : 0, nick.find_first_of("\r\n") - (nick.starts_with(':') ? 1 : 0));
    s.nick_before = nick.empty() ? s.nick_before : std::exchange(s.nick, std::string(kept_nick(nick)));
}

// What a typed line sent: each protocol line on the flood clock; chat the
// next part of the chat typed, its pieces rejoining to it less the blank
// each split drops; anything else exactly as asked; a refused line named.
void check_typed_sends(std::string_view wire, std::string_view console)
{
    for (std::size_t at = 0, end; at < wire.size(); at = end) {
        end = wire.find("\r\n", at) + 2;
        std::string_view line = wire.substr(at, end - at), left = std::string_view(s.text).substr(s.sent);
        s.flood = std::max(s.flood, world.now) + 2000;
        if (s.flood > world.now + 10'000)
            fail("typing sent more than five lines at once, or more than one each 2 s", world.piece, wire);
        if (!s.chatting && line != s.exact)
            fail("a typed line sent other than it asks for", world.piece, wire);
        note_nick(std::exchange(s.exact, ""));
        std::string prefix = "PRIVMSG " + s.target + " :";
        if (s.chatting && !line.starts_with(prefix))
            fail("chat went to another party than it was typed for", world.piece, line);
        line = line.substr(std::min(prefix.size(), line.size()), line.size() - std::min(prefix.size() + 2, line.size()));
        if (s.chatting && s.pieces > 0 && !left.starts_with(line) && left.starts_with(' '))
            left.remove_prefix(1), ++s.sent; // the blank a split dropped
        if (s.chatting && (!left.starts_with(line) || (line.empty() && !left.empty())))
            fail("a piece of chat is not the next part of the line typed", s.text.substr(0, s.sent + 20), line);
        s.sent += s.chatting ? line.size() : 0;
        s.pieces += s.chatting ? 1 : 0;
    }
    if (!s.exact.empty())
        fail("a typed line did not send what it asks for", world.piece, wire);
    std::string named = "Not sent (not registered yet): " + std::string(line_text(world.piece)) + "\n";
    if (s.named && !orv::client.console_is_terminal && named.size() < 4000 && !console.ends_with(named))
        fail("a line refused before the welcome was not named", world.piece, console);
}

// What a server line did: shown once, in one write, when it shows anything;
// a PING answered with its PONG; before the welcome a nickname in use
// draws another three times; one that draws none, and every other refusal,
// refuses the registration: at a terminal the person may answer it (465
// but a pipe's), from a pipe no welcome can follow; a refusal that names
// the nickname before the last NICK answers that NICK. Nothing goes after
// the shutdown. Our NICK, taken, and the welcome name us.
void check_server_line(std::string_view wire)
{
    std::string_view line = line_text(s.line), rest = line;
    if (line.starts_with(':'))
        rest = line.find(' ') < line.size() ? line.substr(line.find(' ') + 1) : "";
    std::string_view command = rest.substr(0, rest.find(' ')), parameters = rest.substr(std::min(command.size() + 1, rest.size()));
    std::string_view words = parameters.substr(0, parameters.find(':')), first = word(words), named = word(words);
    std::string_view last = parameters.find(':') < parameters.size() ? parameters.substr(parameters.find(':') + 1) : named.empty() ? first : named;
    for (std::string_view next; parameters.find(':') == parameters.npos && !(next = word(words)).empty();)
        last = next;
    if (world.whole_console_writes - s.whole_writes != (!rest.empty() && command != "PING" && command != "PONG"))
        fail("a server line that shows anything is not shown once, in one write", s.line,
             std::string_view(world.console).substr(s.console_seen));
    bool nick = wire.starts_with("NICK "), shut = world.shut_at != never;
    bool in_use = command == "433" || command == "436" || command == "437";
    bool earlier = (in_use || command == "432") && s.nick != s.nick_before && (named.empty() ? s.nick : named) == s.nick_before;
    bool refusal = !earlier && (in_use || command == "431" || command == "432" || command == "464" || command == "465"
                                || (command == "461" && (first.starts_with("NICK") || first.starts_with("USER") || named == "NICK" || named == "USER")));
    if (command == "PING" && !shut ? !wire.starts_with("PONG ")
                                   : !wire.empty() && (!nick || shut || welcomed() || s.tries == 3 || earlier
                                                       || !(in_use || (command == "432" && s.tries > 0))))
        fail("orv answered a server line with what it does not call for", s.line, wire);
    if (!nick && in_use && s.tries < 3 && !welcomed() && !shut && !earlier)
        fail("a nickname in use did not draw another", s.line, wire);
    s.tries += nick ? 1 : 0;
    note_nick(wire);
    if (command == "NICK" && line.starts_with(':') && line.substr(1, line.find_first_of(" !") - 1) == s.nick)
        s.nick = kept_nick(last);
    if (command == "001")
        s.registration = stage::welcomed;
    else if (!welcomed() && !nick && refusal && at_terminal())
        s.registration = command != "465" ? stage::answering : s.registration;
    else if (!welcomed() && !nick && refusal)
        s.refused_at = std::exchange(s.registration, stage::refused) == stage::refused ? s.refused_at : world.now;
}

void handling(int which, bool done)
{
    if (!done) {
        outside_handlers();
        s.console_seen = world.console.size();
        s.whole_writes = world.whole_console_writes;
        s.line = which == 0 ? orv::client.line_buffer.data() : "";
        return which == 0 ? void() : expect_typed(which);
    }
    std::string_view wire = std::string_view(world.wire).substr(s.wire_seen);
    std::string_view console = std::string_view(world.console).substr(s.console_seen);
    s.wire_seen = world.wire.size();
    check_protocol_lines(wire, which == 0 ? s.line : world.piece);
    check_console_line(console, which == 0 ? s.line : world.piece);
    return which == 0 ? check_server_line(wire) : check_typed_sends(wire, console);
}

// The typed lines not sent: those orv read and did not handle (not a line
// still being typed at a terminal), the unsent rest of a chat (a long line
// whose rest orv holds counting once), and, when orv has its terminal, the
// whole lines it still held, a read a line at a canonical one, and not the
// line feed of a CR LF whose CR went before.
std::size_t unsent_lines()
{
    std::string_view typed = held(), bytes = world.typed.bytes;
    bool rest_held = world.piece_start < world.kept.size() && !begins_line(world.piece_start);
    bool ctrl_d = !world.breaks.empty() && world.breaks.back() == world.kept.size();
    std::size_t lines = count_lines(typed, world.kind == terminal::none || rest_held || ctrl_d) + (chat_gone() || rest_held ? 0 : 1);
    bool after_cr = typed.empty() ? world.after_cr : typed.ends_with('\r');
    auto count_read = [&](std::string_view text, bool whole) {
        lines += count_lines(text.substr(after_cr && text.starts_with('\n') ? 1 : 0), whole);
        after_cr = text.empty() ? after_cr : text.ends_with('\r');
    };
    if (!at_terminal() || !world.foreground)
        return lines;
    if (world.kind == terminal::keys)
        count_read(bytes.substr(world.taken_at_exit), false);
    std::size_t from = world.taken_at_exit;
    for (std::size_t unit : world.typed.units)
        if (unit > from)
            count_read(bytes.substr(from, unit - from), bytes.substr(from, unit - from).find_first_of("\r\n") == bytes.npos), from = unit;
    return lines;
}

// Why orv may have ended: the end of a stream it read, or a time limit
// passed (at the same moment, either).
void end_causes(std::string &by_end, std::string &by_limit)
{
    if (world.shut_at != never)
        return void(by_end = broken_pipe);
    if (world.server_end_read)
        by_end = !welcomed() && !at_terminal() ? not_sent : "orv: remote host closed connection\n";
    if (s.registration == stage::refused && world.now >= s.refused_at + 5000)
        by_limit = not_sent;
    else if ((world.now >= keep_alive_due() && world.now - world.server_read_at >= 300'000)
             || (!welcomed() && world.now >= s.connected + 300'000))
        by_limit = "orv shutting down: parse timeout\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    begin(data, size, true);
    std::uint8_t flags = size > 0 ? data[0] : 0;
    world.kind = (flags & 3) == 2 ? terminal::keys : (flags & 3) != 0 ? terminal::lines : terminal::none;
    world.foreground = (flags & 3) != 3;
    world.interrupting = (flags & 16) != 0;
    orv::client.console_is_terminal = (flags & 4) != 0;
    orv::client.console_is_eight_bit = (flags & 12) == 12;
    orv::strlcpy(orv::client.nick.data(), nicks[flags >> 5 & 3], orv::nick_capacity);
    orv::client.registration = orv::client_record::stage::sent; // as main leaves it
    orv::client.connected_at = world.now;
    s = session{};
    s.nick = orv::client.nick.data();
    world.happen = happen;
    world.waiting = waiting;
    world.handling = handling;
    schedule();
    exits(orv::run_event_loop);

    outside_handlers();
    std::string by_end, by_limit, count;
    end_causes(by_end, by_limit);
    if (std::size_t unsent = unsent_lines(); unsent > 0 && by_end != broken_pipe)
        count = "orv: " + std::to_string(unsent) + " typed line" + (unsent == 1 ? "" : "s") + " not sent\n";
    if (world.exit_status != 1 || by_end + by_limit == ""
        || (world.error != by_end + count && world.error != by_limit + count))
        fail("an end other than status 1 with the message its cause calls for", by_end + by_limit + count, world.error);
    if (by_end != broken_pipe && at_terminal() && world.foreground && !world.flushed)
        fail("typing left in orv's terminal for the shell to run", world.typed.bytes.substr(world.taken_at_exit), "");
    return 0;
}
