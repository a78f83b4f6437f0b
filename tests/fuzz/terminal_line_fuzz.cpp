// Lines typed on a terminal (a line a read, as Linux's canonical mode
// hands them over) or piped in, served by the event loop's
// serve_terminal_line until the input ends. Checked for every line, beside
// the world's checks (each piece is the next bytes read, stops only at a
// line end, where a line ended without one, or at 4095 bytes, and a long
// line's rest is never a line of its own): a terminal's line takes one read
// at most, and a full read goes on; the handler gets it once, as a line or
// as the rest of one; what goes out is what the line asks for (see
// typed_model), chat in pieces that fit 512 bytes as others receive them;
// every protocol line ends in one CR LF; each piece's echo is one line that
// passes the text unchanged to a pipe and no control to a terminal. The
// end is "broken pipe" once everything has been read (for inputs of up to
// 64 reads, the ones served).
#include "fuzz_support.hpp"

#include "core/client.hpp"
#include "core/event_loop.hpp"
#include "lines/terminal_line.hpp"

#include <algorithm>
#include <string>

using namespace orv_fuzz;

static typed_model model;
static std::string echoed; // the text the last piece of a chat message should show
static bool chatted;

// A chat message goes in pieces that fit, each echoed when it is sent.
static std::string sent(const typed_model::effect &effect)
{
    if (!effect.chat || effect.target.empty())
        return effect.wire;
    chatted = true;
    std::string wire, rest(effect.text);
    do {
        std::size_t length = orv::piece_length(rest.c_str(), budget(effect.target.size() + 12));
        echoed = rest.substr(0, length);
        wire += protocol_line("PRIVMSG " + effect.target + " :" + echoed);
        rest.erase(0, length + (rest[length] == ' ' ? 1 : 0)); // the blank split at
    } while (!rest.empty());
    return wire;
}

// A canonical terminal hands the input over as the header of
// fuzz_support.hpp tells, the choices deciding where each read stops.
static void cut_into_lines()
{
    const std::string &in = world.typed.bytes;
    auto past_lines = [&](std::size_t at, unsigned count) { // past the count-th line feed, or the end
        for (; count > 0 && at < in.size(); --count)
            at = std::min(in.find('\n', at), in.size() - 1) + 1;
        return at;
    };
    for (std::size_t at = 0; at < in.size();) {
        std::uint8_t choice = choose();
        std::size_t end = past_lines(at, 1);
        bool fits = end - at <= line_room + (in[end - 1] == '\n' ? 1 : 0); // 4095 bytes and the line feed
        std::size_t longest = fits ? SIZE_MAX : line_room; // Ctrl-D ends a longer one
        if (choice >= 0xd0 && choice < 0xe0) // typed ahead while the shell had the terminal raw
            end = std::min(past_lines(at, (choice & 15u) + 1), at + line_room);
        else if (choice >= 0xe0) // Ctrl-D
            longest = choice >= 0xf0 ? line_room - (choice & 15u) : (choice & 15u) + 1;
        end = at + std::min(end - at, longest);
        world.typed.units.push_back(end);
        at = end;
    }
}

static void serve()
{
    world.wire.clear();
    world.console.clear();
    world.handled_lines = world.handled_rests = world.reads = 0;
    chatted = false;
    orv::serve_terminal_line();
    if (world.handled_lines + world.handled_rests == 0) { // a line only begun waits for its end
        if (!world.wire.empty())
            fail("a line was handled before it ended", world.kept.substr(world.piece_start), world.wire);
        return;
    }
    std::string_view piece = world.piece;
    check_console_line(world.console, piece);
    while (orv::client.unsent_text[0] != '\0') { // as the event loop sends them: one line a piece
        world.console.clear();
        orv::send_unsent_piece();
        check_console_line(world.console, piece);
    }
    std::size_t first_end = piece.find_first_of("\r\n");
    if (first_end < piece.size() - 1 && piece.substr(first_end) != "\r\n")
        fail("one line took more than one line", piece, "");
    if (world.kind == terminal::lines && world.reads > 1)
        fail("a line typed on a terminal took more than one read", piece, "");
    if (world.kind == terminal::lines && world.reads > 0 && world.last_asked < orv::line_capacity)
        fail("a canonical read asked for less than a line and its end: Ctrl-D goes unseen", piece, "");
    if (world.handled_lines + world.handled_rests != 1)
        fail("a line was not handled once", piece, world.console + world.wire);

    std::string expected = sent(world.piece_began_line ? model.line(piece) : model.rest(piece));
    check_protocol_lines(world.wire, piece);
    if (world.wire != expected)
        fail("the line did not send what it asks for", piece, world.wire);
    if (model.channel != orv::client.default_channel.data())
        fail("the default channel is not the first word :j or :s gave", piece,
             orv::client.default_channel.data());
    if (chatted && !orv::client.console_is_terminal
        && echoed.size() + 6 < orv::line_capacity
        && !world.console.ends_with(echoed + "\n"))
        fail("the echo did not pass the text unchanged to a pipe", piece, world.console);
    check_record_texts(piece);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    begin(data, size, true);
    world.typed.bytes = world.input;
    world.typed.ended = true;
    if (world.kind == terminal::lines)
        cut_into_lines();
    model = typed_model{};
    // At most 64 reads an input: past that, a longer input only costs time
    // (the fuzzer would breed ever longer ones) and finds nothing new.
    if (!exits([] {
            for (int reads = 0; reads < 64; ++reads)
                serve();
        }))
        return 0;
    if (world.typed.taken != world.typed.bytes.size())
        fail("orv ended before the input did", world.kept.substr(world.piece_start), world.error);
    if (world.exit_status != 1 || world.error != "orv: broken pipe\n")
        fail("an exit other than status 1 with \"orv: broken pipe\"", world.input, world.error);
    return 0;
}
