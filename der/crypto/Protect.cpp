/*
 * Derives key material from a name, the product prefix and a salt, and uses it to encipher or
 * recover data in place. Text goes through HelperProtectString, which pads it and converts it to
 * or from Base64, then HelperProtectBuffer, which derives an IV and a key, and last the triple DES
 * CBC loop. The derivation takes its salt from process-wide pieces that GetPieces fills on first
 * use and shares under a lock. Both sides must therefore agree on name, prefix, salt and IV name,
 * or recovery does not give the text back.
 */
#include "der/crypto/Protect.h"

#include "der/crypto/Des.h"
#include "der/crypto/Hmac.h"
#include "der/crypto/ProtectSettingRows.h"
#include "der/crypto/Sha256.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CConfigFile.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/Encoding.h"
#include "foundation/helper/HelperSeams.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace
{

// The texts used when the configuration names none.  Data protected with
// them must stay readable, so they never change.
constexpr const char* kDefaultSalt = protect_settings::kSalt.text;
constexpr const char* kDefaultIvName = protect_settings::kIvName.text;
constexpr size_t kPieceSize = 64; // texts of at most 63 characters
// The largest setting, 63 characters, plus its terminating zero just fills the 64 bytes.
static_assert(protect_settings::kSalt.maximum < static_cast<int64_t>(kPieceSize) &&
                  protect_settings::kIvName.maximum < static_cast<int64_t>(kPieceSize),
              "a setting fits its piece");

// What a derivation needs besides the caller's name: read once per process.
struct ProtectPieces
{
    // Settings and installation value have separate flags because a caller that does not want the
    // value can fill the settings first. valueFetched with hasValue false means the source was
    // asked and gave nothing, so it is not asked again.
    bool settingsRead = false;
    bool valueFetched = false;
    bool hasValue = false;
    char value[kPieceSize] = {}; // the installation value
    char salt[kPieceSize] = {};
    char ivName[kPieceSize] = {};

    // Zeroes the flags along with the texts, so a wiped object looks like one that was never
    // filled.
    void Wipe() { SecureWipe(this, sizeof *this); }
};

// Guards g_pieces only and is held just for checking and copying. g_source is atomic because it is
// read outside this lock.
std::mutex g_piecesLock;
ProtectPieces g_pieces;
std::atomic<HelperInstallationValueSource> g_source{nullptr};
// Set while this thread reads the settings: a derivation that the reading
// itself needs works with the defaults instead of asking again.
thread_local bool t_reading = false;

// out must have kPieceSize bytes, as its size is not passed; GetPieces puts the default there
// beforehand.
void ReadSetting(const CSettingsReader& reader, const SettingRow& row, char* out)
{
    reader.Text(row, out, kPieceSize);
}

// Leaves pieces untouched when there is no source, the source returns false, or the text is empty;
// the derivation then falls back to the salt setting.
void FetchInstallationValue(ProtectPieces& pieces)
{
    const HelperInstallationValueSource source = g_source.load();
    if (!source)
        return;
    char buffer[kPieceSize] = {};
    if (source(ProductIdentityName(PRODUCT_VAR_GUID), buffer, sizeof buffer))
    {
        // Terminates the text even if the source filled all 64 bytes, since the derivation runs
        // strlen over it.
        buffer[kPieceSize - 1] = 0;
        if (buffer[0])
        {
            memcpy(pieces.value, buffer, sizeof buffer);
            pieces.hasValue = true;
        }
    }
    SecureWipe(buffer, sizeof buffer);
}

// A copy of the pieces, reading the settings and (when wanted) fetching the
// installation value first when this process has not done so yet.  The
// reading runs outside the lock: it opens the configuration, which may need
// the protection itself.
void GetPieces(bool wantValue, ProtectPieces& copy)
{
    {
        std::lock_guard<std::mutex> hold(g_piecesLock);
        if (g_pieces.settingsRead && (!wantValue || g_pieces.valueFetched))
        {
            copy = g_pieces;
            return;
        }
    }
    ProtectPieces fresh;
    memcpy(fresh.salt, kDefaultSalt, std::strlen(kDefaultSalt) + 1);
    memcpy(fresh.ivName, kDefaultIvName, std::strlen(kDefaultIvName) + 1);
    // A nested call gets the bare defaults and no installation value, and returns before
    // publishing, so these stand-by texts never reach g_pieces.
    if (t_reading)
    {
        copy = fresh;
        return;
    }
    t_reading = true;
    try
    {
        CConfig config;
        const CSettingsReader reader(config.OpenGlobal(0) == CKR_OK ? &config : nullptr);
        ReadSetting(reader, protect_settings::kSalt, fresh.salt);
        ReadSetting(reader, protect_settings::kIvName, fresh.ivName);
        if (wantValue)
            FetchInstallationValue(fresh);
    }
    catch (...)
    {
        // What could not be read keeps its default.
    }
    // Reached after an exception too; left set, the flag would hold this thread to the defaults
    // whenever the shared pieces are incomplete.
    t_reading = false;
    std::lock_guard<std::mutex> hold(g_piecesLock);
    // Several threads may have been reading at once. The first to arrive here publishes, and the
    // others drop their own reading and copy the shared one, so all go on with the same salt and
    // IV name.
    if (!g_pieces.settingsRead)
    {
        memcpy(g_pieces.salt, fresh.salt, kPieceSize);
        memcpy(g_pieces.ivName, fresh.ivName, kPieceSize);
        g_pieces.settingsRead = true;
    }
    if (wantValue && !g_pieces.valueFetched)
    {
        memcpy(g_pieces.value, fresh.value, kPieceSize);
        g_pieces.hasValue = fresh.hasValue;
        g_pieces.valueFetched = true;
    }
    copy = g_pieces;
    fresh.Wipe();
}

bool EdbProtector(bool protect, const char* nameText, char* text, size_t size)
{
    return HelperProtectString(protect, nameText, text, size);
}

} // namespace

