// The secure channel of the IAS ECC family (see CCardECC.h): device
// authentication with the static triple-DES keys of [SmartCard Keys] (both
// sides send 64 bytes enciphered and MACed: the randoms, the serial numbers
// and a 32-byte key half), session keys by hashing the XOR of the key
// halves, and the wrapping of every command that carries data in the
// ISO 7816-4 secure-messaging data objects (87 01 or 85 cryptogram, 97 Le,
// 8E MAC) under a retail MAC with the send sequence counter in front.  The
// answers come by GET RESPONSE as 87 or 85, 99 (the status word) and 8E;
// their MAC is checked before anything of them is used.
#include "der/crypto/Des.h"
#include "der/crypto/Protect.h"
#include "der/crypto/Random.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/cards/CCardTlvReader.h"
#include "pkcs11/cards/CardSecureMessaging.h"
#include "pkcs11/cards/iasecc/CCardECC.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{

// Sets up one shared channel state and then runs data-carrying commands through it. ChannelFor
// starts the work when the update condition asks for it: OpenSecureChannel gathers keys, randoms
// and the card serial, AuthenticateDevice proves both sides and derives the session keys, and
// secureChannelOn is raised last. From then on SendCommand diverts commands with data to
// WrapAndSend, which passes the card's reply to UnwrapAnswer. The send sequence counter in the
// channel state advances once for the command's MAC and once for the answer's MAC, so the two must
// strictly alternate.
constexpr uint64_t kEccChannelKey = 16;
// The largest protected answer collected: a public key SDO of 4096 bits
// with its data objects fits.
constexpr uint64_t kEccAnswerLimit = 16384 + 64;

// Commands whose data is a PIN, a key or an authentication cryptogram.
bool EccSecretInstruction(uint8_t ins)
{
    // These are the ISO 7816-4 instructions VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER,
    // EXTERNAL AUTHENTICATE and PUT DATA in its odd form. The answer decides whether WrapAndSend
    // masks the data in the trace; the wrapping itself is the same for all instructions.
    return ins == 0x20 || ins == 0x24 || ins == 0x2C || ins == 0x82 || ins == 0xDB;
}

// Two-key triple DES in CBC mode from a zero IV, in place.
bool EccCipher(uint8_t* data, uint64_t length, const uint8_t* key, bool encrypt)
{
    // The length must be a multiple of the 8-byte DES block. The callers see to it: the handshake
    // uses 64 bytes, WrapAndSend pads first, and both decrypting paths test the remainder before
    // calling.
    return HelperTripleDesCbc(data, static_cast<size_t>(length), key, kEccChannelKey, encrypt, nullptr) ==
           CKR_OK;
}

void EccTraceHex(const char* format, const uint8_t* data, uint64_t length)
{
    // Two digits per byte, high nibble first, so the byte 3F becomes the characters 3 and F. The
    // format has to hold exactly one string placeholder.
    std::string hex(static_cast<size_t>(2 * length), '0');
    static const char kDigits[] = "0123456789ABCDEF";
    for (uint64_t i = 0; i < length; ++i)
    {
        hex[static_cast<size_t>(2 * i)] = kDigits[data[i] >> 4];
        hex[static_cast<size_t>(2 * i + 1)] = kDigits[data[i] & 0x0F];
    }
    TraceWrite(format, hex.c_str());
}

} // namespace

// ---- Opening and closing -------------------------------------------------------------------

void CCardECC::CloseSecureChannel()
{
    // With the flag down, SendCommand hands everything to the base class unwrapped. The wipe
    // covers the static keys, the session keys and the counter together, since all of them live in
    // the one structure.
    secureChannelOn = 0;
    SecureWipe(&channel, sizeof channel);
}

