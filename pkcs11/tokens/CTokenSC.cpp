/*
 * Carries out a slot's token operations by passing them, with m_slotId, to the card handler in
 * m_handler. The usual path takes m_lock, refuses when there is no handler, calls it, traces a
 * failure and turns an absent token into a closed session. The mechanism list is extended with
 * what is computed outside the card, and the m_rawRsa found on the way steers GetMechanismInfo.
 * PIN changes pass the policy before the card and update the history after it. Login and Logout
 * keep m_lastLoginUser, which later chooses whose PIN is meant. Methods call one another with
 * m_lock held, so the lock must be reentrant.
 */
#include "pkcs11/tokens/CTokenSC.h"

#include "der/crypto/Random.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/CriticalHold.h"
#include "pkcs11/frontend/CryptoKi.h"
#include "pkcs11/frontend/MechanismTable.h"
#include "pkcs11/objects/CAttributes.h"
#include "pkcs11/objects/MyObject.h"
#include "pkcs11/profiles/CProfile.h"
#include "pkcs11/tokens/HandlerSC.h"
#include "pkcs11/tokens/Supervisor.h"

#include <algorithm>
#include <cstring>

namespace
{

// The card's list is read into room for this many types; the additions
// below come on top.
constexpr CK_ULONG kCardMechanisms = 64;
// The additions in GetMechanismList come to at most 31 types: 7 for RSA, 2 for OAEP and PSS, 5
// hashed PSS, 5 hashed ECDSA and 12 in software. A full card list of 64 thus ends at 95 of 96
// places. Raise the 32 when adding more, since AddMechanismType drops what does not fit.
constexpr CK_ULONG kMechanismRoom = kCardMechanisms + 32;
// Cleared for the hash-and-sign forms, because a signature over a hash does not give the data
// back.
constexpr CK_FLAGS kRecoverFlags = CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER;
// The curve capabilities of an EC mechanism.
constexpr CK_FLAGS kEcCurveFlags = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;

// A card that went during the operation (CKR_DEVICE_REMOVED) is reported
// by the Supervisor's next tick rather than at its next card poll, so that
// the slot's sessions end soon.
CK_RV Removal(CK_RV rv)
{
    if (rv == CKR_DEVICE_REMOVED)
        if (Supervisor* supervisor = CryptoKi::Global().GetSupervisor())
            supervisor->RequestReaderVerify();
    return rv;
}

// A removed card ends the sessions that used it.
CK_RV Closed(CK_RV rv)
{
    // Only CKR_TOKEN_NOT_PRESENT is translated. CKR_DEVICE_REMOVED keeps its value but wakes the
    // Supervisor through Removal, and CKR_OK passes unchanged.
    return rv == CKR_TOKEN_NOT_PRESENT ? CKR_SESSION_CLOSED : Removal(rv);
}

// Placed inside Closed by the callers, so the failure is traced before its code is translated. The
// message is also TraceWrite's format text, so it must be a literal without percent signs.
CK_RV Traced(CK_RV rv, const char* message)
{
    if (rv != CKR_OK)
        TraceWrite(message);
    return rv;
}

// Hash-and-sign mechanisms and the base mechanism whose card limits they
// take.
CK_MECHANISM_TYPE BaseMechanism(CK_MECHANISM_TYPE type)
{
    // CKM_SHA256_RSA_PKCS_PSS gives CKM_RSA_PKCS_PSS, while a type not named here gives itself.
    // GetMechanismInfo relies on that: a base different from the type means a hash-and-sign form.
    switch (type)
    {
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA224_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
        return CKM_RSA_PKCS;
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS:
        return CKM_RSA_PKCS_PSS;
    case CKM_ECDSA_SHA1:
    case CKM_ECDSA_SHA224:
    case CKM_ECDSA_SHA256:
    case CKM_ECDSA_SHA384:
    case CKM_ECDSA_SHA512:
        return CKM_ECDSA;
    default:
        return type;
    }
}

// Blanks a trailing "(...)" of the blank-padded label.
void BlankLabelSuffix(CK_UTF8CHAR* label, size_t size)
{
    // The label has no terminating zero, so its end is found by stepping back over the padding.
    // For "Card (PIN)" the end is 10, the bracket is found at index 5, and everything from there
    // to the full size becomes blanks, leaving "Card".
    size_t end = size;
    while (end > 0 && label[end - 1] == ' ')
        --end;
    if (end < 3 || label[end - 1] != ')')
        return;
    // Searches backwards, so the last opening bracket counts. Index 0 is not looked at: a label
    // that is nothing but "(PIN)" stays as it is instead of becoming empty.
    for (size_t i = end - 1; i-- > 1;)
    {
        if (label[i] == '(')
        {
            std::memset(label + i, ' ', size - i);
            return;
        }
    }
}

// A missing PIN becomes a null pointer here and length 0 in Length, the pair that CheckLogin
// receives.
const uint8_t* Data(const CBuffer* pin)
{
    return pin ? pin->data : nullptr;
}

uint64_t Length(const CBuffer* pin)
{
    return pin ? pin->length : 0;
}

} // namespace

