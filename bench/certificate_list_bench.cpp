// Refreshing the certificate list of a card: the simulated CardOS card with
// twenty certificates (tests/data/cardos-pkcs15/image-20.txt) in a reader
// the application hands in with C_AddExternalSlot, the built module bound
// through the PKCS#11 client, and an array of 32 entries refreshed with
// HelperPkcs11GetCertificates.  Counted in the simulator's log: the APDUs
// of the first refresh (which reads the card's files) and of the second,
// once the card-data cache holds them (goal: none); timed: both refreshes,
// the median of a number of further refreshes, and their ratio to the first.
// Usage: certificate_list_bench [refreshes, default 50]
#include "client/CWrapperPkcs11.h"
#include "client/CertificateEntries.h"
#include "pkcs11/types/Pkcs11.h"
#include "pkcs11/types/Pkcs11Vendor.h"

#include "cardsim/Card.h"
#include "cardsim/CardImage.h"
#include "cardsim/cardos/CardOsCard.h"
#include "pkcs11/tokens/AppReaderTable.h"

#include "bench/PrivateModule.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
// More entries than the card has certificates, so a refresh that listed too many would show up in
// the count instead of being cut off at 20.
constexpr size_t kEntries = 32;
// What the card image is expected to hold; the exit code depends on it, so another image needs
// another number here.
constexpr size_t kCertificates = 20;

double Milliseconds(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Counts an entry only when its slot is not the free marker and it also has a value; each
// comparison adds 0 or 1.
size_t Listed(const std::vector<HelperPkcs11CertificateEntry>& entries)
{
    size_t n = 0;
    for (const auto& entry : entries)
        n += entry.keySlot != kHelperFreeCertificateEntry && entry.value != nullptr;
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    // Text that is no number becomes 0 in atol and is raised to 1, as is -5, so the median and the
    // division by rounds below have at least one sample.
    const long rounds = argc > 1 ? std::max(1L, std::atol(argv[1])) : 50;
    // Declared outside the blocks below because the reader keeps a pointer to it; it has to
    // outlive C_Finalize.
    cardsim::Card card(cardsim::CardOsCard(5));
    std::string error;
    if (!cardsim::LoadCardImage(card, cardsim::TestDataPath("cardos-pkcs15/image-20.txt"), &error))
    {
        std::fprintf(stderr, "card image: %s\n", error.c_str());
        return 1;
    }
    // The process id keeps the folders of runs at the same time apart.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("certificate_list_bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    // Has to come before WrapperPkcs11 and C_Initialize, so that the client finds the built module
    // named as its library.
    UsePrivateConfiguration(folder, "[Pkcs11]\nLibrary=" + BuiltModulePath() +
                                        "\nWaitForSmartCardService=0\n[SmartCardReader]\nDetect=0\n");
    // Stays 1 unless the measurements are reached, so a failed initialisation or slot still goes
    // through the cleanup and reports failure.
    int code = 1;
    CWrapperPkcs11& p11 = WrapperPkcs11();
    if (p11.C_Initialize(nullptr) != CKR_OK)
        std::fprintf(stderr, "the module did not initialise\n");
    else
    {
        // Reader and descriptor live in the same block as C_Finalize and so last as long as the
        // module is initialised.
        app_reader::AppReader reader;
        reader.name = "Bench Reader";
        reader.card = &card;
        ExternalSlotDescriptor descriptor = app_reader::Descriptor(reader);
        CK_SLOT_ID slot = 0;
        CK_ULONG slots = 0;
        if (p11.C_AddExternalSlot(&descriptor, &slot, &slots) != CKR_OK)
            std::fprintf(stderr, "the card's reader was not added\n");
        else
        {
            // One array serves all refreshes: the second call finds the entries of the first,
            // which is what makes "no change" possible.
            std::vector<HelperPkcs11CertificateEntry> entries(kEntries, HelperPkcs11CertificateEntry{});
            // Drops the APDUs of initialising and adding the slot, so the log holds those of the
            // refresh alone.
            card.ClearLog();
            Clock::time_point start = Clock::now();
            const bool firstChanged =
                HelperPkcs11GetCertificates(0, 0xFF, nullptr, nullptr, entries.data(), kEntries);
            const double firstMs = Milliseconds(start);
            const size_t firstApdus = card.Log().size();
            const size_t listed = Listed(entries);
            card.ClearLog();
            start = Clock::now();
            const bool secondChanged =
                HelperPkcs11GetCertificates(0, 0xFF, nullptr, nullptr, entries.data(), kEntries);
            const double secondMs = Milliseconds(start);
            const size_t secondApdus = card.Log().size();
            std::vector<double> times;
            size_t laterApdus = 0;
            for (long i = 0; i < rounds; ++i)
            {
                // Clearing in each round keeps the log from growing over the run; it happens
                // before the clock starts, so it is not timed.
                card.ClearLog();
                start = Clock::now();
                HelperPkcs11GetCertificates(0, 0xFF, nullptr, nullptr, entries.data(), kEntries);
                times.push_back(Milliseconds(start));
                laterApdus += card.Log().size();
            }
            std::sort(times.begin(), times.end());
            // With 50 rounds this is index 25, the upper of the two middle values.
            const double median = times[times.size() / 2];
            std::printf("certificate list of the CardOS card with %zu certificates (slot %lu, %zu entries)\n",
                        kCertificates, static_cast<unsigned long>(slot), kEntries);
            std::printf("  first refresh:  %zu certificates, %s, %zu APDUs, %.2f ms\n", listed,
                        firstChanged ? "changed" : "no change", firstApdus, firstMs);
            std::printf("  second refresh: %s, %zu APDUs (goal: none), %.2f ms\n",
                        secondChanged ? "changed" : "no change", secondApdus, secondMs);
            std::printf("  %ld more refreshes: median %.3f ms, %.2f APDUs each, %.1f%% of the first\n",
                        rounds, median, static_cast<double>(laterApdus) / static_cast<double>(rounds),
                        100.0 * median / firstMs);
            // Success needs 20 certificates listed, a change reported by the first refresh and
            // none by the second. APDU counts and times are only printed.
            code = listed == kCertificates && firstChanged && !secondChanged ? 0 : 1;
            // Goes over all 32 entries, free ones too, while the module is still initialised.
            for (auto& entry : entries)
                HelperPkcs11ClearCertificateEntry(&entry);
        }
        p11.C_Finalize(nullptr);
    }
    p11.Release();
    // The overload with an error code does not throw, so a folder that cannot be removed leaves
    // the result as it is.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return code;
}
