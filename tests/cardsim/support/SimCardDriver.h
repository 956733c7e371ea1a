// The way of the tests and benches onto a simulated card in process: the
// reader opened over it and, for CardOS, the driver made from its ATR.
#pragma once

#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/cardos/CCardSiemens.h"

#include "cardsim/SimReader.h"

#include <cstdint>
#include <memory>

// Initialises and opens the reader: false when it has no room for its
// buffers or the card does not answer; else the card's ATR in atr
// (*atrLength: the room, then the length).
inline bool OpenSimReader(cardsim::SimReader& reader, uint8_t* atr, uint64_t* atrLength)
{
    return reader.Initialize() && reader.Open(atr, atrLength, nullptr, 0) == CKR_OK;
}

// The CardOS driver over the reader's card, initialised with its ATR; null
// when the card does not answer or the driver does not take it.
inline std::unique_ptr<CCard> OpenCardOsDriver(cardsim::SimReader& reader)
{
    uint8_t atr[64];
    uint64_t atrLength = sizeof atr;
    if (!OpenSimReader(reader, atr, &atrLength))
        return nullptr;
    std::unique_ptr<CCard> driver(CreateCardSiemens(&reader, atr, atrLength));
    if (driver)
        driver->Initialize(atr, atrLength);
    return driver;
}