CK_RV HelperTripleDesCbc(uint8_t* data, size_t length, const uint8_t* key, size_t keyLength, bool encrypt,
                         uint8_t* iv)
{
    return HelperTripleDesCbc(data, length, key, keyLength, encrypt, true, iv);
}

CK_RV HelperTripleDesCbc(uint8_t* data, size_t length, const uint8_t* key, size_t keyLength, bool encrypt,
                         bool chain, uint8_t* iv)
{
    // A length of 0 passes even with null data, and the loop below then does nothing.
    if (length % 8 != 0 || (length && !data))
    {
        TraceWrite("Card - Bad data, not multiple of 8 bytes");
        return CKR_DEVICE_ERROR;
    }
    if (!key || (keyLength != 8 && keyLength != 16 && keyLength != 24))
    {
        TraceWrite("Card - Bad key, not 8, 16 or 24 bytes");
        return CKR_DEVICE_ERROR;
    }
    DesKeySchedule k1, k2, k3;
    if (keyLength == 8)
        DesSetKey(k1, key);
    else
        Des3SetKey(k1, k2, k3, key, keyLength);
    const unsigned flags = encrypt ? 0 : kCipherDecrypt;
    auto cipher = [&](uint8_t* block)
    {
        if (keyLength == 8)
            DesCrypt(kDesFullBlock | flags, block, block, k1);
        else
            Des3CryptBlock(k1, k2, k3, flags, block, block);
    };
    // Stays zero when iv is null, which is then the starting value of the chain.
    uint8_t chaining[8] = {};
    if (chain && iv)
        memcpy(chaining, iv, 8);
    for (size_t at = 0; at < length; at += 8)
    {
        uint8_t* block = data + at;
        if (!chain)
            cipher(block);
        else if (encrypt)
        {
            for (int i = 0; i < 8; ++i)
                block[i] ^= chaining[i];
            cipher(block);
            memcpy(chaining, block, 8);
        }
        else
        {
            // The cipher works in place, so the ciphertext block is saved first: it is the
            // chaining value for the next block.
            uint8_t input[8];
            memcpy(input, block, 8);
            cipher(block);
            for (int i = 0; i < 8; ++i)
                block[i] ^= chaining[i];
            memcpy(chaining, input, 8);
        }
    }
    // Hands back the last ciphertext block, so a following call continues the chain; with length 0
    // the caller's iv keeps its value.
    if (chain && iv)
        memcpy(iv, chaining, 8);
    SecureWipe(chaining, sizeof chaining);
    return CKR_OK;
}

bool HelperProtectDeriveKey(const void* name, size_t nameLength, uint8_t* out, size_t length,
                            bool useInstallationValue)
{
    if (!name)
        nameLength = 0;
    if (!out)
        length = 0;
    // Comes before GetPieces and the prefix, both of which depend on the product identity.
    ProductIdentityInit();
    ProtectPieces pieces;
    GetPieces(useInstallationValue, pieces);
    // salt points into pieces, so pieces may be wiped only after both digests are finished.
    const char* salt = useInstallationValue && pieces.hasValue ? pieces.value : pieces.salt;
    const size_t saltLength = strlen(salt);
    const char* prefix = ProductIdentityPrefix();
    const size_t prefixLength = strlen(prefix);

    // H1 over name, prefix, salt; H2 over salt, prefix, name.
    uint8_t h1[32], h2[32];
    Sha256State state;
    Sha256Init(state);
    Sha256Update(state, name, nameLength);
    Sha256Update(state, prefix, prefixLength);
    Sha256Update(state, salt, saltLength);
    Sha256Final(state, h1);
    Sha256Init(state);
    Sha256Update(state, salt, saltLength);
    Sha256Update(state, prefix, prefixLength);
    Sha256Update(state, name, nameLength);
    Sha256Final(state, h2);
    pieces.Wipe();

    // T(i) = HMAC-SHA-256 under H2 over T(i-1), T(0) = H1; out = T(1) T(2) ...
    uint8_t previous[32], next[32];
    memcpy(previous, h1, sizeof previous);
    // Each round yields 32 bytes and the last is cut to fit: a length of 40 takes 32 and then 8,
    // while an 8-byte IV or a 24-byte key needs one round. A null out has set length to 0, so no
    // round runs.
    for (size_t done = 0; done < length;)
    {
        HmacSha256(previous, sizeof previous, h2, sizeof h2, next);
        const size_t take = std::min(length - done, sizeof next);
        memcpy(out + done, next, take);
        done += take;
        memcpy(previous, next, sizeof previous);
    }
    SecureWipe(h1, sizeof h1);
    SecureWipe(h2, sizeof h2);
    SecureWipe(previous, sizeof previous);
    SecureWipe(next, sizeof next);
    return true;
}

