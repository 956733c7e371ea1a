// The test minidriver: the minidriver interface (platform/Minidriver.h)
// over the virtual cards of VirtualCard.h.  CardAcquireContext finds the
// card's folder by the card name the caller puts into the card data
// (HKLM ...\Calais\SmartCards\<card> "VirtualCardFolder"); the file,
// container and property calls work on that folder.  Buffers handed out
// are allocated with the caller's pfnCspAlloc.
//
// The card's roles as a TPM virtual smart card has them: the user by PIN
// (CardAuthenticateEx, "tries" attempts of 3 kept in card.txt), the
// administrator by the response to an 8-byte challenge, the challenge
// encrypted with the 24-byte administrator key by triple DES in CBC mode
// from a zero IV ("admintries").  A login lasts as long as the card context.
// Private keys are used and containers made and deleted only by the user;
// files created with UserReadWriteAc are read only by the user.  Numbers
// cross the interface little-endian.  A card.txt line "refuse <dir>/<file>"
// makes writes of that file fail (failure injection of the tests).
#include "platform/CRegKey.h"
#include "platform/Minidriver.h"
#include "platform/minidriver/VirtualCard.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace
{

// Full count of attempts for both roles. A correct PIN or response puts the counter back to this,
// and a counter missing from the settings counts as this too.
constexpr int kMaxTries = 3;
// Container indexes run from 0 to 11. The free space answer counts down from the same number.
constexpr uint32_t kMaxContainers = 12;
// Exactly one DES block, so the response is a single encrypted block and needs no padding.
constexpr size_t kChallengeSize = 8;
// Three 8-byte DES keys in a row, as EVP_des_ede3_cbc takes them.
constexpr size_t kAdminKeySize = 24;

// State of one acquired card, held by pvVendorSpecific from CardAcquireContext until
// DeleteContext. The logins and the pending challenge live here in memory, while PINs, keys and
// attempt counters go through the store's settings. Acquiring the card again therefore logs
// everyone out but gives no attempts back.
struct CardContext
{
    explicit CardContext(std::string folder) : store(std::move(folder)) {}
    vsc::VirtualCardStore store;
    bool user = false;
    bool admin = false;
    // The challenge waiting for its response; empty when none has been asked for or the last one
    // was used up.
    vsc::Bytes challenge;
};

// Gives null for a null card and also after DeleteContext has cleared the pointer. The card
// functions turn that null into SCARD_MD_E_INVALID_PARAMETER.
CardContext* Context(CARD_DATA* card)
{
    return card ? static_cast<CardContext*>(card->pvVendorSpecific) : nullptr;
}

vsc::VirtualCardStore* Store(CARD_DATA* card)
{
    CardContext* context = Context(card);
    return context ? &context->store : nullptr;
}

// Copies data into a buffer from the caller's allocator, which the caller then owns. Empty data
// still allocates one byte, so a null result means that the allocation failed and not that there
// was nothing to hand out; the reported length has to come from the data itself.
uint8_t* Hand(CARD_DATA* card, const vsc::Bytes& data)
{
    auto* out = static_cast<uint8_t*>(card->pfnCspAlloc(data.empty() ? 1 : data.size()));
    if (out && !data.empty())
        std::memcpy(out, data.data(), data.size());
    return out;
}

// Turns UTF-16 into ASCII, putting one '?' for each unit from 0x80 up, so a character made of a
// surrogate pair becomes two. Null text gives an empty string.
std::string Narrow(const char16_t* text)
{
    std::string out;
    for (; text && *text; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

std::string Property(const char16_t* name)
{
    return Narrow(name);
}

// Clearing the pointer after the delete makes a second call harmless to the heap, since it deletes
// null, and makes later card calls fail with SCARD_MD_E_INVALID_PARAMETER.
MdStatus DeleteContext(CARD_DATA* card)
{
    delete Context(card);
    card->pvVendorSpecific = nullptr;
    return SCARD_MD_OK;
}

// Asks the store for its settings on each call and keeps no copy. A missing key and an empty value
// look the same to the caller.
std::string Setting(const vsc::VirtualCardStore& store, const std::string& key)
{
    const auto settings = store.Settings();
    const auto found = settings.find(key);
    return found == settings.end() ? std::string() : found->second;
}

// No entry means a card with all attempts left. Text that does not start with a number becomes 0
// through atoi, which the checks treat as blocked.
int Tries(const vsc::VirtualCardStore& store, const char* key)
{
    const std::string text = Setting(store, key);
    return text.empty() ? kMaxTries : std::atoi(text.c_str());
}

// A counted check of the user PIN.
MdStatus VerifyUserPin(CardContext& context, const uint8_t* pin, uint32_t length, uint32_t* attemptsLeft)
{
    // With 3 attempts, the first wrong PIN stores 2 and the second stores 1, both answering
    // SCARD_MD_W_WRONG_CHV. The third stores 0 and answers SCARD_MD_W_CHV_BLOCKED, as does each
    // later call.
    int tries = Tries(context.store, "tries");
    if (attemptsLeft)
        *attemptsLeft = static_cast<uint32_t>(std::max(tries, 0));
    // A blocked PIN is refused before the comparison, so even the right PIN does not help;
    // UnblockPin sets the counter again.
    if (tries <= 0)
        return SCARD_MD_W_CHV_BLOCKED;
    const std::string expected = Setting(context.store, "userpin");
    // The lengths must agree first, which keeps memcmp inside both buffers and stops a mere
    // beginning of the PIN from matching.
    if (pin && length == expected.size() && std::memcmp(pin, expected.data(), length) == 0)
    {
        context.store.SetSetting("tries", std::to_string(kMaxTries));
        if (attemptsLeft)
            *attemptsLeft = kMaxTries;
        return SCARD_MD_OK;
    }
    // The lower count goes to the settings before the answer is returned, so it outlasts this
    // context.
    context.store.SetSetting("tries", std::to_string(--tries));
    if (attemptsLeft)
        *attemptsLeft = static_cast<uint32_t>(tries);
    return tries == 0 ? SCARD_MD_W_CHV_BLOCKED : SCARD_MD_W_WRONG_CHV;
}

// A counted check of the response to the last challenge, which it uses up.
MdStatus VerifyAdminResponse(CardContext& context, const uint8_t* response, uint32_t length,
                             uint32_t* attemptsLeft)
{
    // Counts like the user PIN but under its own key, so wrong PINs never block the administrator
    // and wrong responses never block the user.
    int tries = Tries(context.store, "admintries");
    if (attemptsLeft)
        *attemptsLeft = static_cast<uint32_t>(std::max(tries, 0));
    if (tries <= 0)
        return SCARD_MD_W_CHV_BLOCKED;
    // The challenge is taken out of the context before anything is compared, so right or wrong, a
    // response gets one try at it. A second call without a new GetChallenge finds an empty
    // challenge and ends with SCARD_MD_E_INVALID_PARAMETER, which costs no attempt.
    const vsc::Bytes challenge = context.challenge;
    context.challenge.clear();
    vsc::Bytes key;
    if (challenge.size() != kChallengeSize || !vsc::ParseHexText(Setting(context.store, "adminkey"), key) ||
        key.size() != kAdminKeySize)
        return SCARD_MD_E_INVALID_PARAMETER;
    // The 8 bytes of output plus one spare block, as EVP_EncryptUpdate may in general write up to
    // a block more than its input.
    uint8_t expected[kChallengeSize + 8] = {};
    const uint8_t iv[8] = {};
    int written = 0;
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    const bool encrypted =
        cipher && EVP_EncryptInit_ex(cipher, EVP_des_ede3_cbc(), nullptr, key.data(), iv) &&
        EVP_CIPHER_CTX_set_padding(cipher, 0) &&
        EVP_EncryptUpdate(cipher, expected, &written, challenge.data(), static_cast<int>(challenge.size())) &&
        written == static_cast<int>(kChallengeSize);
    // Freed before the result is looked at, so success and failure share one release; the call
    // accepts null when the context could not be made.
    EVP_CIPHER_CTX_free(cipher);
    if (!encrypted)
        return SCARD_MD_E_INVALID_PARAMETER;
    // A response of another length counts as a wrong one and costs an attempt, unlike the missing
    // challenge or unusable key above.
    if (response && length == kChallengeSize && std::memcmp(response, expected, kChallengeSize) == 0)
    {
        context.store.SetSetting("admintries", std::to_string(kMaxTries));
        if (attemptsLeft)
            *attemptsLeft = kMaxTries;
        return SCARD_MD_OK;
    }
    context.store.SetSetting("admintries", std::to_string(--tries));
    if (attemptsLeft)
        *attemptsLeft = static_cast<uint32_t>(tries);
    return tries == 0 ? SCARD_MD_W_CHV_BLOCKED : SCARD_MD_W_WRONG_CHV;
}

// The card's PIN rules: the lengths of its PIN policy (32-bit words at
// offsets 4 and 8), else 8 to 127 bytes.
bool PinAcceptable(const vsc::VirtualCardStore& store, uint32_t length)
{
    // These limits stay in force unless the policy parses to exactly 32 bytes.
    uint32_t minimum = 8, maximum = 127;
    vsc::Bytes policy;
    if (vsc::ParseHexText(Setting(store, "policy"), policy) && policy.size() == 32)
    {
        // Little-endian words: bytes 06 00 00 00 at offset 4 give a minimum of 6. The top byte is
        // cast before its shift because 24 places could otherwise reach the sign bit of an int.
        minimum = policy[4] | policy[5] << 8 | policy[6] << 16 | static_cast<uint32_t>(policy[7]) << 24;
        maximum = policy[8] | policy[9] << 8 | policy[10] << 16 | static_cast<uint32_t>(policy[11]) << 24;
    }
    // Both ends are allowed. Only the length is judged, not which characters the PIN has.
    return length >= minimum && length <= maximum;
}

bool IsName(const char16_t* text, const char* name)
{
    return Narrow(text) == name;
}

// Settings key under which CreateFile notes the access of a file: "mscp" and "cmapfile" give
// "acl.mscp/cmapfile". A null directory leaves its part empty, so a file "x" in the root has the
// key "acl./x".
std::string AclKey(const char* directory, const char* file)
{
    return std::string("acl.") + (directory ? directory : "") + "/" + (file ? file : "");
}

MdStatus AuthenticateEx(CARD_DATA* card, uint32_t pinId, uint32_t flags, uint8_t* pin, uint32_t length,
                        uint8_t** sessionPin, uint32_t*, uint32_t* attemptsLeft)
{
    CardContext* context = Context(card);
    if (!context || !pin)
        return SCARD_MD_E_INVALID_PARAMETER;
    // The administrator answers challenges; no session PINs are made.
    if (pinId != ROLE_USER || flags != 0 || sessionPin)
        return SCARD_MD_E_UNSUPPORTED_FEATURE;
    // From here on the attempt is counted; the refusals above leave the counter and the login as
    // they were.
    const MdStatus status = VerifyUserPin(*context, pin, length, attemptsLeft);
    // Assigned on failure as well, so a wrong PIN also ends a login that was already there.
    context->user = status == SCARD_MD_OK;
    return status;
}

MdStatus GetChallenge(CARD_DATA* card, uint8_t** challenge, uint32_t* length)
{
    CardContext* context = Context(card);
    if (!context || !challenge || !length)
        return SCARD_MD_E_INVALID_PARAMETER;
    // Replaces a challenge not yet answered, so only the latest one can be used.
    context->challenge.assign(kChallengeSize, 0);
    if (RAND_bytes(context->challenge.data(), static_cast<int>(kChallengeSize)) != 1)
        return SCARD_MD_E_NO_MEMORY;
    *challenge = Hand(card, context->challenge);
    *length = static_cast<uint32_t>(kChallengeSize);
    return *challenge ? SCARD_MD_OK : SCARD_MD_E_NO_MEMORY;
}

MdStatus AuthenticateChallenge(CARD_DATA* card, uint8_t* response, uint32_t length, uint32_t* attemptsLeft)
{
    CardContext* context = Context(card);
    if (!context || !response)
        return SCARD_MD_E_INVALID_PARAMETER;
    const MdStatus status = VerifyAdminResponse(*context, response, length, attemptsLeft);
    // As with the user, a failed response takes away an earlier administrator login.
    context->admin = status == SCARD_MD_OK;
    return status;
}

MdStatus DeauthenticateEx(CARD_DATA* card, uint32_t pinSet, uint32_t flags)
{
    CardContext* context = Context(card);
    if (!context || flags != 0)
        return SCARD_MD_E_INVALID_PARAMETER;
    // The set has one bit for each role, at the position of the role's number. Both roles can be
    // logged out in one call, and other bits are ignored.
    if (pinSet & (1u << ROLE_USER))
        context->user = false;
    if (pinSet & (1u << ROLE_ADMIN))
        context->admin = false;
    return SCARD_MD_OK;
}

// Changes the user PIN with the current PIN as proof, so no login is needed beforehand. A retry
// count other than 0 is refused because the card works with its fixed kMaxTries.
MdStatus ChangeAuthenticatorEx(CARD_DATA* card, uint32_t flags, uint32_t authenticatingId,
                               uint8_t* authenticating, uint32_t authenticatingLength, uint32_t targetId,
                               uint8_t* target, uint32_t targetLength, uint32_t retryCount,
                               uint32_t* attemptsLeft)
{
    CardContext* context = Context(card);
    if (!context || !authenticating || !target || retryCount != 0)
        return SCARD_MD_E_INVALID_PARAMETER;
    if (flags != PIN_CHANGE_FLAG_CHANGEPIN || authenticatingId != ROLE_USER || targetId != ROLE_USER)
        return SCARD_MD_E_UNSUPPORTED_FEATURE;
    const MdStatus status = VerifyUserPin(*context, authenticating, authenticatingLength, attemptsLeft);
    if (status != SCARD_MD_OK)
        return status;
    // Checked after the current PIN. A wrong current PIN therefore costs an attempt whatever the
    // new one looks like, and a right one has already refilled the counter when the new PIN is
    // refused here.
    if (!PinAcceptable(context->store, targetLength))
        return SCARD_MD_E_INVALID_PARAMETER;
    context->store.SetSetting("userpin", std::string(reinterpret_cast<char*>(target), targetLength));
    // The current PIN was just proved, so the change also logs the user in.
    context->user = true;
    return SCARD_MD_OK;
}

// Replaces the administrator key. The current key is proved by the response to a challenge from
// GetChallenge, not by sending the key.
MdStatus ChangeAuthenticator(CARD_DATA* card, char16_t* user, uint8_t* current, uint32_t currentLength,
                             uint8_t* replacement, uint32_t replacementLength, uint32_t retryCount,
                             uint32_t flags, uint32_t* attemptsLeft)
{
    CardContext* context = Context(card);
    if (!context || !user || !current || !replacement || retryCount != 0)
        return SCARD_MD_E_INVALID_PARAMETER;
    if (!IsName(user, "admin") || flags != CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE)
        return SCARD_MD_E_UNSUPPORTED_FEATURE;
    const MdStatus status = VerifyAdminResponse(*context, current, currentLength, attemptsLeft);
    if (status != SCARD_MD_OK)
        return status;
    // The response has used up its challenge by now, so after a key of the wrong length the caller
    // needs a new challenge to try again.
    if (replacementLength != kAdminKeySize)
        return SCARD_MD_E_INVALID_PARAMETER;
    // Kept as hex text because the key is binary and the settings hold text; VerifyAdminResponse
    // parses it back.
    context->store.SetSetting("adminkey", vsc::HexText(replacement, replacementLength));
    context->admin = true;
    return SCARD_MD_OK;
}

// Sets a new user PIN on the strength of the administrator's response, which works while the user
// PIN is blocked. It logs nobody in: the user still has to authenticate with the new PIN.
MdStatus UnblockPin(CARD_DATA* card, char16_t* user, uint8_t* authData, uint32_t authLength, uint8_t* newPin,
                    uint32_t newLength, uint32_t retryCount, uint32_t flags)
{
    CardContext* context = Context(card);
    if (!context || !user || !authData || !newPin || retryCount != 0)
        return SCARD_MD_E_INVALID_PARAMETER;
    if (!IsName(user, "user") || flags != CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE)
        return SCARD_MD_E_UNSUPPORTED_FEATURE;
    const MdStatus status = VerifyAdminResponse(*context, authData, authLength, nullptr);
    if (status != SCARD_MD_OK)
        return status;
    // A refused new PIN leaves the old PIN and its counter untouched, though the challenge is
    // spent.
    if (!PinAcceptable(context->store, newLength))
        return SCARD_MD_E_INVALID_PARAMETER;
    context->store.SetSetting("userpin", std::string(reinterpret_cast<char*>(newPin), newLength));
    // Refilling the counter is what lifts the block; without it VerifyUserPin would refuse the new
    // PIN too.
    context->store.SetSetting("tries", std::to_string(kMaxTries));
    return SCARD_MD_OK;
}

MdStatus SignData(CARD_DATA* card, CARD_SIGNING_INFO* info)
{
    CardContext* context = Context(card);
    if (!context || !info || !info->pbData || info->dwVersion < 1 || info->dwVersion > 2)
        return SCARD_MD_E_INVALID_PARAMETER;
    if (!context->user)
        return SCARD_MD_W_SECURITY_VIOLATION;
    // The key is looked up by container and key spec together, since a container can hold one key
    // of each spec.
    if (!context->store.HasKey(info->bContainerIndex, info->dwKeySpec))
        return SCARD_MD_E_NO_KEY_CONTAINER;
    // This card signs what it is given, in a PKCS#1 v1.5 block; a hash
    // algorithm would need its DigestInfo, which it does not add.
    if (info->aiHashAlg != 0 || (info->dwVersion == 2 && info->dwPaddingType != CARD_PADDING_PKCS1))
        return SCARD_MD_E_UNSUPPORTED_FEATURE;
    vsc::Bytes signature;
    if (!context->store.SignPkcs1(info->bContainerIndex, info->dwKeySpec,
                                  vsc::Bytes(info->pbData, info->pbData + info->cbData), signature))
        return SCARD_MD_E_INVALID_PARAMETER;
    // RSA signatures are big-endian by PKCS#1, so the bytes are turned round for the interface. A
    // 2048-bit key gives 256 bytes, the last of which comes first.
    std::reverse(signature.begin(), signature.end());
    info->pbSignedData = Hand(card, signature);
    info->cbSignedData = static_cast<uint32_t>(signature.size());
    return info->pbSignedData ? SCARD_MD_OK : SCARD_MD_E_NO_MEMORY;
}

MdStatus RsaDecrypt(CARD_DATA* card, CARD_RSA_DECRYPT_INFO* info)
{
    CardContext* context = Context(card);
    if (!context || !info || !info->pbData || info->dwVersion != CARD_RSA_KEY_DECRYPT_INFO_VERSION_TWO)
        return SCARD_MD_E_INVALID_PARAMETER;
    if (!context->user)
        return SCARD_MD_W_SECURITY_VIOLATION;
    if (!context->store.HasKey(info->bContainerIndex, info->dwKeySpec))
        return SCARD_MD_E_NO_KEY_CONTAINER;
    // Stays null for PKCS#1 padding; for OAEP it names the hash that goes to Decrypt.
    const char* hash = nullptr;
    vsc::Bytes label;
    if (info->dwPaddingType == CARD_PADDING_OAEP)
    {
        const auto* oaep = static_cast<const BCRYPT_OAEP_PADDING_INFO*>(info->pPaddingInfo);
        if (!oaep || !oaep->pszAlgId)
            return SCARD_MD_E_INVALID_PARAMETER;
        const std::string name = Narrow(oaep->pszAlgId);
        // Exact, case-sensitive names. The match is kept as a pointer to the string literal, which
        // outlives both the loop and the converted name.
        for (const char* known : {"SHA1", "SHA256", "SHA384", "SHA512"})
            if (name == known)
                hash = known;
        if (!hash || (oaep->cbLabel && !oaep->pbLabel))
            return SCARD_MD_E_INVALID_PARAMETER;
        label.assign(oaep->pbLabel, oaep->pbLabel + oaep->cbLabel);
    }
    else if (info->dwPaddingType != CARD_PADDING_PKCS1)
        return SCARD_MD_E_UNSUPPORTED_FEATURE;
    // Reversed in a copy, so the caller's buffer still holds the ciphertext if decryption fails.
    vsc::Bytes cipher(info->pbData, info->pbData + info->cbData);
    std::reverse(cipher.begin(), cipher.end());
    vsc::Bytes plain;
    if (!context->store.Decrypt(info->bContainerIndex, info->dwKeySpec, cipher, hash, label, plain) ||
        plain.size() > info->cbData)
        return SCARD_MD_E_INVALID_PARAMETER;
    // In place, little-endian as every number of the interface.
    std::reverse(plain.begin(), plain.end());
    // Fits because a plaintext longer than cbData was refused above. The buffer is reused, and
    // cbData changes from the ciphertext length to the plaintext length.
    std::memcpy(info->pbData, plain.data(), plain.size());
    info->cbData = static_cast<uint32_t>(plain.size());
    return SCARD_MD_OK;
}

MdStatus CreateContainer(CARD_DATA* card, uint8_t index, uint32_t flags, uint32_t keySpec, uint32_t keySize,
                         uint8_t* keyData)
{
    CardContext* context = Context(card);
    if (!context || index >= kMaxContainers || (keySpec != 1 && keySpec != 2))
        return SCARD_MD_E_INVALID_PARAMETER;
    if (!context->user)
        return SCARD_MD_W_SECURITY_VIOLATION;
    // An existing key is never overwritten; the container has to be deleted first. The other key
    // spec of the same container may still be added.
    if (context->store.HasKey(index, keySpec))
        return SCARD_MD_E_WRITE_TOO_MANY;
    if (flags == CARD_CREATE_CONTAINER_KEY_GEN)
        return (keySize == 1024 || keySize == 2048) && context->store.GenerateKey(index, keySpec, keySize)
                   ? SCARD_MD_OK
                   : SCARD_MD_E_INVALID_PARAMETER;
    if (flags == CARD_CREATE_CONTAINER_KEY_IMPORT && keyData)
    {
        // The blob's size follows from its bit length, which must be keySize.
        const uint32_t bits =
            keyData[12] | keyData[13] << 8 | keyData[14] << 16 | static_cast<uint32_t>(keyData[15]) << 24;
        // The call passes no length for keyData, so the bit length read from bytes 12 to 15 has to
        // agree with keySize. Bytes 00 08 00 00 give 2048.
        if (bits != keySize || (bits != 1024 && bits != 2048))
            return SCARD_MD_E_INVALID_PARAMETER;
        const size_t half = bits / 16;
        const size_t length = 20 + 7 * half;
        return context->store.ImportPrivateKeyBlob(index, keySpec, keyData, length)
                   ? SCARD_MD_OK
                   : SCARD_MD_E_INVALID_PARAMETER;
    }
    return SCARD_MD_E_INVALID_PARAMETER;
}

MdStatus DeleteContainer(CARD_DATA* card, uint8_t index, uint32_t reserved)
{
    CardContext* context = Context(card);
    if (!context || reserved != 0)
        return SCARD_MD_E_INVALID_PARAMETER;
    if (!context->user)
        return SCARD_MD_W_SECURITY_VIOLATION;
    // Takes only the index, not a key spec, so the request is for the whole container.
    return context->store.DeleteKeys(index) ? SCARD_MD_OK : SCARD_MD_E_NO_KEY_CONTAINER;
}

MdStatus ReadFile(CARD_DATA* card, char* directory, char* file, uint32_t, uint8_t** data, uint32_t* length)
{
    vsc::VirtualCardStore* store = Store(card);
    if (!store || !data || !length)
        return SCARD_MD_E_INVALID_PARAMETER;
    // A missing directory gets its own error, apart from that of a missing file. A null directory
    // means the root and skips the test.
    if (directory && !store->DirectoryExists(directory))
        return SCARD_MD_E_DIR_NOT_FOUND;
    vsc::Bytes content;
    if (!store->ReadFile(directory, file, content))
        return SCARD_MD_E_FILE_NOT_FOUND;
    // Compared as decimal text, the form in which CreateFile stores it. The test comes after the
    // read, so a missing file is reported as missing even without a login. A file without an entry
    // is readable by everyone.
    if (Setting(*store, AclKey(directory, file)) == std::to_string(UserReadWriteAc) && !Context(card)->user)
        return SCARD_MD_W_SECURITY_VIOLATION;
    *data = Hand(card, content);
    *length = static_cast<uint32_t>(content.size());
    return *data ? SCARD_MD_OK : SCARD_MD_E_NO_MEMORY;
}

MdStatus WriteFile(CARD_DATA* card, char* directory, char* file, uint32_t, uint8_t* data, uint32_t length)
{
    vsc::VirtualCardStore* store = Store(card);
    // Null data is fine with length 0, which empties the file.
    if (!store || (!data && length))
        return SCARD_MD_E_INVALID_PARAMETER;
    if (directory && !store->DirectoryExists(directory))
        return SCARD_MD_E_DIR_NOT_FOUND;
    // Writing never makes a file; CreateFile has to come first.
    if (!store->FileExists(directory, file))
        return SCARD_MD_E_FILE_NOT_FOUND;
    // The setting has the form "mscp/cmapfile", or "/x" for a file "x" in the root, and names one
    // file at a time.
    if (Setting(*store, "refuse") == std::string(directory ? directory : "") + "/" + file)
        return SCARD_MD_W_SECURITY_VIOLATION;
    return store->WriteFile(directory, file, vsc::Bytes(data, data + length)) ? SCARD_MD_OK
                                                                              : SCARD_MD_E_WRITE_TOO_MANY;
}

MdStatus CreateFile(CARD_DATA* card, char* directory, char* file, uint32_t initialSize, uint32_t access)
{
    vsc::VirtualCardStore* store = Store(card);
    if (!store)
        return SCARD_MD_E_INVALID_PARAMETER;
    if (directory && !store->DirectoryExists(directory))
        return SCARD_MD_E_DIR_NOT_FOUND;
    if (store->FileExists(directory, file))
        return SCARD_MD_E_WRITE_TOO_MANY;
    // The new file starts out as initialSize zero bytes.
    if (!store->WriteFile(directory, file, vsc::Bytes(initialSize, 0)))
        return SCARD_MD_E_INVALID_PARAMETER;
    // Noted only once the file exists, so a failed creation leaves no access entry behind.
    store->SetSetting(AclKey(directory, file), std::to_string(access));
    return SCARD_MD_OK;
}

MdStatus DeleteFile(CARD_DATA* card, char* directory, char* file, uint32_t)
{
    vsc::VirtualCardStore* store = Store(card);
    if (!store)
        return SCARD_MD_E_INVALID_PARAMETER;
    if (!store->DeleteFile(directory, file))
        return SCARD_MD_E_FILE_NOT_FOUND;
    // Overwrites the old access number, so that it does not stay behind under the name of a
    // deleted file.
    store->SetSetting(AclKey(directory, file), "0");
    return SCARD_MD_OK;
}

MdStatus CreateDirectory(CARD_DATA* card, char* directory, uint32_t)
{
    vsc::VirtualCardStore* store = Store(card);
    if (!store)
        return SCARD_MD_E_INVALID_PARAMETER;
    return store->CreateDirectory(directory) ? SCARD_MD_OK : SCARD_MD_E_INVALID_PARAMETER;
}

MdStatus GetContainerInfo(CARD_DATA* card, uint8_t index, uint32_t, CONTAINER_INFO* info)
{
    vsc::VirtualCardStore* store = Store(card);
    if (!store || !info)
        return SCARD_MD_E_INVALID_PARAMETER;
    vsc::Bytes exchange, signature;
    // Key spec 1 fills the key exchange fields and 2 the signature fields. One of them is enough
    // for the container to exist; the absent one is reported as null with size 0.
    const bool hasExchange = store->PublicKeyBlob(index, 1, exchange);
    const bool hasSignature = store->PublicKeyBlob(index, 2, signature);
    if (!hasExchange && !hasSignature)
        return SCARD_MD_E_NO_KEY_CONTAINER;
    info->dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    info->pbKeyExPublicKey = hasExchange ? Hand(card, exchange) : nullptr;
    info->cbKeyExPublicKey = hasExchange ? static_cast<uint32_t>(exchange.size()) : 0;
    info->pbSigPublicKey = hasSignature ? Hand(card, signature) : nullptr;
    info->cbSigPublicKey = hasSignature ? static_cast<uint32_t>(signature.size()) : 0;
    return SCARD_MD_OK;
}

// Copies a fixed-size property value out. The needed size is set before the buffer is tested, so a
// caller can pass null data to learn it and then call again.
template <typename T> MdStatus Answer(const T& value, uint8_t* data, uint32_t size, uint32_t* length)
{
    if (length)
        *length = sizeof value;
    if (!data || size < sizeof value)
        return SCARD_MD_E_INSUFFICIENT_BUFFER;
    std::memcpy(data, &value, sizeof value);
    return SCARD_MD_OK;
}

MdStatus GetProperty(CARD_DATA* card, const char16_t* property, uint8_t* data, uint32_t size,
                     uint32_t* length, uint32_t)
{
    vsc::VirtualCardStore* store = Store(card);
    if (!store || !property)
        return SCARD_MD_E_INVALID_PARAMETER;
    const std::string name = Property(property);
    if (name == "Card Identifier")
    {
        // The wrapper lets the 16 bytes pass through Answer as a single value.
        struct
        {
            uint8_t bytes[16];
        } identifier{};
        if (!store->Identifier(identifier.bytes))
            return SCARD_MD_E_FILE_NOT_FOUND;
        return Answer(identifier, data, size, length);
    }
    if (name == "Free Space")
    {
        vsc::Bytes map;
        store->ReadFile("mscp", "cmapfile", map);
        // Records with a key size in use.
        uint32_t used = 0;
        // Walks records of 86 bytes whose last four bytes hold the key sizes, and leaves out an
        // incomplete record at the end. With 3 records in use, 12 - 3 = 9 containers are reported
        // free.
        for (size_t at = 0; at + 86 <= map.size(); at += 86)
            used += (map[at + 82] | map[at + 83] | map[at + 84] | map[at + 85]) != 0;
        const uint32_t most = kMaxContainers;
        const CARD_FREE_SPACE_INFO space{CARD_FREE_SPACE_INFO_CURRENT_VERSION, 32768,
                                         used < most ? most - used : 0, most};
        return Answer(space, data, size, length);
    }
    if (name == "Key Sizes")
    {
        // Smallest, default and largest size, then the step between sizes: 1024 and 2048 bits, the
        // same two that CreateContainer accepts.
        const CARD_KEY_SIZES sizes{CARD_KEY_SIZES_CURRENT_VERSION, 1024, 2048, 2048, 1024};
        return Answer(sizes, data, size, length);
    }
    return SCARD_MD_E_INVALID_PARAMETER;
}

MdStatus SetProperty(CARD_DATA* card, const char16_t* property, uint8_t* data, uint32_t length, uint32_t)
{
    vsc::VirtualCardStore* store = Store(card);
    if (!store || !property || !data)
        return SCARD_MD_E_INVALID_PARAMETER;
    // The identifier is the one property that can be set, and only with all of its 16 bytes.
    if (Property(property) != "Card Identifier" || length != 16)
        return SCARD_MD_E_INVALID_PARAMETER;
    const std::string hex = vsc::HexText(data, length);
    return store->SetSetting("identifier", hex) ? SCARD_MD_OK : SCARD_MD_E_WRITE_TOO_MANY;
}

} // namespace

// Exported with C linkage so that a loader can find it by its plain name; the other card functions
// are reached through the pointers it fills in.
extern "C" __attribute__((visibility("default"))) MdStatus CardAcquireContext(CARD_DATA* card, uint32_t flags)
{
    // The allocator is tested here once because Hand calls it without a test of its own.
    if (!card || flags || card->dwVersion < CARD_DATA_VERSION_SEVEN || !card->pwszCardName ||
        !card->pfnCspAlloc || !card->pfnCspFree)
        return SCARD_MD_E_INVALID_PARAMETER;
    std::string folder;
    // A card name without a folder in the registry is not a virtual card, which is answered as
    // unsupported.
    if (!SmartCardRegistryText(std::string(kSmartCardsKey) + "\\" + Narrow(card->pwszCardName),
                               "VirtualCardFolder", folder, 1024) ||
        folder.empty())
        return SCARD_MD_E_UNSUPPORTED_FEATURE;
    // Made after the last check that can refuse the card, so a refused call leaves nothing to
    // free. The card data owns it until pfnCardDeleteContext is called.
    card->pvVendorSpecific = new CardContext(folder);
    card->pfnCardDeleteContext = DeleteContext;
    card->pfnCardReadFile = ReadFile;
    card->pfnCardWriteFile = WriteFile;
    card->pfnCardCreateFile = CreateFile;
    card->pfnCardDeleteFile = DeleteFile;
    card->pfnCardCreateDirectory = CreateDirectory;
    card->pfnCardGetContainerInfo = GetContainerInfo;
    card->pfnCardGetProperty = GetProperty;
    card->pfnCardSetProperty = SetProperty;
    card->pfnCardAuthenticateEx = AuthenticateEx;
    card->pfnCardGetChallenge = GetChallenge;
    card->pfnCardAuthenticateChallenge = AuthenticateChallenge;
    card->pfnCardDeauthenticateEx = DeauthenticateEx;
    card->pfnCardChangeAuthenticatorEx = ChangeAuthenticatorEx;
    card->pfnCardChangeAuthenticator = ChangeAuthenticator;
    card->pfnCardUnblockPin = UnblockPin;
    card->pfnCardSignData = SignData;
    card->pfnCardRSADecrypt = RsaDecrypt;
    card->pfnCardCreateContainer = CreateContainer;
    card->pfnCardDeleteContainer = DeleteContainer;
    return SCARD_MD_OK;
}
