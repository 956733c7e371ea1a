// The CardOS 5.x signature: APDUs per RSA PKCS#1 and ECDSA P-256 signature
// after login when the card answers at once (the goal is at most 4:
// SELECT, VERIFY, MSE, PSO), and signatures per second through the
// in-process CardOS 5.0 simulator, whose key operations run in OpenSSL.
// Usage: card_bench [signatures per kind]
#include "pkcs11/cards/CCardSiemens.h"

#include "cardsim/Card.h"
#include "cardsim/CardOsCard.h"
#include "cardsim/SimReader.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::atol(argv[1]) : 200;
    cardsim::Card card(cardsim::CardOsCard(5));
    card.Files().Mf().AddDf(0x5015);
    card.AddPin(0x81, "123456");
    card.AddKey(std::make_unique<cardsim::Key>(0x01, EVP_RSA_gen(2048), cardsim::kUsageSign, 0x81));
    card.AddKey(std::make_unique<cardsim::Key>(0x02, EVP_EC_gen("prime256v1"), cardsim::kUsageSign, 0x81));
    cardsim::SimReader reader(&card);
    reader.Initialize();
    uint8_t atr[40];
    uint64_t atrLength = sizeof atr;
    if (reader.Open(atr, &atrLength, nullptr, 0) != CKR_OK)
        return 1;
    std::unique_ptr<CCard> driver(CreateCardSiemens(&reader, atr, atrLength));
    if (!driver)
        return 1;
    driver->Initialize(atr, atrLength);

    PinRecord pin;
    pin.pinType = CARD_PIN_USER1;
    pin.reference = 0x01;
    pin.local = 1;
    pin.SetValue(reinterpret_cast<const uint8_t*>("123456"), 6);
    const cardsim::Bytes digestInfo =
        cardsim::Concat(cardsim::FromHex("3031300D060960864801650304020105000420"), cardsim::Bytes(32, 0x42));
    const cardsim::Bytes hash(32, 0x42);
    struct Kind
    {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        uint8_t key;
        const cardsim::Bytes* input;
    };
    const Kind kinds[] = {{"RSA-2048 PKCS#1", CKM_RSA_PKCS, 0x01, &digestInfo},
                          {"ECDSA P-256", CKM_ECDSA, 0x02, &hash}};
    int worst = 0;
    for (const Kind& kind : kinds)
    {
        const uint8_t path[] = {0x3F, 0x00, 0x50, 0x15};
        CardPath key;
        key.SetPath(path, sizeof path);
        key.reference = kind.key;
        uint8_t signature[512];
        card.ClearLog();
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < count; ++i)
        {
            CardSpan in{kind.input->size(), const_cast<uint8_t*>(kind.input->data())};
            CardSpan out{sizeof signature, signature};
            if (driver->Sign(kind.mechanism, &key, &pin, &in, &out) != CKR_OK)
            {
                std::fprintf(stderr, "%s: signature failed\n", kind.name);
                return 1;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double apdus = static_cast<double>(card.Log().size()) / static_cast<double>(count);
        worst = std::max(worst, static_cast<int>(apdus + 0.5));
        std::printf("%-16s %5.2f APDUs per signature, %8.1f signatures/s\n", kind.name, apdus,
                    static_cast<double>(count) / seconds);
    }
    std::printf("goal: at most 4 APDUs per signature: %s\n", worst <= 4 ? "met" : "missed");
    return worst <= 4 ? 0 : 2;
}