bool HelperProtectBuffer(bool encrypt, const void* name, size_t nameLength, uint8_t* data, size_t size,
                         bool useInstallationValue)
{
    // Tested before data, so an empty buffer succeeds even with a null pointer.
    if (size == 0)
        return true;
    if (!data || size < 8 || size % 8 != 0)
        return false;
    ProtectPieces pieces;
    // Only the IV name is needed here; the derivations below fetch the installation value
    // themselves when it is wanted.
    GetPieces(false, pieces);
    uint8_t iv[8], key[24];
    // The IV comes from the configured IV name and not from the caller's name, but it uses the
    // same salt choice as the key. Recovery must pass the same useInstallationValue as protection
    // did.
    HelperProtectDeriveKey(pieces.ivName, strlen(pieces.ivName), iv, sizeof iv, useInstallationValue);
    pieces.Wipe();
    HelperProtectDeriveKey(name, nameLength, key, sizeof key, useInstallationValue);
    const bool done = HelperTripleDesCbc(data, size, key, sizeof key, encrypt, iv) == CKR_OK;
    SecureWipe(key, sizeof key);
    SecureWipe(iv, sizeof iv);
    return done;
}

bool HelperProtectString(bool encrypt, const char* name, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    // strnlen returns size when no zero byte lies within the buffer, which the next test turns
    // into a refusal.
    const size_t length = strnlen(buffer, size);
    if (length == size)
        return false; // not a terminated text
    if (!name)
        name = "";
    const size_t nameLength = strlen(name);

    if (encrypt)
    {
        // Always at least one zero byte of padding, so the text's end is
        // found again after recovery.
        const size_t blockSize = (length + 8) / 8 * 8;
        uint8_t* block = static_cast<uint8_t*>(calloc(blockSize, 1));
        if (!block)
            return false;
        memcpy(block, buffer, length);
        char* text = nullptr;
        int64_t textLength = -1;
        if (HelperProtectBuffer(true, name, nameLength, block, blockSize, true))
            textLength = Base64EncodeAlloc(&text, block, blockSize);
        SecureWipe(block, blockSize);
        free(block);
        // Strictly less than size, because the terminating zero is copied too. On failure the
        // buffer still holds the plain text.
        const bool fits = textLength > 0 && static_cast<size_t>(textLength) < size;
        if (fits)
            memcpy(buffer, text, static_cast<size_t>(textLength) + 1);
        free(text);
        return fits;
    }

    char* block = static_cast<char*>(malloc(length + 1));
    if (!block)
        return false;
    const int64_t count = Base64DecodeString(&block, buffer, length);
    if (count < 0)
        return false; // the block is gone already
    size_t plain = static_cast<size_t>(count);
    bool fits = false;
    if (HelperProtectBuffer(false, name, nameLength, reinterpret_cast<uint8_t*>(block), plain, true))
    {
        // Strips the zero padding added on protection. A text that was empty ends with plain at 0
        // and is reported as false.
        while (plain && block[plain - 1] == 0)
            --plain;
        fits = plain > 0 && plain < size;
        if (fits)
        {
            memcpy(buffer, block, plain);
            buffer[plain] = 0;
        }
    }
    SecureWipe(block, length + 1);
    free(block);
    return fits;
}

void HelperProtectSetInstallationSource(HelperInstallationValueSource source)
{
    // The new source is stored before the flags are cleared, so a derivation that finds
    // valueFetched false asks the new one. The salt and IV name already read are kept.
    g_source.store(source);
    std::lock_guard<std::mutex> hold(g_piecesLock);
    SecureWipe(g_pieces.value, sizeof g_pieces.value);
    g_pieces.hasValue = false;
    g_pieces.valueFetched = false;
}

// Drops settings and installation value alike but leaves the installed source in place, so it is
// asked again.
void HelperProtectReload()
{
    std::lock_guard<std::mutex> hold(g_piecesLock);
    g_pieces.Wipe();
    g_pieces = ProtectPieces();
}

void HelperProtectInstall()
{
    ConfigFileSetProtector(EdbProtector);
}