CTokenSC::~CTokenSC()
{
    // m_lock belongs to the base class, so it still exists when the hold is released at the end of
    // this body.
    CriticalHold hold(m_lock);
    TraceWrite("TokenSC - Destructor %d", static_cast<int>(m_slotId));
}

CK_RV CTokenSC::Reinitialize()
{
    CriticalHold hold(m_lock);
    // Here, as in the token-info, mechanism and initialisation calls, CKR_TOKEN_NOT_PRESENT
    // reaches the caller as it is. The calls made for a session pass it through Closed instead.
    if (!m_handler)
        return CKR_TOKEN_NOT_PRESENT;
    return Traced(m_handler->Reinitialize(m_slotId), "TokenSC - Reinitialization failed");
}

bool CTokenSC::TestFeature(uint64_t featureMask)
{
    CriticalHold hold(m_lock);
    return m_handler && m_handler->TestFeature(m_slotId, featureMask);
}

CK_RV CTokenSC::GetTokenInfo(CK_TOKEN_INFO* info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    TraceWrite("TokenSC - Get info token %d", static_cast<int>(m_slotId));
    if (!m_handler)
        return CKR_TOKEN_NOT_PRESENT;
    const CK_RV rv = Removal(m_handler->GetTokenInfo(m_slotId, true, info));
    if (rv != CKR_OK)
    {
        TraceWrite("TokenSC - Failed to get token info from smart card handler");
        return rv;
    }
    // The handler has filled the whole structure, but the session counts are kept by this token.
    // They must be taken from m_info before the copy below overwrites it, or they would be lost.
    info->ulSessionCount = m_info.ulSessionCount;
    info->ulRwSessionCount = m_info.ulRwSessionCount;
    // Done before m_info is renewed, so the kept copy carries the shortened label too.
    if (CryptoKi::Global().Settings().singlePin)
        BlankLabelSuffix(info->label, sizeof info->label);
    std::memcpy(&m_info, info, sizeof m_info);
    return CKR_OK;
}

CK_ULONG CTokenSC::GetPinFlags()
{
    CriticalHold hold(m_lock);
    return m_handler ? m_handler->GetPinFlags(m_slotId) : 0;
}

