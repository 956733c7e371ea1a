/*
 * Plays a parsed recording through the CReader interface with one position, m_next, into the list
 * of exchanges. The constructor registers Send as the callback, and Send compares each command
 * byte for byte with the exchange at that position. Open hands out the ATR but does not rewind, so
 * a second Open continues where the replay stood.
 */
#include "cardsim/ReplayReader.h"

#include <cstring>

namespace cardsim
{

ReplayReader::ReplayReader(const std::string& recording, const std::string& name)
{
    SetNames(name.c_str(), "UVN session replay");
    // A recording that parses but yields no ATR also counts as not loaded, so Open refuses it.
    m_loaded = ReadSession(recording, m_atr, m_exchanges) && !m_atr.empty();
    // The protocol of a replayed card is not recorded; T=1 is assumed.
    SetSendCallback(&ReplayReader::Send, this, 1, 255);
}

ReplayReader::~ReplayReader()
{
    StopDelayThread();
}

CK_RV ReplayReader::Open(uint8_t* atr, uint64_t* atrLength, char* name, uint64_t nameSize)
{
    if (!m_loaded)
        return CKR_TOKEN_NOT_PRESENT;
    if (!atrLength)
        return CKR_ARGUMENTS_BAD;
    if (!atr || *atrLength < m_atr.size())
    {
        *atrLength = m_atr.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(atr, m_atr.data(), m_atr.size());
    *atrLength = m_atr.size();
    if (name && nameSize > 0)
        GetName(name, nameSize, false);
    return CKR_OK;
}

CK_RV ReplayReader::Send(void* self, const uint8_t* command, uint64_t commandLength, uint8_t* response,
                         uint64_t* responseLength, uint32_t)
{
    ReplayReader& reader = *static_cast<ReplayReader*>(self);
    if (!command || !responseLength)
        return CKR_ARGUMENTS_BAD;
    const Bytes sent(command, command + commandLength);
    if (reader.m_next >= reader.m_exchanges.size())
    {
        // Only the first deviation is kept, counted from 1: after 3 of 3 exchanges, a further
        // command is noted as command 4.
        if (reader.m_mismatch.empty())
            reader.m_mismatch =
                "command " + std::to_string(reader.m_next + 1) + " past the recording: " + ToHex(sent);
        return CKR_DEVICE_ERROR;
    }
    const Exchange& expected = reader.m_exchanges[reader.m_next];
    if (sent != expected.command)
    {
        if (reader.m_mismatch.empty())
            reader.m_mismatch = "command " + std::to_string(reader.m_next + 1) + ": sent " + ToHex(sent) +
                                ", recorded " + ToHex(expected.command);
        return CKR_DEVICE_ERROR;
    }
    // The position does not move here, so the caller can repeat the command with a buffer of the
    // reported size.
    if (!response || *responseLength < expected.response.size())
    {
        *responseLength = expected.response.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    // Advancing before the empty check makes an unanswered command count as played; the next
    // command is then compared with the next exchange.
    ++reader.m_next;
    if (expected.response.empty())
        return CKR_DEVICE_ERROR; // the card did not answer then either
    std::memcpy(response, expected.response.data(), expected.response.size());
    *responseLength = expected.response.size();
    return CKR_OK;
}

} // namespace cardsim
