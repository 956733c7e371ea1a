// A reader whose card an application reaches itself: the module calls the
// functions of the table the application handed to C_AddExternalSlot
// (descriptor kind 2), each one under the reader's own lock so that the
// application is never entered twice at once for one reader.
//
// Trace lines begin "ReaderExtern - ".
#pragma once

#include "foundation/util/CCritical.h"
#include "pkcs11/readers/CReader.h"

// The functions of the table; every one gets the application's user value
// first.  Results are CK_RV values (0 success).
typedef CK_RV (*ExternInitializeFunction)(CK_ULONG user, char* name, CK_ULONG nameSize, char* manufacturer,
                                          CK_ULONG manufacturerSize, CK_ULONG* version,
                                          CK_ULONG* maxTransfer);
typedef void (*ExternRemoveFunction)(CK_ULONG user);
typedef CK_BBOOL (*ExternPresenceFunction)(CK_ULONG user);
typedef CK_RV (*ExternOpenFunction)(CK_ULONG user, uint8_t* atr, CK_ULONG* atrLength, CK_ULONG* protocol);
typedef void (*ExternCloseFunction)(CK_ULONG user);
typedef CK_RV (*ExternSendFunction)(CK_ULONG user, const uint8_t* command, CK_ULONG commandLength,
                                    uint8_t* response, CK_ULONG* responseLength);

class CReaderExtern : public CReader
{
public:
    explicit CReaderExtern(const ExternalSlotDescriptor& descriptor);
    ~CReaderExtern() override;

    CK_RV Open(uint8_t* atr, uint64_t* atrLength, char* name, uint64_t nameSize) override;
    // Asks the application for name, manufacturer, version and transfer
    // size once; a second call answers true without asking again.
    bool Initialize() override;
    // Closes an open card, then tells the application that the reader is no
    // longer used, and forgets the table.
    bool Finalize() override;
    bool IsConnected() override;
    bool IsCardPresent() override;
    CK_RV Close() override;
    CK_RV Transmit(const uint8_t* command, uint64_t commandLength, uint8_t* response,
                   uint64_t* responseLength, uint32_t timeout) override;

    bool IsOpen() const { return m_open != 0; }

private:
    CCritical m_externLock;
    char m_nameBuffer[33] = {};
    char m_manufacturerBuffer[33] = {};
    bool m_named = false;
    CK_ULONG m_user = 0;
    ExternInitializeFunction m_initialize = nullptr;
    ExternRemoveFunction m_remove = nullptr;
    ExternPresenceFunction m_presence = nullptr;
    ExternOpenFunction m_openFunction = nullptr;
    ExternCloseFunction m_close = nullptr;
    ExternSendFunction m_send = nullptr;
    uint8_t m_open = 0;
};

// The reader of an external descriptor: kind 0 a PC/SC reader "Static" over
// the application's context and card handle, kind 2 a CReaderExtern over its
// function table, initialised at once; null for other kinds or when the
// initialisation fails.
CReader* ReaderCreateExternal(const ExternalSlotDescriptor* descriptor);