CK_RV CTokenSC::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (!count)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    if (!m_handler)
        return CKR_TOKEN_NOT_PRESENT;
    CK_MECHANISM_TYPE types[kMechanismRoom];
    CK_ULONG found = kCardMechanisms;
    // The handler is offered 64 places although the array has 96, which leaves the rest for the
    // additions below.
    const CK_RV rv = m_handler->GetMechanismList(m_slotId, types, &found);
    if (rv != CKR_OK)
        return rv;
    // Holds the returned count to the room that was offered, so the filter reads no further than
    // that.
    if (found > kCardMechanisms)
        found = kCardMechanisms;
    // Filtering comes before the test for an empty list, so a card whose mechanisms are all
    // refused by the policy also lists nothing, software mechanisms included.
    FilterMechanismTypes(types, &found);
    // A card that computes nothing (a chip of data files only) lists
    // nothing: no operation on it is made in software either.
    if (found == 0)
    {
        *count = 0;
        return CKR_OK;
    }

    // The result is ignored on purpose: a type the card already listed, or one the policy refuses,
    // is simply not added.
    const auto add = [&](CK_MECHANISM_TYPE type) { AddMechanismType(type, types, &found, kMechanismRoom); };
    for (CK_MECHANISM_TYPE type :
         {CKM_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_SHA1_RSA_PKCS, CKM_SHA224_RSA_PKCS,
          CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS})
        add(type);
    // Kept in the object as well as used below, since GetMechanismInfo needs to know whether OAEP
    // and PSS run over the card's raw RSA.
    m_rawRsa = HasMechanismType(CKM_RSA_X_509, types, found) ? 1 : 0;
    // A card that lists raw RSA but describes it not (it pads what it signs
    // itself) has no raw operation: neither raw RSA nor the paddings made
    // here over it are offered.
    CK_MECHANISM_INFO raw;
    if (m_rawRsa && CardMechanismInfo(CKM_RSA_X_509, &raw) != CKR_OK)
    {
        m_rawRsa = 0;
        // std::remove moves the remaining types down and returns their new end, so the distance
        // from the start is the new count: three types with raw RSA among them become two.
        found = static_cast<CK_ULONG>(std::remove(types, types + found, CKM_RSA_X_509) - types);
    }
    if (m_rawRsa)
    {
        add(CKM_RSA_PKCS_OAEP);
        add(CKM_RSA_PKCS_PSS);
    }
    // PSS may have been listed by the card or added just above over raw RSA, so this test has to
    // follow that step.
    if (HasMechanismType(CKM_RSA_PKCS_PSS, types, found))
        for (CK_MECHANISM_TYPE type :
             {CKM_SHA1_RSA_PKCS_PSS, CKM_SHA224_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS,
              CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS})
            add(type);
    // A card that signs ECDSA signs the hash the engine makes.
    if (HasMechanismType(CKM_ECDSA, types, found))
        for (CK_MECHANISM_TYPE type :
             {CKM_ECDSA_SHA1, CKM_ECDSA_SHA224, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384, CKM_ECDSA_SHA512})
            add(type);
    // Digests, MACs, PBKDF2 and AES-CMAC run in software.
    for (CK_MECHANISM_TYPE type :
         {CKM_SHA_1, CKM_SHA_1_HMAC, CKM_SHA224, CKM_SHA224_HMAC, CKM_SHA256, CKM_SHA256_HMAC, CKM_SHA384,
          CKM_SHA384_HMAC, CKM_SHA512, CKM_SHA512_HMAC, CKM_PKCS5_PBKD2, CKM_AES_CMAC})
        add(type);

    // A null list asks only for the count. With too little room nothing is copied, unlike in
    // CToken::GetMechanismList: a caller with 12 places for 20 types gets CKR_BUFFER_TOO_SMALL and
    // 20 in the count.
    if (list)
    {
        if (*count < found)
        {
            *count = found;
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memcpy(list, types, found * sizeof types[0]);
    }
    *count = found;
    return CKR_OK;
}

// Asks the card alone, without checking the list. GetMechanismList needs this form:
// GetMechanismInfo calls Lists, which calls GetMechanismList again, so using it there would never
// end.
CK_RV CTokenSC::CardMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return CKR_TOKEN_NOT_PRESENT;
    return m_handler->GetMechanismInfo(m_slotId, type, info);
}

// Builds the whole list anew, card query included, and so also renews m_rawRsa. A handler failure
// counts as not listed.
bool CTokenSC::Lists(CK_MECHANISM_TYPE type)
{
    CriticalHold hold(m_lock);
    CK_MECHANISM_TYPE types[kMechanismRoom];
    CK_ULONG count = kMechanismRoom;
    return GetMechanismList(types, &count) == CKR_OK && HasMechanismType(type, types, count);
}

