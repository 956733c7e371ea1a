// The secure-messaging channel of the Gemplus family (see CCardGemplus.h):
// opening on demand or for a file, the two handshakes, the wrapping of
// commands and the unwrapping of answers in the ISO 7816-4 data objects
// (87 or 85 cryptogram, 97 expected length, 99 status, 8E MAC), the
// ciphers (triple-DES CBC, AES-CBC with an IV from the counter) and MACs
// (retail MAC, AES-CMAC) under a send sequence counter.
#include "pkcs11/cards/gemplus/CCardGemplus.h"

#include "der/crypto/Aes.h"
#include "der/crypto/BigNumber.h"
#include "der/crypto/CKeyECC.h"
#include "der/crypto/Cmac.h"
#include "der/crypto/Des.h"
#include "der/crypto/Ecc.h"
#include "der/crypto/Random.h"
#include "der/crypto/Sha1.h"
#include "foundation/config/CConfig.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardSecureMessaging.h"
#include "pkcs11/readers/ReaderSettings.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{

// The whole secure-messaging state wiped, keys and all.  Kept out of line:
// inlined, the instrumented build takes the state's address for that of its
// first member and warns of an overflow that is not there.
__attribute__((noinline)) void WipeSmState(GemplusSmState& state)
{
    SecureWipe(&state, sizeof state);
}

// The longer wait goes to the two handshake commands on which the card has to compute: 82 in the
// symmetric scheme and 86 in the EC scheme. The short one serves the GET RESPONSE commands and the
// EC security environment.
constexpr uint32_t kSmTimeout = 500;
constexpr uint32_t kSmAuthTimeout = 3000;

// Commands whose data is a PIN or key material.
bool SmSensitiveInstruction(uint8_t ins)
{
    // The choice rests on the instruction alone, so data of VERIFY (20), CHANGE REFERENCE DATA
    // (24), RESET RETRY COUNTER (2C) and PUT DATA (DB) is masked even where sensitiveCommand was
    // not raised. It decides what is traced, not what is wrapped.
    return ins == 0x20 || ins == 0x24 || ins == 0x2C || ins == 0xDB;
}

// An empty range counts as hex, so a caller has to make sure first that the characters are there.
bool SmHexText(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (HexDigitValue(text[i]) < 0)
            return false;
    return true;
}

// Exactly 32 hex digits into 16 bytes.
bool SmDecodeKey16(const char* text, uint8_t* out)
{
    // The prefix is optional and does not count towards the 32 digits: "0x" and 32 digits pass, 34
    // digits without a prefix do not. An empty text fails the first comparison, and the later ones
    // are not evaluated.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    return std::strlen(text) == 32 && HexDecodeStrict(text, 32, out, 16) == 16;
}

// The curve parameters p, a, b, 04, Gx, Gy, order, each of n bytes, as the
// handshake's signed messages end with them.
bool SmAppendCurve(std::vector<uint8_t>& message, const EccCurve* curve)
{
    // The message grows by 6n + 1 bytes, 193 for a curve of 32-byte numbers. On failure a part may
    // already have been appended, so the caller has to drop the message.
    const size_t n = curve->bytes;
    const BigWord* numbers[] = {curve->p, curve->a, curve->b};
    std::vector<uint8_t> field(n);
    for (const BigWord* number : numbers)
    {
        if (!EccNumberToBytes(number, curve->words, field.data(), n))
            return false;
        message.insert(message.end(), field.begin(), field.end());
    }
    message.push_back(0x04);
    for (const BigWord* number :
         {static_cast<const BigWord*>(curve->g.x), static_cast<const BigWord*>(curve->g.y),
          static_cast<const BigWord*>(curve->n)})
    {
        if (!EccNumberToBytes(number, curve->words, field.data(), n))
            return false;
        message.insert(message.end(), field.begin(), field.end());
    }
    return true;
}

// A value of [SmartCard Gemplus] from the global configuration, of any
// length up to the buffer (a terminal certificate is longer than the
// per-card values of the card layer); true when it is there and not empty.
bool SmSetting(const char* name, char* buffer, size_t size)
{
    // Emptied first so that the caller finds a terminated string even when the configuration does
    // not open. An entry that is present but empty is reported like a missing one.
    buffer[0] = '\0';
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return false;
    const bool found = config.GetString(GEMPLUS_SM_SECTION, name, buffer, size, false) == CKR_OK;
    config.Close(true);
    return found && buffer[0] != '\0';
}

} // namespace

// ---- Sending -----------------------------------------------------------------------------

CK_RV CCardGemplus::SendCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                                uint64_t dataLength, uint8_t* output, uint64_t* outputLength,
                                uint16_t* statusWord, uint32_t timeout)
{
    // Opens the channel on demand before the first command that needs it; a SELECT by AID (A4 with
    // P1 04) does not trigger this. The flag is down while the handshake runs, so a handshake
    // command that passes through here cannot start a second one. If the opening fails the flag
    // stays down and later commands do not try again.
    if (smAutomatic && !sm.smActive && !(ins == 0xA4 && p1 == 0x04))
    {
        smAutomatic = false;
        smAutomatic = StartSecureMessaging();
    }
    // StartSecureMessaging sets this choice once the channel is open. Without an active channel
    // both ways end in the same plain call of the base class.
    if (smChainedVariant)
        return WrapAndSendChained(cla, ins, p1, p2, data, dataLength, output, outputLength, statusWord,
                                  timeout);
    return WrapAndSend(cla, ins, p1, p2, data, dataLength, output, outputLength, statusWord, timeout);
}

// The form used after the opening on IDPrime MD cards: 97 is sent when the caller asks for a
// non-zero answer length, even beside command data, and long commands are cut only while
// noChaining is 0.
CK_RV CCardGemplus::WrapAndSend(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                                uint64_t dataLength, uint8_t* output, uint64_t* outputLength,
                                uint16_t* statusWord, uint32_t timeout)
{
    return WrapAndSendCommon(false, cla, ins, p1, p2, data, dataLength, output, outputLength, statusWord,
                             timeout);
}

// The form used after the opening on the other card types: 97 goes only with commands that carry
// no data, and long commands are cut whatever noChaining says.
CK_RV CCardGemplus::WrapAndSendChained(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                                       uint64_t dataLength, uint8_t* output, uint64_t* outputLength,
                                       uint16_t* statusWord, uint32_t timeout)
{
    return WrapAndSendCommon(true, cla, ins, p1, p2, data, dataLength, output, outputLength, statusWord,
                             timeout);
}

