// The TPM virtual smart card commands of TpmVirtualCard.h.
#include "pkcs11/tokens/TpmVirtualCard.h"

#include "foundation/helper/CodePage.h"
#include "foundation/helper/CommandLine.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/Encoding.h"
#include "foundation/trace/Trace.h"
#include "foundation/trace/TraceChannel.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/frontend/HelperModule.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// A block of malloc that is wiped and freed at the end of its scope.
struct Secret
{
    char* text = nullptr;
    size_t size = 0;
    // The wipe covers size bytes, so Encode has to set size along with text; freeing alone would
    // leave an encoded key or PIN readable in the heap.
    ~Secret()
    {
        if (text)
        {
            SecureWipe(text, size);
            std::free(text);
        }
    }
};

// A length of 0 succeeds and leaves out.text null, which is how TpmVirtualCardCommandText later
// knows to leave the option out. Any other length must yield a positive count and a block.
bool Encode(const uint8_t* bytes, size_t length, Secret& out)
{
    if (!length)
        return true;
    const int64_t count = Base64EncodeAlloc(&out.text, bytes, length);
    out.size = count > 0 ? static_cast<size_t>(count) : 0;
    return count > 0 && out.text;
}

// A null text and a failed conversion both give an empty string, which TpmVirtualCardManage reads
// as not given.
std::u16string Wide(const char* text)
{
    char16_t* wide = nullptr;
    const int64_t count = text ? MultiByteToWide(CP_UTF8, text, &wide) : 0;
    std::u16string result = wide ? std::u16string(wide, static_cast<size_t>(count)) : std::u16string();
    std::free(wide);
    // The count may include the terminator: "AB" returned with a count of 3 is cut back to 2
    // characters.
    while (!result.empty() && result.back() == 0)
        result.pop_back();
    return result;
}

// The option's value decoded from Base64 into bytes (empty when absent).
bool DecodeOption(const char* command, const char* option, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    // An option's value is part of the command, so a buffer as long as the whole command holds it.
    const size_t size = std::strlen(command) + 1;
    std::vector<char> value(size, 0);
    HelperGetOption(command, option, value.data(), size);
    const size_t length = std::strlen(value.data());
    if (length)
    {
        // Base64 shrinks when decoded (8 characters give at most 6 bytes), so the length of the
        // text is room enough.
        char* block = static_cast<char*>(std::malloc(length + 1));
        const int64_t count = block ? Base64DecodeString(&block, value.data(), length) : -1;
        if (count > 0)
            bytes.assign(block, block + count);
        if (block)
        {
            SecureWipe(block, length + 1);
            std::free(block);
        }
    }
    SecureWipe(value.data(), size);
    // The result is true even for an absent or undecodable value; callers see both as empty bytes.
    return true;
}

} // namespace

bool TpmVirtualCardCommandText(const char* deleteId, const char* name, const uint8_t* adminKey,
                               size_t adminKeyLength, const uint8_t* pin, size_t pinLength,
                               const uint8_t* policy, size_t policyLength, std::string& text)
{
    text.clear();
    // These destructors wipe the encoded copies on the failure return as well as on success.
    Secret key, code, rules;
    if (!Encode(adminKey, adminKeyLength, key) || !Encode(pin, pinLength, code) ||
        !Encode(policy, policyLength, rules))
        return false;
    // The name "Card" with the PIN bytes 31 32 33 gives: -tpm -name "Card" -pin MTIz.
    text = "-tpm";
    if (deleteId && deleteId[0])
        text += std::string(" -delete \"") + deleteId + "\"";
    if (name && name[0])
        text += std::string(" -name \"") + name + "\"";
    if (key.text)
        text += std::string(" -sokey ") + key.text;
    if (code.text)
        text += std::string(" -pin ") + code.text;
    if (rules.text)
        text += std::string(" -policy ") + rules.text;
    return true;
}

