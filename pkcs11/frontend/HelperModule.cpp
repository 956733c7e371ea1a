#include "pkcs11/frontend/HelperModule.h"

#include "der/crypto/Aes.h"
#include "foundation/config/CConfig.h"
#include "foundation/config/CSettingsReader.h"
#include "foundation/helper/ApplicationPath.h"
#include "foundation/helper/Components.h"
#include "foundation/helper/ErrorText.h"
#include "foundation/helper/Folders.h"
#include "foundation/helper/NumberParse.h"
#include "foundation/helper/PathText.h"
#include "foundation/helper/Pattern.h"
#include "foundation/helper/ProductIdentity.h"
#include "foundation/language/Language.h"
#include "foundation/trace/Trace.h"
#include "foundation/util/SecureWipe.h"
#include "pkcs11/frontend/Pkcs11SettingRows.h"
#include "platform/ResourceImages.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

namespace
{

// ---- PIN character policy ---------------------------------------------------

struct PinClass
{
    const char* word;
    unsigned shift; // of the class byte in the policy
};

// In the order the policy bytes run, most significant first.
const PinClass kPinClasses[] = {{"digits", 24}, {"lower case", 16}, {"upper case", 8}, {"special", 0}};
constexpr unsigned kNoLimit = 15;

// The class index of a byte, or -1 for blanks and control characters.  A
// character of several UTF-8 bytes counts once, by its first byte.
int PinClassOf(unsigned char c)
{
    if ((c & 0xC0) == 0x80)
        return -1;
    if (c >= '0' && c <= '9')
        return 0;
    if (c >= 'a' && c <= 'z')
        return 1;
    if (c >= 'A' && c <= 'Z')
        return 2;
    if (c > ' ' && c != 0x7F)
        return 3;
    return -1;
}

constexpr size_t kLanguageTextSize = 256;

} // namespace

CK_RV HelperCheckPinCharacters(const char* pin, size_t length, uint32_t policy)
{
    unsigned counts[4] = {};
    for (size_t i = 0; pin && i < length; ++i)
    {
        const int index = PinClassOf(static_cast<unsigned char>(pin[i]));
        if (index >= 0)
            ++counts[index];
    }
    CK_RV rv = CKR_OK;
    for (size_t i = 0; i < 4; ++i)
    {
        const unsigned bounds = (policy >> kPinClasses[i].shift) & 0xFF;
        const unsigned minimum = bounds >> 4;
        const unsigned maximum = bounds & 0x0F;
        if (minimum != kNoLimit && counts[i] < minimum)
        {
            TraceWrite("Helper - Pin policy not fulfilled: %u %s characters (min %u required)", counts[i],
                       kPinClasses[i].word, minimum);
            rv = CKR_PIN_INVALID;
        }
        if (maximum != kNoLimit && counts[i] > maximum)
        {
            TraceWrite("Helper - Pin policy not fulfilled: %u %s characters (max %u allowed)", counts[i],
                       kPinClasses[i].word, maximum);
            rv = CKR_PIN_INVALID;
        }
    }
    return rv;
}

