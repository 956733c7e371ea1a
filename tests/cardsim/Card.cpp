/*
 * Takes a command from Transmit through the class, chaining and instruction checks to a handler of
 * the personality, then shapes the answer for the card's protocol. Run adds secure messaging
 * around the handler, and Deliver either returns the data or leaves them for GetResponse. Handlers
 * run with m_lock held and the mutex is not recursive, so they must use the helpers that take no
 * lock, such as FindPin and StoreKey, and not AddPin, AddKey or Transmit. Power changes end the
 * session but keep keys, PIN values and retry counters.
 */
#include "cardsim/Card.h"

#include "cardsim/RecordedSession.h"

#include <algorithm>

namespace cardsim
{
namespace
{

// 61xx or 6Cxx with xx the count (00 for 256 and more).
uint16_t WithCount(uint16_t base, size_t count)
{
    // 21 bytes left give 6115; 300 give 6100, as one byte cannot hold the count.
    return static_cast<uint16_t>(base | (count >= 256 ? 0 : count));
}

} // namespace

bool Pin::Acceptable(const Bytes& block) const
{
    if (padLength > 0)
        return block.size() == padLength;
    return block.size() >= minLength && block.size() <= maxLength;
}

Bytes Pin::Pad(const std::string& digits) const
{
    Bytes block(digits.begin(), digits.end());
    // "1234" padded to 8 with FF is stored as 31 32 33 34 FF FF FF FF. Longer text is not cut.
    if (block.size() < padLength)
        block.resize(padLength, padByte);
    return block;
}

Card::Card(Personality personality) : m_personality(std::move(personality)) {}

Pin& Card::AddPin(uint8_t reference, const std::string& digits, int tries, size_t padLength, uint8_t padByte)
{
    std::lock_guard<std::mutex> hold(m_lock);
    Pin pin;
    pin.reference = reference;
    pin.padLength = padLength;
    pin.padByte = padByte;
    // Pad reads padLength and padByte, so both must be set by now.
    pin.value = pin.Pad(digits);
    pin.maxTries = pin.tries = tries;
    if (padLength > 0)
        pin.maxLength = std::max(pin.maxLength, padLength);
    return m_pins[reference] = pin;
}

Key& Card::AddKey(std::unique_ptr<Key> key)
{
    std::lock_guard<std::mutex> hold(m_lock);
    return StoreKey(std::move(key));
}

Pin& Card::StorePin(const Pin& pin)
{
    return m_pins[pin.reference] = pin;
}

// Pointers and references to PINs or keys obtained earlier are invalid after this. The environment
// goes too, since its templates name keys.
void Card::ClearObjects()
{
    m_pins.clear();
    m_keys.clear();
    m_environment.clear();
}

Key& Card::StoreKey(std::unique_ptr<Key> key)
{
    const uint8_t reference = key->reference;
    // A key already stored under this reference is destroyed here, so a handler must not go on
    // using a pointer to it.
    return *(m_keys[reference] = std::move(key));
}

void Card::PowerOn()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_powered = true;
    ClearSession();
}

void Card::PowerOff()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_powered = false;
    ClearSession();
}

// Also powers a card that was off, just as PowerOn does.
void Card::Reset()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_powered = true;
    ClearSession();
}

bool Card::Powered() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_powered;
}

// The caller holds m_lock. The tries of each PIN are left alone, so a reset does not give attempts
// back.
void Card::ClearSession()
{
    m_files.ResetSelection();
    for (auto& entry : m_pins)
        entry.second.verified = false;
    m_environment.clear();
    m_pending.clear();
    m_chaining = false;
    m_chainData.clear();
}

Bytes Card::Transmit(const Bytes& command)
{
    std::lock_guard<std::mutex> hold(m_lock);
    Exchange exchange{command, {}};
    if (m_powered)
    {
        CommandApdu apdu;
        exchange.response = Execute(command, apdu).Frame();
    }
    m_log.push_back(exchange);
    return exchange.response;
}

