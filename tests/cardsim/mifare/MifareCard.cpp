// The simulated MIFARE Classic card (see MifareCard.h).
#include "cardsim/mifare/MifareCard.h"

#include "cardsim/CardImage.h"

#include <array>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace cardsim
{
namespace
{

// Simulates a MIFARE Classic card behind a contactless reader by keeping 256 blocks in memory and
// answering the reader's own commands from them. MakeMifareCard creates one Memory, fills it from
// an optional image and shares it with the handlers, which take its lock around the key slots, the
// authentication and the blocks. A key must be loaded (82) and then accepted for a sector (86)
// before B0 or D6 reaches a block of that sector. A global table from card address to Memory lets
// MifareBlock and MifareSetBlock reach the same blocks without authentication.
constexpr unsigned kBlocks = 256;
constexpr size_t kBlockBytes = 16;
constexpr size_t kKeyBytes = 6;

// Blocks below 128 lie in sectors of 4 and the rest in sectors of 16, so block 127 is in sector
// 31, 128 in sector 32 and 255 in sector 39. Callers check block < kBlocks first.
unsigned SectorOf(unsigned block)
{
    return block < 128 ? block / 4 : 32 + (block - 128) / 16;
}

// The last block of the sector: 3 for sector 0, 127 for 31, 143 for 32 and 255 for 39.
unsigned TrailerOf(unsigned sector)
{
    return sector < 32 ? sector * 4 + 3 : 128 + (sector - 32) * 16 + 15;
}

struct Memory
{
    std::mutex lock;
    Bytes uid = {0x04, 0x1A, 0x2B, 0x3C};
    std::array<Bytes, kBlocks> blocks;
    // The reader's volatile key slots.
    std::map<uint8_t, Bytes> loaded;
    // authenticated and sector belong together: sector counts only while the flag is true, and one
    // sector at a time is open.
    bool authenticated = false;
    unsigned sector = 0;

    Memory()
    {
        for (auto& block : blocks)
            block.assign(kBlockBytes, 0);
        for (unsigned sector = 0; sector < 40; ++sector)
            SetKeys(sector, Bytes(kKeyBytes, 0xFF), Bytes(kKeyBytes, 0xFF));
    }

    // Rewrites the whole trailer: key A in bytes 0-5, access bytes in 6-9, key B in 10-15. Both
    // keys must be 6 bytes long; a longer one would run past its field.
    void SetKeys(unsigned sector, const Bytes& a, const Bytes& b)
    {
        Bytes& trailer = blocks[TrailerOf(sector)];
        std::copy(a.begin(), a.end(), trailer.begin());
        // Transport access bits: key A reads and writes the data blocks.
        trailer[6] = 0xFF;
        trailer[7] = 0x07;
        trailer[8] = 0x80;
        trailer[9] = 0x69;
        std::copy(b.begin(), b.end(), trailer.begin() + 10);
    }
};

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Applies the image line by line, so a later line overrides an earlier one, and a block line for a
// trailer replaces the keys too. It stops at the first bad line with the earlier ones already
// applied; the caller then drops the Memory.
bool LoadImage(Memory& memory, const std::string& path, std::string* error)
{
    std::ifstream in(path);
    if (!in)
    {
        *error = "cannot read " + path;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
    {
        // The comment is cut before trimming, so a line holding just a comment becomes empty and
        // is skipped, yet still counts in number.
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        std::istringstream words(line);
        std::string item, first, second, third;
        words >> item >> first >> second >> third;
        bool good = false;
        if (item == "uid")
        {
            memory.uid = FromHex(first);
            good = memory.uid.size() == 4 || memory.uid.size() == 7;
        }
        else if (item == "keys")
        {
            const unsigned sector = static_cast<unsigned>(std::stoul(first));
            const Bytes a = FromHex(second), b = FromHex(third);
            good = sector < 40 && a.size() == kKeyBytes && b.size() == kKeyBytes;
            if (good)
                memory.SetKeys(sector, a, b);
        }
        else if (item == "block")
        {
            const unsigned block = static_cast<unsigned>(std::stoul(first));
            const Bytes bytes = FromHex(second);
            good = block < kBlocks && bytes.size() == kBlockBytes;
            if (good)
                memory.blocks[block] = bytes;
        }
        if (!good)
        {
            *error = path + ":" + std::to_string(number) + ": bad line";
            return false;
        }
    }
    return true;
}

Bytes StorageCardAtr(uint8_t cardName)
{
    Bytes atr = {0x3B, 0x8F, 0x80, 0x01, 0x80,     0x4F, 0x0C, 0xA0, 0x00, 0x00,
                 0x03, 0x06, 0x03, 0x00, cardName, 0x00, 0x00, 0x00, 0x00};
    uint8_t check = 0;
    // The check byte is the XOR of everything after the initial 3B; it comes to 69 for cardName 2
    // and to 6A for 1.
    for (size_t i = 1; i < atr.size(); ++i)
        check ^= atr[i];
    atr.push_back(check);
    return atr;
}

std::map<Card*, std::shared_ptr<Memory>>& Memories()
{
    static std::map<Card*, std::shared_ptr<Memory>> memories;
    return memories;
}

std::mutex& MemoriesLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

std::unique_ptr<Card> MakeMifareCard(const std::string& imageFile, std::string* error, uint8_t cardName)
{
    auto memory = std::make_shared<Memory>();
    if (!imageFile.empty() && !LoadImage(*memory, TestDataPath(imageFile), error))
        return nullptr;
    Personality personality;
    personality.name = "MIFARE Classic";
    personality.atr = StorageCardAtr(cardName);
    personality.protocol = 1;
    auto& handlers = personality.readerHandlers;
    handlers[0xCA] = [memory](Card&, const CommandApdu& apdu) -> ResponseApdu
    {
        if (apdu.p1 == 0x00 && apdu.p2 == 0x00)
            return ResponseApdu(memory->uid);
        return apdu.p1 == 0x01 && apdu.p2 == 0x00 ? ResponseApdu(0x6A81) : ResponseApdu(0x6A86);
    };
    handlers[0x82] = [memory](Card&, const CommandApdu& apdu) -> ResponseApdu
    {
        if (apdu.p1 != 0x00)
            return 0x6986;
        if (apdu.p2 > 1 || apdu.data.size() != kKeyBytes)
            return apdu.p2 > 1 ? 0x6A86 : 0x6700;
        std::lock_guard<std::mutex> hold(memory->lock);
        memory->loaded[apdu.p2] = apdu.data;
        return 0x9000;
    };
    handlers[0x86] = [memory](Card&, const CommandApdu& apdu) -> ResponseApdu
    {
        const Bytes& d = apdu.data;
        if (d.size() != 5 || d[0] != 0x01 || (d[3] != 0x60 && d[3] != 0x61))
            return 0x6A80;
        const unsigned block = static_cast<unsigned>(d[1] << 8 | d[2]);
        if (block >= kBlocks)
            return 0x6A82;
        std::lock_guard<std::mutex> hold(memory->lock);
        // The earlier authentication is dropped before the key is tried, so a missing or wrong key
        // leaves no sector open. The malformed requests refused above do not touch it.
        memory->authenticated = false;
        const auto key = memory->loaded.find(d[4]);
        if (key == memory->loaded.end())
            return 0x6986;
        const Bytes& trailer = memory->blocks[TrailerOf(SectorOf(block))];
        // Key A starts at byte 0 of the trailer and key B at byte 10, after the access bytes.
        const size_t at = d[3] == 0x60 ? 0 : 10;
        if (!std::equal(key->second.begin(), key->second.end(), trailer.begin() + at))
            return 0x6300;
        memory->authenticated = true;
        memory->sector = SectorOf(block);
        return 0x9000;
    };
    handlers[0xB0] = [memory](Card&, const CommandApdu& apdu) -> ResponseApdu
    {
        const unsigned block = static_cast<unsigned>(apdu.p1 << 8 | apdu.p2);
        if (block >= kBlocks)
            return 0x6A82;
        std::lock_guard<std::mutex> hold(memory->lock);
        if (!memory->authenticated || memory->sector != SectorOf(block))
            return 0x6982;
        if (apdu.ne != kBlockBytes && apdu.ne != 256)
            return 0x6700;
        Bytes bytes = memory->blocks[block];
        // The keys are blanked in the copy, so bytes 6-9 come back as stored and the trailer
        // itself keeps its keys.
        if (block == TrailerOf(memory->sector))
        {
            std::fill(bytes.begin(), bytes.begin() + kKeyBytes, 0);
            std::fill(bytes.begin() + 10, bytes.end(), 0);
        }
        return ResponseApdu(bytes);
    };
    handlers[0xD6] = [memory](Card&, const CommandApdu& apdu) -> ResponseApdu
    {
        const unsigned block = static_cast<unsigned>(apdu.p1 << 8 | apdu.p2);
        if (block >= kBlocks)
            return 0x6A82;
        if (apdu.data.size() != kBlockBytes)
            return 0x6700;
        std::lock_guard<std::mutex> hold(memory->lock);
        if (!memory->authenticated || memory->sector != SectorOf(block))
            return 0x6982;
        if (block == 0)
            return 0x6986;
        memory->blocks[block] = apdu.data;
        return 0x9000;
    };
    auto card = std::make_unique<Card>(personality);
    std::lock_guard<std::mutex> hold(MemoriesLock());
    Memories()[card.get()] = memory;
    return card;
}

namespace
{

// Gives null for a card that MakeMifareCard did not register. The table's lock is released on
// return, before the caller takes the memory's own lock, so the two are not held together.
std::shared_ptr<Memory> MemoryOf(Card& card)
{
    std::lock_guard<std::mutex> hold(MemoriesLock());
    const auto found = Memories().find(&card);
    return found == Memories().end() ? nullptr : found->second;
}

} // namespace

Bytes MifareBlock(Card& card, unsigned block)
{
    const std::shared_ptr<Memory> memory = MemoryOf(card);
    if (!memory || block >= kBlocks)
        return {};
    std::lock_guard<std::mutex> hold(memory->lock);
    return memory->blocks[block];
}

void MifareSetBlock(Card& card, unsigned block, const Bytes& bytes)
{
    const std::shared_ptr<Memory> memory = MemoryOf(card);
    if (!memory || block >= kBlocks || bytes.size() != kBlockBytes)
        return;
    std::lock_guard<std::mutex> hold(memory->lock);
    memory->blocks[block] = bytes;
}

} // namespace cardsim