// One protected exchange. The counter is stepped, the data enciphered, the MAC put behind the
// objects, the command sent in one or more pieces, the counter stepped again, and the collected
// answer given to UnwrapAnswer. Card and host must step the counter alike, so moving or adding an
// IncrementSsc makes the next MAC fail.
CK_RV CCardGemplus::WrapAndSendCommon(bool chained, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                                      const uint8_t* data, uint64_t dataLength, uint8_t* output,
                                      uint64_t* outputLength, uint16_t* statusWord, uint32_t timeout)
{
    if (data == nullptr)
        dataLength = 0;
    const uint64_t b = sm.blockSize;
    // An AES channel (b of 16) wraps every command that comes here. A triple-DES channel wraps
    // those whose class already has the 0C bits, and those with data other than SELECT: READ
    // BINARY with class 00 goes out plain, with class 0C it is wrapped.
    const bool wrap = sm.smActive != 0 && (b == 8 || b == 16) &&
                      ((cla & 0x0C) == 0x0C || b == 16 || (dataLength != 0 && ins != 0xA4));
    if (!wrap)
        return CCard::SendCommand(cla, ins, p1, p2, data, dataLength, output, outputLength, statusWord,
                                  timeout);

    if (TraceIsOn() && IsDetailedTrace() && dataLength != 0)
    {
        // PINs and keys never reach a trace line, wrapped or not.
        if (sensitiveCommand != 0 || SmSensitiveInstruction(ins))
            TraceWrite("              *** %s", "********");
        else
        {
            std::string hex(2 * dataLength + 1, '\0');
            HexEncode(data, static_cast<size_t>(dataLength), hex.data(), hex.size());
            TraceWrite("              *** %s", hex.c_str());
        }
    }
    // Must come before the encryption and the MAC: the AES initial vector and the first MAC block
    // are both taken from the counter.
    IncrementSsc(sm.ssc);

    // Both secure-messaging bits are set, 00 becoming 0C and 80 becoming 8C. The same byte goes
    // into the MAC and to the card; if they differed, the card would reject the command.
    const uint8_t wrappedCla = static_cast<uint8_t>(cla | 0x0C);
    // Header block, data objects, 97 01 Le and 8E B MAC.
    const uint64_t padded = dataLength == 0 ? 0 : (dataLength / b + 1) * b;
    // The 5 covers the tag, up to three length bytes and the 01 of the cryptogram object. Padding
    // adds at least one byte, so 20 bytes of data with b of 16 become 32, and 16 bytes become 32
    // as well. For 20 bytes the block is 16 + 5 + 32 + 3 + 2 + 16 + 2 = 76 bytes.
    CardWipedBytes block(static_cast<size_t>(b + 5 + padded + 3 + 2 + b + 2));
    uint8_t* buffer = block.data();
    buffer[0] = wrappedCla;
    buffer[1] = ins;
    buffer[2] = p1;
    buffer[3] = p2;
    // Nothing writes the bytes between this 80 and the end of the header block, so the padding
    // relies on CardWipedBytes handing out zeroed memory. The same holds for the plaintext padding
    // below.
    buffer[4] = 0x80;
    // The objects start one whole block in. The header block is there for the MAC and is not sent
    // as command data.
    uint64_t at = b;
    if (dataLength != 0)
    {
        CardWipedBytes plain(static_cast<size_t>(padded));
        std::memcpy(plain.data(), data, static_cast<size_t>(dataLength));
        plain.data()[dataLength] = 0x80;
        if (!SmCipher(plain.data(), padded, sm.sessionEncKey, 16, true, true))
        {
            TraceWrite("CardGemplus - Failed to encrypt");
            return CKR_DEVICE_ERROR;
        }
        // An odd instruction takes 85, which has no padding indicator; applets of major version 3
        // get 87 throughout. For 32 padded bytes the object begins 85 20 in the first case and 87
        // 21 01 in the second, the 01 being counted in the length.
        const bool odd = (ins & 0x01) != 0 && versionMajor != 3;
        buffer[at++] = odd ? 0x85 : 0x87;
        at += CardPutBerLength(buffer + at, odd ? padded : padded + 1);
        if (!odd)
            buffer[at++] = 0x01;
        std::memcpy(buffer + at, plain.data(), static_cast<size_t>(padded));
        at += padded;
    }
    const bool withOutput = output != nullptr && outputLength != nullptr;
    // The chained form looks only at whether a length pointer was given, the other form at the
    // length itself. The caller's value must be readable here, since it is copied into the object
    // below.
    const bool askLe = chained ? (outputLength != nullptr && dataLength == 0)
                               : (outputLength != nullptr && *outputLength != 0);
    if (askLe)
    {
        buffer[at++] = 0x97;
        buffer[at++] = 0x01;
        // The cast turns 256 into 00, which in a short command stands for 256 bytes.
        buffer[at++] = static_cast<uint8_t>(*outputLength);
    }
    uint8_t mac[16];
    // Covers the padded header and all objects written so far, so 8E has to be appended after it.
    // SmComputeMac may write 16 bytes, hence the size of the array; on a triple-DES channel the
    // first 8 count.
    if (!SmComputeMac(sm.sessionMacKey, sm.ssc, buffer, at, mac))
    {
        TraceWrite("CardGemplus - Failed to generate mac");
        return CKR_DEVICE_ERROR;
    }
    buffer[at++] = 0x8E;
    buffer[at++] = static_cast<uint8_t>(b);
    std::memcpy(buffer + at, mac, static_cast<size_t>(b));
    at += b;

    // The data objects go as the command's data, cut into chained pieces
    // when longer than one short command holds.
    const uint8_t* objects = buffer + b;
    const uint64_t objectLength = at - b;
    const uint64_t capacity = chained ? 1024 : 2048;
    CardWipedBytes collected(static_cast<size_t>(capacity));
    uint64_t used = 0;
    uint16_t sw = 0;
    uint64_t sent = 0;
    // A writeChunk of 0 has to rule out cutting, or the loop below would send empty pieces and not
    // advance.
    const bool cut = objectLength > 255 && (chained || noChaining == 0) && writeChunk != 0;
    CK_RV rv = CKR_OK;
    // The comparison is strict so that the last piece is not empty and goes out without the
    // chaining bit 10, as the one that brings the answer. With a writeChunk of 176, 400 bytes go
    // as 176, 176 and 48, and 352 bytes as 176 and 176.
    while (cut && objectLength - sent > writeChunk)
    {
        rv = CCard::SendCommand(static_cast<uint8_t>(wrappedCla | 0x10), ins, p1, p2, objects + sent,
                                writeChunk, nullptr, nullptr, &sw, timeout);
        if (rv != CKR_OK)
            return rv;
        sent += writeChunk;
    }
    used = 256;
    rv = CCard::SendCommand(wrappedCla, ins, p1, p2, objects + sent, objectLength - sent, collected.data(),
                            &used, &sw, timeout);
    if (rv != CKR_OK)
        return rv;
    // One step for the whole answer, however many pieces the command had. It has to happen before
    // UnwrapAnswer, which checks the MAC and deciphers under the answer's counter value.
    IncrementSsc(sm.ssc);
    // GET RESPONSE goes straight to the base class, so it is neither wrapped nor counted. The low
    // byte says how much waits: 6110 fetches 16 more bytes, 6100 fetches 256, cut to the room
    // left. Pieces are joined first because objects may run across them.
    while ((sw >> 8) == 0x61 && used < capacity)
    {
        uint64_t more = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        more = std::min(more, capacity - used);
        rv = CCard::SendCommand(0x00, 0xC0, 0x00, 0x00, nullptr, 0, collected.data() + used, &more, &sw,
                                kSmTimeout);
        if (rv != CKR_OK)
            return rv;
        used += more;
    }
    // Passed in as the room in the caller's buffer, it comes back as the number of bytes written.
    // A caller without a buffer still has the MAC and the padding checked.
    uint64_t room = withOutput ? *outputLength : 0;
    rv = UnwrapAnswer(collected.data(), used, withOutput ? output : nullptr, &room, &sw);
    if (statusWord != nullptr)
        *statusWord = sw;
    // Takes the status from inside the protected answer when there is one. VerifyPin compares this
    // field with 6D00 and would otherwise see the status of the transport.
    lastStatusWord = sw;
    if (outputLength != nullptr)
        *outputLength = rv == CKR_OK ? room : 0;
    return rv;
}

