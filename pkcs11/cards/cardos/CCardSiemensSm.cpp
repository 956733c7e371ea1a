// CardOS secure messaging: commands of class 84 carry their data with an
// 8-byte MAC, padded and encrypted under the keys installed from the
// security officer's start key.  CardOS 4.x uses triple DES (CBC-MAC, CBC),
// CardOS 5.x AES (CMAC cut to 8 bytes, CBC).
#include "pkcs11/cards/cardos/CCardSiemens.h"

#include "der/crypto/Aes.h"
#include "der/crypto/Cmac.h"
#include "der/crypto/Des.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

#include <cstring>
#include <new>
#include <string>

namespace
{

// Turns one installed key into a MAC key and an encryption key, then wraps outgoing commands with
// them until the keys are cleared. SetSecureMessagingKey fills the pair; for AES it takes the
// derivation constant from LoadSecrets, which lays configured values over the built-in ones.
// SendCommand has ComputeMac cover the header and plain data, appends the result, pads, and runs
// EncryptCbc over the whole before the base class sends it. The member blockSize selects the
// cipher, 8 for triple DES and 16 for AES. While encryptionKey is empty, commands go out
// unwrapped, so keys must be installed first.
const char kSection[] = "SmartCard CardOS";

// Placeholders, not the family's values: a card of the field refuses them.
const CardOsSecrets kSecrets4 = {
    {'u', 'v', 'n', ' ', 'p', 'l', 'a', 'c', 'e', 'h', 'o', 'l', 'd', 'e', 'r', ' ',
     'f', 'a', 'c', 't', 'o', 'r', 'y', ' ', 'd', 'a', 't', 'a', ' ', '4', '.', 'x'},
    {'u', 'v', 'n', ' ', 's', 't', 'a', 'r', 't', ' ', 'k', 'e', 'y', ' ', '4', 'x'},
    {'u', 'v', 'n', ' ', 'A', 'E', 'S', ' ', 'c', 'o', 'n', 's', 't', 'a', 'n', 't'},
};
const CardOsSecrets kSecrets5 = {
    {'u', 'v', 'n', ' ', 'p', 'l', 'a', 'c', 'e', 'h', 'o', 'l', 'd', 'e', 'r', ' ',
     'f', 'a', 'c', 't', 'o', 'r', 'y', ' ', 'd', 'a', 't', 'a', ' ', '5', '.', 'x'},
    {'u', 'v', 'n', ' ', 's', 't', 'a', 'r', 't', ' ', 'k', 'e', 'y', ' ', '5', 'x'},
    {'u', 'v', 'n', ' ', 'A', 'E', 'S', ' ', 'c', 'o', 'n', 's', 't', 'a', 'n', 't'},
};

// Exactly length bytes of hex text (an optional "0x" first).
bool DecodeExact(const char* text, uint8_t* out, size_t length)
{
    // The prefix is skipped before counting, so it does not add to the length that is checked
    // below.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    // The length test comes first, so text of the wrong size never reaches the decoder. For 16
    // bytes the text must hold exactly 32 digits.
    return std::strlen(text) == 2 * length && HexDecodeStrict(text, 2 * length, out, length) >= 0;
}

} // namespace

// Any generation other than 5 gets the 4.x set. The reference is to a constant, so callers that
// want to change values copy it first, as LoadSecrets does.
const CardOsSecrets& CardOsDefaultSecrets(int generation)
{
    return generation == 5 ? kSecrets5 : kSecrets4;
}

// Starts from the built-in set and overwrites each item that has a setting. A missing or empty
// setting keeps the default; a malformed one makes the whole call fail with the structure wiped,
// so a caller never works with a mix of good and half-decoded values.
bool CCardSiemens::LoadSecrets(CardOsSecrets* secrets)
{
    const int generation = versionMajor == 5 ? 5 : 4;
    *secrets = CardOsDefaultSecrets(generation);
    struct Item
    {
        std::string key;
        // Points into the caller's structure, so decoding replaces the default in place.
        uint8_t* out;
        size_t length;
    };
    // Two names carry the generation, such as StartKey5, while DerivationConstant is shared by
    // both generations.
    const Item items[] = {
        {"FactoryData" + std::to_string(generation), secrets->factoryData, sizeof secrets->factoryData},
        {"StartKey" + std::to_string(generation), secrets->startKey, sizeof secrets->startKey},
        {"DerivationConstant", secrets->derivation, sizeof secrets->derivation},
    };
    bool good = true;
    for (const Item& item : items)
    {
        char text[160] = {};
        if (!GetCardConfigString(kSection, item.key.c_str(), 0, text, sizeof text) || text[0] == '\0')
            continue;
        if (!DecodeExact(text, item.out, item.length))
        {
            // The value itself is a secret: only its name is traced.
            TraceWrite("CardSiemens - Bad setting %s, %u bytes in hex needed", item.key.c_str(),
                       static_cast<unsigned>(item.length));
            // The loop goes on after a bad value, so one call traces every malformed setting.
            good = false;
        }
        SecureWipe(text, sizeof text);
    }
    if (!good)
        SecureWipe(secrets, sizeof *secrets);
    return good;
}