CK_RV CTokenSC::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info)
{
    if (!info)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    // Only what the slot lists has information; anything else would
    // describe a mechanism that C_SignInit and the others refuse.
    if (!Lists(type))
    {
        TraceWrite("TokenSC - Mechanism type 0x%x not supported", static_cast<uint32_t>(type));
        return CKR_MECHANISM_INVALID;
    }
    const CK_MECHANISM_TYPE base = BaseMechanism(type);
    CK_MECHANISM_TYPE asked = base;
    // m_rawRsa is fresh from the Lists call above. With raw RSA, CKM_SHA256_RSA_PKCS_PSS has the
    // base CKM_RSA_PKCS_PSS and the card is asked about CKM_RSA_X_509, the operation it will
    // really perform. Without it, the card is asked about PSS itself.
    if ((base == CKM_RSA_PKCS_PSS || base == CKM_RSA_PKCS_OAEP) && m_rawRsa == 1)
        asked = CKM_RSA_X_509;
    else if (base == CKM_RSA_X_509 && m_rawRsa == 0)
        return CKR_MECHANISM_INVALID;

    CK_RV rv = CardMechanismInfo(asked, info);
    if (rv != CKR_OK)
    {
        if (type != CKM_RSA_PKCS_KEY_PAIR_GEN)
        {
            // Run in software (hash-and-sign forms included).
            rv = CToken::GetMechanismInfo(asked, info);
            if (rv != CKR_OK)
                return rv;
        }
        else
        {
            // Key-pair generation takes the card's RSA limits.
            const CK_RV first = rv;
            // Raw RSA is tried first, then PKCS#1. If neither is described, the caller gets the
            // error of the first query about key generation, not that of a substitute.
            rv = CardMechanismInfo(CKM_RSA_X_509, info);
            if (rv != CKR_OK)
                rv = CardMechanismInfo(CKM_RSA_PKCS, info);
            if (rv != CKR_OK)
                return first;
            // The information describes a signing or decrypting mechanism, so only its key sizes
            // are kept and the flags are replaced.
            info->flags = CKF_HW | CKF_GENERATE_KEY_PAIR;
        }
    }
    // The card gives the key sizes and where it works; what the mechanism
    // itself can do is its row of the mechanism table.  OAEP and PSS padded
    // here over the card's raw RSA can do all of that.
    if (const MechanismRow* row = MechanismTable::Find(type))
    {
        // Only the hardware flag says where the work is done; the remaining flags are settled
        // against the table row below.
        const CK_FLAGS card = info->flags & CKF_HW;
        // For a padding made over raw RSA the card's own flags say nothing, so the row's flags are
        // taken whole. Otherwise only what both sides name survives: a card reporting CKF_HW,
        // CKF_SIGN and CKF_DECRYPT against a row with CKF_SIGN and CKF_VERIFY gives CKF_HW and
        // CKF_SIGN. The row's curve flags are added even when the card leaves them out.
        if (asked == CKM_RSA_X_509 && type != CKM_RSA_X_509)
            info->flags = card | row->flags;
        else
            info->flags = (info->flags & (row->flags | CKF_HW)) | (row->flags & kEcCurveFlags);
    }
    if (base != type)
        info->flags &= ~kRecoverFlags;
    return CKR_OK;
}

CK_RV CTokenSC::InitToken(const CBuffer& soPin, const CBuffer& label)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return CKR_TOKEN_NOT_PRESENT;
    return Traced(m_handler->InitToken(m_slotId, soPin.data, soPin.length, label.data, label.length),
                  "TokenSC - Failed to init token");
}

CK_RV CTokenSC::ResetToken(const CBuffer& pin)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return CKR_TOKEN_NOT_PRESENT;
    return Traced(m_handler->ResetToken(m_slotId, pin.data, pin.length), "TokenSC - Failed to reset token");
}

bool CTokenSC::IsTokenPresent(bool detect)
{
    CriticalHold hold(m_lock);
    if (!detect)
    {
        // Without polling nobody else notices a removed card.
        Supervisor* supervisor = CryptoKi::Global().GetSupervisor();
        // The caller's false is overruled when there is no Supervisor or its poll interval is 0,
        // and the handler is then told to look for itself.
        detect = !supervisor || supervisor->PollInterval() == 0;
    }
    const bool present = m_handler && m_handler->OnCardEvent(m_slotId, detect);
    if (!present)
    {
        // OpenSession and GetTokenInfo carry these counts over into fresh information, so without
        // the reset the next card would start with the sessions of the removed one.
        m_info.ulSessionCount = 0;
        m_info.ulRwSessionCount = 0;
    }
    return present;
}

bool CTokenSC::IsLoggedIn(CK_USER_TYPE user, const CBuffer* pin)
{
    {
        // The hold covers only the handler's check and ends before AutomaticLogout runs, whose
        // answer then becomes the result.
        CriticalHold hold(m_lock);
        if (!m_handler || !m_handler->CheckLogin(m_slotId, user, Data(pin), Length(pin)))
            return false;
    }
    return AutomaticLogout();
}

CK_RV CTokenSC::DelayRelease(CK_ULONG seconds)
{
    CriticalHold hold(m_lock);
    // Without a handler there is no card to hold on to, so this counts as success.
    return m_handler ? m_handler->DelayRelease(seconds) : CKR_OK;
}