// The answer of a wrapped command: its data objects walked in order (a
// length that runs past the answer stops the walk: 0x30), the MAC checked
// over the objects before 8E, the cryptogram deciphered and unpadded.
CK_RV CCardGemplus::UnwrapAnswer(uint8_t* answer, uint64_t length, uint8_t* output, uint64_t* outputLength,
                                 uint16_t* statusWord)
{
    // The caller must have stepped the counter to the answer's value. The answer is deciphered in
    // place, so its buffer holds plaintext afterwards and has to be one that is wiped.
    const uint64_t b = sm.blockSize;
    const uint64_t capacity = *outputLength;
    *outputLength = 0;
    if (length == 0)
    {
        // An error answered without secure-messaging objects.
        if (*statusWord == 0x9000 || (*statusWord >> 8) == 0x61)
        {
            // A success status without objects has no MAC to vouch for it, so 9000 or 61xx is
            // refused here. An error such as 6982 returns CKR_OK instead, and the caller learns of
            // it from the status word.
            TraceWrite("CardGemplus - Answer without secure messaging objects");
            return CKR_DEVICE_ERROR;
        }
        return CKR_OK;
    }
    CCardTlvReader cursor(answer, length);
    CardTlvElement object;
    const uint8_t* cryptogram = nullptr;
    uint64_t cryptogramLength = 0;
    const uint8_t* macValue = nullptr;
    uint64_t macCovered = 0;
    bool withStatus = false;
    uint16_t innerStatus = 0;
    while (cursor.Remaining() != 0)
    {
        // Taken before the element is read, so that for 8E it is the offset of the tag itself,
        // which is where the MAC's coverage ends.
        const uint64_t start = cursor.Offset();
        if (!cursor.Next(&object))
        {
            TraceWrite("CardGemplus - Bad secure messaging answer");
            return CKR_DEVICE_ERROR;
        }
        if (object.tag == 0x8E)
        {
            // The comparison further down reads b bytes of this value, so a shorter one must not
            // get that far.
            if (object.length != b)
            {
                TraceWrite("CardGemplus - Bad secure messaging answer");
                return CKR_DEVICE_ERROR;
            }
            macValue = object.value;
            macCovered = start;
            break;
        }
        if ((object.tag == 0x87 || object.tag == 0x85) && cryptogram == nullptr)
        {
            cryptogram = object.value;
            cryptogramLength = object.length;
            if (object.tag == 0x87)
            {
                // The byte after the length must be 01, the indicator for 80-style padding. It is
                // dropped from the cryptogram: an 87 object of 17 bytes leaves 16 to decipher.
                if (cryptogramLength == 0 || cryptogram[0] != 0x01)
                {
                    TraceWrite("CardGemplus - Bad secure messaging answer");
                    return CKR_DEVICE_ERROR;
                }
                ++cryptogram;
                --cryptogramLength;
            }
        }
        else if (object.tag == 0x99 && object.length == 2)
        {
            withStatus = true;
            innerStatus = static_cast<uint16_t>(object.value[0] << 8 | object.value[1]);
        }
    }
    // Whatever the answer carries is trusted only under its MAC.
    if (macValue == nullptr)
    {
        TraceWrite("CardGemplus - Answer without mac");
        return CKR_DEVICE_ERROR;
    }
    uint8_t mac[16];
    // The check precedes every use of the content: the inner status replaces the outer one and the
    // cryptogram is deciphered only after the MAC has matched.
    if (!SmComputeMac(sm.sessionMacKey, sm.ssc, answer, macCovered, mac) ||
        std::memcmp(mac, macValue, static_cast<size_t>(b)) != 0)
    {
        TraceWrite("CardGemplus - Bad mac for response");
        return CKR_DEVICE_ERROR;
    }
    if (withStatus)
        *statusWord = innerStatus;
    if (cryptogram == nullptr)
        return CKR_OK;
    // SmCipher takes whole blocks only, and even empty data would come with one block of padding,
    // so an empty cryptogram is malformed.
    if (cryptogramLength == 0 || cryptogramLength % b != 0)
    {
        TraceWrite("CardGemplus - Bad secure messaging answer");
        return CKR_DEVICE_ERROR;
    }
    uint8_t* plain = const_cast<uint8_t*>(cryptogram);
    if (!SmCipher(plain, cryptogramLength, sm.sessionEncKey, 16, false, true))
    {
        TraceWrite("CardGemplus - Failed to decrypt");
        return CKR_DEVICE_ERROR;
    }
    uint64_t plainLength = cryptogramLength;
    // Walks back over the zero bytes to the 80 that ends the data: 01 02 03 80 and twelve zeros
    // give a length of 3. The test for 0 stops the walk at the start of a block that is all zeros.
    while (plainLength != 0 && plain[plainLength - 1] == 0x00)
        --plainLength;
    if (plainLength == 0 || plain[plainLength - 1] != 0x80)
    {
        TraceWrite("CardGemplus - Bad padding");
        return CKR_DEVICE_ERROR;
    }
    --plainLength;
    if (TraceIsOn() && IsDetailedTrace())
    {
        if (sensitiveCommand != 0)
            TraceWrite("              --- %s", "********");
        else
        {
            std::string hex(2 * plainLength + 1, '\0');
            HexEncode(plain, static_cast<size_t>(plainLength), hex.data(), hex.size());
            TraceWrite("              --- %s", hex.c_str());
        }
    }
    // An answer longer than the caller's buffer is cut to its size and still returns CKR_OK.
    // Without a buffer the reported length is 0.
    const uint64_t copied = std::min(plainLength, capacity);
    if (output != nullptr && copied != 0)
        std::memcpy(output, plain, static_cast<size_t>(copied));
    *outputLength = output != nullptr ? copied : 0;
    return CKR_OK;
}

// ---- Opening and ending -------------------------------------------------------------------

bool CCardGemplus::StartSecureMessaging()
{
    // smTried is raised for the duration of an attempt and stays up after a failed one, so the
    // handshake is neither entered twice nor repeated. Success takes it down again, which allows a
    // new opening after the channel has been cleared.
    if (sm.smActive || smTried)
        return sm.smActive != 0;
    smTried = true;
    // In force for the handshake alone; it is set back to 0 on the way out, whether the opening
    // worked or not.
    if (reader != nullptr && reader->protocol == 1)
        noChaining = 1;
    char info[16384];
    if (GetSecureMessagingKeyInfo(info, sizeof info))
    {
        // The host identifier has 8 bytes: up to six characters of the prefix, zeros where it is
        // shorter, then '6' and '9'. A prefix "ABC" gives A B C 0 0 0 6 9. A null prefix leaves
        // the first six bytes zero.
        const char* prefix = HelperProductPrefix();
        std::memset(sm.hostId, 0, sizeof sm.hostId);
        for (size_t i = 0; i < 6 && prefix != nullptr && prefix[i] != '\0'; ++i)
            sm.hostId[i] = static_cast<uint8_t>(prefix[i]);
        sm.hostId[6] = '6';
        sm.hostId[7] = '9';
        const bool random = CardRandomNonZero(sm.hostChallenge, sizeof sm.hostChallenge) &&
                            CardRandomNonZero(sm.hostRandom, sizeof sm.hostRandom);
        if (random)
        {
            // The two results are not looked at here, because a handshake that succeeds leaves
            // sm.smActive set. That flag is the single test below, and it also covers missing key
            // information and a failed random draw.
            if (std::strncmp(info, "ECC", 3) == 0)
                OpenEcSecureMessaging(info);
            else
                OpenSymmetricSecureMessaging(info);
        }
        SecureWipe(info, sizeof info);
    }
    if (sm.smActive)
    {
        smTried = false;
        // Whole blocks of at most 176 bytes leave room for the wrapping in a short command: with b
        // of 16, 176 bytes become 192 padded and 217 with all objects, below 255. A chunk of 100
        // becomes 96. A chunk smaller than a block becomes 0, which for writeChunk means no
        // cutting.
        readChunk = sm.blockSize * (std::min<uint64_t>(readChunk, 176) / sm.blockSize);
        writeChunk = sm.blockSize * (std::min<uint64_t>(writeChunk, 176) / sm.blockSize);
        smChainedVariant = typeCode != CARD_TYPE_IDPRIME_MD;
    }
    else
    {
        // Nothing of a failed handshake (static or session keys) stays.
        EccCurveFree(smCurve);
        smCurve = nullptr;
        SecureWipe(terminalKey, sizeof terminalKey);
        WipeSmState(sm);
    }
    noChaining = 0;
    return sm.smActive != 0;
}