char* TpmVirtualCardCommand(bool service, const char* deleteId, const char* name, const uint8_t* adminKey,
                            size_t adminKeyLength, const uint8_t* pin, size_t pinLength,
                            const uint8_t* policy, size_t policyLength)
{
    std::string command;
    if (!TpmVirtualCardCommandText(deleteId, name, adminKey, adminKeyLength, pin, pinLength, policy,
                                   policyLength, command))
    {
        SecureWipe(command.data(), command.size());
        return nullptr;
    }
    // A command of 27 characters gets an answer buffer of 283 bytes.
    const size_t size = 256 + command.size();
    std::vector<char> answer(size, 0);
    bool answered = false;
    if (service && HelperHasComponent("xtrace"))
        answered = TraceServerCommand(command.c_str(), answer.data(), size);
    // Runs here when the service was not wanted, its library is absent or sending failed. A
    // failure leaves an empty answer, which the caller receives as an empty text and not as null.
    if (!answered && !TpmVirtualCardExecute(command.c_str(), answer.data(), size))
        answer[0] = 0;
    SecureWipe(command.data(), command.size());
    // Ends the text whatever was written into the buffer, since strcmp and strdup below rely on a
    // terminator.
    answer[size - 1] = 0;
    if (std::strcmp(answer.data(), "OK") == 0 || std::strcmp(answer.data(), "FAILED") == 0)
        return nullptr;
    return strdup(answer.data());
}

bool TpmVirtualCardExecute(const char* command, char* answer, size_t size)
{
    if (!command || !answer || !size)
        return false;
    const size_t length = std::strlen(command) + 1;
    std::vector<char> deleteId(length, 0), name(length, 0);
    HelperGetOption(command, "-delete", deleteId.data(), length);
    HelperGetOption(command, "-name", name.data(), length);
    std::vector<uint8_t> key, pin, policy;
    DecodeOption(command, "-sokey", key);
    DecodeOption(command, "-pin", pin);
    DecodeOption(command, "-policy", policy);
    // Empty option texts become null, so an absent -delete or -name skips that half of the work.
    char* created =
        TpmVirtualCardManage(deleteId[0] ? deleteId.data() : nullptr, name[0] ? name.data() : nullptr,
                             key.data(), key.size(), pin.data(), pin.size(), policy.data(), policy.size());
    SecureWipe(key.data(), key.size());
    SecureWipe(pin.data(), pin.size());
    // Strictly less, to leave room for the terminator: an id of 36 characters needs a size of 37.
    // Otherwise answer stays untouched.
    const bool copied = created && std::strlen(created) < size;
    if (copied)
        std::strcpy(answer, created);
    std::free(created);
    return copied;
}

char* TpmVirtualCardManage(const char* deleteId, const char* name, const uint8_t* adminKey,
                           size_t adminKeyLength, const uint8_t* pin, size_t pinLength, const uint8_t* policy,
                           size_t policyLength)
{
    const std::u16string id = Wide(deleteId);
    const std::u16string card = Wide(name);
    // Leaves before the elevated instance is requested, as there is nothing to destroy or create.
    if (id.empty() && card.empty())
        return nullptr;
    void* instance = nullptr;
    if (CreateElevatedInstance(&instance) < 0 || !instance)
        return nullptr;
    auto* manager = static_cast<ITpmVirtualSmartCardManager2*>(instance);
    int32_t reboot = 0;
    // A failed deletion is not traced and does not stop the creation below.
    if (!id.empty() && manager->DestroyVirtualSmartCard(id.c_str(), nullptr, &reboot) >= 0)
        TraceWrite("TokenCNG - Deleted instance '%s'", deleteId);
    char* result = nullptr;
    if (!card.empty())
    {
        char16_t* created = nullptr;
        // Only a policy of exactly 32 bytes selects the call with a PIN policy; with any other
        // length, 0 included, the card is created without one.
        const HRESULT hr =
            policyLength == kTpmPinPolicySize
                ? manager->CreateVirtualSmartCardWithPinPolicy(
                      card.c_str(), kTpmAdminAlgorithm, adminKey, static_cast<uint32_t>(adminKeyLength),
                      nullptr, 0, nullptr, 0, pin, static_cast<uint32_t>(pinLength), policy,
                      static_cast<uint32_t>(policyLength), 1, nullptr, &created, &reboot)
                : manager->CreateVirtualSmartCard(card.c_str(), kTpmAdminAlgorithm, adminKey,
                                                  static_cast<uint32_t>(adminKeyLength), nullptr, 0, nullptr,
                                                  0, pin, static_cast<uint32_t>(pinLength), 1, nullptr,
                                                  &created, &reboot);
        if (hr >= 0 && created)
        {
            WideToMultiByte(CP_UTF8, created, &result);
            if (result)
                TraceWrite("TokenCNG - Created instance '%s'", result);
        }
        // Reached on success and failure alike; created is still null when no id came back, and
        // free accepts null.
        std::free(created);
    }
    // The interface's destructor is protected, so Release is the way to end the instance; both
    // calls must be finished by then.
    manager->Release();
    return result;
}