// Replaces both keys together: on return either both are set or both are empty. A null key or zero
// length is the way to switch secure messaging off, because SendCommand tests
// encryptionKey.length.
CK_RV CCardSiemens::SetSecureMessagingKey(const uint8_t* key, uint64_t length)
{
    // The old keys go before any check, so a rejected new key leaves the object without keys
    // instead of with the previous pair.
    macKey.Free();
    encryptionKey.Free();
    if (key == nullptr || length == 0)
        return CKR_OK;
    // Triple DES uses the same key for MAC and encryption. Its length is not checked here;
    // EncryptCbc refuses anything but 8, 16 or 24 bytes when the key is used.
    if (blockSize == 8)
    {
        if (macKey.Assign(key, length) != CKR_OK || encryptionKey.Assign(key, length) != CKR_OK)
        {
            macKey.Free();
            encryptionKey.Free();
            return CKR_HOST_MEMORY;
        }
        return CKR_OK;
    }
    if (length != 16 && length != 24 && length != 32)
    {
        TraceWrite("Card - Bad key, not 128, 192 or 256 bits");
        return CKR_DEVICE_ERROR;
    }
    CardOsSecrets secrets;
    if (!LoadSecrets(&secrets))
        return CKR_FUNCTION_FAILED;
    // The encryption key: E_K(D XOR E_K(0)), the CBC encryption of D with
    // the encryption of zeros as IV.
    AesContext context;
    AesSetKey(context, key, length);
    uint8_t block[16] = {};
    // Encrypts the zero block in place, giving E_K(0) for the XOR that follows.
    AesEncryptBlock(context, block, block);
    for (size_t i = 0; i < sizeof block; ++i)
        block[i] ^= secrets.derivation[i];
    AesEncryptBlock(context, block, block);
    SecureWipe(&secrets, sizeof secrets);
    // The MAC keeps the key as given, while encryption uses the derived block, which is 16 bytes
    // even when the given key has 24 or 32.
    CK_RV rv = macKey.Assign(key, length);
    if (rv == CKR_OK)
        rv = encryptionKey.Assign(block, sizeof block);
    SecureWipe(block, sizeof block);
    if (rv != CKR_OK)
    {
        macKey.Free();
        encryptionKey.Free();
    }
    return rv;
}

// Encrypts in place and adds no padding, so length must already be a multiple of the block size.
// ComputeMac also uses the triple DES branch, reading its MAC from the last block.
CK_RV CCardSiemens::EncryptCbc(uint8_t* data, uint64_t length, const uint8_t* key, uint64_t keyLength)
{
    if (blockSize == 8)
    {
        if (length % 8 != 0 || (keyLength != 8 && keyLength != 16 && keyLength != 24) || key == nullptr)
            return CKR_DEVICE_ERROR;
        DesKeySchedule k1, k2, k3;
        Des3SetKey(k1, k2, k3, key, keyLength);
        uint8_t chain[8] = {};
        for (uint64_t at = 0; at < length; at += 8)
        {
            // chain holds the previous ciphertext block, zeros at first, so each output block
            // depends on all the data before it.
            for (int i = 0; i < 8; ++i)
                chain[i] ^= data[at + i];
            Des3CryptBlock(k1, k2, k3, 0, chain, chain);
            std::memcpy(data + at, chain, 8);
        }
        return CKR_OK;
    }
    if (blockSize == 16)
    {
        if (length % 16 != 0)
        {
            TraceWrite("Card - Bad data, not multiple of 16 bytes");
            return CKR_DEVICE_ERROR;
        }
        if ((keyLength != 16 && keyLength != 24 && keyLength != 32) || key == nullptr)
        {
            TraceWrite("Card - Bad key, not 128, 192 or 256 bits");
            return CKR_DEVICE_ERROR;
        }
        uint8_t iv[16] = {};
        // The IV is the zero block encrypted under the stored encryptionKey, not under the key
        // argument. SendCommand passes that same key, so there the two agree; without a stored key
        // the IV stays zero.
        if (encryptionKey.length != 0)
        {
            AesContext stored;
            AesSetKey(stored, encryptionKey.data, encryptionKey.length);
            AesEncryptBlock(stored, iv, iv);
        }
        AesContext context;
        AesSetKey(context, key, keyLength);
        AesCbcEncrypt(context, iv, data, data, length);
        return CKR_OK;
    }
    return CKR_FUNCTION_FAILED;
}