// Opens the channel and marks it as one to be kept: with smAutomatic up, ClearSecureMessaging
// leaves it alone unless forced, and SendCommand opens it again when it has gone.
bool CCardGemplus::StartFileSecureMessaging()
{
    smAutomatic = StartSecureMessaging();
    if (!smAutomatic)
        return false;
    if (reader != nullptr)
    {
        reader->SetCard(this);
        // The delay is a setting shared beyond this card, so it is touched only while it is 0; a
        // value that is already set stays in force.
        if (ReaderGlobalSettings().lockDelay.load() == 0)
        {
            ReaderGlobalSettings().lockDelay.store(10);
            if (reader->DelayRelease(10))
                TraceWrite("Reader - Lock delay activated (%u seconds)", 10u);
        }
    }
    return true;
}

// Without force, a channel that was opened on demand or for a file survives the call. smAutomatic
// itself is not changed, so after a forced clearing the next command can open a new channel.
void CCardGemplus::ClearSecureMessaging(bool force)
{
    if (!sm.smActive || (!force && smAutomatic))
        return;
    EccCurveFree(smCurve);
    smCurve = nullptr;
    // Wiped before clear(), which only sets the length to 0 and leaves the characters in memory.
    SecureWipe(cardVerificationKeys.data(), cardVerificationKeys.size());
    cardVerificationKeys.clear();
    SecureWipe(terminalCertificate.data(), terminalCertificate.size());
    terminalCertificate.clear();
    SecureWipe(terminalKey, sizeof terminalKey);
    terminalKeyMasked = false;
    WipeSmState(sm);
    TraceWrite("CardGemplus - Secure messaging cleared");
}

// ---- Master key and the symmetric scheme ---------------------------------------------------

bool CCardGemplus::GetSecureMessagingMasterKey(const char* keyInfo, uint8_t* masterKey)
{
    // A key from GetSecureMessagingKey comes first; after it the configured sets 1 and 2 are
    // tried. On success masterKey holds 16 bytes.
    if (keyInfo == nullptr || masterKey == nullptr)
        return false;
    if (GetSecureMessagingKey(masterKey, nullptr, 16))
    {
        TraceWrite("CardGemplus - Generic secure messaging key");
        return true;
    }
    for (int set = 1; set <= 2; ++set)
    {
        const std::string nameKey = "MasterKeyName" + std::to_string(set);
        const std::string valueKey = "MasterKey" + std::to_string(set);
        char name[256] = {};
        // The configured name must equal the key information exactly, case included. A set whose
        // name fits but whose value is not a valid key is traced, and the search goes on with the
        // next set.
        if (!SmSetting(nameKey.c_str(), name, sizeof name) || std::strcmp(name, keyInfo) != 0)
            continue;
        char value[80] = {};
        const bool found =
            SmSetting(valueKey.c_str(), value, sizeof value) && SmDecodeKey16(value, masterKey);
        SecureWipe(value, sizeof value);
        if (found)
        {
            TraceWrite("CardGemplus - Secure messaging key set %d", set);
            return true;
        }
        TraceWrite("CardGemplus - Bad setting %s, 16 bytes in hex needed", valueKey.c_str());
    }
    TraceWrite("CardGemplus - No secure messaging key");
    return false;
}

// Leaves the card manager selected, so the caller has to select the family's application again
// before it goes on.
bool CCardGemplus::ReadChipSerialNumber(uint8_t* out, uint64_t n)
{
    uint8_t answer[258] = {};
    uint64_t got = 256;
    uint16_t sw = 0;
    if (Command(0x00, 0xA4, 0x04, 0x00, kGemplusCardManagerAid, sizeof kGemplusCardManagerAid, answer, &got,
                &sw) != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to select card manager");
        return false;
    }
    got = 0x2D;
    if (Command(0x80, 0xCA, 0x9F, 0x7F, nullptr, 0, answer, &got, &sw) != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to get chip serial number");
        return false;
    }
    // The answer starts with three bytes of tag and length, and the wanted bytes begin ten bytes
    // after them. For n of 8 at least 22 bytes must have come, and bytes 13 to 20 are copied.
    if (got < n + 14)
    {
        TraceWrite("CardGemplus - Bad chip serial number length");
        return false;
    }
    std::memcpy(out, answer + 13, static_cast<size_t>(n));
    return true;
}

// Selects the Java-card application and the file 0001 in it, and so changes the current selection
// as well. An answer shorter than n is a failure; nothing is copied then.
bool CCardGemplus::ReadCin(uint8_t* out, uint64_t n)
{
    uint8_t answer[258] = {};
    uint64_t got = 256;
    uint16_t sw = 0;
    if (Command(0x00, 0xA4, 0x04, 0x00, kGemplusJavaCardAid, sizeof kGemplusJavaCardAid, answer, &got, &sw) !=
        CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to select application");
        return false;
    }
    const uint8_t cinFile[2] = {0x00, 0x01};
    got = 256;
    if (Command(0x00, 0xA4, 0x00, 0x00, cinFile, sizeof cinFile, answer, &got, &sw) != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to select EF(CIN)");
        return false;
    }
    got = n;
    if (Command(0x00, 0xB0, 0x00, 0x00, nullptr, 0, answer, &got, &sw) != CKR_OK || got < n)
    {
        TraceWrite("CardGemplus - Failed to read EF(CIN)");
        return false;
    }
    std::memcpy(out, answer, static_cast<size_t>(n));
    return true;
}

bool CCardGemplus::DeriveStaticKeys(const char* keyInfo, const uint8_t* cinBytes, uint8_t* macKey,
                                    uint8_t* encKey)
{
    // Twice the size of the master key, because the second half receives the same two DES keys in
    // swapped order.
    uint8_t master[32];
    if (!GetSecureMessagingMasterKey(keyInfo, master))
        return false;
    // K1 || K2 and K2 || K1.
    std::memcpy(master + 16, master + 8, 8);
    std::memcpy(master + 24, master, 8);
    uint8_t reversed[8];
    // The MAC key comes from the CIN read backwards, the encryption key from the CIN as it is.
    // Each is two DES blocks: the first under K1 K2, the second under K2 K1, so one 8-byte input
    // yields a 16-byte key.
    for (int i = 0; i < 8; ++i)
        reversed[i] = cinBytes[7 - i];
    DesKeySchedule k1, k2, k3, l1, l2, l3;
    Des3SetKey(k1, k2, k3, master, 16);
    Des3SetKey(l1, l2, l3, master + 16, 16);
    Des3CryptBlock(k1, k2, k3, 0, macKey, reversed);
    Des3CryptBlock(l1, l2, l3, 0, macKey + 8, reversed);
    Des3CryptBlock(k1, k2, k3, 0, encKey, cinBytes);
    Des3CryptBlock(l1, l2, l3, 0, encKey + 8, cinBytes);
    SecureWipe(master, sizeof master);
    return true;
}

bool CCardGemplus::OpenSymmetricSecureMessaging(const char* keyInfo)
{
    // Has to be set before the handshake, because SmCipher, SmComputeMac and IncrementSsc take
    // their cipher from it and refuse a size other than 8 or 16. smActive stays 0 until the card
    // has proved itself.
    sm.blockSize = 8;
    if (!ReadChipSerialNumber(sm.chipSerial, 8) || !ReadCin(sm.cin, 8) ||
        !DeriveStaticKeys(keyInfo, sm.cin, sm.staticMacKey, sm.staticEncKey))
        return false;
    // An AID that is already known is kept. Otherwise the card type decides, with the card manager
    // for types that have no application of their own here.
    if (familyAid.length == 0)
    {
        CK_RV rv = CKR_OK;
        if (typeCode == CARD_TYPE_IDPRIME_MD)
            rv = familyAid.Assign(kGemplusIdPrimeAid, sizeof kGemplusIdPrimeAid);
        else if (typeCode == CARD_TYPE_GEMXPRESSO)
            rv = familyAid.Assign(kGemplusJavaCardAid, sizeof kGemplusJavaCardAid);
        else
            rv = familyAid.Assign(kGemplusCardManagerAid, sizeof kGemplusCardManagerAid);
        if (rv != CKR_OK)
            return false;
    }
    if (!SelectFamilyApplication())
        return false;
    ReadAppletVersion();
    if (!MutualAuthenticate(sm.staticMacKey, sm.staticEncKey, sm.hostChallenge, sm.hostId, sm.hostRandom,
                            sm.cardChallenge, sm.chipSerial, sm.cardRandom))
        return false;
    sm.smActive = 1;
    TraceWrite("CardGemplus - Secure messaging %s", "ON");
    return true;
}

