// A small program over the token helpers of the main library: it binds the
// PKCS#11 module through the client (the configuration named by
// UVN_CONFIG_GLOBAL and uvnconfiglocal) and prints what the helpers read of
// one slot, one "name: value" line each; with --rename it first gives a
// soft token a new name (and with --flag its token flag) through its "Soft
// Token Info" object, or with --new-serial a card a new card serial number
// (logged in as the security officer with the PIN given).
//
//   token_info --slot N [--rename NAME] [--flag 0|1] [--new-serial SO-PIN]
//
// Lines: "label"; "serial" with "slot of the serial" (the slot that serial
// number designates); "first token slot" (not a soft or virtual one); "card
// serial" and "card family" (with the card's "Card Serial Number" object);
// "update count" (the object's value in hex) and "update counter" (with an
// "UpdateCount" object); "token file", "token name" and "token flag" (soft
// tokens).  The exit code is 0 when the slot has a token and what was asked
// for was written.
#include "client/CWrapperPkcs11.h"
#include "client/SlotHelpers.h"
#include "client/SoftTokenInfo.h"
#include "client/TokenHelpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

struct Options
{
    CK_SLOT_ID slot = 0;
    bool haveSlot = false;
    const char* rename = nullptr;
    int flag = -1;
    const char* soPin = nullptr;
};

bool Parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string word = argv[i];
        if (word == "--slot")
        {
            options.slot = std::strtoul(argv[i + 1], nullptr, 0);
            options.haveSlot = true;
        }
        else if (word == "--rename")
            options.rename = argv[i + 1];
        else if (word == "--new-serial")
            options.soPin = argv[i + 1];
        else if (word == "--flag")
            options.flag = std::atoi(argv[i + 1]) ? 1 : 0;
        else
            return false;
    }
    return options.haveSlot && argc % 2 == 1;
}

bool Rename(const Options& options)
{
    SoftTokenInfo info{};
    if (!VscGetTokenInfo(options.slot, &info))
    {
        std::fprintf(stderr, "token_info: slot %lu has no soft-token information\n",
                     static_cast<unsigned long>(options.slot));
        return false;
    }
    if (options.rename)
    {
        // A long name fills the whole field, without a NUL: the helper cuts it.
        std::memset(info.name, 0, sizeof info.name);
        std::memcpy(info.name, options.rename, strnlen(options.rename, sizeof info.name));
    }
    if (options.flag >= 0)
        info.flag = static_cast<uint8_t>(options.flag);
    if (!VscSetTokenInfo(options.slot, &info))
    {
        std::fprintf(stderr, "token_info: the soft-token information was not written\n");
        return false;
    }
    std::printf("renamed\n");
    return true;
}

void Show(CK_SLOT_ID slot)
{
    char text[300];
    if (HelperGetTokenLabel(slot, text, sizeof text, nullptr))
        std::printf("label: %s\n", text);
    if (HelperGetSerialNumber(slot, text, sizeof text))
        std::printf("serial: %s\nslot of the serial: %lu\n", text,
                    static_cast<unsigned long>(HelperPkcs11SlotFromText(text)));
    std::printf("first token slot: %lu\n", static_cast<unsigned long>(HelperPkcs11FindTokenSlot(true)));
    char family[64];
    if (HelperGetCardSerialNumber(slot, text, sizeof text, nullptr, 0, family, sizeof family) == CKR_OK)
        std::printf("card serial: %s\ncard family: %s\n", text, family);
    uint8_t value[64];
    CK_ULONG length = sizeof value;
    if (HelperGetUpdateCount(slot, value, &length) == CKR_OK)
    {
        std::printf("update count: ");
        for (CK_ULONG i = 0; i < length; ++i)
            std::printf("%02x", value[i]);
        std::printf("\n");
    }
    uint64_t counter = 0;
    if (HelperGetUpdateCounter(slot, &counter) == CKR_OK)
        std::printf("update counter: %llu\n", static_cast<unsigned long long>(counter));
    SoftTokenInfo info{};
    if (VscGetTokenInfo(slot, &info))
        std::printf("token file: %s\ntoken name: '%s'\ntoken flag: %u\n", info.path, info.name, info.flag);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, options))
    {
        std::fprintf(stderr, "usage: %s --slot N [--rename NAME] [--flag 0|1] [--new-serial SO-PIN]\n",
                     argv[0]);
        return 2;
    }
    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (p11.C_Initialize(nullptr) != CKR_OK)
    {
        std::fprintf(stderr, "token_info: the module cannot be initialised\n");
        if (!p11.LoadError().empty())
            std::fprintf(stderr, "token_info: %s\n", p11.LoadError().c_str());
        return 1;
    }
    CK_TOKEN_INFO token{};
    int code = p11.C_GetTokenInfo(options.slot, &token) == CKR_OK ? 0 : 1;
    if (code == 0 && (options.rename || options.flag >= 0) && !Rename(options))
        code = 1;
    if (code == 0 && options.soPin)
    {
        const bool written =
            HelperSetCardSerialNumber(options.slot, options.soPin, std::strlen(options.soPin));
        std::printf(written ? "new card serial number written\n" : "no new card serial number\n");
        code = written ? 0 : 1;
    }
    if (code == 0)
        Show(options.slot);
    else
        std::fprintf(stderr, "token_info: no token in slot %lu\n", static_cast<unsigned long>(options.slot));
    p11.C_Finalize(nullptr);
    return code;
}
