// Basic Access Control, secure messaging and the secure file reads of the
// passport chip (see CCardPassport.h).
#include "pkcs11/cards/passport/CCardPassport.h"

#include "der/crypto/Des.h"
#include "der/crypto/Random.h"
#include "der/crypto/Sha1.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardFactory.h"
#include "pkcs11/cards/CardStatusWords.h"
#include "pkcs11/cards/CardTypes.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

constexpr uint32_t kPassportTimeout = 500;
// Room for one short answer's data without the status word; SendSecure also bounds its protected
// body by it.
constexpr uint64_t kPassportAnswerRoom = 256;
// 8E 08 and the MAC that close every protected message.
constexpr uint64_t kPassportMacObject = 2 + PASSPORT_BLOCK;
// 8 bytes of terminal random, 8 of chip random and 16 of key material, 32 in all; the
// authentication data adds an 8-byte MAC and so is 40, for the command and the answer alike.
constexpr uint64_t kPassportChallengeData = 4 * PASSPORT_BLOCK;
constexpr uint64_t kPassportAuthData = kPassportChallengeData + PASSPORT_BLOCK;

// The first 16 bytes of SHA-1 over the data: the key seed, and the keys.
void PassportSha1Key(const uint8_t* data, uint64_t length, uint8_t key[PASSPORT_KEY_LENGTH])
{
    // SHA-1 gives 20 bytes and the last 4 are dropped. The digest and the hash state are both
    // wiped because either would reveal the key.
    Sha1Context context;
    Sha1Init(context);
    Sha1Update(context, data, length);
    uint8_t digest[20];
    Sha1Final(context, digest);
    std::memcpy(key, digest, PASSPORT_KEY_LENGTH);
    SecureWipe(digest, sizeof digest);
    SecureWipe(&context, sizeof context);
}

// The key of a seed and a 4-byte counter: SHA-1(seed || counter), 16 bytes.
void PassportKdf(const uint8_t seed[PASSPORT_KEY_LENGTH], uint8_t counter, uint8_t key[PASSPORT_KEY_LENGTH])
{
    // The counter is a 32-bit big-endian number. The array starts zeroed and only its last byte is
    // set, so counter 2 is hashed as 00 00 00 02 after the seed.
    uint8_t input[PASSPORT_KEY_LENGTH + 4] = {};
    std::memcpy(input, seed, PASSPORT_KEY_LENGTH);
    input[PASSPORT_KEY_LENGTH + 3] = counter;
    PassportSha1Key(input, sizeof input, key);
    SecureWipe(input, sizeof input);
}

// Adds one to a big-endian counter in place. The loop goes on to the next higher byte only while a
// byte wraps to zero: 00 .. 01 FF becomes 00 .. 02 00.
void PassportIncrement(uint8_t counter[PASSPORT_BLOCK])
{
    for (int i = PASSPORT_BLOCK - 1; i >= 0; --i)
        if (++counter[i] != 0)
            break;
}

// The plain data after 80 00 .. padding: trailing zeros, then one 0x80;
// false when there is no 0x80.
bool PassportUnpad(const uint8_t* data, uint64_t* length)
{
    // Works on a copy, so the caller's length changes only on success. 41 42 80 00 00 00 00 00
    // gives 2; a block of 80 and seven zeros gives 0, which is valid empty data.
    uint64_t n = *length;
    while (n != 0 && data[n - 1] == 0x00)
        --n;
    if (n == 0 || data[n - 1] != 0x80)
        return false;
    *length = n - 1;
    return true;
}

} // namespace

