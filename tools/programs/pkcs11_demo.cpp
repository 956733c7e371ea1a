// A small PKCS#11 application: loads the module by name as any application
// does (dlopen and C_GetFunctionList only), opens a read/write session on
// the session token, logs in, writes a data object, lists the data objects
// and reads the value back.  Each step is printed; any failure ends the
// program with exit code 1.
//
//   pkcs11_demo [--module <path of uvnp11.so>] [--pin <PIN>]
//
// Without --module the module is taken from the bin folder beside the
// program's own folder (build/bin/uvnp11.so for build/tools/pkcs11_demo).
#include "pkcs11/frontend/Pkcs11.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char* const kLabel = "uvn demo object";
const char* const kApplication = "pkcs11_demo";
const char* const kValue = "Hello from the PKCS#11 demo";

struct DemoFailure
{
    std::string what;
};

// Prints the step's result and stops the demo when it failed.
void Check(const char* step, CK_RV rv)
{
    if (rv != CKR_OK)
    {
        char code[32];
        std::snprintf(code, sizeof code, "0x%.8lX", static_cast<unsigned long>(rv));
        throw DemoFailure{std::string(step) + " returned " + code};
    }
    std::printf("  %-22s OK\n", step);
}

std::string Padded(const CK_UTF8CHAR* field, size_t size)
{
    std::string text(reinterpret_cast<const char*>(field), size);
    const size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string DefaultModulePath()
{
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return "uvnp11.so";
    std::string path(self, static_cast<size_t>(length));
    path = path.substr(0, path.rfind('/')); // the program's folder
    path = path.substr(0, path.rfind('/')); // its parent
    return path + "/bin/uvnp11.so";
}

// The slot of the session token: a present token whose model is "Virtual".
CK_SLOT_ID FindSessionToken(CK_FUNCTION_LIST* p11)
{
    CK_ULONG count = 0;
    Check("C_GetSlotList", p11->C_GetSlotList(CK_TRUE, nullptr, &count));
    std::vector<CK_SLOT_ID> slots(count);
    Check("C_GetSlotList", p11->C_GetSlotList(CK_TRUE, slots.data(), &count));
    for (CK_ULONG i = 0; i < count; ++i)
    {
        CK_TOKEN_INFO token;
        if (p11->C_GetTokenInfo(slots[i], &token) != CKR_OK)
            continue;
        std::printf("  slot %lu: token '%s', model '%s'\n", static_cast<unsigned long>(slots[i]),
                    Padded(token.label, sizeof token.label).c_str(),
                    Padded(token.model, sizeof token.model).c_str());
        if (Padded(token.model, sizeof token.model) == "Virtual")
            return slots[i];
    }
    throw DemoFailure{"no session token among the slots (is [Pkcs11] SessionToken=1 configured?)"};
}

std::string ReadText(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE entry{type, nullptr, 0};
    Check("C_GetAttributeValue", p11->C_GetAttributeValue(session, object, &entry, 1));
    std::string text(entry.ulValueLen, '\0');
    entry.pValue = text.data();
    Check("C_GetAttributeValue", p11->C_GetAttributeValue(session, object, &entry, 1));
    text.resize(entry.ulValueLen);
    return text;
}

void Run(CK_FUNCTION_LIST* p11, const std::string& pin)
{
    CK_INFO info;
    Check("C_GetInfo", p11->C_GetInfo(&info));
    std::printf("  library '%s' %u.%u, Cryptoki %u.%u\n",
                Padded(info.libraryDescription, sizeof info.libraryDescription).c_str(),
                info.libraryVersion.major, info.libraryVersion.minor, info.cryptokiVersion.major,
                info.cryptokiVersion.minor);

    const CK_SLOT_ID slot = FindSessionToken(p11);
    std::printf("  using slot %lu\n", static_cast<unsigned long>(slot));

    CK_SESSION_HANDLE session = 0;
    Check("C_OpenSession",
          p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session));
    Check("C_Login",
          p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                       pin.size()));
    CK_SESSION_INFO state;
    Check("C_GetSessionInfo", p11->C_GetSessionInfo(session, &state));
    if (state.state != CKS_RW_USER_FUNCTIONS)
        throw DemoFailure{"the session is not in the logged-in read/write state"};

    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pattern[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_LABEL, const_cast<char*>(kLabel), std::strlen(kLabel)},
        {CKA_APPLICATION, const_cast<char*>(kApplication), std::strlen(kApplication)},
        {CKA_VALUE, const_cast<char*>(kValue), std::strlen(kValue)},
    };
    CK_OBJECT_HANDLE written = 0;
    Check("C_CreateObject",
          p11->C_CreateObject(session, pattern, sizeof pattern / sizeof pattern[0], &written));
    std::printf("  wrote data object 0x%lX '%s'\n", static_cast<unsigned long>(written), kLabel);

    CK_ATTRIBUTE search[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
    Check("C_FindObjectsInit", p11->C_FindObjectsInit(session, search, 1));
    std::vector<CK_OBJECT_HANDLE> found;
    for (;;)
    {
        CK_OBJECT_HANDLE batch[8];
        CK_ULONG count = 0;
        Check("C_FindObjects", p11->C_FindObjects(session, batch, 8, &count));
        if (count == 0)
            break;
        found.insert(found.end(), batch, batch + count);
    }
    Check("C_FindObjectsFinal", p11->C_FindObjectsFinal(session));
    bool listed = false;
    for (CK_OBJECT_HANDLE object : found)
    {
        std::printf("  data object 0x%lX: label '%s', application '%s'\n", static_cast<unsigned long>(object),
                    ReadText(p11, session, object, CKA_LABEL).c_str(),
                    ReadText(p11, session, object, CKA_APPLICATION).c_str());
        listed = listed || object == written;
    }
    if (!listed)
        throw DemoFailure{"the search did not list the object just written"};

    const std::string value = ReadText(p11, session, written, CKA_VALUE);
    std::printf("  value read back: '%s'\n", value.c_str());
    if (value != kValue)
        throw DemoFailure{"the value read back differs from the value written"};

    Check("C_Logout", p11->C_Logout(session));
    Check("C_CloseSession", p11->C_CloseSession(session));
}

} // namespace

int main(int argc, char** argv)
{
    std::string module = DefaultModulePath();
    std::string pin = "1234";
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--module" && i + 1 < argc)
            module = argv[++i];
        else if (option == "--pin" && i + 1 < argc)
            pin = argv[++i];
        else
        {
            std::fprintf(stderr, "usage: %s [--module <uvnp11.so>] [--pin <PIN>]\n", argv[0]);
            return kUsage;
        }
    }

    std::printf("PKCS#11 demo with %s\n", module.c_str());
    void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
    {
        std::fprintf(stderr, "demo failed: cannot load %s: %s\n", module.c_str(), dlerror());
        return kFailed;
    }
    int result = 0;
    CK_FUNCTION_LIST* p11 = nullptr;
    bool initialized = false;
    try
    {
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
        if (!getList)
            throw DemoFailure{"the module has no C_GetFunctionList"};
        Check("C_GetFunctionList", getList(&p11));
        Check("C_Initialize", p11->C_Initialize(nullptr));
        initialized = true;
        Run(p11, pin);
        initialized = false;
        Check("C_Finalize", p11->C_Finalize(nullptr));
        std::printf("demo done\n");
    }
    catch (const DemoFailure& failure)
    {
        std::fprintf(stderr, "demo failed: %s\n", failure.what.c_str());
        result = kFailed;
    }
    if (initialized)
        p11->C_Finalize(nullptr);
    dlclose(library);
    return result;
}
