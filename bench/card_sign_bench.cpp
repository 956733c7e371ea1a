// What the module adds to a card signature: the same RSA-2048 PKCS#1
// signature of a DigestInfo on the simulated CardOS card with its PKCS#15
// image, signed n times through the built module (C_SignInit and C_Sign,
// the card in a reader the application hands in with C_AddExternalSlot) and
// n times straight through the card driver (CCard::Sign).  The card
// simulator's key operations run in OpenSSL and take the same time on both
// roads; the difference is the module's share.
// Usage: card_sign_bench [signatures]   (goal: the module's share under 10%)
// Both roads send the PIN with each signature, as the module does after
// C_Login; the module adds one SELECT of the application per operation (the
// smart-card handler's check for changes made elsewhere).
#include "pkcs11/cards/cardos/CCardSiemens.h"
#include "pkcs11/types/Pkcs11.h"
#include "pkcs11/types/Pkcs11Vendor.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/SimReader.h"
#include "cardsim/cardos/CardOsCard.h"
#include "cardsim/support/SimCardDriver.h"
#include "pkcs11/tokens/AppReaderTable.h"

#include "bench/PrivateModule.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace
{

bool LoadCard(cardsim::Card& card)
{
    std::string error;
    if (!cardsim::LoadCardImage(card, cardsim::TestDataPath("cardos-pkcs15/image.txt"), &error))
    {
        std::fprintf(stderr, "card image: %s\n", error.c_str());
        return false;
    }
    return true;
}

const cardsim::Bytes& DigestInfo()
{
    static const cardsim::Bytes bytes =
        cardsim::Concat(cardsim::FromHex("3031300D060960864801650304020105000420"), cardsim::Bytes(32, 0x42));
    return bytes;
}

// ---- Through the module ------------------------------------------------------------------

struct ModuleRun
{
    double seconds = 0;
    double apdus = 0;
};

bool SignThroughModule(long count, ModuleRun* run)
{
    cardsim::Card card(cardsim::CardOsCard(5));
    if (!LoadCard(card))
        return false;
    // A configuration of its own: no PC/SC readers, caches in a folder that
    // goes with the run.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("card_sign_bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "global.cfg")
        << "[SmartCardReader]\nDetect=0\n[Pkcs11]\nWaitForSmartCardService=0\n";
    setenv("UVN_CONFIG_GLOBAL", (folder / "global.cfg").c_str(), 1);
    setenv("uvnconfiglocal", (folder / "local.cfg").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    setenv("UVN_REGISTRY", (folder / "registry").c_str(), 1);

    const std::string module = BuiltModulePath();
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    bool ok = false;
    if (handle == nullptr)
        std::fprintf(stderr, "cannot load %s: %s\n", module.c_str(), dlerror());
    else
    {
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        auto addSlot = reinterpret_cast<CK_C_AddExternalSlot>(dlsym(handle, "C_AddExternalSlot"));
        CK_FUNCTION_LIST* p11 = nullptr;
        if (getList != nullptr && addSlot != nullptr && getList(&p11) == CKR_OK &&
            p11->C_Initialize(nullptr) == CKR_OK)
        {
            // The application's reader: the simulated card behind a function
            // table.
            app_reader::AppReader reader;
            reader.name = "Bench Reader";
            reader.card = &card;
            ExternalSlotDescriptor descriptor = app_reader::Descriptor(reader);
            CK_SLOT_ID slot = 0;
            CK_ULONG slots = 0;
            CK_SESSION_HANDLE session = 0;
            CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
            CK_BYTE id = 0x45;
            CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, &id, 1}};
            CK_OBJECT_HANDLE key = 0;
            CK_ULONG found = 0;
            CK_UTF8CHAR pin[] = "123456";
            if (addSlot(&descriptor, &slot, &slots) == CKR_OK &&
                p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK &&
                p11->C_Login(session, CKU_USER, pin, 6) == CKR_OK &&
                p11->C_FindObjectsInit(session, pattern, 2) == CKR_OK &&
                p11->C_FindObjects(session, &key, 1, &found) == CKR_OK && found == 1 &&
                p11->C_FindObjectsFinal(session) == CKR_OK)
            {
                CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
                CK_BYTE signature[512];
                card.ClearLog();
                ok = true;
                const auto start = std::chrono::steady_clock::now();
                for (long i = 0; i < count && ok; ++i)
                {
                    CK_ULONG length = sizeof signature;
                    ok = p11->C_SignInit(session, &mechanism, key) == CKR_OK &&
                         p11->C_Sign(session, const_cast<CK_BYTE*>(DigestInfo().data()), DigestInfo().size(),
                                     signature, &length) == CKR_OK &&
                         length == 256;
                }
                run->seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                run->apdus = static_cast<double>(card.Log().size()) / static_cast<double>(count);
                // The commands of the last signature, when asked.
                if (std::getenv("CARD_SIGN_BENCH_LOG") != nullptr)
                {
                    const auto log = card.Log();
                    const size_t each = static_cast<size_t>(run->apdus + 0.5);
                    for (size_t i = log.size() >= each ? log.size() - each : 0; i < log.size(); ++i)
                        std::printf("  module: %s\n", cardsim::ToHex(log[i].command).substr(0, 24).c_str());
                }
                if (!ok)
                    std::fprintf(stderr, "C_Sign failed\n");
            }
            else
                std::fprintf(stderr, "no session with the card's RSA key\n");
            p11->C_Finalize(nullptr);
        }
        else
            std::fprintf(stderr, "the module did not initialise\n");
        dlclose(handle);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return ok;
}

// ---- Straight through the driver ---------------------------------------------------------

bool SignThroughDriver(long count, ModuleRun* run)
{
    cardsim::Card card(cardsim::CardOsCard(5));
    if (!LoadCard(card))
        return false;
    cardsim::SimReader reader(&card);
    std::unique_ptr<CCard> driver = OpenCardOsDriver(reader);
    if (!driver)
        return false;
    // As the module hands it down after C_Login: the PIN with each
    // signature (the driver verifies it before it signs).
    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = 0x81;
    pin.local = 1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("123456"), 6);
    const uint8_t path[] = {0x3F, 0x00, 0x50, 0x15};
    CardPath key;
    key.SetPath(path, sizeof path);
    key.reference = 0x01;
    uint8_t signature[512];
    card.ClearLog();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i)
    {
        CardSpan in{DigestInfo().size(), const_cast<uint8_t*>(DigestInfo().data())};
        CardSpan out{sizeof signature, signature};
        if (driver->Sign(CKM_RSA_PKCS, &key, &pin, &in, &out) != CKR_OK || out.length != 256)
        {
            std::fprintf(stderr, "CCard::Sign failed\n");
            return false;
        }
    }
    run->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run->apdus = static_cast<double>(card.Log().size()) / static_cast<double>(count);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    long count = argc > 1 ? std::atol(argv[1]) : 1000;
    if (count <= 0)
        count = 1;
    // Three rounds each, alternating; the fastest round of each road counts
    // (the machine may be shared).
    ModuleRun module, driver;
    for (int round = 0; round < 3; ++round)
    {
        ModuleRun m, d;
        if (!SignThroughDriver(count, &d) || !SignThroughModule(count, &m))
            return 1;
        if (round == 0 || d.seconds < driver.seconds)
            driver = d;
        if (round == 0 || m.seconds < module.seconds)
            module = m;
    }
    const double share = module.seconds > 0 ? (module.seconds - driver.seconds) / module.seconds : 0;
    std::printf("RSA-2048 PKCS#1, %ld signatures\n", count);
    std::printf("  C_Sign through the module: %8.3f ms each, %.2f APDUs each\n",
                1000 * module.seconds / count, module.apdus);
    std::printf("  CCard::Sign:               %8.3f ms each, %.2f APDUs each\n",
                1000 * driver.seconds / count, driver.apdus);
    std::printf("  the module's share: %.1f%% (goal: under 10%%): %s\n", 100 * share,
                share < 0.10 ? "met" : "missed");
    return share < 0.10 ? 0 : 2;
}