const CardAtrEntry kPassportAtrs[] = {
    {"3BF59100FF918171FE4000420001------;3B888001E1F35E113381970071", nullptr, nullptr, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

// Triple DES in CBC mode over the buffer itself, starting from a zero chaining block on every
// call, so no state passes from one call to the next. The length must be a multiple of 8: a
// shorter tail is left as it was.
void PassportCrypt(const uint8_t key[PASSPORT_KEY_LENGTH], uint8_t* data, uint64_t length, bool encrypt)
{
    DesKeySchedule k1, k2, k3;
    Des3SetKey(k1, k2, k3, key, PASSPORT_KEY_LENGTH);
    uint8_t chain[PASSPORT_BLOCK] = {};
    for (uint64_t at = 0; at + PASSPORT_BLOCK <= length; at += PASSPORT_BLOCK)
    {
        uint8_t* block = data + at;
        if (encrypt)
        {
            for (unsigned i = 0; i < PASSPORT_BLOCK; ++i)
                chain[i] ^= block[i];
            Des3CryptBlock(k1, k2, k3, 0, chain, chain);
            std::memcpy(block, chain, PASSPORT_BLOCK);
        }
        else
        {
            // The block is decrypted in place, so its ciphertext is saved first: it is the
            // chaining value of the next block.
            uint8_t cipher[PASSPORT_BLOCK];
            std::memcpy(cipher, block, PASSPORT_BLOCK);
            Des3CryptBlock(k1, k2, k3, kCipherDecrypt, block, block);
            for (unsigned i = 0; i < PASSPORT_BLOCK; ++i)
                block[i] ^= chain[i];
            std::memcpy(chain, cipher, PASSPORT_BLOCK);
        }
    }
    SecureWipe(chain, sizeof chain);
}

// ---- Construction ------------------------------------------------------------------

CCardPassport::CCardPassport(CReader* cardReader) : CCard(cardReader)
{
    typeCode = CARD_TYPE_PASSPORT;
    manufacturer = "Polismyndigheten";
    model = "ePassport";
    versionMajor = 1;
    versionMinor = 0;
    classByte = 0x00;
}

// Leaves no keys or randoms behind in the freed object.
CCardPassport::~CCardPassport()
{
    EndSession();
}

// The ATR is not looked at, and the pointer is null when memory runs out.
std::unique_ptr<CCard> CreateCardPassport(CReader* reader, const uint8_t*, uint64_t)
{
    return std::unique_ptr<CCard>(new (std::nothrow) CCardPassport(reader));
}

// Clears the keys derived from the PIN text as well as the session keys. Zeroing ssc is what
// closes the session: HasSession then answers false and SendSecure refuses until Authenticate
// succeeds again.
void CCardPassport::EndSession()
{
    SecureWipe(rndIfd, sizeof rndIfd);
    SecureWipe(rndIc, sizeof rndIc);
    SecureWipe(ssc, sizeof ssc);
    SecureWipe(kEnc, sizeof kEnc);
    SecureWipe(kMac, sizeof kMac);
    SecureWipe(ksEnc, sizeof ksEnc);
    SecureWipe(ksMac, sizeof ksMac);
}

// There is no separate flag: a non-zero send counter means an open session. Authenticate sets the
// counter only after the session keys are in place, so a half-finished run does not count as one.
bool CCardPassport::HasSession() const
{
    return std::any_of(ssc, ssc + PASSPORT_BLOCK, [](uint8_t b) { return b != 0; });
}

// ---- Commands and status words ---------------------------------------------------------

CK_RV CCardPassport::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                             uint64_t dataLength, uint8_t* output, uint64_t* outputLength, uint16_t* sw)
{
    *sw = 0;
    const CK_RV rv =
        SendCommand(cla, ins, p1, p2, data, dataLength, output, outputLength, sw, kPassportTimeout);
    // A transport error goes back before the status word is looked at; a caller tells the two
    // apart by *sw, which was set to 0 beforehand.
    if (rv != CKR_OK)
        return rv;
    return CheckStatusWord(*sw);
}

CK_RV CCardPassport::CheckStatusWord(uint16_t statusWord)
{
    return CardMapStatusWord(CardProtonStatusWords(), statusWord);
}

// The chip is offered with no mechanisms, so the count is 0 and the list is not touched;
// GetMechanismInfo agrees by refusing every mechanism.
CK_RV CCardPassport::GetMechanismList(CK_MECHANISM_TYPE*, CK_ULONG* count)
{
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    *count = 0;
    return CKR_OK;
}

CK_RV CCardPassport::GetMechanismInfo(CK_MECHANISM_TYPE, CK_MECHANISM_INFO*)
{
    return CKR_MECHANISM_INVALID;
}

CK_RV CCardPassport::ChangePin(PinRecord*, PinRecord*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardPassport::UnlockPin(PinRecord*, PinRecord*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardPassport::SelectAID(const uint8_t* aid, uint64_t length, CardSpan*)
{
    // A null or empty AID selects the current one again. The pointer comparison avoids assigning
    // currentAid from its own buffer. A new AID is stored before the card is asked, so it stays
    // the current one even if the card refuses it.
    if (aid != nullptr && length != 0 && aid != currentAid.data)
    {
        const CK_RV rv = currentAid.Assign(aid, length);
        if (rv != CKR_OK)
            return rv;
    }
    // With no AID known there is nothing to select, and success is reported without a command
    // being sent.
    if (currentAid.length == 0)
        return CKR_OK;
    uint8_t answer[kPassportAnswerRoom];
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    return Command(0x00, 0xA4, 0x04, 0x00, currentAid.data, currentAid.length, answer, &got, &sw);
}

// ---- Key seed, keys and MAC ----------------------------------------------------------------

CK_RV CCardPassport::ComputeKeySeed(const uint8_t* mrz, uint64_t length, uint8_t seed[PASSPORT_KEY_LENGTH])
{
    // The text is hashed exactly as passed, with no trimming or check digit calculation, so one
    // differing character gives other keys and the chip refuses the authentication.
    PassportSha1Key(mrz, length, seed);
    return CKR_OK;
}

// Counter 1 gives the encryption key and counter 2 the MAC key. Authenticate uses this twice: for
// the keys from the PIN text, then for the session keys.
CK_RV CCardPassport::DeriveKeys(const uint8_t seed[PASSPORT_KEY_LENGTH], uint8_t encKey[PASSPORT_KEY_LENGTH],
                                uint8_t macKey[PASSPORT_KEY_LENGTH])
{
    PassportKdf(seed, 1, encKey);
    PassportKdf(seed, 2, macKey);
    return CKR_OK;
}

// The retail MAC: single DES in CBC mode over the data, with triple DES on the last block alone. A
// counter, when given, is advanced in place and processed as a first block ahead of the data; null
// leaves it out, as during authentication. The result is written only at the end, so it may go
// directly behind the data in the same buffer.
void CCardPassport::ComputeMac(uint8_t* counter, const uint8_t macKey[PASSPORT_KEY_LENGTH],
                               const uint8_t* data, uint64_t length, uint8_t mac[PASSPORT_BLOCK])
{
    DesKeySchedule k1, k2, k3;
    Des3SetKey(k1, k2, k3, macKey, PASSPORT_KEY_LENGTH);
    uint8_t chain[PASSPORT_BLOCK] = {};
    if (counter != nullptr)
    {
        // The increment comes before the use, so a command and its answer are covered by different
        // values, and a complete exchange moves the counter by two. Chip and driver must count in
        // step or the MACs no longer agree.
        PassportIncrement(counter);
        DesCrypt(kDesFullBlock, chain, counter, k1);
    }
    uint64_t at = 0;
    for (; at + PASSPORT_BLOCK <= length; at += PASSPORT_BLOCK)
    {
        for (unsigned i = 0; i < PASSPORT_BLOCK; ++i)
            chain[i] ^= data[at + i];
        DesCrypt(kDesFullBlock, chain, chain, k1);
    }
    // Padding is always added, even to whole blocks. For 13 bytes the last block holds the 5
    // remaining ones, 80 and two zeros; for 32 bytes it is a whole extra block of 80 and seven
    // zeros.
    uint8_t last[PASSPORT_BLOCK] = {};
    if (length > at)
        std::memcpy(last, data + at, length - at);
    last[length - at] = 0x80;
    for (unsigned i = 0; i < PASSPORT_BLOCK; ++i)
        chain[i] ^= last[i];
    Des3CryptBlock(k1, k2, k3, 0, mac, chain);
    SecureWipe(chain, sizeof chain);
}

// ---- Basic Access Control ---------------------------------------------------------------------

CK_RV CCardPassport::VerifyPin(PinRecord* pin)
{
    // Only the SO PIN record starts an authentication; its value is the text the keys are made
    // from. A null record or another PIN type succeeds without touching the card or an open
    // session.
    if (pin == nullptr || pin->pinType != CARD_PIN_SO)
        return CKR_OK;
    uint8_t randomIfd[PASSPORT_BLOCK];
    uint8_t keyIfd[PASSPORT_KEY_LENGTH];
    // Both values are drawn afresh for each authentication. They are passed in as arguments, so
    // Authenticate itself depends only on its inputs and the chip.
    CK_RV rv = RandomGenerate(keyIfd, sizeof keyIfd);
    if (rv == CKR_OK)
        rv = RandomGenerate(randomIfd, sizeof randomIfd);
    if (rv == CKR_OK)
        rv = Authenticate(pin->value, std::min<uint64_t>(pin->length, sizeof pin->value), randomIfd, keyIfd);
    SecureWipe(randomIfd, sizeof randomIfd);
    SecureWipe(keyIfd, sizeof keyIfd);
    return rv;
}

CK_RV CCardPassport::Authenticate(const uint8_t* mrz, uint64_t length,
                                  const uint8_t randomIfd[PASSPORT_BLOCK],
                                  const uint8_t keyIfd[PASSPORT_KEY_LENGTH])
{
    // A new BAC replaces the old session whatever its outcome.
    EndSession();
    // The application is selected in the clear, before the challenge, since no session keys exist
    // yet.
    CK_RV rv = SelectAID(kPassportAid, sizeof kPassportAid, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardPassport - Failed to select the LDS application");
        return rv;
    }
    // The span points at rndIc, so the chip's random lands directly in the member that the answer
    // check and the send counter use later.
    CardSpan challenge{PASSPORT_BLOCK, rndIc};
    rv = GenerateRandom(0, &challenge);
    if (rv != CKR_OK)
    {
        TraceWrite("CardPassport - GET CHALLENGE failed");
        EndSession();
        return rv;
    }
    std::memcpy(rndIfd, randomIfd, PASSPORT_BLOCK);
    uint8_t seed[PASSPORT_KEY_LENGTH];
    ComputeKeySeed(mrz, length, seed);
    DeriveKeys(seed, kEnc, kMac);
    SecureWipe(seed, sizeof seed);

    uint8_t data[kPassportAuthData];
    // Layout before encryption: bytes 0-7 terminal random, 8-15 chip random, 16-31 terminal key
    // material.
    std::memcpy(data, rndIfd, PASSPORT_BLOCK);
    std::memcpy(data + PASSPORT_BLOCK, rndIc, PASSPORT_BLOCK);
    std::memcpy(data + 2 * PASSPORT_BLOCK, keyIfd, PASSPORT_KEY_LENGTH);
    PassportCrypt(kEnc, data, kPassportChallengeData, true);
    // The MAC is taken over the ciphertext, so it must follow the encryption; it fills bytes
    // 32-39. No counter is used, as ssc is still zero at this point.
    ComputeMac(nullptr, kMac, data, kPassportChallengeData, data + kPassportChallengeData);

    uint8_t answer[kPassportAuthData + 2] = {};
    uint64_t got = kPassportAuthData;
    uint16_t sw = 0;
    rv = Command(0x00, 0x82, 0x00, 0x00, data, sizeof data, answer, &got, &sw);
    SecureWipe(data, sizeof data);
    if (rv != CKR_OK)
    {
        TraceWrite("CardPassport - EXTERNAL AUTHENTICATE failed (%04X)", sw);
        EndSession();
        return rv;
    }
    CCardTlvReader reader(answer, got);
    const uint8_t* cipher = nullptr;
    const uint8_t* mac = nullptr;
    uint8_t expected[PASSPORT_BLOCK];
    // Only exactly 40 bytes are accepted: 32 of ciphertext, then the 8-byte MAC.
    bool sound = got == kPassportAuthData && reader.Take(kPassportChallengeData, &cipher) &&
                 reader.Take(PASSPORT_BLOCK, &mac);
    if (sound)
    {
        // The MAC is verified before anything is decrypted; the later checks run only if it
        // matches.
        ComputeMac(nullptr, kMac, cipher, kPassportChallengeData, expected);
        sound = std::memcmp(expected, mac, PASSPORT_BLOCK) == 0;
    }
    if (sound)
    {
        // The answer carries the two randoms in the opposite order to the command: chip random in
        // bytes 0-7, terminal random in 8-15, then the chip's key material in 16-31. Both must be
        // the values of this run.
        PassportCrypt(kEnc, answer, kPassportChallengeData, false);
        sound = std::memcmp(answer, rndIc, PASSPORT_BLOCK) == 0 &&
                std::memcmp(answer + PASSPORT_BLOCK, rndIfd, PASSPORT_BLOCK) == 0;
    }
    if (!sound)
    {
        TraceWrite("CardPassport - The chip's authentication answer does not match");
        SecureWipe(answer, sizeof answer);
        EndSession();
        return CKR_DEVICE_ERROR;
    }
    // Both sides contribute to the session keys: the seed is the XOR of the terminal's 16 bytes
    // with the chip's, found at offset 16 of the decrypted answer.
    uint8_t sessionSeed[PASSPORT_KEY_LENGTH];
    for (unsigned i = 0; i < PASSPORT_KEY_LENGTH; ++i)
        sessionSeed[i] = keyIfd[i] ^ answer[2 * PASSPORT_BLOCK + i];
    DeriveKeys(sessionSeed, ksEnc, ksMac);
    SecureWipe(sessionSeed, sizeof sessionSeed);
    SecureWipe(answer, sizeof answer);
    // The counter starts as the last four bytes of each random, the chip's first: 01 .. 08 from
    // the chip and 11 .. 18 from the terminal give 05 06 07 08 15 16 17 18. Setting it comes last
    // because it opens the session.
    std::memcpy(ssc, rndIc + 4, 4);
    std::memcpy(ssc + 4, rndIfd + 4, 4);
    TraceWrite("CardPassport - Basic access control established");
    return CKR_OK;
}

// ---- Secure messaging -------------------------------------------------------------------------

CK_RV CCardPassport::SendSecure(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t* body,
                                uint64_t bodyLength, uint8_t* output, uint64_t* outputLength, uint16_t* sw)
{
    *sw = 0;
    if (!HasSession())
        return CKR_FUNCTION_FAILED;
    // The 0C bits announce secure messaging with the header covered by the MAC, so class 00 is
    // sent as 0C, and the MAC must be computed over that changed byte.
    const uint8_t protectedClass = static_cast<uint8_t>(cla | 0x0C);
    // Header padded to a block, the body (87 data encrypted in place), 8E 08 MAC.
    uint8_t message[PASSPORT_BLOCK + kPassportAnswerRoom] = {protectedClass, ins, p1, p2, 0x80};
    if (bodyLength > kPassportAnswerRoom - kPassportMacObject)
        return CKR_ARGUMENTS_BAD;
    // The caller passes 87, a length and 01, then the plain data without padding; the length must
    // already count the 01 and the padded data. Two plain bytes pad to 8, so it must be 9; eight
    // pad to 16, so it must be 17.
    if (bodyLength >= 3 && body[0] == 0x87)
    {
        const uint64_t plainLength = bodyLength - 3;
        const uint64_t padded = (plainLength / PASSPORT_BLOCK + 1) * PASSPORT_BLOCK;
        if (body[1] != padded + 1 || body[2] != 0x01)
            return CKR_ARGUMENTS_BAD;
        // Padding and encryption happen in a separate block, so the caller's body is left
        // unchanged.
        uint8_t block[kPassportAnswerRoom] = {};
        std::memcpy(block, body + 3, plainLength);
        block[plainLength] = 0x80;
        PassportCrypt(ksEnc, block, padded, true);
        std::memcpy(message + PASSPORT_BLOCK, body, 3);
        std::memcpy(message + PASSPORT_BLOCK + 3, block, padded);
        bodyLength = 3 + padded;
        // 97 01 Le after the data object stays as it was.
        SecureWipe(block, sizeof block);
    }
    else
    {
        // A body without an 87 object, such as the 97 01 00 of a read, goes out unencrypted but is
        // still covered by the MAC.
        std::memcpy(message + PASSPORT_BLOCK, body, bodyLength);
    }
    uint8_t* command = message + PASSPORT_BLOCK;
    // The MAC covers the padded header block and the body, and is written two bytes past the body
    // to leave room for 8E 08. The header block itself is not sent from this buffer: Command gets
    // those bytes as arguments. A 3-byte body thus has 11 bytes under the MAC and 13 bytes of
    // command data.
    ComputeMac(ssc, ksMac, message, PASSPORT_BLOCK + bodyLength, command + bodyLength + 2);
    command[bodyLength] = 0x8E;
    command[bodyLength + 1] = PASSPORT_BLOCK;

    uint8_t answer[kPassportAnswerRoom + 2] = {};
    uint64_t got = kPassportAnswerRoom;
    CK_RV rv =
        Command(protectedClass, ins, p1, p2, command, bodyLength + kPassportMacObject, answer, &got, sw);
    SecureWipe(message, sizeof message);
    if (rv != CKR_OK)
        return rv;
    uint8_t expected[PASSPORT_BLOCK];
    // An answer of 10 bytes could hold nothing but the MAC object, so at least one more byte is
    // required; this also makes reading answer[0] below valid.
    if (got <= kPassportMacObject)
    {
        TraceWrite("CardPassport - Protected answer too short");
        return CKR_DEVICE_ERROR;
    }
    const uint64_t covered = got - kPassportMacObject;
    // Advances the counter a second time, for the answer. The MAC covers everything before the
    // closing 10 bytes, which must be exactly 8E 08 and the value; a 14-byte answer has 4 covered
    // bytes.
    ComputeMac(ssc, ksMac, answer, covered, expected);
    CCardTlvReader macObject(answer + covered, kPassportMacObject);
    uint32_t macTag = 0;
    uint64_t macLength = 0;
    const uint8_t* mac = nullptr;
    if (!macObject.Tag(&macTag) || macTag != 0x8E || !macObject.Length(&macLength) ||
        macLength != PASSPORT_BLOCK || !macObject.Take(PASSPORT_BLOCK, &mac) ||
        std::memcmp(expected, mac, PASSPORT_BLOCK) != 0)
    {
        TraceWrite("CardPassport - Wrong MAC of the answer");
        return CKR_DEVICE_ERROR;
    }
    CCardTlvReader reader(answer, covered);
    CardTlvElement element;
    if (answer[0] == 0x87)
    {
        // The value must be 01 followed by at least one whole cipher block, so the shortest valid
        // length is 9.
        if (!reader.Next(&element) || element.tag != 0x87 || element.length < 1 + PASSPORT_BLOCK ||
            element.value[0] != 0x01 || (element.length - 1) % PASSPORT_BLOCK != 0)
        {
            TraceWrite("CardPassport - Bad encrypted answer");
            return CKR_DEVICE_ERROR;
        }
        // Rebuilds a writable pointer into answer from the reader's const one and steps over the
        // 01, so that decryption can work in place.
        uint8_t* plain = answer + (element.value - answer) + 1;
        uint64_t plainLength = element.length - 1;
        PassportCrypt(ksEnc, plain, plainLength, false);
        // PassportUnpad runs first because it shortens plainLength to the real data, which is then
        // compared with the caller's room. Decrypted data is never cut short: too little room is
        // an error.
        if (!PassportUnpad(plain, &plainLength) || output == nullptr || outputLength == nullptr ||
            plainLength > *outputLength)
        {
            SecureWipe(answer, sizeof answer);
            TraceWrite("CardPassport - Bad padding or no room for the answer");
            return CKR_DEVICE_ERROR;
        }
        std::memcpy(output, plain, plainLength);
        *outputLength = plainLength;
        SecureWipe(answer, sizeof answer);
        return CKR_OK;
    }
    // Without an 87 object the caller gets the covered objects as they came, limited to its room;
    // with no output given they are dropped and the call still succeeds.
    if (output != nullptr && outputLength != nullptr)
    {
        const uint64_t n = std::min(covered, *outputLength);
        std::memcpy(output, answer, n);
        *outputLength = n;
    }
    return CKR_OK;
}

CK_RV CCardPassport::SelectFile(CardPath* path, CardSpan*, CardSpan*)
{
    if (path == nullptr || path->path == nullptr || path->length == 0 || path->length > 16)
        return CKR_ARGUMENTS_BAD;
    if (!HasSession())
        return CKR_FUNCTION_FAILED;
    // The identifier is the path's last two bytes (a path may name the
    // application's files only).
    const uint64_t idLength = std::min<uint64_t>(path->length, 2);
    // For the path 3F 00 01 1E the identifier is 01 1E; a path of one byte is used whole.
    const uint8_t* id = path->path + path->length - idLength;
    // The length byte must satisfy the check in SendSecure: an identifier of one or two bytes pads
    // to 8, and the 01 makes it 9.
    uint8_t body[3 + 16] = {0x87, static_cast<uint8_t>((idLength / PASSPORT_BLOCK) * PASSPORT_BLOCK + 9),
                            0x01};
    std::memcpy(body + 3, id, idLength);
    uint8_t answer[kPassportAnswerRoom];
    uint64_t got = sizeof answer;
    uint16_t sw = 0;
    // P1 02 selects an elementary file under the current application, so the application chosen in
    // Authenticate must still be selected.
    const CK_RV rv = SendSecure(0x00, 0xA4, 0x02, 0x00, body, 3 + idLength, answer, &got, &sw);
    if (rv != CKR_OK)
        TraceWrite("CardPassport - Secure SELECT failed");
    return rv;
}

CK_RV CCardPassport::ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t)
{
    if (path == nullptr || output == nullptr || (output->data == nullptr && output->length != 0))
        return CKR_ARGUMENTS_BAD;
    // Only the PIN type is checked here and its value is not used: the session must already have
    // been opened through VerifyPin, or SelectFile fails.
    if (pin == nullptr || pin->pinType != CARD_PIN_SO)
        return CKR_DEVICE_ERROR;
    // The room is saved and the length zeroed at once, so an early return reports no data.
    const uint64_t capacity = output->length;
    output->length = 0;
    CK_RV rv = SelectFile(path, nullptr, nullptr);
    if (rv != CKR_OK)
        return rv;
    uint64_t total = 0;
    uint64_t held = 0;
    uint8_t block[kPassportAnswerRoom];
    // A total of 0 means the size is not known yet. Once the first block is parsed it is at least
    // 2, for the tag and length bytes, so the loop then runs until that many bytes are held.
    while (total == 0 || held < total)
    {
        uint8_t body[] = {0x97, 0x01, 0x00};
        uint64_t got = sizeof block;
        uint16_t sw = 0;
        // READ BINARY addresses 15 bits of offset.
        rv = held > 0x7FFF ? CKR_DEVICE_ERROR : CKR_OK;
        // The offset travels in P1 and P2, high byte first: 0x0123 is sent as 01 and 23.
        if (rv == CKR_OK)
            rv = SendSecure(0x00, 0xB0, static_cast<uint8_t>(held >> 8), static_cast<uint8_t>(held), body,
                            sizeof body, block, &got, &sw);
        // An empty block would leave held unchanged and the loop would not end.
        if (rv == CKR_OK && got == 0)
            rv = CKR_DEVICE_ERROR;
        if (rv == CKR_OK && total == 0)
        {
            // The first block: tag and length of the file's one element.
            CCardTlvReader reader(block, got);
            // The file's size comes from its own header: 61 82 01 23 is 4 header bytes and 291 of
            // content, a total of 295.
            uint32_t tag = 0;
            uint64_t content = 0;
            if (!reader.Tag(&tag) || !reader.Length(&content))
                rv = CKR_DEVICE_ERROR;
            else
                total = reader.Offset() + content;
        }
        // Checked before the first copy, so nothing is written beyond the caller's buffer.
        if (rv == CKR_OK && total > capacity)
            rv = CKR_BUFFER_TOO_SMALL;
        if (rv != CKR_OK)
        {
            TraceWrite("CardPassport - Read failed after %d bytes", static_cast<int>(held));
            SecureWipe(block, sizeof block);
            // The whole buffer is wiped, not just the bytes read so far, so a failed read leaves
            // no partial file.
            if (capacity != 0)
                SecureWipe(output->data, capacity);
            output->length = 0;
            return rv;
        }
        // Bytes the chip returns beyond the element are dropped: with a total of 295 and 200 held,
        // a block of 200 contributes 95.
        const uint64_t take = std::min(got, total - held);
        std::memcpy(output->data + held, block, take);
        held += take;
    }
    SecureWipe(block, sizeof block);
    output->length = held;
    return CKR_OK;
}