// Writes 8 bytes to out on success. The data must be plain, so this has to run before EncryptCbc.
CK_RV CCardSiemens::ComputeMac(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint64_t length,
                               uint8_t out[8])
{
    // The limit of 247 bytes keeps length + 8 within the single length byte of the header.
    if (macKey.length == 0 || length > 255 - 8)
        return CKR_FUNCTION_FAILED;
    // INS, P1, P2, the length of data and MAC, the data; zeros to a whole
    // number of blocks for the CBC-MAC.
    const uint64_t used = 4 + length;
    // With 10 data bytes, used is 14: triple DES rounds it up to 16, while AES passes 14 because
    // CMAC pads a partial last block itself.
    const uint64_t total = blockSize == 8 ? (used + 7) / 8 * 8 : used;
    uint8_t* block = new (std::nothrow) uint8_t[total];
    if (block == nullptr)
        return CKR_HOST_MEMORY;
    std::memset(block, 0, total);
    block[0] = ins;
    block[1] = p1;
    block[2] = p2;
    // Counts data and MAC but not the padding added later, so 10 data bytes give 18 here although
    // the command sent is longer.
    block[3] = static_cast<uint8_t>(length + 8);
    if (length != 0)
        std::memcpy(block + 4, data, length);
    CK_RV rv = CKR_OK;
    if (blockSize == 8)
    {
        rv = EncryptCbc(block, total, macKey.data, macKey.length);
        if (rv == CKR_OK)
            std::memcpy(out, block + total - 8, 8);
    }
    else
    {
        uint8_t mac[16];
        if (AesCmac(block, total, macKey.data, macKey.length, mac))
            std::memcpy(out, mac, 8);
        else
            rv = CKR_FUNCTION_FAILED;
        SecureWipe(mac, sizeof mac);
    }
    SecureWipe(block, total);
    delete[] block;
    return rv;
}

CK_RV CCardSiemens::SendCommand(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                                uint64_t dataLength, uint8_t* output, uint64_t* outputLength,
                                uint16_t* statusWord, uint32_t timeout)
{
    // Only the low four bits of the class are compared, so 84 matches as well as 04. Other
    // classes, and every command before a key is installed, pass through unchanged.
    if ((cla & 0x0F) != 0x04 || encryptionKey.length == 0)
        return CCard::SendCommand(cla, ins, p1, p2, data, dataLength, output, outputLength, statusWord,
                                  timeout);
    // data, MAC, 80, zeros: T = B x floor((n + 8 + B) / B) bytes.
    const uint64_t total = blockSize * ((dataLength + 8 + blockSize) / blockSize);
    // Must precede the copy into the 256-byte block. It admits at most 239 data bytes with blocks
    // of 8 and 231 with blocks of 16.
    if (total > 255)
    {
        TraceWrite("CardSiemens - Bad data");
        return CKR_DEVICE_ERROR;
    }
    uint8_t block[256] = {};
    if (dataLength != 0)
        std::memcpy(block, data, dataLength);
    // The MAC is written directly behind the data, into the space already counted in total.
    CK_RV rv = ComputeMac(ins, p1, p2, data, dataLength, block + dataLength);
    if (rv != CKR_OK)
    {
        SecureWipe(block, sizeof block);
        TraceWrite("CardSiemens - Failed to generate mac");
        return rv;
    }
    block[dataLength + 8] = 0x80;
    rv = EncryptCbc(block, total, encryptionKey.data, encryptionKey.length);
    if (rv != CKR_OK)
    {
        SecureWipe(block, sizeof block);
        TraceWrite("CardSiemens - Failed to encrypt data");
        return rv;
    }
    // Only the command is wrapped; output and status word are handed back as the base class
    // delivers them.
    rv = CCard::SendCommand(cla, ins, p1, p2, block, total, output, outputLength, statusWord, timeout);
    SecureWipe(block, sizeof block);
    return rv;
}

CK_RV CCardSiemens::SecureCommand(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                                  uint64_t dataLength, uint32_t timeout)
{
    uint16_t sw = 0;
    // The earlier value is put back after the send, so a caller that had already set the flag
    // keeps it.
    const uint8_t sensitive = sensitiveCommand;
    sensitiveCommand = 1;
    const CK_RV rv = SendCommand(0x84, ins, p1, p2, data, dataLength, nullptr, nullptr, &sw, timeout);
    sensitiveCommand = sensitive;
    if (rv != CKR_OK)
        return rv;
    return CheckStatusWord(sw);
}