bool CCardGemplus::SelectFamilyApplication()
{
    uint8_t answer[258] = {};
    uint64_t got = 256;
    uint16_t sw = 0;
    if (Command(0x00, 0xA4, 0x04, 0x00, familyAid.data, familyAid.length, answer, &got, &sw) != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to select application");
        return false;
    }
    return true;
}

// Both sides prove knowledge of the static keys by enciphering the two challenges and identifiers,
// and each adds 32 random bytes. On success the session keys and the starting counter are in sm.
// The caller must have chosen the 8-byte block size.
bool CCardGemplus::MutualAuthenticate(const uint8_t* staticMac, const uint8_t* staticEnc,
                                      const uint8_t* hostChallenge, const uint8_t* hostId,
                                      const uint8_t* hostRandom, uint8_t* cardChallenge,
                                      const uint8_t* chipSerial, uint8_t* cardRandom)
{
    uint16_t sw = 0;
    const uint8_t environment[] = {0x83, 0x01, 0x02, 0x95, 0x01, 0x80};
    if (Command(0x00, 0x22, 0x41, 0xA4, environment, sizeof environment, nullptr, nullptr, &sw) != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to set security environment");
        return false;
    }
    uint64_t got = 8;
    if (Command(0x80, 0x84, 0x00, 0x00, nullptr, 0, cardChallenge, &got, &sw) != CKR_OK || got != 8)
    {
        TraceWrite("CardGemplus - Failed to generate challenge");
        return false;
    }
    uint8_t block[72 + 8];
    // Host challenge, host identifier, card challenge, chip serial and host random fill 64 bytes,
    // which are enciphered in place; the MAC over the cryptogram follows. 72 bytes are sent, and
    // the last 8 of the array are spare.
    std::memcpy(block, hostChallenge, 8);
    std::memcpy(block + 8, hostId, 8);
    std::memcpy(block + 16, cardChallenge, 8);
    std::memcpy(block + 24, chipSerial, 8);
    std::memcpy(block + 32, hostRandom, 32);
    struct Wipe
    {
        uint8_t* bytes;
        ~Wipe() { SecureWipe(bytes, 80); }
    } wipe{block};
    if (!SmCipher(block, 64, staticEnc, 16, true, true))
    {
        TraceWrite("CardGemplus - Failed to encrypt");
        return false;
    }
    if (!SmComputeMac(staticMac, nullptr, block, 64, block + 64))
    {
        TraceWrite("CardGemplus - Failed to generate mac");
        return false;
    }
    sensitiveCommand = 1;
    // Sent through the base class, so that neither the opening on demand nor the wrapping can step
    // in. Success shows as 61xx with the answer waiting, and a plain 9000 counts as a failure.
    CK_RV rv = CCard::SendCommand(0x80, 0x82, 0x00, 0x00, block, 72, nullptr, nullptr, &sw, kSmAuthTimeout);
    sensitiveCommand = 0;
    if (rv != CKR_OK || (sw >> 8) != 0x61)
    {
        TraceWrite("CardGemplus - Failed to external authenticate");
        return false;
    }
    uint8_t answer[258] = {};
    got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
    sensitiveCommand = 1;
    rv = CCard::SendCommand(0x80, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw, kSmTimeout);
    sensitiveCommand = 0;
    struct WipeAnswer
    {
        uint8_t* bytes;
        ~WipeAnswer() { SecureWipe(bytes, 258); }
    } wipeAnswer{answer};
    if (rv != CKR_OK || sw != 0x9000)
    {
        TraceWrite("CardGemplus - Failed to get external authenticate response");
        return false;
    }
    // Cuts the MAC off the length, so an answer of 72 bytes leaves 64 to decipher. The order
    // matters: nothing is deciphered before the MAC has matched.
    if (!SmVerifyMac(staticMac, nullptr, answer, &got))
    {
        TraceWrite("CardGemplus - Bad mac for response");
        return false;
    }
    if (got % 8 != 0 || !SmCipher(answer, got, staticEnc, 16, false, true))
    {
        TraceWrite("CardGemplus - Failed to decrypt");
        return false;
    }
    // The card must return the values with its own first: card challenge, chip serial, host
    // challenge, host identifier. The echo of the fresh host challenge ties the answer to this
    // run. Its 32 random bytes follow, which makes 64.
    if (got < 64 || std::memcmp(answer, cardChallenge, 8) != 0 ||
        std::memcmp(answer + 8, chipSerial, 8) != 0 || std::memcmp(answer + 16, hostChallenge, 8) != 0 ||
        std::memcmp(answer + 24, hostId, 8) != 0)
    {
        TraceWrite("CardGemplus - Bad response");
        return false;
    }
    std::memcpy(cardRandom, answer + 32, 32);
    if (!DeriveSymmetricSessionKeys(hostRandom, cardRandom, sm.sessionMacKey, sm.sessionEncKey))
    {
        TraceWrite("CardGemplus - Derive session keys failed");
        return false;
    }
    // The counter starts from the last four bytes of each challenge: 01 to 08 from the card and 11
    // to 18 from the host give 05 06 07 08 15 16 17 18.
    std::memcpy(sm.ssc, cardChallenge + 4, 4);
    std::memcpy(sm.ssc + 4, hostChallenge + 4, 4);
    return true;
}

bool CCardGemplus::DeriveSymmetricSessionKeys(const uint8_t* hostRandom, const uint8_t* cardRandom,
                                              uint8_t* macKey, uint8_t* encKey)
{
    uint8_t secret[32];
    // The secret depends on both random values, so neither side settles the session keys alone.
    for (int i = 0; i < 32; ++i)
        secret[i] = static_cast<uint8_t>(hostRandom[i] ^ cardRandom[i]);
    const bool derived = DeriveSessionKeys(CKM_SHA_1, secret, sizeof secret, macKey, encKey);
    SecureWipe(secret, sizeof secret);
    return derived;
}

// ---- The EC scheme -------------------------------------------------------------------------

bool CCardGemplus::LoadTerminalKeySet()
{
    // IDPrime MD cards have settings of their own, such as TerminalCertificateMD and
    // TerminalKeyMD; the other types use the names without the suffix.
    const std::string suffix = typeCode == CARD_TYPE_IDPRIME_MD ? "MD" : "";
    std::vector<char> text(8192, '\0');
    const std::string certificateKey = "TerminalCertificate" + suffix;
    if (!SmSetting(certificateKey.c_str(), text.data(), text.size()))
    {
        TraceWrite("CardGemplus - No terminal certificate (%s)", certificateKey.c_str());
        return false;
    }
    // Kept as hex text and not decoded here, because UnmaskTerminalKey hashes the text itself.
    // VerifyTerminalCertificate decodes it when it is sent.
    terminalCertificate = text.data();
    bool found = false;
    // The plain key is looked up before the masked one, and the first that is present decides. A
    // malformed value ends the search with a failure instead of falling back to the other name.
    for (const bool masked : {false, true})
    {
        const std::string keyName = (masked ? "TerminalMaskedKey" : "TerminalKey") + suffix;
        char value[96] = {};
        if (!SmSetting(keyName.c_str(), value, sizeof value))
            continue;
        const char* digits = value;
        if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
            digits += 2;
        found = std::strlen(digits) == 64 && HexDecodeStrict(digits, 64, terminalKey, 32) == 32;
        SecureWipe(value, sizeof value);
        if (!found)
        {
            TraceWrite("CardGemplus - Bad setting %s, 32 bytes in hex needed", keyName.c_str());
            return false;
        }
        terminalKeyMasked = masked;
        break;
    }
    if (!found)
        TraceWrite("CardGemplus - No terminal key");
    return found;
}

