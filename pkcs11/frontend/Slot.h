// The record behind one PKCS#11 slot id: the slot's description and the
// token that serves it (owned by the slot).  CryptoKi creates, keeps and
// frees slots; the slot functions and the sessions ask a slot for its token
// and its information.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <atomic>
#include <cstdint>

class CToken;

// The id of the shared empty slot, which never has a token present.
#define SLOT_EMPTY_ID 999UL

class Slot
{
public:
    Slot();
    // Deletes the token.
    ~Slot();

    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Fills the record once (the slot takes the token); a second call is
    // refused with CKR_GENERAL_ERROR and changes nothing.
    CK_RV Initialize(CK_SLOT_ID id, CToken* token, const CK_SLOT_INFO& info);
    // False for the empty slot or without a token; else the token's answer.
    bool IsTokenPresent(bool detect);
    // Copies the slot information; with refresh it first sets or clears
    // CKF_TOKEN_PRESENT from IsTokenPresent (no detection).  Always 0.
    CK_RV GetSlotInfo(CK_SLOT_INFO* info, bool refresh);
    // Sets or clears CKF_TOKEN_PRESENT in the stored information.  The
    // stored information is changed and read under the CryptoKi lock.
    void SetTokenPresent(bool present);
    // The token when one is present; with retry the token is asked again,
    // and the first slot of a reader re-reads its token once.
    CToken* GetToken(bool retry);

    CK_SLOT_ID GetId() const { return m_id; }
    bool IsInitialized() const { return m_initialized != 0; }
    // The token whether present or not (null before Initialize).
    CToken* Token() const { return m_token; }
    // The description without its trailing blanks, into a buffer of 65 bytes.
    void GetDescription(char* buffer) const;

    // Raised whenever a login of the slot's token ends (a logout of any
    // kind) or a new one begins: an operation started with a private key
    // under one login must not outlive it.
    uint64_t LoginGeneration() const { return m_loginGeneration.load(); }
    void NewLoginGeneration() { m_loginGeneration.fetch_add(1); }
    // Set while C_InitToken runs on the slot: no session may be opened
    // meanwhile.
    bool IsTokenInitRunning() const { return m_tokenInitRunning; }
    void SetTokenInitRunning(bool running) { m_tokenInitRunning = running; }

private:
    uint8_t m_initialized;
    CK_SLOT_ID m_id;
    CK_SLOT_INFO m_info;
    CToken* m_token;
    std::atomic<uint64_t> m_loginGeneration{0};
    // Changed and read under the CryptoKi lock only.
    bool m_tokenInitRunning = false;
};
