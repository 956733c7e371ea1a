// A small program over the soft-token and data-object helpers of the main
// library: it binds the PKCS#11 module through the client (the
// configuration named by UVN_CONFIG_GLOBAL and uvnconfiglocal) and makes,
// imports, deletes or finds a soft token, or reads and writes the token's
// own data object.
//
//   soft_token --create LABEL [--mode N] [--pin-min N --pin-max N --pin-type N]
//   soft_token --import LABEL FILE [--mode N]
//   soft_token --delete SLOT
//   soft_token --find LABEL
//   soft_token --data SLOT [--private] [--pin PIN] [--set NAME=VALUE]... [--list]
//
// Lines: "slot: N" after a creation or import, "found: N FILE" for a found
// token, "NAME=VALUE" for each pair of the data object with --list (after
// the --set, which an empty VALUE removes).  The exit code is 0 when the
// helper succeeded (with --find: the token was found), else 1 (84 when
// importing is not allowed).
#include "client/CWrapperPkcs11.h"
#include "client/SoftTokens.h"
#include "client/TokenDataObject.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace
{

struct Options
{
    std::string action;
    std::string label;
    std::string file;
    CK_SLOT_ID slot = 0;
    uint32_t mode = 0;
    uint32_t rules[3] = {kSoftTokenRuleNotGiven, kSoftTokenRuleNotGiven, kSoftTokenRuleNotGiven};
    bool isPrivate = false;
    bool list = false;
    const char* pin = nullptr;
    std::vector<std::pair<std::string, std::string>> sets;
};

uint32_t Number(const char* text)
{
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}

bool Parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        const bool hasValue = i + 1 < argc;
        if ((word == "--create" || word == "--find") && hasValue)
        {
            options.action = word;
            options.label = argv[++i];
        }
        else if (word == "--import" && i + 2 < argc)
        {
            options.action = word;
            options.label = argv[++i];
            options.file = argv[++i];
        }
        else if ((word == "--delete" || word == "--data") && hasValue)
        {
            options.action = word;
            options.slot = Number(argv[++i]);
        }
        else if (word == "--mode" && hasValue)
            options.mode = Number(argv[++i]);
        else if (word == "--pin-min" && hasValue)
            options.rules[0] = Number(argv[++i]);
        else if (word == "--pin-max" && hasValue)
            options.rules[1] = Number(argv[++i]);
        else if (word == "--pin-type" && hasValue)
            options.rules[2] = Number(argv[++i]);
        else if (word == "--pin" && hasValue)
            options.pin = argv[++i];
        else if (word == "--set" && hasValue)
        {
            const std::string pair = argv[++i];
            const size_t equals = pair.find('=');
            if (equals == std::string::npos || equals == 0)
                return false;
            options.sets.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
        }
        else if (word == "--private")
            options.isPrivate = true;
        else if (word == "--list")
            options.list = true;
        else
            return false;
    }
    return !options.action.empty();
}

bool Login(CK_SLOT_ID slot, const char* pin, CK_SESSION_HANDLE* session)
{
    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (p11.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, session) != CKR_OK)
        return false;
    const CK_RV rv = p11.C_Login(*session, CKU_USER,
                                 reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), std::strlen(pin));
    return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN;
}

int Data(const Options& options)
{
    CK_SESSION_HANDLE session = 0;
    if (options.pin && !Login(options.slot, options.pin, &session))
    {
        std::fprintf(stderr, "soft_token: login failed\n");
        return 1;
    }
    int code = 0;
    char* list = nullptr;
    if (!HelperPkcs11ReadDataObject(options.slot, options.isPrivate, &list))
        list = nullptr;
    for (const auto& [name, value] : options.sets)
    {
        char* changed = HelperPkcs11PairListSet(list, name.c_str(), value.c_str());
        if (!changed)
        {
            code = 1;
            break;
        }
        list = changed;
    }
    if (code == 0 && !options.sets.empty() &&
        !HelperPkcs11WriteDataObject(options.slot, options.isPrivate, list))
    {
        std::fprintf(stderr, "soft_token: the data object was not written\n");
        code = 1;
    }
    if (code == 0 && options.list)
        for (size_t i = 0; HelperPkcs11PairListItem(list, i); i += 2)
        {
            const char* value = HelperPkcs11PairListItem(list, i + 1);
            std::printf("%s=%s\n", HelperPkcs11PairListItem(list, i), value ? value : "");
        }
    std::free(list);
    if (session)
        WrapperPkcs11().C_CloseSession(session);
    return code;
}

int Run(const Options& options)
{
    CK_SLOT_ID slot = 0;
    if (options.action == "--create")
    {
        const CK_RV rv = HelperPkcs11CreateSoftToken(options.mode, options.label.c_str(), options.rules[0],
                                                     options.rules[1], options.rules[2], &slot);
        if (rv != CKR_OK)
            return 1;
        std::printf("slot: %lu\n", static_cast<unsigned long>(slot));
        return 0;
    }
    if (options.action == "--import")
    {
        std::ifstream in(options.file, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof())
            return 1;
        const CK_RV rv =
            HelperPkcs11AddSoftToken(options.mode, options.label.c_str(), &slot, bytes.data(), bytes.size());
        if (rv != CKR_OK)
            return rv == CKR_FUNCTION_NOT_SUPPORTED ? 84 : 1;
        std::printf("slot: %lu\n", static_cast<unsigned long>(slot));
        return 0;
    }
    if (options.action == "--delete")
        return HelperPkcs11DeleteSoftToken(options.slot) == CKR_OK ? 0 : 1;
    if (options.action == "--find")
    {
        char path[260] = {};
        if (!HelperPkcs11FindToken(options.label.c_str(), &slot, path))
            return 1;
        std::printf("found: %lu %s\n", static_cast<unsigned long>(slot), path);
        return 0;
    }
    return Data(options);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, options))
    {
        std::fprintf(
            stderr,
            "usage: %s --create LABEL [--mode N] [--pin-min N --pin-max N --pin-type N] | --import LABEL "
            "FILE [--mode N] | --delete SLOT | --find LABEL | --data SLOT [--private] [--pin PIN] "
            "[--set NAME=VALUE]... [--list]\n",
            argv[0]);
        return 2;
    }
    CWrapperPkcs11& p11 = WrapperPkcs11();
    const CK_RV rv = p11.C_Initialize(nullptr);
    if (rv != CKR_OK)
    {
        std::fprintf(stderr, "soft_token: C_Initialize: 0x%lX\n", static_cast<unsigned long>(rv));
        return 1;
    }
    const int code = Run(options);
    p11.C_Finalize(nullptr);
    return code;
}