CK_RV CTokenSC::OpenSession(CK_FLAGS flags, CK_SESSION_HANDLE handle)
{
    if (!m_handler)
        return CKR_TOKEN_NOT_PRESENT;
    // The token's state (write protection, login need) as the card has it
    // now; the session counts stay the token's own.
    CK_TOKEN_INFO current;
    const CK_RV rv = Removal(m_handler->GetTokenInfo(m_slotId, false, &current));
    if (rv != CKR_OK)
        return rv;
    {
        CriticalHold hold(m_lock);
        // The fresh structure replaces m_info as a whole, so the token's own counts are put into
        // it first. This happens before CToken::OpenSession runs, and a failed query leaves m_info
        // untouched.
        current.ulSessionCount = m_info.ulSessionCount;
        current.ulRwSessionCount = m_info.ulRwSessionCount;
        std::memcpy(&m_info, &current, sizeof m_info);
    }
    return CToken::OpenSession(flags, handle);
}

CK_RV CTokenSC::Login(CK_USER_TYPE user, const CBuffer& pin)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);
    const CK_RV rv = m_handler->Login(m_slotId, user, pin.data, pin.length);
    if (rv != CKR_OK)
    {
        TraceWrite("TokenSC - Failed to login");
        return Closed(rv);
    }
    // Recorded only after success, so a failed login leaves the earlier user in place. ExtractPin
    // and SetPin read it.
    m_lastLoginUser = user;
    return CKR_OK;
}

CK_RV CTokenSC::LoginChallengeResponse(CK_USER_TYPE user, const CBuffer& response)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);
    const CK_RV rv = m_handler->LoginChallengeResponse(m_slotId, user, response.data, response.length);
    if (rv != CKR_OK)
    {
        TraceWrite("TokenSC - Failed to login");
        return Closed(rv);
    }
    // A login by response counts like one by PIN, so the user is remembered in the same way.
    m_lastLoginUser = user;
    return CKR_OK;
}

CK_RV CTokenSC::Logout()
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);
    const CK_RV rv = m_handler->Logout(m_slotId);
    if (rv != CKR_OK)
    {
        TraceWrite("TokenSC - Failed to logout");
        return Closed(rv);
    }
    // Forgets the user only once the card has logged out; after a failure the old value stays.
    m_lastLoginUser = TOKEN_ANY_USER;
    return CKR_OK;
}

CK_RV CTokenSC::ExtractPin(CBuffer& pin)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);
    // The standard user types are 0 to 2, with CKU_CONTEXT_SPECIFIC the highest. A larger value
    // names no particular user, and the normal user's PIN is taken.
    const CK_USER_TYPE user = m_lastLoginUser <= CKU_CONTEXT_SPECIFIC ? m_lastLoginUser : CKU_USER;
    return Closed(Traced(m_handler->GetCachedPin(m_slotId, user, &pin), "TokenSC - Failed to extract pin"));
}

CK_RV CTokenSC::SetPin(CK_USER_TYPE user, const CBuffer& oldPin, const CBuffer& newPin)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);
    // A caller that names no user means the one who logged in last, resolved as in ExtractPin.
    // This must come first, because the tests below treat CKU_SO and CKU_USER differently.
    if (user == TOKEN_ANY_USER)
        user = m_lastLoginUser <= CKU_CONTEXT_SPECIFIC ? m_lastLoginUser : CKU_USER;
    // m_pinHistory is the length stored by the last successful LoadPinPolicy. This test also
    // covers CKU_SO, for whom the policy below is not loaded. The length test keeps memcmp away
    // from empty PINs.
    if (m_pinHistory != 0 && oldPin.length == newPin.length &&
        (newPin.length == 0 || std::memcmp(oldPin.data, newPin.data, newPin.length) == 0))
    {
        TraceWrite("TokenSC - New pin identical to old pin");
        return CKR_PIN_INVALID;
    }
    if (user != CKU_SO)
    {
        // Runs before the card is asked, so a PIN that breaks the rules never reaches it. The
        // history check may log in with the old PIN when the user is not logged in, so a wrong old
        // PIN can already fail here.
        const CK_RV rv = LoadPinPolicy("SmartCard", newPin, &oldPin, false);
        if (rv != CKR_OK)
        {
            TraceWrite("TokenSC - New pin not valid");
            return Closed(rv);
        }
    }
    const CK_RV rv =
        m_handler->SetPin(m_slotId, user, oldPin.data, oldPin.length, newPin.data, newPin.length);
    if (rv != CKR_OK)
    {
        TraceWrite("TokenSC - Failed to set pin");
        return Closed(rv);
    }
    // Only after the card has taken the change: the old PIN goes into the history, and the new one
    // is given for the login, since the card now expects that one.
    if (user == CKU_USER)
        UpdatePinHistory(oldPin, newPin);
    return CKR_OK;
}

