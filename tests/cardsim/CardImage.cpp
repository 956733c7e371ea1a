/*
 * Fills a Card from a text image in one pass, line by line. Each line is split into a kind and up
 * to four words, the hex fields are decoded and checked, and the entry goes straight into the
 * card. The first bad line ends the load with a message of file and line number, while what
 * earlier lines added stays in the card. MakeImageCard therefore builds its own card and drops it
 * when the load fails.
 */
#include "cardsim/CardImage.h"

#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace cardsim
{
namespace
{

// The DF named by the first count bytes of the path (3F00 first), made
// where missing.
File* MakeDfs(Card& card, const Bytes& path, size_t count)
{
    File* df = &card.Files().Mf();
    // Starts behind the 3F00, which is skipped unchecked, so callers run ValidPath first. For
    // 3F0050154401 and a count of 4 only 5015 is visited; a count of 2 gives the MF.
    for (size_t i = 2; i + 1 < count; i += 2)
    {
        const uint16_t fid = static_cast<uint16_t>(path[i] << 8 | path[i + 1]);
        File* child = df->Child(fid);
        if (!child)
            child = &df->AddDf(fid);
        // An EF cannot hold children. DFs made earlier on the path stay even then.
        if (!child->IsDf())
            return nullptr;
        df = child;
    }
    return df;
}

// The size is tested first because the two indexes need at least two bytes; an odd byte would
// leave half a file identifier.
bool ValidPath(const Bytes& path)
{
    return path.size() >= 2 && path.size() % 2 == 0 && path[0] == 0x3F && path[1] == 0x00;
}

// 0 stands for failure: an unknown word discards the bits gathered so far, and an empty list never
// enters the loop. "sign,agree" gives both bits.
unsigned Usage(const std::string& list)
{
    unsigned usage = 0;
    std::stringstream words(list);
    std::string word;
    while (std::getline(words, word, ','))
    {
        if (word == "sign")
            usage |= kUsageSign;
        else if (word == "decipher")
            usage |= kUsageDecipher;
        else if (word == "agree")
            usage |= kUsageAgree;
        else if (word == "authenticate")
            usage |= kUsageAuthenticate;
        else
            return 0;
    }
    return usage;
}

} // namespace

std::string TestDataPath(const std::string& name)
{
    // An absolute name replaces the directory, as operator/ does for paths.
    return (std::filesystem::path(UVN_TEST_DATA_DIR) / name).string();
}

bool LoadCardImage(Card& card, const std::string& imageFile, std::string* error)
{
    std::ifstream in(imageFile);
    if (!in)
    {
        *error = "cannot open " + imageFile;
        return false;
    }
    const std::filesystem::path folder = std::filesystem::path(imageFile).parent_path();
    std::string line;
    int number = 0;
    while (std::getline(in, line))
    {
        ++number;
        std::stringstream words(line);
        std::string kind;
        // Skips blank lines too; they were already counted, so the numbers in messages match the
        // file.
        if (!(words >> kind) || kind[0] == '#')
            continue;
        const std::string where = imageFile + ":" + std::to_string(number) + ": ";
        std::string a, b, c, d;
        // Words that are absent leave their strings empty, which the checks below use to spot
        // optional or missing fields.
        words >> a >> b >> c >> d;
        if (kind == "df" || kind == "ef")
        {
            const Bytes path = FromHex(a);
            if (!ValidPath(path) || (kind == "ef" && path.size() < 4))
            {
                *error = where + "bad path";
                return false;
            }
            if (kind == "df")
            {
                File* df = MakeDfs(card, path, path.size());
                if (!df)
                {
                    *error = where + "an EF on the path";
                    return false;
                }
                // Also reached for a DF that a deeper path made earlier, so its naming line may
                // follow.
                df->dfName = FromHex(b);
                continue;
            }
            File* parent = MakeDfs(card, path, path.size() - 2);
            const uint16_t fid = static_cast<uint16_t>(path[path.size() - 2] << 8 | path.back());
            // Unlike a df line, an ef line must name something new.
            if (!parent || parent->Child(fid))
            {
                *error = where + "no parent DF, or the file exists";
                return false;
            }
            parent->AddTransparent(fid, FromHex(b));
        }
        else if (kind == "pin")
        {
            const Bytes reference = FromHex(a);
            const Bytes padByte = FromHex(d);
            const bool padded = !c.empty();
            // The digit and size tests come before std::stoul, so it only sees one or two digits
            // and cannot throw. With PIN 1234 a length of 8 passes and 3 is refused.
            if (reference.size() != 1 || b.empty() ||
                (padded && (c.find_first_not_of("0123456789") != std::string::npos || c.size() > 2 ||
                            std::stoul(c) < b.size() || padByte.size() != 1)))
            {
                *error = where + "bad PIN";
                return false;
            }
            if (padded)
                card.AddPin(reference[0], b, 3, std::stoul(c), padByte[0]);
            else
                card.AddPin(reference[0], b);
        }
        else if (kind == "key")
        {
            const Bytes reference = FromHex(a);
            const unsigned usage = Usage(b);
            const Bytes pin = FromHex(c);
            if (reference.size() != 1 || usage == 0 || pin.size() != 1 || d.empty())
            {
                *error = where + "bad key";
                return false;
            }
            const std::string pemFile = (folder / d).string();
            FILE* pem = std::fopen(pemFile.c_str(), "r");
            // A file that cannot be opened and one without a readable key both leave pair null and
            // share one error.
            EVP_PKEY* pair = pem ? PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr) : nullptr;
            if (pem)
                std::fclose(pem);
            if (!pair)
            {
                *error = where + "cannot load " + pemFile;
                return false;
            }
            // The pair is handed to the Key and not freed here.
            card.AddKey(std::make_unique<Key>(reference[0], pair, usage, pin[0]));
        }
        else
        {
            *error = where + "unknown entry " + kind;
            return false;
        }
    }
    return true;
}

std::unique_ptr<Card> MakeImageCard(Personality personality, const std::string& image, const char* fallback,
                                    std::string* error)
{
    auto card = std::make_unique<Card>(std::move(personality));
    // LoadCardImage writes its error without a null check, so a local string takes it and callers
    // may pass null.
    std::string reason;
    if (!LoadCardImage(*card, TestDataPath(image.empty() ? fallback : image), &reason))
    {
        if (error != nullptr)
            *error = reason;
        return nullptr;
    }
    return card;
}

} // namespace cardsim
