/*
 * Builds a SetCOS card, loads its image and then records in the card's shared state which key
 * reference each key file stands for, failing when the image lacks one of them.
 */
#include "cardsim/setcos/SeisCard.h"

#include "cardsim/CardImage.h"

namespace cardsim
{

std::unique_ptr<Card> MakeSeisCard(const std::string& image, std::string* error)
{
    std::shared_ptr<setcos::State> state;
    auto card = std::make_unique<Card>(SetcosCard(&state, 44));
    if (!LoadCardImage(*card, TestDataPath(image.empty() ? "seis/image.txt" : image), error))
        return nullptr;
    File* directory = card->Files().Mf().Child(seis::kDirectory);
    // The key files and the key references they hold.
    const std::pair<uint16_t, uint8_t> keyFiles[] = {{0x5E03, 0x03}, {0x5E01, 0x01}};
    for (const auto& [fid, reference] : keyFiles)
    {
        // The image must be loaded by now, since both lookups search the card's contents; 5E03
        // needs key 03 and 5E01 key 01.
        if (directory == nullptr || directory->Child(fid) == nullptr || card->FindKey(reference) == nullptr)
        {
            *error = "the image lacks a key file of 3F00 5E15 or its key";
            return nullptr;
        }
        state->keyFiles[fid] = reference;
    }
    return card;
}

} // namespace cardsim