// Reads the serial number file and hands back its last 8 bytes. Selecting this file leaves the
// card outside the application directory, which is why both OpenSecureChannel and ChannelFor
// select again afterwards.
bool CCardECC::ReadIccSerial(uint8_t* out, uint64_t length)
{
    static const uint8_t kSerialFile[] = {0x3F, 0x00, 0xD0, 0x03};
    CardPath path;
    path.SetPath(kSerialFile, sizeof kSerialFile);
    // Room for the tag, the length byte and up to 10 bytes of value.
    uint8_t content[12] = {};
    CardSpan span{sizeof content, content};
    PinRecord none;
    const bool read = ReadFile(&path, &span, &none, 0) == CKR_OK;
    // The length byte must account for exactly what was read. For 5A 0A and ten value bytes, 10 +
    // 2 equals the 12 bytes read, and the serial is taken from offset 4; the shortest accepted
    // content is 5A 08 with eight bytes, taken from offset 2.
    if (!read || out == nullptr || length != 8 || span.length < 10 || content[0] != 0x5A ||
        static_cast<uint64_t>(content[1]) + 2 != span.length)
    {
        TraceWrite("CardECC - Invalid EF(SN.ICC) data");
        return false;
    }
    std::memcpy(out, content + span.length - 8, 8);
    return true;
}

bool CCardECC::OpenSecureChannel()
{
    // Drops any earlier channel first, so that the commands of the handshake below travel
    // unwrapped and no old key or counter survives into the new state.
    CloseSecureChannel();
    // A starting value; AuthenticateDevice sets the digest again from the key information the card
    // returns, before any session key is derived.
    channel.digest = CKM_SHA_1;
    // SN.IFD: the module's name cut or zero-padded to six characters, then
    // "69".
    const std::string module = std::string(HelperProductPrefix()) + "p11";
    for (size_t i = 0; i < 6; ++i)
        channel.snIfd[i] = i < module.size() ? static_cast<uint8_t>(module[i]) : 0;
    channel.snIfd[6] = '6';
    channel.snIfd[7] = '9';
    if (!CardRandomNonZero(channel.rndIfd, sizeof channel.rndIfd) ||
        !CardRandomNonZero(channel.kIfd, sizeof channel.kIfd))
    {
        TraceWrite("CardECC - Failed to get random data");
        return false;
    }
    if (!GetSecureMessagingKey(channel.staticEnc, channel.staticMac, kEccChannelKey))
    {
        TraceWrite("CardECC - No secure messaging keys configured for this card");
        return false;
    }
    // Must come before the application is selected, because reading the serial changes the current
    // directory.
    if (!ReadIccSerial(channel.snIcc, sizeof channel.snIcc))
        return false;
    // Returns to the application so that the key information and the authentication are asked for
    // in its context. Without a configured identifier the step is left out.
    if (applicationIdLength != 0 && Command(0x00, 0xA4, 0x04, 0x00, applicationId, applicationIdLength,
                                            nullptr, nullptr, nullptr) != CKR_OK)
    {
        TraceWrite("CardECC - Failed to select application");
        return false;
    }
    if (!AuthenticateDevice(channel.staticEnc, channel.staticMac, channel.rndIfd, channel.snIfd, channel.kIfd,
                            channel.rndIcc, channel.snIcc, channel.kIcc))
        return false;
    // Raised only after the session keys and the counter are in place. Set any earlier, the
    // handshake's own commands with data would be wrapped under keys that do not exist yet.
    secureChannelOn = 1;
    return true;
}