// Agrees on a secret, switches the AES channel on, and then runs both authentications inside it.
// The channel counts as open only when the terminal and the card have both passed; otherwise
// smActive goes back to 0.
bool CCardGemplus::OpenEcSecureMessaging(const char* keyInfo)
{
    if (!LoadTerminalKeySet())
        return false;
    // Large enough for one coordinate of a 521-bit curve, 66 bytes. EcKeyAgreement refuses a curve
    // whose coordinates do not fit.
    uint8_t secret[66];
    uint64_t secretLength = sizeof secret;
    struct Wipe
    {
        uint8_t* bytes;
        ~Wipe() { SecureWipe(bytes, 66); }
    } wipe{secret};
    if (!EcKeyAgreement(keyInfo, secret, &secretLength) || secretLength < 16)
        return false;
    if (!DeriveEcSessionKeys(secret, secretLength, sm.sessionMacKey, sm.sessionEncKey))
        return false;
    // Set this early so that the certificate and authentication commands travel wrapped. The block
    // size must be in place before the counter is stepped, since IncrementSsc does nothing without
    // it. The counter stands at 1 here, and the first wrapped command uses 2.
    sm.smActive = 1;
    sm.blockSize = 16;
    std::memset(sm.ssc, 0, sizeof sm.ssc);
    IncrementSsc(sm.ssc);

    bool on = false;
    uint8_t id[16] = {};
    uint64_t idLength = sizeof id;
    if (VerifyTerminalCertificate(terminalCertificate.c_str(), id, &idLength) == CKR_OK)
    {
        // Unmasking is an XOR, so a second run would mask the key again; clearing the flag
        // afterwards records that the key is now plain.
        if (terminalKeyMasked)
            UnmaskTerminalKey(terminalKey, sizeof terminalKey, terminalCertificate.c_str());
        terminalKeyMasked = false;
        on = TerminalAuthenticate(terminalKey, sizeof terminalKey, id, idLength) && CardAuthenticate();
    }
    SecureWipe(terminalKey, sizeof terminalKey);
    if (on)
    {
        // From here on both sides count from the two challenges. This must wait until the last
        // authentication answer has been checked, as that answer is still under the old counter.
        std::memcpy(sm.ssc, sm.cardChallenge, 8);
        std::memcpy(sm.ssc + 8, sm.hostChallenge, 8);
    }
    else
        sm.smActive = 0;
    TraceWrite("CardGemplus - Secure messaging %s", on ? "ON" : "OFF");
    return on;
}

// Reads the key information as ECC, a two-digit key number, and optionally a curve name and card
// verification keys, parted by commas. "ECC,1F" means key 1F with the curve read from the card. On
// success the secret is the X coordinate of the shared point.
bool CCardGemplus::EcKeyAgreement(const char* keyInfo, uint8_t* secret, uint64_t* length)
{
    const size_t infoLength = std::strlen(keyInfo);
    // The length test comes first and makes the index 6 valid: with exactly six characters it is
    // the terminating zero.
    if (infoLength < 6 || keyInfo[3] != ',' || !SmHexText(keyInfo + 4, 2) ||
        (keyInfo[6] != ',' && keyInfo[6] != '\0'))
        return false;
    uint8_t kk = 0;
    HexDecodeStrict(keyInfo + 4, 2, &kk, 1);
    std::string curveName;
    cardVerificationKeys.clear();
    if (keyInfo[6] == ',')
    {
        const char* fields = keyInfo + 7;
        const char* comma = std::strchr(fields, ',');
        curveName.assign(fields,
                         comma != nullptr ? static_cast<size_t>(comma - fields) : std::strlen(fields));
        // Everything after the second comma is kept as one text, which CardAuthenticate later
        // splits at the spaces.
        if (comma != nullptr)
            cardVerificationKeys = comma + 1;
    }
    EccCurveFree(smCurve);
    smCurve = curveName.empty() ? ReadKeyCurve(kk) : EccCurveFromName(curveName.c_str());
    if (smCurve == nullptr || !CKeyECC::IdentifyCurve(smCurve) || smCurve->name == nullptr)
        return false;
    const EccCurve* curve = smCurve;
    const size_t n = curve->bytes;
    TraceWrite("CardGemplus - Using '%s'", curve->name);

    if (!SelectFamilyApplication())
        return false;
    uint8_t answer[258] = {};
    uint64_t got = 256;
    uint16_t sw = 0;
    const uint8_t environment[] = {0x80, 0x01, 0x4F, 0x83, 0x01, kk};
    if (CCard::SendCommand(0x00, 0x22, 0x41, 0xA4, environment, sizeof environment, nullptr, nullptr, &sw,
                           kSmTimeout) != CKR_OK ||
        sw != 0x9000)
    {
        TraceWrite("CardGemplus - Failed to set security environment");
        return false;
    }
    CardWipedBytes scalar(n);
    if (!CardRandomNonZero(scalar.data(), n))
        return false;
    // When the curve size is not a multiple of 8, the surplus top bits are cleared: 521 bits leave
    // 1, and the mask is 01. A 256-bit curve needs no mask.
    const uint64_t bits = curve->bits % 8;
    if (bits != 0)
        scalar.data()[0] &= static_cast<uint8_t>((1u << bits) - 1);
    std::vector<uint8_t> point(2 * n);
    if (!EccMultiplyPoint(point.data(), &curve->g, scalar.data(), curve))
    {
        TraceWrite("CardGemplus - Failed to multiply point");
        return false;
    }
    // The X coordinates of both points are kept because the messages signed in
    // TerminalAuthenticate and CardAuthenticate contain them, which ties the signatures to this
    // key agreement.
    std::memcpy(sm.hostPointX, point.data(), n);
    sm.hostPointLength = n;

    // 7C L 85 L' 04 X Y.
    std::vector<uint8_t> command(2 * n + 16);
    uint8_t inner[4];
    // The inner length is encoded first because its own size counts in the outer length. For n of
    // 32 the command is 7C 43 85 41 04 X Y, 69 bytes; for n of 66 both lengths take two bytes, 7C
    // 81 88 85 81 85.
    const size_t innerLength = CardPutBerLength(inner, 2 * n + 1);
    size_t at = 0;
    command[at++] = 0x7C;
    at += CardPutBerLength(command.data() + at, 1 + innerLength + 2 * n + 1);
    command[at++] = 0x85;
    std::memcpy(command.data() + at, inner, innerLength);
    at += innerLength;
    command[at++] = 0x04;
    std::memcpy(command.data() + at, point.data(), 2 * n);
    at += 2 * n;
    got = 256;
    CK_RV rv =
        CCard::SendCommand(0x00, 0x86, 0x00, 0x00, command.data(), at, answer, &got, &sw, kSmAuthTimeout);
    if (rv != CKR_OK || (sw != 0x9000 && (sw >> 8) != 0x61))
    {
        TraceWrite("CardGemplus - Failed to mutual authenticate");
        return false;
    }
    if ((sw >> 8) == 0x61)
    {
        got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        rv = CCard::SendCommand(0x00, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw, kSmTimeout);
        if (rv != CKR_OK || sw != 0x9000)
        {
            TraceWrite("CardGemplus - Failed to get mutual authenticate response");
            return false;
        }
    }
    CCardTlvReader outer(answer, got);
    CardTlvElement wrapper;
    CardTlvElement cardPoint;
    if (!outer.Next(&wrapper))
        return false;
    CCardTlvReader innerReader(wrapper.value, wrapper.length);
    // The size is checked before the first byte is read and before the coordinates are copied.
    // Only an uncompressed point, 04 X Y of this curve's size, is taken.
    if (!innerReader.Next(&cardPoint) || cardPoint.length != 2 * n + 1 || cardPoint.value[0] != 0x04)
    {
        TraceWrite("CardGemplus - Bad mutual authenticate response");
        return false;
    }
    std::memcpy(sm.cardPointX, cardPoint.value + 1, n);
    sm.cardPointLength = n;
    EccPoint* peer = EccPointCreate(cardPoint.value + 1, cardPoint.value + 1 + n, n);
    if (peer == nullptr)
    {
        TraceWrite("CardGemplus - Failed to allocate point");
        return false;
    }
    std::vector<uint8_t> shared(2 * n);
    // The check stands first so that the private scalar is not multiplied with a point that is not
    // on the curve. The result is stored, so the point is freed in either case.
    const bool multiplied =
        EccPointCheck(peer, curve) && EccMultiplyPoint(shared.data(), peer, scalar.data(), curve);
    EccPointFree(peer);
    if (!multiplied)
    {
        TraceWrite("CardGemplus - Failed to multiply point");
        return false;
    }
    bool fits = *length >= n;
    if (fits)
    {
        std::memcpy(secret, shared.data(), n);
        *length = n;
    }
    SecureWipe(shared.data(), shared.size());
    return fits;
}

