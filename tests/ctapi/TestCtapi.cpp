// A CT-API driver for the tests: a card terminal with one card slot and a
// keypad, written from the CT-API entry points (ctapi.h) and the CT-BCS
// terminal commands, behind which sits a simulated CardOS card in process.
//
// The terminal answers RESET CT, RESET ICC, REQUEST ICC, GET STATUS
// (manufacturer data object 46, functional units 81, ICC status 80), EJECT
// ICC, PERFORM VERIFICATION and MODIFY VERIFICATION DATA; every other
// terminal command answers 6D 00.  Card APDUs (destination 0) go to the
// card.  What the terminal is, read at CT_init from the environment:
//   UVN_TEST_CTAPI_IMAGE   the card image (below tests/data/ or a path);
//                          without it a CardOS 5.0 card with no files
//   UVN_TEST_CTAPI_INFO    the whole answer to GET STATUS 46, hex
//   UVN_TEST_CTAPI_UNITS   the whole answer to GET STATUS 81, hex
//   UVN_TEST_CTAPI_REQUEST "status": REQUEST ICC answers 90 00 alone;
//                          "empty": no card in the slot
//   UVN_TEST_CTAPI_KEYS    what is typed on the keypad, one entry per
//                          keypad command, ';'-separated (the last one
//                          repeats): digits, "old/new" for a change,
//                          "cancel" (64 01) or "timeout" (64 00)
// UvnTestCtapiLog hands the tests the commands the terminal got, one hex
// line each ("logs on" / "logs off" for the log switches).
#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/cardos/CardOsCard.h"

#include <ctapi.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

using cardsim::Bytes;

struct Terminal
{
    std::unique_ptr<cardsim::Card> card;
    Bytes info;
    Bytes units;
    bool statusOnly = false;
    bool empty = false;
    std::vector<std::string> keys;
    size_t nextKey = 0;
};

// The driver's state lives on the heap from the first CT_init to the last
// CT_close, so that a host that finalises from its own exit handler, after
// the library's static destructors, still finds it; the lock is constant-
// initialised and trivially destroyed.  The log goes with the last
// terminal.
struct State
{
    std::map<uint16_t, Terminal> terminals;
    std::string log;
};

std::mutex g_lock;
State* g_state = nullptr;

State& Shared()
{
    if (!g_state)
        g_state = new State;
    return *g_state;
}

// The state goes once no terminal is open (the lock held).
void ReleaseIfIdle()
{
    if (g_state && g_state->terminals.empty())
    {
        delete g_state;
        g_state = nullptr;
    }
}