// Returning true with opened false means the operation needs no channel and may go on in plain;
// true with opened true means this call opened one. False means the operation must stop.
bool CCardECC::ChannelFor(bool* opened, const CardPath* again)
{
    *opened = false;
    // Bit 40 of the update condition is what asks for secure messaging.
    if ((updateCondition & 0x40) == 0)
        return true;
    if (!OpenSecureChannel())
    {
        // Nothing protected goes to the card in the clear.
        TraceWrite("CardECC - Secure channel not available, operation stopped");
        return false;
    }
    *opened = true;
    // Opening read EF(SN.ICC) under the MF: the directory the operation
    // works in is selected again (inside the channel), by its path, else
    // the application by its identifier, else the application path.
    CardPath directory;
    if (again != nullptr && again->length != 0)
        directory = *again;
    else if (applicationIdLength == 0 && rootPath.length != 0)
        directory.SetPath(rootPath.data, rootPath.length);
    // The directory is empty here when an application identifier is known or when there is no root
    // path either; both cases go through SelectAID without an explicit identifier.
    const CK_RV rv =
        directory.length != 0 ? SelectFile(&directory, nullptr, nullptr) : SelectAID(nullptr, 0, nullptr);
    if (rv != CKR_OK)
    {
        TraceWrite("CardECC - Failed to select current directory");
        // The channel goes down together with the opened result, so a caller that sees false has
        // nothing left to close.
        CloseSecureChannel();
        *opened = false;
        return false;
    }
    return true;
}

