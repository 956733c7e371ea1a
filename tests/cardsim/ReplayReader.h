// A reader that plays a recorded session (RecordedSession.h) instead of a
// card: Open answers the recorded ATR, and each Transmit must send the next
// recorded command, which gets the recorded response.  A command that
// differs, or one past the end, fails with CKR_DEVICE_ERROR and is noted, so
// a driver test sees at once where it left the recorded path.
#pragma once

#include "cardsim/RecordedSession.h"
#include "pkcs11/readers/CReader.h"

#include <string>
#include <vector>

namespace cardsim
{

class ReplayReader : public CReader
{
public:
    explicit ReplayReader(const std::string& recording, const std::string& name = "UVN Replay Reader");
    ~ReplayReader() override;

    // The recording could be read.
    bool Loaded() const { return m_loaded; }
    // Exchanges played so far, and whether all were.
    size_t Played() const { return m_next; }
    bool Finished() const { return m_next == m_exchanges.size(); }
    // What went wrong first ("" while nothing did).
    const std::string& Mismatch() const { return m_mismatch; }

    CK_RV Open(uint8_t* atr, uint64_t* atrLength, char* name, uint64_t nameSize) override;
    bool IsCardPresent() override { return m_loaded; }
    CK_RV Close() override { return CKR_OK; }

private:
    static CK_RV Send(void* self, const uint8_t* command, uint64_t commandLength, uint8_t* response,
                      uint64_t* responseLength, uint32_t timeout);

    bool m_loaded = false;
    Bytes m_atr;
    std::vector<Exchange> m_exchanges;
    size_t m_next = 0;
    std::string m_mismatch;
};

} // namespace cardsim
