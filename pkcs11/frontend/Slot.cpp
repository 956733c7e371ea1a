/*
 * Keeps one slot's id, information and token, and answers whether that token is present.
 * Initialize has to run first and takes effect once; before it the token is null and
 * IsTokenPresent answers false. GetToken and a refreshing GetSlotInfo both rely on IsTokenPresent,
 * and GetDescription feeds the trace line of GetSlotInfo.
 */
#include "pkcs11/frontend/Slot.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/tokens/CToken.h"
#include "pkcs11/tokens/SlotIds.h"

#include <cstring>

Slot::Slot() : m_initialized(0), m_id(0), m_info{}, m_token(nullptr) {}

Slot::~Slot()
{
    delete m_token;
}

CK_RV Slot::Initialize(CK_SLOT_ID id, CToken* token, const CK_SLOT_INFO& info)
{
    if (m_initialized)
    {
        TraceWrite("Slot - Reinitialize not allowed");
        return CKR_GENERAL_ERROR;
    }
    m_id = id;
    m_token = token;
    m_info = info;
    m_initialized = 1;
    return CKR_OK;
}

bool Slot::IsTokenPresent(bool detect)
{
    if (m_id == SLOT_EMPTY_ID || !m_token)
        return false;
    return m_token->IsTokenPresent(detect);
}

void Slot::GetDescription(char* buffer) const
{
    size_t length = sizeof m_info.slotDescription;
    // Stopping at 0 turns an all-blank description into an empty string.
    while (length > 0 && m_info.slotDescription[length - 1] == ' ')
        --length;
    std::memcpy(buffer, m_info.slotDescription, length);
    buffer[length] = 0;
}

CK_RV Slot::GetSlotInfo(CK_SLOT_INFO* info, bool refresh)
{
    if (refresh)
        SetTokenPresent(IsTokenPresent(false));
    if (info)
        *info = m_info;
    char description[sizeof m_info.slotDescription + 1];
    GetDescription(description);
    TraceWrite("Slot - Info slot id %d: flags 0x%.2X, '%.*s'", m_id, static_cast<uint32_t>(m_info.flags),
               static_cast<int>(std::strlen(description)), static_cast<const char*>(description));
    return CKR_OK;
}

void Slot::SetTokenPresent(bool present)
{
    if (present)
        m_info.flags |= CKF_TOKEN_PRESENT;
    else
        m_info.flags &= ~CKF_TOKEN_PRESENT;
}

CToken* Slot::GetToken(bool retry)
{
    if (IsTokenPresent(false))
        return m_token;
    if (!retry)
        return nullptr;
    if (IsTokenPresent(true))
        return m_token;
    // Last try, after both queries failed: only the slot whose id is the first of its reader
    // reinitializes the token, because && skips Reinitialize for the others, which get null.
    if (m_token && SlotIdToFirstOfReader(m_id) == m_id && m_id != SLOT_EMPTY_ID &&
        m_token->Reinitialize() == CKR_OK && IsTokenPresent(true))
        return m_token;
    return nullptr;
}