// Runs the handshake in a fixed order: key information, security environment, challenge, then the
// mutual authentication. It fills rndIcc (8 bytes) and kIcc (32 bytes) for the caller and writes
// the digest, the session keys and the counter straight into the channel state.
bool CCardECC::AuthenticateDevice(const uint8_t* staticEnc, const uint8_t* staticMac, const uint8_t* rndIfd,
                                  const uint8_t* snIfd, const uint8_t* kIfd, uint8_t* rndIcc,
                                  const uint8_t* snIcc, uint8_t* kIcc)
{
    // The key information of the device-authentication key BF 8A 03.
    static const uint8_t kKeyInfo[] = {0x4D, 0x08, 0x70, 0x06, 0xBF, 0x8A, 0x03, 0x02, 0xA2, 0x80};
    uint8_t info[256] = {};
    uint64_t got = sizeof info;
    uint16_t sw = 0;
    // GET DATA on the current directory, with an extended header list (4D) naming the part of the
    // key object that is wanted.
    if (Command(0x00, 0xCB, 0x3F, 0xFF, kKeyInfo, sizeof kKeyInfo, info, &got, &sw) != CKR_OK)
    {
        TraceWrite("CardECC - Failed to read key info");
        return false;
    }
    if ((sw >> 8) == 0x61)
    {
        // Status 61 xx says how many bytes wait, with 00 standing for 256. For 61 0B the following
        // GET RESPONSE asks for 11 bytes.
        got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        if (Command(0x00, 0xC0, 0x00, 0x00, nullptr, 0, info, &got, &sw) != CKR_OK)
        {
            TraceWrite("CardECC - Failed to read key info response");
            return false;
        }
    }
    // The one layout that selects SHA-256 is 11 bytes long, such as 70 09 BF 8A 03 05 A2 03 80 01
    // 8C, where the algorithm object 80 01 8C sits at offsets 8 to 10. Any other length or value
    // falls back to SHA-1.
    channel.digest =
        got == 11 && info[8] == 0x80 && info[9] == 0x01 && info[10] == 0x8C ? CKM_SHA256 : CKM_SHA_1;

    // Object 80 names the algorithm and object 83 the key reference, set in the authentication
    // template A4. The card needs this before it is asked for a challenge and a cryptogram.
    static const uint8_t kEnvironment[] = {0x80, 0x01, 0x8C, 0x83, 0x01, 0x83};
    if (Command(0x00, 0x22, 0xC1, 0xA4, kEnvironment, sizeof kEnvironment, nullptr, nullptr, nullptr) !=
        CKR_OK)
    {
        TraceWrite("CardECC - Failed to set security environment");
        return false;
    }
    // The challenge has to be exactly 8 bytes, since it fills fixed places both in the message and
    // in the counter.
    got = 8;
    if (Command(0x00, 0x84, 0x00, 0x00, nullptr, 0, rndIcc, &got, &sw) != CKR_OK || got != 8)
    {
        TraceWrite("CardECC - Failed to generate challenge");
        return false;
    }
    // S = RND.IFD || SN.IFD || RND.ICC || SN.ICC || K.IFD, enciphered, then
    // its MAC.
    uint8_t message[72];
    std::memcpy(message, rndIfd, 8);
    std::memcpy(message + 8, snIfd, 8);
    std::memcpy(message + 16, rndIcc, 8);
    std::memcpy(message + 24, snIcc, 8);
    std::memcpy(message + 32, kIfd, 32);
    // Wipes the message on every way out, because it holds K.IFD in the clear until it is
    // enciphered. The 72 here must stay equal to the size of the array.
    struct WipeMessage
    {
        uint8_t* bytes;
        ~WipeMessage() { SecureWipe(bytes, 72); }
    } wipeMessage{message};
    if (!EccCipher(message, 64, staticEnc, true))
    {
        TraceWrite("CardECC - Failed to encrypt");
        return false;
    }
    // The MAC is taken over the cryptogram, not the plain text, so this must follow the
    // encryption. There is no counter before the session exists, hence the null; the 64 bytes get
    // a full block of padding.
    if (!ComputeMac(staticMac, nullptr, message, 64, message + 64))
    {
        TraceWrite("CardECC - Failed to generate mac");
        return false;
    }
    // Marks the command as sensitive while the cryptogram is sent. The earlier value is put back
    // before the result is looked at, so a failure cannot leave the mark behind.
    const uint8_t before = sensitiveCommand;
    sensitiveCommand = 1;
    const CK_RV sent = Command(0x00, 0x82, 0x00, 0x00, message, sizeof message, nullptr, nullptr, &sw);
    sensitiveCommand = before;
    if (sent != CKR_OK)
    {
        TraceWrite("CardECC - Failed to external authenticate");
        return false;
    }
    uint8_t answer[256] = {};
    // Once deciphered, the answer holds K.ICC, so it is wiped on every way out as well.
    struct WipeAnswer
    {
        uint8_t* bytes;
        ~WipeAnswer() { SecureWipe(bytes, 256); }
    } wipeAnswer{answer};
    // The answer must be announced by 61 xx; with any other status got stays 0 and the handshake
    // fails. A usual answer is 61 48, which is 72 bytes: 64 of cryptogram and 8 of MAC.
    got = (sw >> 8) == 0x61 ? ((sw & 0xFF) == 0 ? 256 : (sw & 0xFF)) : 0;
    if (got == 0 || Command(0x00, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw) != CKR_OK)
    {
        TraceWrite("CardECC - Failed to get external authenticate response");
        return false;
    }
    // Checked before deciphering. On success got shrinks by the MAC, from 72 to 64, so the next
    // step sees the cryptogram alone.
    if (!VerifyMac(staticMac, nullptr, answer, &got))
    {
        TraceWrite("CardECC - Bad mac for response");
        return false;
    }
    if (got % 8 != 0 || !EccCipher(answer, got, staticEnc, false))
    {
        TraceWrite("CardECC - Failed to decrypt");
        return false;
    }
    // The card returns the same four values with its own pair first. Finding this run's RND.IFD
    // among them shows that the answer was made for this handshake and is not an earlier one
    // repeated.
    if (got < 64 || std::memcmp(answer, rndIcc, 8) != 0 || std::memcmp(answer + 8, snIcc, 8) != 0 ||
        std::memcmp(answer + 16, rndIfd, 8) != 0 || std::memcmp(answer + 24, snIfd, 8) != 0)
    {
        TraceWrite("CardECC - Bad response");
        return false;
    }
    std::memcpy(kIcc, answer + 32, 32);
    if (!DeriveChannelKeys(kIfd, kIcc, channel.sessionMac, channel.sessionEnc))
    {
        TraceWrite("CardECC - Derive session keys failed");
        return false;
    }
    // The counter starts as the last four bytes of RND.ICC followed by the last four of RND.IFD.
    // With endings 01 02 03 04 and 05 06 07 08 it begins at 01 to 08, and the first command is
    // MACed with 09 in the last place.
    std::memcpy(channel.ssc, rndIcc + 4, 4);
    std::memcpy(channel.ssc + 4, rndIfd + 4, 4);
    return true;
}

