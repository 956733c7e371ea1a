// The single-sign-on server's execution of one request: the command's
// argument block read with every offset and length checked against the
// area, the module's entry called with pointers into the block, and the
// answer written back into the same bytes.
#include "client/CWrapperPkcs11.h"
#include "client/SsoState.h"

#include "foundation/trace/Trace.h"
#include "pkcs11/types/Pkcs11Names.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

uint64_t Sum(uint64_t a, uint64_t b)
{
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? ~0ull : sum;
}

// The argument block as the server reads it: every offset and length is
// checked against the area before anything is handed to the module.
class BlockView
{
public:
    explicit BlockView(uint8_t* base) : m_base(base) {}
    bool Bad() const { return m_bad; }
    uint64_t Word(uint64_t offset) { return Fits(offset, 8) ? SsoGetWord(m_base + offset) : 0; }
    void Put(uint64_t offset, uint64_t value)
    {
        if (Fits(offset, 8))
            SsoPutWord(m_base + offset, value);
    }
    uint8_t* Bytes(uint64_t offset, uint64_t length)
    {
        return Fits(offset, length) ? m_base + offset : nullptr;
    }
    // The output room of a len word: none when the word says no buffer.
    uint8_t* Room(uint64_t offset, uint64_t lengthWord)
    {
        if (lengthWord & kSsoNoBuffer)
            return nullptr;
        uint8_t* room = Bytes(offset, lengthWord);
        return room ? room : m_base; // a bad block is refused before any call
    }
    // A NUL-terminated text of at most most characters; *length receives
    // its length with the NUL.
    const char* Text(uint64_t offset, size_t most, uint64_t* length = nullptr)
    {
        if (!Fits(offset, 1))
            return "";
        const size_t room = std::min<uint64_t>(most + 1, kSsoBlockMost - offset);
        const void* end = std::memchr(m_base + offset, 0, room);
        if (!end)
        {
            m_bad = true;
            return "";
        }
        if (length)
            *length = static_cast<const uint8_t*>(end) - (m_base + offset) + 1;
        return reinterpret_cast<const char*>(m_base + offset);
    }
    uint8_t* Base() { return m_base; }
    void Fail() { m_bad = true; }

private:
    bool Fits(uint64_t offset, uint64_t length)
    {
        if (offset > kSsoBlockMost || length > kSsoBlockMost - offset)
        {
            m_bad = true;
            return false;
        }
        return true;
    }
    uint8_t* m_base;
    bool m_bad = false;
};

// A list of words at an offset (slot ids, mechanism types, handles), read
// and written through an aligned copy.
std::vector<CK_ULONG> Words(BlockView& view, uint64_t offset, uint64_t count)
{
    if (count > kSsoBlockMost / 8 || !view.Bytes(offset, count * 8))
        return {};
    std::vector<CK_ULONG> words(count);
    for (uint64_t i = 0; i < count; ++i)
        words[i] = view.Word(offset + i * 8);
    return words;
}
void PutWords(BlockView& view, uint64_t offset, const CK_ULONG* words, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
        view.Put(offset + i * 8, words[i]);
}

// The label of C_InitToken: 32 characters padded with blanks.
void PadLabel(const char* text, CK_UTF8CHAR* label)
{
    std::memset(label, ' ', 32);
    std::memcpy(label, text, std::min<size_t>(std::strlen(text), 32));
}

std::string TrimmedLabel(const char* text)
{
    std::string label(text, std::min<size_t>(std::strlen(text), 32));
    while (!label.empty() && label.back() == ' ')
        label.pop_back();
    return label;
}

} // namespace

