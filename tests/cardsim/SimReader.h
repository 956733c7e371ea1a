// A reader in this process that holds a simulated card: the reader base
// class carries out Transmit through its send callback, which hands the
// command to the card.  Open powers the card and gives its ATR; a card can
// be inserted and removed.  InProcessReaders makes such readers by name
// through the reader factory hook, so ReaderCreate finds them.
#pragma once

#include "cardsim/Card.h"
#include "pkcs11/readers/CReader.h"

#include <atomic>
#include <string>

namespace cardsim
{

class SimReader : public CReader
{
public:
    explicit SimReader(cardsim::Card* card, const std::string& name = "UVN Sim Reader");
    ~SimReader() override;

    // Puts a card in (null: takes it out).  The card is not owned.
    void Insert(cardsim::Card* card);
    void Remove() { Insert(nullptr); }

    // CKR_TOKEN_NOT_PRESENT without a card; CKR_BUFFER_TOO_SMALL (with the
    // size) when the ATR does not fit.
    CK_RV Open(uint8_t* atr, uint64_t* atrLength, char* name, uint64_t nameSize) override;
    bool IsCardPresent() override { return m_simCard.load() != nullptr; }
    bool IsConnectionAlive() override;
    CK_RV Close() override { return CKR_OK; }
    bool BeginSession() override;
    bool EndSession() override;

    int sessionsBegun = 0;
    int sessionsEnded = 0;

private:
    // The send callback: CKR_DEVICE_REMOVED without a card, CKR_DEVICE_ERROR
    // when the card does not answer (no power), CKR_BUFFER_TOO_SMALL (with
    // the size) for a response larger than the buffer.
    static CK_RV Send(void* self, const uint8_t* command, uint64_t commandLength, uint8_t* response,
                      uint64_t* responseLength, uint32_t timeout);

    std::atomic<cardsim::Card*> m_simCard;
};

// Names served by in-process readers: ReaderCreate(name) then gives a new
// SimReader over the card.  Clear removes all and the factory hook.
namespace InProcessReaders
{
void Add(const std::string& name, cardsim::Card* card);
void Clear();
} // namespace InProcessReaders

} // namespace cardsim