// Both halves are 32 bytes. The MAC key comes before the encryption key in the parameters, the
// reverse of the static key pair, so swapped arguments would compile and fail only at the card.
bool CCardECC::DeriveChannelKeys(const uint8_t* kIfd, const uint8_t* kIcc, uint8_t* macKey, uint8_t* encKey)
{
    uint8_t secret[32];
    for (int i = 0; i < 32; ++i)
        secret[i] = static_cast<uint8_t>(kIfd[i] ^ kIcc[i]);
    const bool derived = DeriveSessionKeys(channel.digest, secret, sizeof secret, macKey, encKey);
    SecureWipe(secret, sizeof secret);
    return derived;
}

// ---- MACs and the counter ---------------------------------------------------------------------

void CCardECC::IncrementCounter(uint8_t* counter)
{
    // Counts as one big-endian number. A byte that wraps to 00 carries into the one before it, so
    // 00 FF at the end becomes 01 00, and the loop stops at the first byte that did not wrap.
    for (int i = 8; i-- > 0;)
        if (++counter[i] != 0)
            break;
}

// Pads and MACs the data, with the counter in front when one is given. The counter is advanced as
// a side effect, so a call with it must be made once per message and never repeated to look at the
// same MAC again.
bool CCardECC::ComputeMac(const uint8_t* key, uint8_t* counter, const uint8_t* data, uint64_t length,
                          uint8_t* mac)
{
    if (key == nullptr || mac == nullptr || (data == nullptr && length != 0))
        return false;
    const uint64_t head = counter != nullptr ? 8 : 0;
    // The data, 80 and zeros to a whole number of blocks (at least one
    // byte added).
    const uint64_t total = (head + length) / 8 * 8 + 8;
    // With a counter and 13 bytes of data the total is 21 / 8 * 8 + 8 = 24, the 80 lands at offset
    // 21 and two zeros follow; with 16 bytes it is 32, a whole block of padding. The zeros are not
    // written below, so the buffer has to start zero-filled.
    CardWipedBytes message(static_cast<size_t>(total));
    if (counter != nullptr)
    {
        IncrementCounter(counter);
        std::memcpy(message.data(), counter, 8);
    }
    if (length != 0)
        std::memcpy(message.data() + head, data, static_cast<size_t>(length));
    message.data()[head + length] = 0x80;
    DesRetailMac(key, message.data(), static_cast<size_t>(total), mac);
    return true;
}

// Takes the length including the trailing 8-byte MAC and cuts it down to the data when the MAC
// matches. On failure the length is left as it was.
bool CCardECC::VerifyMac(const uint8_t* key, uint8_t* counter, const uint8_t* data, uint64_t* length)
{
    // At least one byte of data must stand before the MAC.
    if (length == nullptr || *length <= 8)
        return false;
    const uint64_t body = *length - 8;
    uint8_t mac[8];
    if (!ComputeMac(key, counter, data, body, mac))
        return false;
    // Compared in constant time.
    uint8_t difference = 0;
    for (int i = 0; i < 8; ++i)
        difference = static_cast<uint8_t>(difference | (mac[i] ^ data[body + i]));
    if (difference != 0)
        return false;
    *length = body;
    return true;
}

// ---- The command path ---------------------------------------------------------------------------

CK_RV CCardECC::SendCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                            uint64_t dataLength, uint8_t* output, uint64_t* outputLength,
                            uint16_t* statusWord, uint32_t timeout)
{
    // Commands without data, such as GET RESPONSE, are passed on as they are and do not move the
    // counter.
    if (secureChannelOn == 0 || data == nullptr || dataLength == 0)
        return CCard::SendCommand(cla, ins, p1, p2, data, dataLength, output, outputLength, statusWord,
                                  timeout);
    try
    {
        return WrapAndSend(cla, ins, p1, p2, data, dataLength, output, outputLength, statusWord, timeout);
    }
    catch (const std::bad_alloc&)
    {
        // Nothing of the command has gone when its buffers cannot be had;
        // an answer that cannot be held is not passed on.
        TraceWrite("CardECC - Out of memory");
        return CKR_HOST_MEMORY;
    }
}