ResponseApdu Card::Execute(const Bytes& command, CommandApdu& apdu)
{
    const StatusWords& sw = m_personality.sw;
    // A malformed frame returns before any state changes: pending data and an open chain survive
    // it.
    if (const uint16_t status = ParseCommand(command, m_personality.extendedLength, apdu))
        return status;
    // Class FF is taken before the class check, which could refuse it. Without reader handlers it
    // is checked like any other class.
    if (apdu.cla == 0xFF && !m_personality.readerHandlers.empty())
    {
        const auto reader = m_personality.readerHandlers.find(apdu.ins);
        if (reader == m_personality.readerHandlers.end())
            return sw.insNotSupported;
        m_pending.clear();
        return Run(false, apdu, reader->second);
    }
    // Bits 8 to 6 name the class; below them the first interindustry coding:
    // chaining (bit 5), secure messaging (bits 4-3), logical channel (2-1).
    if ((apdu.cla & 0xE0) != (m_personality.cla & 0xE0) &&
        !(m_personality.isoClassToo && (apdu.cla & 0xE0) == 0) &&
        (m_personality.otherCla == 0 || (apdu.cla & 0xE0) != (m_personality.otherCla & 0xE0)))
        return sw.claNotSupported;
    if ((apdu.cla & 0x03) && m_personality.channelBits)
        return sw.logicalChannel;
    const bool secured = m_personality.secureMessagingBits && (apdu.cla & 0x0C) != 0;
    if (secured && !m_personality.secureMessaging)
        return sw.secureMessaging;
    const bool chainBit = m_personality.chainingBit && (apdu.cla & 0x10) != 0;
    // Inside a chain this lookup is skipped so that the parts are collected below. An instruction
    // without a handler of its own here falls through to the ordinary handlers.
    if (m_personality.otherCla != 0 && (apdu.cla & 0xE0) == (m_personality.otherCla & 0xE0) && !chainBit &&
        !m_chaining)
    {
        const auto vendor = m_personality.otherClassHandlers.find(apdu.ins);
        if (vendor != m_personality.otherClassHandlers.end())
        {
            m_pending.clear();
            return Run(secured, apdu, vendor->second);
        }
    }
    // Must come before m_pending is cleared, as it is the one command that reads it. During a
    // chain it is treated like any other instruction.
    if (apdu.ins == 0xC0 && !chainBit && !m_chaining)
        return GetResponse(apdu);
    m_pending.clear();
    const uint8_t header[3] = {apdu.ins, apdu.p1, apdu.p2};
    // Every part must repeat INS, P1 and P2. The class is not compared, because the last part
    // lacks the chaining bit. A command that differs ends the chain and is not run itself.
    if (m_chaining && !std::equal(header, header + 3, m_chainHeader))
    {
        m_chaining = false;
        m_chainData.clear();
        return sw.lastOfChain;
    }
    if (chainBit)
    {
        if (!m_personality.chaining)
            return sw.chaining;
        std::copy(header, header + 3, m_chainHeader);
        m_chaining = true;
        m_chainData.insert(m_chainData.end(), apdu.data.begin(), apdu.data.end());
        return sw.ok;
    }
    if (m_chaining)
    {
        // The last part carries its own data, so the collected bytes go in front and the handler
        // sees one command. Its Ne is that of the last part.
        apdu.data.insert(apdu.data.begin(), m_chainData.begin(), m_chainData.end());
        m_chaining = false;
        m_chainData.clear();
    }
    const auto handler = m_personality.handlers.find(apdu.ins);
    if (handler == m_personality.handlers.end())
        return sw.insNotSupported;
    return Run(secured, apdu, handler->second);
}

ResponseApdu Card::Run(bool secured, CommandApdu& apdu, const Handler& handler)
{
    if (!secured)
        return Deliver(apdu, handler(*this, apdu));
    // The outer command's Le counts the bytes of a protected answer.
    const size_t outerNe = apdu.ne;
    const bool outerLe = apdu.hasLe;
    // Unwraps the command in place, which may change its Le; a nonzero status ends the command
    // before the handler runs.
    if (const uint16_t refused = m_personality.secureMessaging(*this, apdu))
        return refused;
    ResponseApdu response = handler(*this, apdu);
    if (!m_personality.secureAnswer)
        return Deliver(apdu, std::move(response));
    response = m_personality.secureAnswer(*this, apdu, std::move(response));
    // Restored only now, since secureAnswer still works with the unwrapped command, while Deliver
    // must measure the protected answer against the outer Le.
    apdu.ne = outerNe;
    apdu.hasLe = outerLe;
    return Deliver(apdu, std::move(response));
}