bool CCardGemplus::DeriveEcSessionKeys(const uint8_t* secret, uint64_t length, uint8_t* macKey,
                                       uint8_t* encKey)
{
    return DeriveSessionKeys(CKM_SHA256, secret, length, macKey, encKey);
}

// Has the card check the certificate under its CA key, then takes the terminal's 8-byte identifier
// from the certificate for TerminalAuthenticate.
CK_RV CCardGemplus::VerifyTerminalCertificate(const char* certificate, uint8_t* id, uint64_t* idLength)
{
    uint16_t sw = 0;
    const uint8_t environment[] = {0x83, 0x01, 0x01, 0x95, 0x01, 0x80};
    CK_RV rv = Command(0x0C, 0x22, 0x41, 0xB6, environment, sizeof environment, nullptr, nullptr, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to select CA key");
        return rv;
    }
    const size_t textLength = std::strlen(certificate);
    std::vector<uint8_t> bytes(textLength / 2 + 1);
    const int64_t decoded = HexDecode(certificate, textLength, bytes.data(), bytes.size());
    if (decoded <= 0)
    {
        TraceWrite("CardGemplus - Bad terminal certificate");
        return CKR_DEVICE_ERROR;
    }
    bytes.resize(static_cast<size_t>(decoded));
    uint8_t answer[16] = {};
    uint64_t got = sizeof answer;
    rv = Command(0x0C, 0x2A, 0x00, 0xBE, bytes.data(), bytes.size(), answer, &got, &sw);
    if (rv != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to send signed key");
        return rv;
    }
    // Looks for the bytes 5F 20, the certificate holder reference, without parsing the structure
    // around them; the length range of 8 to 16 helps to rule out chance matches. The last 8 bytes
    // count: with a length of 12 these are bytes 4 to 11 of the value. The bound keeps the reads
    // inside the certificate.
    for (size_t at = 0; at + 20 < bytes.size(); ++at)
    {
        const uint8_t length = bytes[at + 2];
        if (bytes[at] != 0x5F || bytes[at + 1] != 0x20 || length < 8 || length > 16 ||
            at + 3 + length > bytes.size())
            continue;
        if (*idLength < 8)
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(id, bytes.data() + at + 3 + length - 8, 8);
        *idLength = 8;
        return CKR_OK;
    }
    TraceWrite("CardGemplus - No certificate holder reference");
    return CKR_DEVICE_ERROR;
}

// XORs the key with SHA-1 blocks over the certificate text and a four-byte counter, low byte
// first, starting at 1. For a 32-byte key the first block covers bytes 0 to 19 and the second
// bytes 20 to 31. The text must be exactly the one used for masking; even the case of its hex
// digits matters.
void CCardGemplus::UnmaskTerminalKey(uint8_t* key, uint64_t length, const char* certificate)
{
    const size_t textLength = std::strlen(certificate);
    uint8_t stream[20];
    for (uint64_t at = 0, counter = 1; at < length; at += 20, ++counter)
    {
        const uint8_t number[4] = {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8),
                                   static_cast<uint8_t>(counter >> 16), static_cast<uint8_t>(counter >> 24)};
        Sha1Context context;
        Sha1Init(context);
        Sha1Update(context, certificate, textLength);
        Sha1Update(context, number, sizeof number);
        Sha1Final(context, stream);
        for (uint64_t i = 0; i < 20 && at + i < length; ++i)
            key[at + i] ^= stream[i];
    }
    SecureWipe(stream, sizeof stream);
}

// Proves the terminal to the card by signing the card's fresh challenge. The challenge stays in
// sm, where the counter is later started from it.
bool CCardGemplus::TerminalAuthenticate(const uint8_t* privateKey, uint64_t keyLength, const uint8_t* id,
                                        uint64_t idLength)
{
    if (idLength + 5 > 32)
    {
        TraceWrite("CardGemplus - Internal buffer too small (%u needed)",
                   static_cast<unsigned>(idLength + 5));
        return false;
    }
    const EccCurve* curve = smCurve;
    // LoadTerminalKeySet delivers 32 bytes, so a curve with another number size ends here.
    if (curve == nullptr || keyLength != curve->bytes)
        return false;
    const size_t n = curve->bytes;
    uint8_t environment[32];
    size_t at = 0;
    environment[at++] = 0x83;
    environment[at++] = static_cast<uint8_t>(idLength);
    std::memcpy(environment + at, id, static_cast<size_t>(idLength));
    at += idLength;
    environment[at++] = 0x95;
    environment[at++] = 0x01;
    environment[at++] = 0x80;
    uint16_t sw = 0;
    if (Command(0x0C, 0x22, 0x81, 0xA4, environment, at, nullptr, nullptr, &sw) != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to select public key");
        return false;
    }
    uint64_t got = 8;
    if (Command(0x8C, 0x84, 0x00, 0x00, nullptr, 0, sm.cardChallenge, &got, &sw) != CKR_OK || got != 8)
    {
        TraceWrite("CardGemplus - Failed to generate challenge");
        return false;
    }
    // The card rebuilds this message, so the order is fixed: host X, identifier, card challenge,
    // card X, curve parameters. With n of 32 and an 8-byte identifier it has 273 bytes.
    std::vector<uint8_t> message(sm.hostPointX, sm.hostPointX + n);
    message.insert(message.end(), id, id + idLength);
    message.insert(message.end(), sm.cardChallenge, sm.cardChallenge + 8);
    message.insert(message.end(), sm.cardPointX, sm.cardPointX + n);
    if (!SmAppendCurve(message, curve))
        return false;
    // The identifier goes in front of the signature's 2n bytes, 72 bytes in all for n of 32.
    std::vector<uint8_t> command(id, id + idLength);
    command.resize(idLength + 2 * n);
    if (!EccSignWithHash(command.data() + idLength, privateKey, message.data(), message.size(), curve))
    {
        TraceWrite("CardGemplus - Failed to sign");
        return false;
    }
    if (Command(0x0C, 0x82, 0x00, 0x00, command.data(), command.size(), nullptr, nullptr, &sw) != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to external authenticate");
        return false;
    }
    return true;
}