// Builds the header block and the data objects in one buffer, because the MAC runs over both, and
// then sends the objects without the header block.
CK_RV CCardECC::WrapAndSend(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                            uint64_t dataLength, uint8_t* output, uint64_t* outputLength,
                            uint16_t* statusWord, uint32_t timeout)
{
    // Decides only what the trace shows.
    const bool secret = sensitiveCommand != 0 || EccSecretInstruction(ins);
    if (IsDetailedTrace())
    {
        if (secret)
            TraceWrite("              *** %s", "********");
        else
            EccTraceHex("              *** %s", data, dataLength);
    }
    const bool withOutput = output != nullptr && outputLength != nullptr;
    // Padding always adds at least one byte: 5 bytes become 8, and 8 become 16.
    const uint64_t padded = dataLength / 8 * 8 + 8;
    // Header block, the cryptogram object (tag, 3 length bytes, indicator),
    // 97 01 Le and 8E 08 MAC.
    const uint64_t room = 8 + 5 + padded + 3 + 10;
    CardWipedBytes work(static_cast<size_t>(room));
    uint8_t* block = work.data();
    // The bits 0C in the class announce secure messaging with the header included in the MAC. The
    // block is padded to 8 bytes as CLA INS P1 P2 80 00 00 00, its zeros coming from the fresh
    // buffer.
    block[0] = static_cast<uint8_t>(cla | 0x0C);
    block[1] = ins;
    block[2] = p1;
    block[3] = p2;
    block[4] = 0x80;
    uint64_t at = 8;
    // Odd instructions carry BER-TLV data and use tag 85 without a padding indicator; even ones
    // use tag 87 with the indicator 01. The length counts the indicator, so 5 data bytes give 87
    // 09 01 and eight bytes, or 85 08 and eight bytes.
    const bool odd = (ins & 0x01) != 0;
    block[at++] = odd ? 0x85 : 0x87;
    at += CardPutBerLength(block + at, odd ? padded : padded + 1);
    if (!odd)
        block[at++] = 0x01;
    uint8_t* cryptogram = block + at;
    std::memcpy(cryptogram, data, static_cast<size_t>(dataLength));
    cryptogram[dataLength] = 0x80;
    if (!EccCipher(cryptogram, padded, channel.sessionEnc, true))
    {
        // Nothing of a protected command goes to the card unprotected.
        TraceWrite("CardECC - Failed to encrypt");
        return CKR_DEVICE_ERROR;
    }
    at += padded;
    if (withOutput)
    {
        block[at++] = 0x97;
        block[at++] = 0x01;
        // An expected length of 256 becomes 00 in the single byte, the usual form for the full
        // 256.
        block[at++] = static_cast<uint8_t>(*outputLength);
    }
    uint8_t mac[8];
    // Covers the header block, the cryptogram and the Le object, and moves the counter on; the
    // answer is checked with the next value.
    if (!ComputeMac(channel.sessionMac, channel.ssc, block, at, mac))
    {
        TraceWrite("CardECC - Failed to generate mac");
        return CKR_DEVICE_ERROR;
    }
    block[at++] = 0x8E;
    block[at++] = 0x08;
    std::memcpy(block + at, mac, 8);
    at += 8;

    // The objects go without the header block, long ones in chained
    // pieces.  The card answers them by GET RESPONSE.
    const uint8_t* objects = block + 8;
    const uint64_t total = at - 8;
    const uint8_t protectedClass = static_cast<uint8_t>(cla | 0x0C);
    uint8_t first[258] = {};
    uint64_t got = 0;
    uint16_t sw = 0;
    // This loop does its own splitting, so the base class is told not to chain while the pieces go
    // out. The old setting is put back whatever the result.
    const uint8_t chainingBefore = noChaining;
    noChaining = 1;
    CK_RV rv = CKR_OK;
    // Up to 255 bytes go in one command. With 600 bytes and a chunk of 255 the pieces are 255, 255
    // and 90. The minimum of 1 keeps the loop moving when the chunk size is zero.
    const uint64_t piece = total >= 256 ? std::max<uint64_t>(writeChunk, 1) : total;
    for (uint64_t sent = 0; sent < total && rv == CKR_OK;)
    {
        const uint64_t n = std::min(piece, total - sent);
        const bool last = sent + n >= total;
        got = last ? 256 : 0;
        // Bit 10 of the class marks a piece with more to follow: for class 00 these go as 1C and
        // the last as 0C. The MAC was computed over 0C, without the chaining bit.
        rv = CCard::SendCommand(last ? protectedClass : static_cast<uint8_t>(protectedClass | 0x10), ins, p1,
                                p2, objects + sent, n, last ? first : nullptr, last ? &got : nullptr, &sw,
                                timeout);
        // A refusal in the middle ends the chain with its status word kept and no answer bytes,
        // which UnwrapAnswer then hands to the caller.
        if (rv == CKR_OK && !last && sw != 0x9000)
            break;
        sent += n;
    }
    noChaining = chainingBefore;
    if (statusWord != nullptr)
        *statusWord = sw;
    if (rv != CKR_OK)
        return rv;
    return UnwrapAnswer(first, got, output, outputLength, statusWord);
}

