/*
 * Puts a simulated card behind the CReader interface within the process. Insert swaps the card
 * pointer, while Open, Send and the session calls load it once per call, so each call works with a
 * single card or none. InProcessReaders maps reader names to cards under a mutex and installs Make
 * as the factory that builds a SimReader for a listed name.
 */
#include "cardsim/SimReader.h"

#include <cstring>
#include <map>
#include <mutex>

namespace cardsim
{

SimReader::SimReader(cardsim::Card* card, const std::string& name) : m_simCard(card)
{
    SetNames(name.c_str(), "UVN card simulator");
    SetSendCallback(&SimReader::Send, this, card ? static_cast<uint8_t>(card->Protocol()) : 1, 255);
}

SimReader::~SimReader()
{
    StopDelayThread();
}

void SimReader::Insert(cardsim::Card* card)
{
    // A null card empties the reader. The card taken out is powered off, even when the same one is
    // put back, so Open has to power it on again.
    if (cardsim::Card* old = m_simCard.exchange(card))
        old->PowerOff();
    if (card)
        protocol = static_cast<uint32_t>(card->Protocol());
}

CK_RV SimReader::Open(uint8_t* atr, uint64_t* atrLength, char* name, uint64_t nameSize)
{
    cardsim::Card* card = m_simCard.load();
    if (!card)
        return CKR_TOKEN_NOT_PRESENT;
    // This precedes the argument checks, so a call that only asks for the ATR length powers the
    // card on too.
    card->PowerOn();
    const Bytes bytes = card->Atr();
    if (!atrLength)
        return CKR_ARGUMENTS_BAD;
    if (!atr || *atrLength < bytes.size())
    {
        *atrLength = bytes.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(atr, bytes.data(), bytes.size());
    *atrLength = bytes.size();
    if (name && nameSize > 0)
        GetName(name, nameSize, false);
    protocol = static_cast<uint32_t>(card->Protocol());
    return CKR_OK;
}

bool SimReader::IsConnectionAlive()
{
    cardsim::Card* card = m_simCard.load();
    return card && card->Powered();
}

bool SimReader::BeginSession()
{
    // Counted before the card is looked for, so an attempt on an empty reader counts as well.
    ++sessionsBegun;
    return m_simCard.load() != nullptr;
}

bool SimReader::EndSession()
{
    ++sessionsEnded;
    return CReader::EndSession();
}

CK_RV SimReader::Send(void* self, const uint8_t* command, uint64_t commandLength, uint8_t* response,
                      uint64_t* responseLength, uint32_t)
{
    cardsim::Card* card = static_cast<SimReader*>(self)->m_simCard.load();
    if (!card)
        return CKR_DEVICE_REMOVED;
    if (!command || !responseLength)
        return CKR_ARGUMENTS_BAD;
    const Bytes answer = card->Transmit(Bytes(command, command + commandLength));
    if (answer.empty())
        return CKR_DEVICE_ERROR;
    // The card has already run the command by now; repeating it with a larger buffer runs it a
    // second time, unlike in ReplayReader.
    if (!response || *responseLength < answer.size())
    {
        *responseLength = answer.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(response, answer.data(), answer.size());
    *responseLength = answer.size();
    return CKR_OK;
}

namespace InProcessReaders
{
namespace
{

std::mutex& Lock()
{
    static std::mutex lock;
    return lock;
}

// The table holds plain pointers and deletes no card, so a card must outlive its entry and the
// readers made from it.
std::map<std::string, cardsim::Card*>& Served()
{
    static std::map<std::string, cardsim::Card*> served;
    return served;
}

CReader* Make(const char* name)
{
    std::lock_guard<std::mutex> hold(Lock());
    const auto it = name ? Served().find(name) : Served().end();
    return it == Served().end() ? nullptr : new SimReader(it->second, it->first);
}

} // namespace

void Add(const std::string& name, cardsim::Card* card)
{
    std::lock_guard<std::mutex> hold(Lock());
    // A name added again gets the new card, but readers made earlier keep the old one.
    Served()[name] = card;
    ReaderSetFactory(&Make);
}

void Clear()
{
    std::lock_guard<std::mutex> hold(Lock());
    Served().clear();
    ReaderSetFactory(nullptr);
}

} // namespace InProcessReaders

} // namespace cardsim
