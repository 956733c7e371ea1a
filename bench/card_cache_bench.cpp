// Reading cached certificates: every read loads and parses the whole card
// file.  Writes 20 certificates of 2 KiB each into one card's cache file,
// then times reading all 20 (each a DER read by name), many rounds; prints
// the median and the slowest round against the 5 ms the module allows.
#include "foundation/config/ConfigLocation.h"
#include "pkcs11/cards/CCache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
constexpr int kCertificates = 20;
// The header written below has a two-byte length field, so the size less 4 must stay within 256 to
// 65535; it must also fit the 4096-byte read buffer.
constexpr size_t kCertificateSize = 2048;
constexpr int kRounds = 200;

// Both loops build their keys from this, so a read asks for exactly the name that was written.
std::string Name(int i)
{
    return "certificate" + std::to_string(i);
}
} // namespace

int main()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char folder[] = "/tmp/uvn-cache-bench-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    const std::string config = std::string(folder) + "/global.cfg";
    const std::string cache = std::string(folder) + "/cache";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // CCache is constructed.
    std::ofstream(config) << "[SmartCardReader]\nCachePath=" << cache << "\n";
    setenv(CONFIG_GLOBAL_VARIABLE, config.c_str(), 1);
    const std::string local = std::string(folder) + "/local.cfg";
    std::ofstream(local) << "";
    setenv("uvnconfiglocal", local.c_str(), 1);

    CCache writer;
    const std::string card = "3B8F800180318065B0850300EF120FFF82900073";
    for (int i = 0; i < kCertificates; ++i)
    {
        // A SEQUENCE of 2044 content bytes: 2 KiB in all.
        std::vector<uint8_t> der(kCertificateSize, static_cast<uint8_t>(i));
        der[0] = 0x30;
        der[1] = 0x82;
        // 0x82 announces two length bytes, high byte first: 2044 is 0x07FC, giving 07 here and FC
        // next.
        der[2] = static_cast<uint8_t>((kCertificateSize - 4) >> 8);
        der[3] = static_cast<uint8_t>(kCertificateSize - 4);
        const std::string name = Name(i);
        // The descriptor points into name, which must therefore outlive the call.
        const CacheKeyDescriptor key = {name.size(), reinterpret_cast<const uint8_t*>(name.data()), 0, 0};
        if (writer.WriteData(card.data(), card.size(), key, der.data(), der.size(), false) != CKR_OK)
        {
            std::fprintf(stderr, "write %d failed\n", i);
            return 1;
        }
    }

    // A second object, so nothing held in the writer's own members can answer the reads.
    CCache reader;
    std::vector<double> rounds;
    std::vector<uint8_t> out(4096);
    for (int round = 0; round < kRounds; ++round)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCertificates; ++i)
        {
            const std::string name = Name(i);
            const CacheKeyDescriptor key = {name.size(), reinterpret_cast<const uint8_t*>(name.data()), 0, 0};
            // Passed in as the buffer's capacity and checked afterwards as the certificate's size,
            // so it is set afresh for each read.
            uint64_t length = out.size();
            if (reader.ReadData(card.data(), card.size(), key, out.data(), &length, true) != CKR_OK ||
                length != kCertificateSize)
            {
                std::fprintf(stderr, "read %d failed\n", i);
                return 1;
            }
        }
        rounds.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // Once sorted, index 200 / 2 = 100 is the upper of the two middle rounds and back() is the
    // slowest.
    std::sort(rounds.begin(), rounds.end());
    std::printf(
        "card cache: %d certificates of %zu bytes read in %.3f ms (median of %d rounds), slowest %.3f ms; "
        "limit 5 ms\n",
        kCertificates, kCertificateSize, rounds[rounds.size() / 2], kRounds, rounds.back());
    std::string remove = std::string("rm -rf ") + folder;
    // Exits with 0 only if the folder was removed and the median is under 5 ms, otherwise 2;
    // failed setup, writes or reads return 1 earlier.
    return std::system(remove.c_str()) == 0 && rounds[rounds.size() / 2] < 5.0 ? 0 : 2;
}