CK_RV CTokenSC::UnlockPin(const CBuffer& puk, const CBuffer& newPin)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);
    // The forgotten PIN is not known, so there is no old PIN to log in with and the history check
    // is skipped. Length, type and character rules still apply.
    CK_RV rv = LoadPinPolicy("SmartCard", newPin, nullptr, true);
    if (rv != CKR_OK)
    {
        TraceWrite("TokenSC - New pin not valid");
        return Closed(rv);
    }
    rv = m_handler->UnlockPin(m_slotId, puk.data, puk.length, newPin.data, newPin.length);
    if (rv != CKR_OK)
    {
        TraceWrite("TokenSC - Failed to unlock pin");
        return Closed(rv);
    }
    // The replaced PIN cannot be recorded, so the history is cleared rather than extended, with
    // the new PIN for any login this needs.
    ResetPinHistory(newPin);
    return CKR_OK;
}

CK_RV CTokenSC::SeedRandom(const CBuffer& seed)
{
    // The software generator is seeded first and whether or not there is a card. A card that
    // refuses the seed is only traced, so the call still succeeds.
    RandomSeed(seed.data, static_cast<int64_t>(seed.length));
    CriticalHold hold(m_lock);
    if (m_handler && m_handler->SeedRandom(m_slotId, seed) != CKR_OK)
        TraceWrite("TokenSC - Unable to seed random generator, ignored since hardware");
    return CKR_OK;
}

CK_RV CTokenSC::GenerateRandom(CBuffer& out)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);
    return Closed(
        Traced(m_handler->GenerateRandom(m_slotId, out), "TokenSC - Unable to get random from token"));
}

CK_RV CTokenSC::CreateObject(std::unique_ptr<MyObject> object, CK_OBJECT_HANDLE* handle)
{
    // The object is owned by this call and destroyed on return; the handler only gets a reference
    // to it.
    if (!object || !handle)
        return CKR_ARGUMENTS_BAD;
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);

    // The same certificate or key already on the token is not written again.
    CK_ULONG objectClass = 0;
    CK_ULONG keyType = 0;
    const bool hasClass = object->GetUlong(CKA_CLASS, &objectClass);
    // 0 stands for no identifying attribute. That is the number of CKA_CLASS, which is not chosen
    // here, so the two cannot be confused. Other classes and keys that are not RSA keep 0 and are
    // written without a search.
    CK_ATTRIBUTE_TYPE identifying = 0;
    if (hasClass && objectClass == CKO_CERTIFICATE)
        identifying = CKA_VALUE;
    else if (hasClass && (objectClass == CKO_PRIVATE_KEY || objectClass == CKO_PUBLIC_KEY) &&
             object->GetUlong(CKA_KEY_TYPE, &keyType) && keyType == CKK_RSA)
        identifying = CKA_MODULUS;
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG foundCount = 0;
    if (identifying && object->Has(identifying))
    {
        CAttributes search;
        const CK_BBOOL yes = CK_TRUE;
        // Reset makes room for the four values of the search. The ID is included when the object
        // has one, so the same certificate under another ID counts as a different object. If a
        // value cannot be set, the search is skipped and the object is written.
        if (search.Reset(4) == CKR_OK && search.CopyValue(identifying, *object) == CKR_OK &&
            search.SetValue(CKA_TOKEN, &yes, sizeof yes) == CKR_OK &&
            search.SetValue(CKA_CLASS, &objectClass, sizeof objectClass) == CKR_OK &&
            (!object->Has(CKA_ID) || search.CopyValue(CKA_ID, *object) == CKR_OK))
        {
            // Passed in as the room for one handle and returned as the number found. A failed
            // search counts as nothing found and does not stop the write.
            foundCount = 1;
            if (FindObjects(search, &found, &foundCount) != CKR_OK)
                foundCount = 0;
        }
    }
    // A public key that was found is still offered to the card; the handle found is used only if
    // the card refuses the write.
    if (foundCount == 1 && objectClass != CKO_PUBLIC_KEY)
    {
        TraceWrite("TokenSC - Object already available");
        *handle = found;
        return CKR_OK;
    }
    const CK_RV rv = m_handler->CreateObject(m_slotId, *object, handle);
    if (rv == CKR_OK)
        return CKR_OK;
    // Only a public key gets here with a match, because other classes returned above. The refusal
    // then becomes success with the existing handle.
    if (foundCount == 1)
    {
        TraceWrite("TokenSC - Will use public key derived from private key or certificate");
        *handle = found;
        return CKR_OK;
    }
    TraceWrite("TokenSC - Failed to create object");
    return Closed(rv);
}

