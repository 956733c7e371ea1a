// The single-sign-on channel's record and numbers.  A client process and the
// server process exchange one request at a time through a 1 MiB shared area:
// the first 8 bytes hold the command number in a request and the CK_RV
// result in the answer, the argument block follows and is rewritten in place
// by the server.  Every number in the area is little-endian and 8 bytes wide
// unless a width is given.
#pragma once

#include <cstddef>
#include <cstdint>

// The area of one exchange, and the largest argument block it takes.
inline constexpr size_t kSsoAreaSize = 0x100000;
inline constexpr size_t kSsoBlockMost = kSsoAreaSize - 8;
// The size of one client's slot-event map: the waiters count and 100 slot
// ids, each position free while it holds kSsoFreePosition.
inline constexpr size_t kSsoEventPositions = 100;
inline constexpr size_t kSsoEventMapSize = 8 + kSsoEventPositions * 8;
inline constexpr uint64_t kSsoFreePosition = 0xFFFFFFFF;
// The protocol version a client sends with command 1101.
inline constexpr uint64_t kSsoProtocolVersion = 0x601;
// Set in a length word: no output buffer (len words) or no value buffer
// (template entries); the lower bits hold the length.
inline constexpr uint64_t kSsoNoBuffer = 0xF0000000;
inline constexpr uint64_t kSsoLengthMask = 0x0FFFFFFF;
// Templates are rebuilt into at most this many attributes.
inline constexpr size_t kSsoTemplateMost = 32;
// The count of list commands (1106, 1109) and their room.
inline constexpr uint64_t kSsoListRoom = 100;
// The constant number in every object name.
inline constexpr int kSsoNameNumber = 64;

struct SsoRequest
{
    uint64_t command; // the CK_RV result in the answer
    uint8_t block[kSsoBlockMost];
};
static_assert(sizeof(SsoRequest) == kSsoAreaSize, "the request fills the area");

// The command numbers: the PKCS#11 v2.11 list from 1101 with the vendor calls
// C_Reinitialize, C_ResetToken and C_UnlockPIN behind C_Finalize, C_InitToken
// and C_SetPIN, and the other vendor calls from 1173.
enum SsoCommand : uint64_t
{
    kSsoInitialize = 1101,
    kSsoFinalize = 1102,
    kSsoReinitialize = 1103,
    kSsoGetInfo = 1104,
    kSsoGetSlotList = 1106,
    kSsoGetSlotInfo = 1107,
    kSsoGetTokenInfo = 1108,
    kSsoGetMechanismList = 1109,
    kSsoGetMechanismInfo = 1110,
    kSsoInitToken = 1111,
    kSsoResetToken = 1112,
    kSsoInitPIN = 1113,
    kSsoSetPIN = 1114,
    kSsoUnlockPIN = 1115,
    kSsoOpenSession = 1116,
    kSsoCloseSession = 1117,
    kSsoCloseAllSessions = 1118,
    kSsoGetSessionInfo = 1119,
    kSsoLogin = 1122,
    kSsoLogout = 1123,
    kSsoCreateObject = 1124,
    kSsoCopyObject = 1125,
    kSsoDestroyObject = 1126,
    kSsoGetObjectSize = 1127,
    kSsoGetAttributeValue = 1128,
    kSsoSetAttributeValue = 1129,
    kSsoFindObjectsInit = 1130,
    kSsoFindObjects = 1131,
    kSsoFindObjectsFinal = 1132,
    kSsoEncryptInit = 1133,
    kSsoEncrypt = 1134,
    kSsoEncryptUpdate = 1135,
    kSsoEncryptFinal = 1136,
    kSsoDecryptInit = 1137,
    kSsoDecrypt = 1138,
    kSsoDecryptUpdate = 1139,
    kSsoDecryptFinal = 1140,
    kSsoDigestInit = 1141,
    kSsoDigest = 1142,
    kSsoDigestUpdate = 1143,
    kSsoDigestKey = 1144,
    kSsoDigestFinal = 1145,
    kSsoSignInit = 1146,
    kSsoSign = 1147,
    kSsoSignRecover = 1150,
    kSsoSignRecoverInit = 1151,
    kSsoVerifyInit = 1152,
    kSsoVerify = 1153,
    kSsoVerifyRecoverInit = 1156,
    kSsoVerifyRecover = 1157,
    kSsoGenerateKey = 1162,
    kSsoGenerateKeyPair = 1163,
    kSsoWrapKey = 1164,
    kSsoUnwrapKey = 1165,
    kSsoSeedRandom = 1167,
    kSsoGenerateRandom = 1168,
    kSsoSetTraceFile = 1173,
    kSsoSetPINEx = 1174,
    kSsoGenerateChallenge = 1175,
    kSsoSetTokenTimeout = 1176,
    kSsoSetVariable = 1177,
};

// True for the commands whose block carries a PIN: the area is wiped after
// their exchange.
constexpr bool SsoCommandCarriesPin(uint64_t command)
{
    return (command >= kSsoInitToken && command <= kSsoUnlockPIN) || command == kSsoLogin ||
           command == kSsoSetPINEx;
}

// The time-out of one exchange's waits from the base time-out T: 1101 and
// 1102 the larger of 3000 ms and T (in the server process of 6 T), 1111 and
// 1112 of 15000 ms and 5 T, 1163 of 30000 ms and 5 T, every other of
// 6000 ms and 2 T.
uint64_t SsoExchangeTimeOut(uint64_t command, uint64_t base, bool inServer);

// Little-endian words at any offset of a block.
inline uint64_t SsoGetWord(const uint8_t* at)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | at[i];
    return value;
}
inline void SsoPutWord(uint8_t* at, uint64_t value)
{
    for (int i = 0; i < 8; ++i, value >>= 8)
        at[i] = static_cast<uint8_t>(value);
}