// The counterpart of TerminalAuthenticate: the card signs the host's challenge, and the signature
// is checked against the keys from the key information. It needs both X coordinates left by
// EcKeyAgreement.
bool CCardGemplus::CardAuthenticate()
{
    const EccCurve* curve = smCurve;
    if (curve == nullptr)
        return false;
    const size_t n = curve->bytes;
    uint16_t sw = 0;
    const uint8_t environment[] = {0x84, 0x01, 0x02, 0x95, 0x01, 0x80};
    if (Command(0x0C, 0x22, 0x41, 0xA4, environment, sizeof environment, nullptr, nullptr, &sw) != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to set internal authenticate key");
        return false;
    }
    uint8_t answer[256] = {};
    uint64_t got = sizeof answer;
    if (Command(0x0C, 0x88, 0x00, 0x00, sm.hostChallenge, 8, answer, &got, &sw) != CKR_OK)
    {
        TraceWrite("CardGemplus - Failed to internal authenticate");
        return false;
    }
    if (cardVerificationKeys.empty())
    {
        // Without keys to check the card's signature, any answer would do:
        // such a card is taken only where a setting says so.
        bool accept = false;
        if (GetCardConfigBool(GEMPLUS_SM_SECTION, "AcceptUnverifiedCards", 0, &accept) && accept)
        {
            TraceWrite("CardGemplus - Card authentication not verified");
            return true;
        }
        TraceWrite("CardGemplus - No card verification key");
        return false;
    }
    // Eight bytes of the card's own and a signature of 2n bytes, 72 in all for n of 32. The exact
    // size makes the fixed offsets below valid.
    if (got != 8 + 2 * n)
    {
        TraceWrite("CardGemplus - Bad internal authenticate response");
        return false;
    }
    // Mirrors the terminal's message: the card's X comes first, then its eight bytes, the host
    // challenge and the host's X.
    std::vector<uint8_t> message(sm.cardPointX, sm.cardPointX + n);
    message.insert(message.end(), answer, answer + 8);
    message.insert(message.end(), sm.hostChallenge, sm.hostChallenge + 8);
    message.insert(message.end(), sm.hostPointX, sm.hostPointX + n);
    if (!SmAppendCurve(message, curve))
        return false;
    const std::string& keys = cardVerificationKeys;
    size_t at = 0;
    std::vector<uint8_t> xy(2 * n);
    // Each entry is X and Y in hex, 128 digits for n of 32, and one key that verifies is enough.
    // Entries of another length, such as the empty ones between two spaces, or with bad digits are
    // passed over.
    while (at < keys.size())
    {
        const size_t end = std::min(keys.find(' ', at), keys.size());
        const size_t length = end - at;
        if (length == 4 * n &&
            HexDecodeStrict(keys.c_str() + at, length, xy.data(), xy.size()) == static_cast<int64_t>(2 * n))
        {
            if (EccVerifyWithHash(answer + 8, xy.data(), xy.data() + n, message.data(), message.size(),
                                  curve))
                return true;
        }
        at = end + 1;
    }
    TraceWrite("CardGemplus - Card authentication failed");
    return false;
}

// ---- Ciphers, MACs and the counter ------------------------------------------------------------

bool CCardGemplus::SmCipher(uint8_t* data, uint64_t length, const uint8_t* key, uint64_t keyLength,
                            bool encrypt, bool chaining)
{
    const uint64_t b = sm.blockSize;
    // Works in place on whole blocks and leaves padding to the caller. The block size also picks
    // the cipher: 8 means triple-DES, 16 means AES.
    if ((b != 8 && b != 16) || length % b != 0 || key == nullptr)
        return false;
    if (b == 8)
    {
        if (keyLength != 16 && keyLength != 24)
            return false;
        DesKeySchedule k1, k2, k3;
        Des3SetKey(k1, k2, k3, key, static_cast<size_t>(keyLength));
        // Starts at zero in every call, so the triple-DES form does not depend on the counter.
        // Without chaining it stays zero, the XOR changes nothing, and each block stands alone.
        uint8_t chain[8] = {};
        for (uint64_t at = 0; at < length; at += 8)
        {
            uint8_t* block = data + at;
            if (encrypt)
            {
                for (int i = 0; i < 8; ++i)
                    block[i] ^= chain[i];
                Des3CryptBlock(k1, k2, k3, 0, block, block);
                if (chaining)
                    std::memcpy(chain, block, 8);
            }
            else
            {
                uint8_t cipher[8];
                // Decryption overwrites the block, but the next one needs its ciphertext for the
                // XOR, so that is saved first.
                std::memcpy(cipher, block, 8);
                Des3CryptBlock(k1, k2, k3, kCipherDecrypt, block, block);
                for (int i = 0; i < 8; ++i)
                    block[i] ^= chain[i];
                if (chaining)
                    std::memcpy(chain, cipher, 8);
            }
        }
        return true;
    }
    if (!AesCmacKeyLengthValid(static_cast<size_t>(keyLength)))
        return false;
    AesContext context;
    AesSetKey(context, key, static_cast<size_t>(keyLength));
    uint8_t iv[16] = {};
    // The initial vector is the counter enciphered under the same key, so equal data gives
    // different cryptograms from one command to the next. Both sides must hold the same counter
    // value at this point.
    if (chaining)
        AesEncryptBlock(context, iv, sm.ssc);
    if (!chaining)
        return AesEcbCrypt(context, encrypt ? 0 : kCipherDecrypt, data, data, static_cast<size_t>(length));
    return encrypt ? AesCbcEncrypt(context, iv, data, data, static_cast<size_t>(length))
                   : AesCbcDecrypt(context, iv, data, data, static_cast<size_t>(length));
}

bool CCardGemplus::SmComputeMac(const uint8_t* key, const uint8_t* counter, const uint8_t* data,
                                uint64_t length, uint8_t* mac)
{
    const uint64_t b = sm.blockSize;
    if ((b != 8 && b != 16) || key == nullptr || (data == nullptr && length != 0))
        return false;
    // One block for the counter, then the data and at least one byte of padding: 64 bytes with b
    // of 8 give (72 / 8 + 1) * 8 = 80. The counter block is there even when no counter is given,
    // as in the symmetric handshake, so the result still depends on it.
    const uint64_t total = ((b + length) / b + 1) * b;
    CardWipedBytes message(static_cast<size_t>(total));
    if (counter != nullptr)
        std::memcpy(message.data(), counter, static_cast<size_t>(b));
    if (length != 0)
        std::memcpy(message.data() + b, data, static_cast<size_t>(length));
    message.data()[b + length] = 0x80;
    if (b == 16)
    {
        // Any whole number of blocks: an answer of its status alone (99 02
        // SW1 SW2 after the counter) is two blocks and must verify too.
        uint8_t out[16];
        if (!AesCmac(message.data(), message.size(), key, 16, out))
            return false;
        std::memcpy(mac, out, 16);
        SecureWipe(out, sizeof out);
        return true;
    }
    DesRetailMac(key, message.data(), static_cast<size_t>(total), mac);
    return true;
}

// Expects the MAC in the last b bytes. The length is shortened only when the MAC matches, so after
// a failure the caller's value is unchanged. Data with nothing in front of the MAC is refused.
bool CCardGemplus::SmVerifyMac(const uint8_t* key, const uint8_t* counter, const uint8_t* data,
                               uint64_t* length)
{
    const uint64_t b = sm.blockSize;
    if (length == nullptr || *length <= b)
        return false;
    const uint64_t body = *length - b;
    uint8_t mac[16];
    if (!SmComputeMac(key, counter, data, body, mac) ||
        std::memcmp(mac, data + body, static_cast<size_t>(b)) != 0)
        return false;
    *length = body;
    return true;
}

void CCardGemplus::IncrementSsc(uint8_t* counter)
{
    const uint64_t b = sm.blockSize;
    if (b != 8 && b != 16)
        return;
    // Counts from the last byte, as a big-endian number, and goes on to the byte before only when
    // one wraps to 0: 00 FF at the end becomes 01 00. All bytes FF become all zeros.
    for (uint64_t i = b; i-- > 0;)
        if (++counter[i] != 0)
            break;
}