CK_RV CTokenSC::DestroyObject(CK_OBJECT_HANDLE handle)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);
    return Closed(Traced(m_handler->DestroyObject(m_slotId, handle), "TokenSC - Failed to destroy object"));
}

CK_RV CTokenSC::GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& target, bool internal)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);
    return Closed(Traced(m_handler->GetAttributeValue(m_slotId, handle, target, internal),
                         "TokenSC - All attribute values not available"));
}

CK_RV CTokenSC::SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& values)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);
    return Closed(Traced(m_handler->SetAttributeValue(m_slotId, handle, values),
                         "TokenSC - Failed to set attribute value"));
}

CK_RV CTokenSC::FindObjects(CAttributes& pattern, CK_OBJECT_HANDLE* handles, CK_ULONG* count)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);
    // The count is the room in handles on entry and the number found on return, as CreateObject
    // uses it with 1.
    return Closed(Traced(m_handler->FindObjects(m_slotId, pattern, handles, count),
                         "TokenSC - Failed to find objects"));
}

CK_RV CTokenSC::Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input, CBuffer& output)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);
    // This form passes no mechanism parameter; the overload taking a CK_MECHANISM does.
    return Closed(
        Traced(m_handler->Sign(m_slotId, mechanism, key, input, output), "TokenSC - Failed to sign"));
}

namespace
{

// The mechanism's parameter as the handler takes it (empty without one);
// false when it cannot be copied.
bool CopyParameter(const CK_MECHANISM& mechanism, CBuffer& parameter)
{
    // A null pointer or a zero length means no parameter: the buffer stays empty and the result is
    // true. Only a failed copy gives false.
    return !mechanism.pParameter || !mechanism.ulParameterLen ||
           parameter.Assign(mechanism.pParameter, mechanism.ulParameterLen) == CKR_OK;
}

} // namespace

CK_RV CTokenSC::Sign(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const CBuffer& input,
                     CBuffer& output)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);
    CBuffer parameter;
    // The card has not been asked yet, so this failure is returned directly, without Closed.
    if (!CopyParameter(mechanism, parameter))
        return CKR_HOST_MEMORY;
    return Closed(Traced(m_handler->Sign(m_slotId, mechanism.mechanism, key, input, output, &parameter),
                         "TokenSC - Failed to sign"));
}

CK_RV CTokenSC::Decrypt(CK_OBJECT_HANDLE key, const CK_MECHANISM& mechanism, const CBuffer& input,
                        CBuffer& output)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);
    CBuffer parameter;
    if (!CopyParameter(mechanism, parameter))
        return CKR_HOST_MEMORY;
    // The handler's Decrypt takes the parameter by reference before the key, whereas its Sign
    // takes a pointer to it at the end.
    return Closed(Traced(m_handler->Decrypt(m_slotId, mechanism.mechanism, parameter, key, input, output),
                         "TokenSC - Failed to decrypt"));
}

CK_RV CTokenSC::DeriveKey(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& peerPoint,
                          CBuffer& output)
{
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);
    // The derived secret comes back as bytes in output, not as an object with a handle.
    return Closed(Traced(m_handler->DeriveKey(m_slotId, mechanism, key, peerPoint, output),
                         "TokenSC - Failed to derive key"));
}

CK_RV CTokenSC::GenerateKeyPair(CK_MECHANISM_TYPE mechanism, CAttributes& publicPattern,
                                CAttributes& privatePattern, CK_OBJECT_HANDLE* publicKey,
                                CK_OBJECT_HANDLE* privateKey)
{
    // Held until the card has finished, so other operations that take this token's lock wait for
    // the whole generation.
    CriticalHold hold(m_lock);
    if (!m_handler)
        return Closed(CKR_TOKEN_NOT_PRESENT);
    return Closed(Traced(
        m_handler->GenerateKeyPair(m_slotId, mechanism, publicPattern, privatePattern, publicKey, privateKey),
        "TokenSC - Failed to generate key pair"));
}