size_t HelperUtf8CutLength(const char* text, size_t length, size_t maximum)
{
    if (!text || length <= maximum)
        return text ? length : 0;
    size_t cut = maximum;
    // Step back over continuation bytes to the start of the character that
    // the cut would split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

void HelperConvertLabel(char* label, size_t fieldLength)
{
    if (!label || fieldLength == 0)
        return;
    const size_t rawLength = strnlen(label, fieldLength);
    size_t length = rawLength;
    while (length > 0 && label[length - 1] == ' ')
        --length;
    const bool padded = rawLength == fieldLength || length < rawLength;
    const std::string name(label, length);
    char text[kLanguageTextSize] = {};
    if (name.empty() || !LanguageGetStringByName(name.c_str(), text, sizeof text) || !*text)
        return;
    // The language texts are in the ANSI code page, which is UTF-8 here: the
    // conversion to the token's UTF-8 is a copy.
    const size_t copied = HelperUtf8CutLength(text, std::strlen(text), fieldLength);
    std::memcpy(label, text, copied);
    if (padded)
        std::memset(label + copied, ' ', fieldLength - copied);
    else if (copied < fieldLength)
        label[copied] = 0;
}

bool HelperStartReportArguments(const char* applicationPath, CK_SLOT_ID slotId, CK_RV result,
                                const char* info, const char* extra, std::vector<std::string>& arguments)
{
    arguments.clear();
    if (!applicationPath || !std::strchr(applicationPath, '/'))
        return false;
    // The result and the slot id go out as the 32-bit numbers of the report
    // program's command line.
    arguments = {"-report",
                 "-result",
                 std::to_string(static_cast<int32_t>(result)),
                 "-app",
                 std::string(PathFileNameOf(applicationPath)),
                 "-slot",
                 std::to_string(static_cast<int32_t>(slotId))};
    if (info)
    {
        arguments.emplace_back("-info");
        arguments.emplace_back(info);
    }
    for (std::string& word : HelperSplitCommandLine(extra))
        arguments.push_back(std::move(word));
    return true;
}

bool HelperStartReportFor(const char* applicationPath, CK_SLOT_ID slotId, CK_RV result, const char* info,
                          const char* extra)
{
    std::vector<std::string> arguments;
    if (!HelperStartReportArguments(applicationPath, slotId, result, info, extra, arguments))
        return false;
    char folder[kHelperMaxPath];
    if (!OsGetModuleFolder(folder, sizeof folder))
        return false;
    std::string launcher(folder);
    PathAddSeparator(launcher);
    launcher += ProductIdentityName(PRODUCT_LAUNCHER);
    // An argument vector, never a shell; not waited for, and no child is
    // left behind in the application.
    return HelperSpawnDetached(launcher.c_str(), arguments);
}

bool HelperStartReport(CK_SLOT_ID slotId, CK_RV result, const char* info, const char* extra)
{
    char application[kHelperMaxPath] = {};
    if (!HelperGetApplicationPath(application, sizeof application))
        return false;
    return HelperStartReportFor(application, slotId, result, info, extra);
}

CK_RV HelperAesCrypt(uint8_t* data, size_t length, const uint8_t* key, size_t keyLength, bool encrypt,
                     bool chain, uint8_t* iv)
{
    if (length % 16 != 0 || (length && !data))
    {
        TraceWrite("Card - Bad data, not multiple of 16 bytes");
        return CKR_DEVICE_ERROR;
    }
    if (!key || (keyLength != 16 && keyLength != 24 && keyLength != 32))
    {
        TraceWrite("Card - Bad key, not 128, 192 or 256 bits");
        return CKR_DEVICE_ERROR;
    }
    AesContext context;
    AesSetKey(context, key, keyLength);
    const unsigned flags = encrypt ? 0 : kCipherDecrypt;
    if (!chain)
        return AesEcbCrypt(context, flags, data, data, length) ? CKR_OK : CKR_DEVICE_ERROR;
    uint8_t chaining[16] = {};
    if (iv)
        std::memcpy(chaining, iv, sizeof chaining);
    const bool done = encrypt ? AesCbcEncrypt(context, chaining, data, data, length)
                              : AesCbcDecrypt(context, chaining, data, data, length);
    if (iv)
        std::memcpy(iv, chaining, sizeof chaining);
    SecureWipe(chaining, sizeof chaining);
    return done ? CKR_OK : CKR_DEVICE_ERROR;
}

time_t HelperTime(time_t* out)
{
    const time_t now = std::time(nullptr);
    if (out)
        *out = now;
    return now;
}

bool HelperFormatDateTime(time_t time, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    *buffer = 0;
    struct tm fields = {};
    if (time < 1 || !localtime_r(&time, &fields))
        return false;
    const int written =
        std::snprintf(buffer, size, "%.4u-%.2u-%.2u %.2u:%.2u:%.2u",
                      static_cast<unsigned>(fields.tm_year + 1900), static_cast<unsigned>(fields.tm_mon + 1),
                      static_cast<unsigned>(fields.tm_mday), static_cast<unsigned>(fields.tm_hour),
                      static_cast<unsigned>(fields.tm_min), static_cast<unsigned>(fields.tm_sec));
    if (written < 0 || static_cast<size_t>(written) >= size)
    {
        *buffer = 0;
        return false;
    }
    return true;
}

bool HelperIsLogonApplication()
{
    CConfig config;
    if (config.OpenGlobal(0) != CKR_OK)
        return false;
    return CSettingsReader(&config).Switch(pkcs11_settings::kNetLogonApplications);
}

const char* FormatSystemError()
{
    return HelperLastErrorText(false);
}

bool LoadResourceData(const char* module, unsigned type, unsigned id, unsigned, const void** data,
                      size_t* size)
{
    if (!data || !size)
        return false;
    *data = nullptr;
    *size = 0;
    // Only the own module's compiled-in bitmaps exist as resource bytes here;
    // they are language-neutral.
    if (module || type != RESOURCE_TYPE_BITMAP)
        return false;
    const ResourceImage* image = ResourceImageFind(type, id, 0);
    if (!image || !image->pixels || image->width == 0 || image->height == 0)
        return false;
    *data = image->pixels;
    *size = size_t(image->width) * image->height * sizeof(uint32_t);
    return true;
}

namespace
{
std::atomic<ElevatedInstanceFactory> g_elevatedFactory{nullptr};
} // namespace

void SetElevatedInstanceFactory(ElevatedInstanceFactory factory)
{
    g_elevatedFactory = factory;
}

HRESULT CreateElevatedInstance(void** instance)
{
    if (instance)
        *instance = nullptr;
    if (const ElevatedInstanceFactory factory = g_elevatedFactory.load())
        return factory(instance);
    // Windows only: the TPM virtual smart card manager is a COM server of
    // Windows reached through its elevation moniker; neither exists here.
    TraceWrite("Helper - TPM virtual smart card manager not available (0x%.8X)",
               static_cast<uint32_t>(REGDB_E_CLASSNOTREG));
    return REGDB_E_CLASSNOTREG;
}