CK_RV CCardECC::UnwrapAnswer(uint8_t* first, uint64_t firstLength, uint8_t* output, uint64_t* outputLength,
                             uint16_t* statusWord)
{
    uint16_t sw = statusWord != nullptr ? *statusWord : 0;
    // The room is remembered before the length is cleared, so every early return below reports no
    // output.
    const uint64_t capacity = output != nullptr && outputLength != nullptr ? *outputLength : 0;
    if (outputLength != nullptr)
        *outputLength = 0;
    std::vector<uint8_t> answer(first, first + firstLength);
    // The cryptogram is deciphered in place inside this vector, so its contents are wiped on every
    // return.
    struct WipeAnswer
    {
        std::vector<uint8_t>& bytes;
        ~WipeAnswer()
        {
            if (!bytes.empty())
                SecureWipe(bytes.data(), bytes.size());
        }
    } wipe{answer};
    while ((sw >> 8) == 0x61)
    {
        uint64_t got = (sw & 0xFF) == 0 ? 256 : (sw & 0xFF);
        // Tested before the buffer grows, so the answer held in memory stays within 16448 bytes
        // however much the card announces.
        if (answer.size() + got > kEccAnswerLimit)
            return CKR_DEVICE_ERROR;
        const size_t at = answer.size();
        answer.resize(at + static_cast<size_t>(got));
        const CK_RV rv =
            CCard::SendCommand(0x00, 0xC0, 0x00, 0x00, nullptr, 0, answer.data() + at, &got, &sw, 500);
        if (rv != CKR_OK)
            return rv;
        // Trims the buffer to what really arrived; leftover bytes would otherwise be parsed as
        // data objects.
        answer.resize(at + static_cast<size_t>(got));
    }
    if (statusWord != nullptr)
        *statusWord = sw;
    // A card that refused the protected command before its objects were
    // read answers its status word alone; a success always comes with the
    // objects and their MAC.
    if (answer.empty())
    {
        // An error status without objects is returned as CKR_OK together with the status word,
        // which the caller judges. A success status without objects is refused.
        if (sw != 0x9000 && (sw >> 8) != 0x9F)
            return CKR_OK;
        TraceWrite("CardECC - Bad mac for response");
        return CKR_DEVICE_ERROR;
    }

    // 87 01 | 85 cryptogram, 99 02 status, 8E 08 MAC, in this order.
    CCardTlvReader objects(answer.data(), answer.size());
    const uint8_t* cryptogram = nullptr;
    uint64_t cryptogramLength = 0;
    const uint8_t* status = nullptr;
    const uint8_t* mac = nullptr;
    uint64_t macAt = 0;
    while (objects.Remaining() != 0)
    {
        // The start of each object is kept because the MAC covers everything before the 8E tag.
        const uint64_t start = objects.Offset();
        CardTlvElement element;
        if (!objects.Next(&element))
            return CKR_DEVICE_ERROR;
        // Nothing may follow the MAC object, since such bytes would not be covered by it.
        if (mac != nullptr)
            return CKR_DEVICE_ERROR;
        // The indicator byte is skipped. A second cryptogram or an indicator other than 01 matches
        // no branch and ends in an error.
        if (element.tag == 0x87 && cryptogram == nullptr && element.length >= 1 && element.value[0] == 0x01)
        {
            cryptogram = element.value + 1;
            cryptogramLength = element.length - 1;
        }
        else if (element.tag == 0x85 && cryptogram == nullptr)
        {
            cryptogram = element.value;
            cryptogramLength = element.length;
        }
        else if (element.tag == 0x99 && status == nullptr && element.length == 2)
            status = element.value;
        else if (element.tag == 0x8E && element.length == 8)
        {
            mac = element.value;
            macAt = start;
        }
        else
            return CKR_DEVICE_ERROR;
    }
    // An answer without its MAC is not the card's: refused.
    if (mac == nullptr)
    {
        TraceWrite("CardECC - Bad mac for response");
        return CKR_DEVICE_ERROR;
    }
    uint8_t expected[8];
    // Second step of the counter for this exchange. With 87 09 and nine bytes, then 99 02 90 00,
    // macAt is 15, and the counter with these 15 bytes is padded from 23 to 24.
    if (!ComputeMac(channel.sessionMac, channel.ssc, answer.data(), macAt, expected))
        return CKR_DEVICE_ERROR;
    uint8_t difference = 0;
    for (int i = 0; i < 8; ++i)
        difference = static_cast<uint8_t>(difference | (expected[i] ^ mac[i]));
    if (difference != 0)
    {
        TraceWrite("CardECC - Bad mac for response");
        return CKR_DEVICE_ERROR;
    }
    // The status inside the MACed objects replaces the one received outside them, for the caller
    // and for lastStatusWord alike.
    if (status != nullptr)
    {
        sw = static_cast<uint16_t>(status[0] << 8 | status[1]);
        lastStatusWord = sw;
        if (statusWord != nullptr)
            *statusWord = sw;
    }
    if (cryptogram == nullptr || cryptogramLength == 0)
        return CKR_OK;
    if (cryptogramLength % 8 != 0)
        return CKR_DEVICE_ERROR;
    uint8_t* plain = answer.data() + (cryptogram - answer.data());
    if (!EccCipher(plain, cryptogramLength, channel.sessionEnc, false))
        return CKR_DEVICE_ERROR;
    // The padding: everything from the last 80 on.
    uint64_t length = cryptogramLength;
    // Only the zeros at the end and one 80 are removed. From 01 02 03 80 00 00 00 00 the length
    // falls to 4, the 80 is found there, and 3 bytes remain.
    while (length > 0 && plain[length - 1] == 0x00)
        --length;
    if (length == 0 || plain[length - 1] != 0x80)
        return CKR_DEVICE_ERROR;
    --length;
    if (IsDetailedTrace() && sensitiveCommand == 0)
        EccTraceHex("              --- %s", plain, length);
    if (output != nullptr && outputLength != nullptr)
    {
        // Data beyond the caller's room is cut, and the length reports what was copied.
        const uint64_t n = std::min(length, capacity);
        std::memcpy(output, plain, static_cast<size_t>(n));
        *outputLength = n;
    }
    return CKR_OK;
}
