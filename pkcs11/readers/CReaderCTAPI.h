// A card terminal driven through a CT-API driver library (CT_init, CT_data,
// CT_close) with the CT-BCS terminal commands.  Terminals are not
// discovered: each is an entry "terminal,port,library" of the section
// [SmartCardReader CTAPI] (CtapiLoadConfiguration), listed beside the
// PC/SC readers.  The terminal's keypad verifies and changes PINs: the
// digits are typed on the terminal and never pass through the module.
//
// Addressing of CT_data (destination, source): terminal commands go to 1
// from 2, card APDUs to 0 (the first card slot) from 2.
//
// Trace lines begin "CTAPI - ".
#pragma once

#include "pkcs11/readers/CReader.h"

#include <cstddef>
#include <cstdint>
#include <string>

class CConfig;

// The driver functions as the CT-API standard names them.
typedef int8_t (*CtInitFunction)(uint16_t terminal, uint16_t port);
typedef int8_t (*CtCloseFunction)(uint16_t terminal);
typedef int8_t (*CtDataFunction)(uint16_t terminal, uint8_t* destination, uint8_t* source,
                                 uint16_t commandLength, uint8_t* command, uint16_t* responseLength,
                                 uint8_t* response);

// CTAPI_DEBUG bits.
#define CTAPI_DEBUG_TRACE 0x01u
#define CTAPI_DEBUG_DRIVER 0x02u

class CReaderCTAPI : public CReader
{
public:
    // The entry is parsed here (ready when it parses); nothing is loaded.
    explicit CReaderCTAPI(const char* entry);
    ~CReaderCTAPI() override;

    // REQUEST ICC (RESET ICC when only a status came): the card's
    // answer-to-reset, without the terminal's two status bytes (90 00 or
    // 90 01); CKR_DEVICE_ERROR when the terminal gave no answer-to-reset.
    CK_RV Open(uint8_t* atr, uint64_t* atrLength, char* name, uint64_t nameSize) override;
    // Loads the driver, CT_init, RESET CT, reads names and keypad.
    bool Initialize() override;
    // CT_close and the library freed, when loaded.
    bool Finalize() override;
    // GET STATUS of the card slot: bit 0 of the ICC status byte.
    bool IsCardPresent() override;
    CK_RV Close() override;
    CK_RV Transmit(const uint8_t* command, uint64_t commandLength, uint8_t* response,
                   uint64_t* responseLength, uint32_t timeout) override;

    // PERFORM VERIFICATION / MODIFY VERIFICATION DATA around the card's
    // VERIFY or CHANGE REFERENCE DATA template: the response is the status
    // word; CKR_CANCEL for 64 00 and 64 01, else 0 (the card driver maps
    // the word).
    virtual CK_RV VerifyPinPad(const uint8_t* apdu, uint64_t apduLength, uint8_t* response,
                               uint64_t* responseLength);
    virtual CK_RV ChangePinPad(const uint8_t* apdu, uint64_t apduLength, uint8_t* response,
                               uint64_t* responseLength);
    // Not supported by CT-BCS terminals: 0x54.
    virtual CK_RV UnlockPinPad();

    bool Ready() const { return m_ready != 0; }
    uint16_t Terminal() const { return m_terminal; }
    uint16_t Port() const { return m_port; }
    const char* Library() const { return m_library; }

    // The terminal commands (public for the tests).
    int8_t CtInit(uint16_t terminal, uint16_t port);
    int8_t CtClose(uint16_t terminal);
    int8_t CtData(uint16_t terminal, uint8_t destination, uint8_t source, uint16_t commandLength,
                  const uint8_t* command, uint16_t* responseLength, uint8_t* response);
    void ResetTerminal();
    // The whole answer: answer-to-reset and status bytes.
    bool RequestIcc(uint8_t* buffer, uint64_t* length);
    bool GetStatus(uint8_t p1, uint8_t p2, uint8_t* buffer, uint64_t* length);

    // Initialisation over driver functions of the caller's (fuzzing, no
    // library): from CT_init on, as Initialize.  The functions are
    // forgotten by Finalize; no CT_close is sent for them there.
    bool InitializeWithDriverForTests(CtInitFunction init, CtCloseFunction close, CtDataFunction data);

private:
    // From CT_init to the keypad flag (steps after the library is bound).
    bool StartTerminal();
    CK_RV KeypadCommand(bool modify, const uint8_t* apdu, uint64_t apduLength, uint8_t* response,
                        uint64_t* responseLength);
    void ReadNames(const uint8_t* info, uint64_t infoLength);
    bool InitializeDriver();

    CtInitFunction m_ctInit = nullptr;
    CtCloseFunction m_ctClose = nullptr;
    CtDataFunction m_ctData = nullptr;
    char m_library[260] = {};
    char m_nameBuffer[32] = {};
    char m_manufacturerBuffer[32] = {};
    void* m_module = nullptr;
    uint16_t m_terminal = 0;
    uint16_t m_port = 0;
    uint8_t m_ready = 0;
    uint64_t m_debug = 0;
};

// ---- The configured terminals -------------------------------------------

// Reads [SmartCardReader CTAPI] after the PC/SC layer's own settings
// (PcscLoadConfiguration, which it runs first): Enable, Debug (sets
// CTAPI_DEBUG to "1" in the process environment), the entries "1" to "10"
// up to the first missing one, kept as one multi-string.
void CtapiLoadConfiguration(CConfig* config);
// Frees the entry list (the Supervisor's finalisation).
void CtapiFreeConfiguration();
// A copy of the entries: each one with its NUL, without the list's final
// NUL (empty when none).
std::string CtapiReaderEntries();

// Splits "terminal,port,library": false unless the entry holds two commas.
// The library is copied only when it fits the buffer (size with the NUL).
bool CtapiParseReaderEntry(const char* entry, char* library, size_t librarySize, uint16_t* terminal,
                           uint16_t* port);

// "%d" of a CT-API result, then ", " and its standard name for the known
// codes; written into the caller's buffer (never a shared one).
const char* CtapiErrorName(int result, char* buffer, size_t size);
