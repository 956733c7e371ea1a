// The language strings and the shared rules of the native PIN dialogs (PIN
// entry, password prompt, change and unblock).  In the texts the person
// reads, the PIN is called a password.
#pragma once

#include "pkcs11/types/Pkcs11.h"

#include <cstdint>

namespace pin_texts
{

inline constexpr uint32_t kChangePassword = 1008;
inline constexpr uint32_t kUnlockPassword = 1009;
inline constexpr uint32_t kSign = 1010;
inline constexpr uint32_t kAuthenticate = 1011;
inline constexpr uint32_t kOpen = 1012;
inline constexpr uint32_t kEnterPassword = 1018;
inline constexpr uint32_t kOk = 1100;
inline constexpr uint32_t kCancel = 1101;
inline constexpr uint32_t kHelp = 1102;
inline constexpr uint32_t kOpenButton = 1106;
inline constexpr uint32_t kSignButton = 1130;
inline constexpr uint32_t kAuthenticateButton = 1131;
inline constexpr uint32_t kUseToSign = 1526;
inline constexpr uint32_t kUseToAuthenticate = 1527;
inline constexpr uint32_t kUseToOpen = 1528;
inline constexpr uint32_t kOldPasswordLabel = 1529;
inline constexpr uint32_t kNewPasswordLabel = 1530;
inline constexpr uint32_t kConfirmPasswordLabel = 1531;
inline constexpr uint32_t kChangeFor = 1533;
inline constexpr uint32_t kUnlockPasswordLabel = 1534;
inline constexpr uint32_t kEnterPasswordLabel = 1535;
inline constexpr uint32_t kUnlockFor = 1537;
inline constexpr uint32_t kTwoAttemptsLeft = 1579;
inline constexpr uint32_t kLastAttempt = 1580;
inline constexpr uint32_t kFileExplanation = 1669;
inline constexpr uint32_t kPasswordLocked = 2009;
inline constexpr uint32_t kPasswordsDiffer = 2038;
inline constexpr uint32_t kUnlockIncorrect = 2048;
inline constexpr uint32_t kUnlockLocked = 2049;
inline constexpr uint32_t kChanged = 2105;
inline constexpr uint32_t kUnlocked = 2106;

} // namespace pin_texts

namespace pin_rules
{

// A soft token's dialog ends after this many failures; any other token's
// stays for another try (a PIN pad's ends after one).
inline constexpr uint64_t kSoftTokenTries = 3;
inline constexpr CK_SLOT_ID kFirstSoftTokenSlot = 100;
// The sessions the dialogs open.
inline constexpr CK_FLAGS kSessionFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// True when a failure ends the dialog: the soft token's third (failures
// counts them), or any on a PIN pad.
inline bool FailureEnds(CK_SLOT_ID slot, bool pinPad, uint64_t* failures)
{
    if (slot >= kFirstSoftTokenSlot && ++*failures >= kSoftTokenTries)
        return true;
    return pinPad;
}

} // namespace pin_rules