CK_RV CWrapperPkcs11::SsoReceive(uint64_t command, uint8_t* block)
{
    TraceWrite("WrapperPkcs11 - Receive command %d ...", static_cast<int>(command));
    const Pkcs11ExtendedFunctionList* t = m_table.load(std::memory_order_acquire);
    BlockView b(block);
    CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
    // Calls an entry when the block was sound: 19 for a bad block, 84 for
    // an entry the module lacks.
    auto call = [&](auto entry, auto... args) -> CK_RV
    {
        if (b.Bad())
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (!t || !entry)
            return CKR_FUNCTION_NOT_SUPPORTED;
        return entry(args...);
    };
    // A mechanism at an offset; *after receives the offset behind it.
    CK_MECHANISM mechanism{};
    SsoMechanismParams params{};
    auto readMechanism = [&](uint64_t offset, uint64_t* after)
    {
        size_t consumed = 0;
        if (offset > kSsoBlockMost || SsoMechanismFromBlock(block + offset, kSsoBlockMost - offset,
                                                            &mechanism, &params, &consumed) != CKR_OK)
        {
            b.Fail();
            *after = ~0ull;
            return;
        }
        *after = offset + consumed;
    };
    CK_ATTRIBUTE first[kSsoTemplateMost], second[kSsoTemplateMost];
    CK_ULONG firstCount = 0, secondCount = 0;
    auto readTemplate = [&](uint64_t offset, uint64_t size, CK_ATTRIBUTE* attributes, CK_ULONG* count)
    {
        uint8_t* bytes = b.Bytes(offset, size);
        if (!bytes || SsoTemplateFromBlock(bytes, size, attributes, count) != CKR_OK)
            b.Fail();
    };
    if (!t)
        rv = CKR_GENERAL_ERROR;
    else
        switch (command)
        {
        case kSsoInitialize:
        {
            const uint64_t version = b.Word(0), client = b.Word(8);
            const char* path = b.Text(16, 259);
            if (b.Bad())
                rv = CKR_ATTRIBUTE_VALUE_INVALID;
            else if (version != kSsoProtocolVersion)
            {
                TraceWrite("WrapperPkcs11 - Bad protocol version");
                rv = CKR_FUNCTION_FAILED;
            }
            else if ((rv = call(t->C_Initialize, nullptr)) == CKR_OK && client)
            {
                SsoOpenEventMap(true, client);
                SsoUpdateProcess(client, true, path, nullptr);
                SsoUpdateSoftTokens(client, path);
            }
            break;
        }
        case kSsoFinalize:
        {
            const uint64_t client = b.Word(0);
            if ((rv = call(t->C_Finalize, nullptr)) == CKR_OK && client)
            {
                SsoCloseEventMap(client);
                SsoUpdateSoftTokens(client, nullptr);
                SsoUpdateProcess(client, false, nullptr, nullptr);
            }
            break;
        }
        case kSsoReinitialize:
        {
            const uint64_t slot = b.Word(0), client = b.Word(8);
            const char* path = b.Text(16, 259);
            if ((rv = call(t->C_Reinitialize, slot)) == CKR_OK && client)
            {
                SsoUpdateSoftTokens(client, nullptr);
                SsoUpdateProcess(client, true, path, nullptr);
                SsoUpdateSoftTokens(client, path);
            }
            break;
        }
        case kSsoGetInfo:
            rv = call(t->C_GetInfo, reinterpret_cast<CK_INFO_PTR>(b.Bytes(0, sizeof(CK_INFO))));
            break;
        case kSsoGetSlotList:
        {
            const uint64_t client = b.Word(0);
            const uint8_t* present = b.Bytes(8, 1);
            std::vector<CK_ULONG> slots = Words(b, 17, b.Word(9));
            if (slots.empty() && b.Word(9))
                b.Fail();
            CK_ULONG count = 0;
            if ((rv = call(t->C_GetSlotList, present ? *present : 0, nullptr, &count)) != CKR_OK)
                break;
            count = slots.size();
            rv = call(t->C_GetSlotList, present ? *present : 0, slots.data(), &count);
            if (rv == CKR_OK)
                SsoFilterSlots(client, slots.data(), &count);
            b.Put(9, count);
            if (rv == CKR_OK)
                PutWords(b, 17, slots.data(), count);
            break;
        }
        case kSsoGetSlotInfo:
            rv = call(t->C_GetSlotInfo, b.Word(0),
                      reinterpret_cast<CK_SLOT_INFO_PTR>(b.Bytes(8, sizeof(CK_SLOT_INFO))));
            break;
        case kSsoGetTokenInfo:
            rv = call(t->C_GetTokenInfo, b.Word(0),
                      reinterpret_cast<CK_TOKEN_INFO_PTR>(b.Bytes(8, sizeof(CK_TOKEN_INFO))));
            break;
        case kSsoGetMechanismList:
        {
            std::vector<CK_ULONG> types = Words(b, 16, b.Word(8));
            if (types.empty() && b.Word(8))
                b.Fail();
            CK_ULONG count = types.size();
            rv = call(t->C_GetMechanismList, b.Word(0), types.data(), &count);
            b.Put(8, count);
            if (rv == CKR_OK)
                PutWords(b, 16, types.data(), count);
            break;
        }
        case kSsoGetMechanismInfo:
            rv = call(t->C_GetMechanismInfo, b.Word(0), b.Word(8),
                      reinterpret_cast<CK_MECHANISM_INFO_PTR>(b.Bytes(16, sizeof(CK_MECHANISM_INFO))));
            break;
        case kSsoInitToken:
        {
            const uint64_t slot = b.Word(0), n = b.Word(8);
            uint8_t* pin = b.Bytes(16, n);
            uint64_t labelLength = 0;
            const char* text = b.Text(Sum(16, n), 32, &labelLength);
            const uint64_t client = b.Word(Sum(Sum(16, n), labelLength));
            if (b.Bad())
            {
                rv = CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            }
            // The section the token initialisation wrote for this label, as
            // the module reads it.
            const std::string section = "SmartCardProfile " + TrimmedLabel(text);
            CK_UTF8CHAR label[32];
            PadLabel(text, label);
            SsoUpdateProcess(client, true, nullptr, section.c_str());
            rv = call(t->C_InitToken, slot, pin, n, label);
            SsoUpdateProcess(client, false, nullptr, section.c_str());
            break;
        }
        case kSsoResetToken:
        {
            const uint64_t slot = b.Word(0), n = b.Word(8);
            uint8_t* pin = b.Bytes(16, n);
            const uint64_t client = b.Word(Sum(16, n));
            if (b.Bad())
            {
                rv = CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            }
            SsoUpdateProcess(client, true, nullptr, "Reset");
            rv = call(t->C_ResetToken, slot, pin, n);
            SsoUpdateProcess(client, false, nullptr, "Reset");
            break;
        }
        case kSsoInitPIN:
            rv = call(t->C_InitPIN, b.Word(0), b.Bytes(16, b.Word(8)), b.Word(8));
            break;
        case kSsoSetPIN:
        case kSsoUnlockPIN:
        {
            const uint64_t a = b.Word(8);
            uint8_t* oldPin = b.Bytes(16, a);
            const uint64_t n = b.Word(Sum(16, a));
            uint8_t* newPin = b.Bytes(Sum(24, a), n);
            rv = command == kSsoSetPIN ? call(t->C_SetPIN, b.Word(0), oldPin, a, newPin, n)
                                       : call(t->C_UnlockPIN, b.Word(0), oldPin, a, newPin, n);
            break;
        }
        case kSsoSetPINEx:
        {
            const uint64_t a = b.Word(16);
            uint8_t* oldPin = b.Bytes(24, a);
            const uint64_t n = b.Word(Sum(24, a));
            uint8_t* newPin = b.Bytes(Sum(32, a), n);
            rv = call(t->C_SetPINEx, b.Word(0), b.Word(8), oldPin, a, newPin, n);
            break;
        }
        case kSsoOpenSession:
        {
            CK_SESSION_HANDLE session = 0;
            b.Bytes(16, 8);
            rv = call(t->C_OpenSession, b.Word(0), b.Word(8), nullptr, nullptr, &session);
            if (rv == CKR_OK)
                b.Put(16, session);
            break;
        }
        case kSsoCloseSession:
            rv = call(t->C_CloseSession, b.Word(0));
            break;
        case kSsoCloseAllSessions:
            rv = call(t->C_CloseAllSessions, b.Word(0));
            break;
        case kSsoGetSessionInfo:
            rv = call(t->C_GetSessionInfo, b.Word(0),
                      reinterpret_cast<CK_SESSION_INFO_PTR>(b.Bytes(8, sizeof(CK_SESSION_INFO))));
            break;
        case kSsoLogin:
            rv = call(t->C_Login, b.Word(0), b.Word(8), b.Bytes(24, b.Word(16)), b.Word(16));
            break;
        case kSsoLogout:
            rv = call(t->C_Logout, b.Word(0));
            break;
        case kSsoCreateObject:
        {
            const uint64_t s = b.Word(8);
            readTemplate(16, s, first, &firstCount);
            CK_OBJECT_HANDLE object = 0;
            b.Bytes(Sum(16, s), 8);
            if ((rv = call(t->C_CreateObject, b.Word(0), first, firstCount, &object)) == CKR_OK)
                b.Put(16 + s, object);
            break;
        }
        case kSsoCopyObject:
        {
            const uint64_t s = b.Word(16);
            readTemplate(24, s, first, &firstCount);
            CK_OBJECT_HANDLE object = 0;
            b.Bytes(Sum(24, s), 8);
            if ((rv = call(t->C_CopyObject, b.Word(0), b.Word(8), first, firstCount, &object)) == CKR_OK)
                b.Put(24 + s, object);
            break;
        }
        case kSsoDestroyObject:
            rv = call(t->C_DestroyObject, b.Word(0), b.Word(8));
            break;
        case kSsoGetObjectSize:
        {
            CK_ULONG size = 0;
            b.Bytes(16, 8);
            if ((rv = call(t->C_GetObjectSize, b.Word(0), b.Word(8), &size)) == CKR_OK)
                b.Put(16, size);
            break;
        }
        case kSsoGetAttributeValue:
        {
            const uint64_t s = b.Word(16);
            readTemplate(24, s, first, &firstCount);
            rv = call(t->C_GetAttributeValue, b.Word(0), b.Word(8), first, firstCount);
            if (b.Bad())
                break;
            // The values lie in the block already; the entries are written
            // again with the module's lengths through a copy, as they may
            // move forward.
            std::vector<uint8_t> answer(s);
            size_t written = 0;
            if (SsoTemplateToBlock(first, firstCount, answer.data(), answer.size(), &written) != CKR_OK)
            {
                if (rv == CKR_OK)
                    rv = CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            }
            std::memcpy(block + 24, answer.data(), written);
            b.Put(16, written);
            break;
        }
        case kSsoSetAttributeValue:
            readTemplate(24, b.Word(16), first, &firstCount);
            rv = call(t->C_SetAttributeValue, b.Word(0), b.Word(8), first, firstCount);
            break;
        case kSsoFindObjectsInit:
            readTemplate(16, b.Word(8), first, &firstCount);
            rv = call(t->C_FindObjectsInit, b.Word(0), first, firstCount);
            break;
        case kSsoFindObjects:
        {
            std::vector<CK_ULONG> handles = Words(b, 16, b.Word(8));
            if (handles.empty() && b.Word(8))
                b.Fail();
            CK_ULONG found = 0;
            if ((rv = call(t->C_FindObjects, b.Word(0), handles.data(), handles.size(), &found)) == CKR_OK)
            {
                found = std::min<CK_ULONG>(found, handles.size());
                b.Put(8, found);
                PutWords(b, 16, handles.data(), found);
            }
            break;
        }
        case kSsoFindObjectsFinal:
            rv = call(t->C_FindObjectsFinal, b.Word(0));
            break;
        case kSsoEncryptInit:
        case kSsoDecryptInit:
        case kSsoSignInit:
        case kSsoVerifyInit:
        case kSsoSignRecoverInit:
        case kSsoVerifyRecoverInit:
        {
            uint64_t after = 0;
            readMechanism(8, &after);
            const uint64_t key = b.Word(after);
            const CK_SESSION_HANDLE session = b.Word(0);
            switch (command)
            {
            case kSsoEncryptInit:
                rv = call(t->C_EncryptInit, session, &mechanism, key);
                break;
            case kSsoDecryptInit:
                rv = call(t->C_DecryptInit, session, &mechanism, key);
                break;
            case kSsoSignInit:
                rv = call(t->C_SignInit, session, &mechanism, key);
                break;
            case kSsoVerifyInit:
                rv = call(t->C_VerifyInit, session, &mechanism, key);
                break;
            case kSsoSignRecoverInit:
                rv = call(t->C_SignRecoverInit, session, &mechanism, key);
                break;
            default:
                rv = call(t->C_VerifyRecoverInit, session, &mechanism, key);
                break;
            }
            break;
        }
        case kSsoDigestInit:
        {
            uint64_t after = 0;
            readMechanism(8, &after);
            rv = call(t->C_DigestInit, b.Word(0), &mechanism);
            break;
        }
        case kSsoEncrypt:
        case kSsoEncryptUpdate:
        case kSsoDecrypt:
        case kSsoDecryptUpdate:
        case kSsoDigest:
        case kSsoSign:
        case kSsoSignRecover:
        case kSsoVerifyRecover:
        {
            const CK_SESSION_HANDLE session = b.Word(0);
            const uint64_t n = b.Word(8);
            uint8_t* in = b.Bytes(16, n);
            const uint64_t lengthAt = Sum(16, n);
            CK_ULONG length = b.Word(lengthAt);
            uint8_t* out = b.Room(Sum(lengthAt, 8), length);
            switch (command)
            {
            case kSsoEncrypt:
                rv = call(t->C_Encrypt, session, in, n, out, &length);
                break;
            case kSsoEncryptUpdate:
                rv = call(t->C_EncryptUpdate, session, in, n, out, &length);
                break;
            case kSsoDecrypt:
                rv = call(t->C_Decrypt, session, in, n, out, &length);
                break;
            case kSsoDecryptUpdate:
                rv = call(t->C_DecryptUpdate, session, in, n, out, &length);
                break;
            case kSsoDigest:
                rv = call(t->C_Digest, session, in, n, out, &length);
                break;
            case kSsoSign:
                rv = call(t->C_Sign, session, in, n, out, &length);
                break;
            case kSsoSignRecover:
                rv = call(t->C_SignRecover, session, in, n, out, &length);
                break;
            default:
                rv = call(t->C_VerifyRecover, session, in, n, out, &length);
                break;
            }
            if (!b.Bad())
                b.Put(lengthAt, length);
            break;
        }
        case kSsoEncryptFinal:
        case kSsoDecryptFinal:
        case kSsoDigestFinal:
        case kSsoGenerateChallenge:
        {
            const CK_SESSION_HANDLE session = b.Word(0);
            CK_ULONG length = b.Word(8);
            uint8_t* out = b.Room(16, length);
            switch (command)
            {
            case kSsoEncryptFinal:
                rv = call(t->C_EncryptFinal, session, out, &length);
                break;
            case kSsoDecryptFinal:
                rv = call(t->C_DecryptFinal, session, out, &length);
                break;
            case kSsoDigestFinal:
                rv = call(t->C_DigestFinal, session, out, &length);
                break;
            default:
                rv = call(t->C_GenerateChallenge, session, out, &length);
                break;
            }
            if (!b.Bad())
                b.Put(8, length);
            break;
        }
        case kSsoDigestUpdate:
            rv = call(t->C_DigestUpdate, b.Word(0), b.Bytes(16, b.Word(8)), b.Word(8));
            break;
        case kSsoDigestKey:
            rv = call(t->C_DigestKey, b.Word(0), b.Word(8));
            break;
        case kSsoVerify:
        {
            const uint64_t n = b.Word(8);
            uint8_t* data = b.Bytes(16, n);
            const uint64_t s = b.Word(Sum(16, n));
            rv = call(t->C_Verify, b.Word(0), data, n, b.Bytes(Sum(24, n), s), s);
            break;
        }
        case kSsoGenerateKey:
        {
            uint64_t after = 0;
            readMechanism(8, &after);
            const uint64_t s = b.Word(after);
            readTemplate(Sum(after, 8), s, first, &firstCount);
            const uint64_t handleAt = Sum(Sum(after, 8), s);
            b.Bytes(handleAt, 8);
            CK_OBJECT_HANDLE key = 0;
            if ((rv = call(t->C_GenerateKey, b.Word(0), &mechanism, first, firstCount, &key)) == CKR_OK)
                b.Put(handleAt, key);
            break;
        }
        case kSsoGenerateKeyPair:
        {
            uint64_t after = 0;
            readMechanism(8, &after);
            const uint64_t s1 = b.Word(after);
            readTemplate(Sum(after, 8), s1, first, &firstCount);
            const uint64_t secondAt = Sum(Sum(after, 8), s1);
            const uint64_t s2 = b.Word(secondAt);
            readTemplate(Sum(secondAt, 8), s2, second, &secondCount);
            const uint64_t handlesAt = Sum(Sum(secondAt, 8), s2);
            b.Bytes(handlesAt, 16);
            CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
            if ((rv = call(t->C_GenerateKeyPair, b.Word(0), &mechanism, first, firstCount, second,
                           secondCount, &publicKey, &privateKey)) == CKR_OK)
            {
                b.Put(handlesAt, publicKey);
                b.Put(handlesAt + 8, privateKey);
            }
            break;
        }
        case kSsoWrapKey:
        {
            uint64_t after = 0;
            readMechanism(8, &after);
            const uint64_t wrapping = b.Word(after), key = b.Word(Sum(after, 8));
            const uint64_t lengthAt = Sum(after, 16);
            CK_ULONG length = b.Word(lengthAt);
            uint8_t* out = b.Room(Sum(lengthAt, 8), length);
            rv = call(t->C_WrapKey, b.Word(0), &mechanism, wrapping, key, out, &length);
            if (!b.Bad())
                b.Put(lengthAt, length);
            break;
        }
        case kSsoUnwrapKey:
        {
            uint64_t after = 0;
            readMechanism(8, &after);
            const uint64_t unwrapping = b.Word(after), w = b.Word(Sum(after, 8));
            uint8_t* wrapped = b.Bytes(Sum(after, 16), w);
            const uint64_t sizeAt = Sum(Sum(after, 16), w);
            const uint64_t s = b.Word(sizeAt);
            readTemplate(Sum(sizeAt, 8), s, first, &firstCount);
            const uint64_t handleAt = Sum(Sum(sizeAt, 8), s);
            b.Bytes(handleAt, 8);
            CK_OBJECT_HANDLE key = 0;
            if ((rv = call(t->C_UnwrapKey, b.Word(0), &mechanism, unwrapping, wrapped, w, first, firstCount,
                           &key)) == CKR_OK)
                b.Put(handleAt, key);
            break;
        }
        case kSsoSeedRandom:
            rv = call(t->C_SeedRandom, b.Word(0), b.Bytes(16, b.Word(8)), b.Word(8));
            break;
        case kSsoGenerateRandom:
            rv = call(t->C_GenerateRandom, b.Word(0), b.Bytes(16, b.Word(8)), b.Word(8));
            break;
        case kSsoSetTraceFile:
        {
            const uint64_t length = b.Word(0);
            const char* path = nullptr;
            if (length)
            {
                uint64_t textLength = 0;
                path = b.Text(8, 4095, &textLength);
                if (textLength != length)
                    b.Fail();
            }
            rv = call(t->C_SetTraceFile, path);
            break;
        }
        case kSsoSetTokenTimeout:
            rv = call(t->C_SetTokenTimeout, b.Word(0), b.Word(8));
            break;
        case kSsoSetVariable:
        {
            uint64_t nameLength = 0;
            const char* name = b.Text(0, 4095, &nameLength);
            const char* value = b.Text(nameLength, 65535);
            rv = call(t->C_SetVariable, name, value);
            break;
        }
        default:
            rv = CKR_FUNCTION_NOT_SUPPORTED;
            break;
        }
    TraceWrite("WrapperPkcs11 - Receive command %d ... %s", static_cast<int>(command),
               Pkcs11ReturnCodeName(rv));
    return rv;
}