ResponseApdu Card::Deliver(const CommandApdu& apdu, ResponseApdu response)
{
    if (response.data.empty())
        return response;
    const bool t0 = m_personality.protocol == 0;
    // Under T=0 the Le of a case 4 command is not sent: the data wait for
    // GET RESPONSE.
    size_t ne = t0 && apdu.IsCase4() ? 0 : apdu.ne;
    // A card that answers commands without Le gives at most a short
    // answer's 256 bytes and leaves the rest to GET RESPONSE.
    if (ne == 0 && !t0 && m_personality.dataWithoutLe)
        ne = 256;
    if (ne == 0)
    {
        // The handler's status word is held back with the data, and GET RESPONSE gives it with the
        // last piece.
        m_pending = std::move(response.data);
        m_pendingSw = response.sw;
        return WithCount(0x6100, m_pending.size());
    }
    // No data are sent or kept here: the reader repeats the command with the right Le and the
    // handler runs again. Le 00 for 21 bytes gives 6C15.
    if (t0 && response.data.size() != ne && response.data.size() <= 256)
        return WithCount(0x6C00, response.data.size());
    if (response.data.size() > ne)
    {
        // The rest is saved before the resize cuts it off. 300 bytes with Ne 256 give 256 bytes
        // and 612C, with 44 left.
        m_pending.assign(response.data.begin() + static_cast<long>(ne), response.data.end());
        m_pendingSw = response.sw;
        response.data.resize(ne);
        response.sw = WithCount(0x6100, m_pending.size());
    }
    return response;
}

ResponseApdu Card::GetResponse(const CommandApdu& apdu)
{
    const StatusWords& sw = m_personality.sw;
    if (apdu.p1 != 0 || apdu.p2 != 0)
        return sw.wrongP1P2;
    if (m_pending.empty())
        return sw.conditions;
    if (!apdu.hasLe || !apdu.data.empty())
        return sw.wrongLength;
    const bool t0 = m_personality.protocol == 0;
    // Under T=0 asking for too much consumes nothing and names the right length; under T=1 the
    // card gives what it has.
    if (t0 && apdu.ne > m_pending.size())
        return WithCount(0x6C00, m_pending.size());
    const size_t n = std::min(apdu.ne, m_pending.size());
    ResponseApdu response(Bytes(m_pending.begin(), m_pending.begin() + static_cast<long>(n)), m_pendingSw);
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(n));
    if (!m_pending.empty())
        response.sw = WithCount(0x6100, m_pending.size());
    return response;
}

std::vector<Exchange> Card::Log() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_log;
}

void Card::ClearLog()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_log.clear();
}

std::string Card::Recording() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return WriteSession(m_personality.atr, m_log);
}

Pin* Card::FindPin(uint8_t reference)
{
    const auto it = m_pins.find(reference);
    return it == m_pins.end() ? nullptr : &it->second;
}

Key* Card::FindKey(uint8_t reference)
{
    const auto it = m_keys.find(reference);
    return it == m_keys.end() ? nullptr : it->second.get();
}

bool Card::Allowed(uint8_t access)
{
    if (access == kAlways)
        return true;
    if (access == kNever)
        return false;
    // Any other access value is the reference of a PIN; if the card has no such PIN, access is
    // refused.
    const Pin* pin = FindPin(access);
    return pin && pin->verified;
}

Pin Card::PinState(uint8_t reference)
{
    std::lock_guard<std::mutex> hold(m_lock);
    const Pin* pin = FindPin(reference);
    // Returns a copy, which stays valid after the lock is released. An unknown reference gives a
    // default Pin, unverified and with reference 0.
    return pin ? *pin : Pin{};
}

} // namespace cardsim