std::string Environment(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

Bytes Sw(uint16_t word)
{
    return {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
}

// The next keypad entry of the script.
std::string NextKeys(Terminal& terminal)
{
    if (terminal.keys.empty())
        return "timeout";
    const std::string& entry = terminal.keys[terminal.nextKey];
    if (terminal.nextKey + 1 < terminal.keys.size())
        ++terminal.nextKey;
    return entry;
}

// Writes the digits into the command from the 1-based position, as the
// control byte says: bits 8-5 the size in bits of a PIN length field in
// the byte before the PIN (0: none), bit 1 ASCII (else BCD, two digits a
// byte, an odd last digit with F).  False when the digits do not fit.
bool InsertPin(Bytes& apdu, uint8_t control, uint8_t position, const std::string& digits)
{
    if (position < 6 || position > apdu.size())
        return false;
    size_t at = position - 1;
    if (control >> 4)
    {
        if (digits.size() > 15)
            return false;
        apdu[at - 1] = static_cast<uint8_t>((apdu[at - 1] & 0xF0) | digits.size());
    }
    if (control & 0x01)
    {
        if (at + digits.size() > apdu.size())
            return false;
        for (char c : digits)
            apdu[at++] = static_cast<uint8_t>(c);
        return true;
    }
    if (at + (digits.size() + 1) / 2 > apdu.size())
        return false;
    for (size_t i = 0; i < digits.size(); i += 2)
    {
        const uint8_t high = static_cast<uint8_t>(digits[i] - '0');
        const uint8_t low = i + 1 < digits.size() ? static_cast<uint8_t>(digits[i + 1] - '0') : 0x0F;
        apdu[at++] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// PERFORM VERIFICATION (20 18) and MODIFY VERIFICATION DATA (20 19): the
// data object 52 holds the control byte, the insertion position(s) and the
// card's command; 80 the time-out.
Bytes Keypad(Terminal& terminal, bool modify, const Bytes& command)
{
    if (command.size() < 5 || command[4] + 5u > command.size())
        return Sw(0x6700);
    Bytes data(command.begin() + 5, command.begin() + 5 + command[4]);
    size_t pos = 0;
    unsigned tag = 0;
    Bytes value;
    Bytes block;
    while (cardsim::ReadTlv(data, pos, tag, value))
        if (tag == 0x52)
            block = value;
    const size_t head = modify ? 3 : 2;
    if (block.size() < head + 4)
        return Sw(0x6A80);
    const uint8_t control = block[0];
    Bytes apdu(block.begin() + static_cast<long>(head), block.end());
    const std::string entry = NextKeys(terminal);
    if (entry == "cancel")
        return Sw(0x6401);
    if (entry == "timeout")
        return Sw(0x6400);
    std::string first = entry;
    std::string second;
    if (modify)
    {
        const size_t slash = entry.find('/');
        if (slash == std::string::npos)
            return Sw(0x6402);
        first = entry.substr(0, slash);
        second = entry.substr(slash + 1);
    }
    if (apdu.size() == 4)
    {
        // A command of the header alone: the terminal adds the data field
        // (the PIN, or the old PIN and the new one, as typed) and its Lc.
        const std::string typed = first + second;
        if (!(control & 0x01) || typed.size() > 0xFF)
            return Sw(0x6A80);
        apdu.push_back(static_cast<uint8_t>(typed.size()));
        apdu.insert(apdu.end(), typed.begin(), typed.end());
    }
    else if (!InsertPin(apdu, control, block[1], first) ||
             (modify && !InsertPin(apdu, control, block[2], second)))
        return Sw(0x6A80);
    if (!terminal.card->Powered())
        return Sw(0x6200);
    const Bytes answer = terminal.card->Transmit(apdu);
    // Only the card's status word comes back.
    return answer.size() >= 2 ? Bytes(answer.end() - 2, answer.end()) : Sw(0x6F00);
}

Bytes Powered(Terminal& terminal, uint8_t p2, bool reset)
{
    if (reset || !terminal.card->Powered())
        terminal.card->Reset();
    // Low nibble of P2: 1 the whole ATR, 0 no data.
    Bytes answer = (p2 & 0x0F) == 1 ? terminal.card->Atr() : Bytes();
    // An asynchronous card (one with an ATR of the T=0/T=1 kind) is 90 01.
    answer.push_back(0x90);
    answer.push_back(0x01);
    return answer;
}

Bytes TerminalCommand(Terminal& terminal, const Bytes& command)
{
    if (command.size() < 4 || command[0] != 0x20)
        return Sw(0x6E00);
    const uint8_t p1 = command[2];
    const uint8_t p2 = command[3];
    // An empty slot: its status says so, and no card can be reset or
    // requested (62 00: no card presented).
    if (terminal.empty && p1 == 0x01 && (command[1] == 0x11 || command[1] == 0x12))
        return Sw(0x6200);
    if (terminal.empty && command[1] == 0x13 && p2 == 0x80)
        return {0x80, 0x01, 0x00, 0x90, 0x00};
    switch (command[1])
    {
    case 0x11: // RESET CT (P1 00) or RESET ICC (P1 01)
        if (p1 == 0x00)
        {
            terminal.card->PowerOff();
            return Sw(0x9000);
        }
        if (p1 != 0x01)
            return Sw(0x6A00);
        return Powered(terminal, p2, true);
    case 0x12: // REQUEST ICC
        if (p1 != 0x01)
            return Sw(0x6A00);
        if (terminal.statusOnly)
        {
            if (!terminal.card->Powered())
                terminal.card->PowerOn();
            return Sw(0x9000);
        }
        return Powered(terminal, p2, false);
    case 0x13: // GET STATUS
        if (p2 == 0x46)
            return terminal.info;
        if (p2 == 0x81)
            return terminal.units;
        if (p2 == 0x80)
            return {0x80, 0x01, static_cast<uint8_t>(terminal.card->Powered() ? 0x05 : 0x03), 0x90, 0x00};
        return Sw(0x6A00);
    case 0x15: // EJECT ICC
        terminal.card->PowerOff();
        return Sw(0x9000);
    case 0x18:
        return Keypad(terminal, false, command);
    case 0x19:
        return Keypad(terminal, true, command);
    default:
        return Sw(0x6D00);
    }
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t from = 0;
    while (from <= text.size() && !text.empty())
    {
        const size_t to = text.find(separator, from);
        parts.push_back(text.substr(from, to == std::string::npos ? std::string::npos : to - from));
        if (to == std::string::npos)
            break;
        from = to + 1;
    }
    return parts;
}

} // namespace

EXPORT int8_t CT_init(uint16_t ctn, uint16_t pn)
{
    std::lock_guard<std::mutex> hold(g_lock);
    State& state = Shared();
    if (state.terminals.count(ctn))
        return ERR_INVALID;
    // The terminal answers on port 1 and 2 only.
    if (pn != 1 && pn != 2)
    {
        ReleaseIfIdle();
        return ERR_TRANS;
    }
    Terminal terminal;
    terminal.card = std::make_unique<cardsim::Card>(cardsim::CardOsCard(5));
    const std::string image = Environment("UVN_TEST_CTAPI_IMAGE", "");
    if (!image.empty())
    {
        std::string error;
        const std::string path = image[0] == '/' ? image : cardsim::TestDataPath(image);
        if (!cardsim::LoadCardImage(*terminal.card, path, &error))
        {
            ReleaseIfIdle();
            return ERR_HOST;
        }
    }
    // Manufacturer "UVNSM", type "PAD10", version "V1.23"; the card slot, a
    // display and the keypad.
    terminal.info =
        cardsim::FromHex(Environment("UVN_TEST_CTAPI_INFO", "460F55564E534D504144313056312E32339000"));
    terminal.units = cardsim::FromHex(Environment("UVN_TEST_CTAPI_UNITS", "81030140509000"));
    terminal.statusOnly = Environment("UVN_TEST_CTAPI_REQUEST", "") == "status";
    terminal.empty = Environment("UVN_TEST_CTAPI_REQUEST", "") == "empty";
    terminal.keys = Split(Environment("UVN_TEST_CTAPI_KEYS", ""), ';');
    state.terminals[ctn] = std::move(terminal);
    return OK;
}

EXPORT int8_t CT_close(uint16_t ctn)
{
    std::lock_guard<std::mutex> hold(g_lock);
    const bool known = g_state && g_state->terminals.erase(ctn) != 0;
    ReleaseIfIdle();
    return known ? OK : ERR_INVALID;
}

EXPORT int8_t CT_data(uint16_t ctn, uint8_t* dad, uint8_t* sad, uint16_t lenc, uint8_t* command,
                      uint16_t* lenr, uint8_t* response)
{
    std::lock_guard<std::mutex> hold(g_lock);
    State& state = Shared();
    auto found = state.terminals.find(ctn);
    if (found == state.terminals.end() || !dad || !sad || !lenr || (lenc && !command))
        return ERR_INVALID;
    Terminal& terminal = found->second;
    const Bytes in(command, command + lenc);
    state.log += cardsim::ToHex(Bytes{*dad}) + ":" + cardsim::ToHex(in) + "\n";
    Bytes answer;
    const uint8_t to = *dad;
    if (to == CT)
        answer = TerminalCommand(terminal, in);
    else if (to == ICC1)
    {
        if (!terminal.card->Powered())
            return ERR_TRANS;
        answer = terminal.card->Transmit(in);
    }
    else
        return ERR_INVALID;
    if (answer.size() > *lenr)
        return ERR_MEMORY;
    if (!answer.empty())
        std::memcpy(response, answer.data(), answer.size());
    *lenr = static_cast<uint16_t>(answer.size());
    // The answer comes from where the command went, back to its sender.
    *dad = *sad;
    *sad = to;
    return OK;
}

EXPORT void CT_enable_logs()
{
    std::lock_guard<std::mutex> hold(g_lock);
    State& state = Shared();
    state.log += "logs on\n";
}

EXPORT void CT_disable_logs()
{
    std::lock_guard<std::mutex> hold(g_lock);
    State& state = Shared();
    state.log += "logs off\n";
}

// The log so far (see above), then emptied.
EXPORT std::string* UvnTestCtapiLog()
{
    std::lock_guard<std::mutex> hold(g_lock);
    static std::string taken;
    taken = g_state ? g_state->log : std::string();
    if (g_state)
        g_state->log.clear();
    ReleaseIfIdle();
    return &taken;
}
