// The IDPrime MD applet's own commands and files (see GemplusCards.h),
// written from ISO 7816-4 (CREATE FILE, DELETE FILE, FCP templates) and -8
// (GET CHALLENGE, EXTERNAL AUTHENTICATE) and the applet's description.
#include "cardsim/Card.h"
#include "cardsim/gemplus/GemplusCards.h"

#include <openssl/evp.h>

#include <string>

namespace cardsim
{
namespace
{

using StatePtr = std::shared_ptr<gemplus::State>;

// Triple DES in ECB mode of one 8-byte block.
Bytes EncipherBlock(const Bytes& key, const Bytes& block)
{
    Bytes out(block.size() + 8);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int n = 0;
    int tail = 0;
    const bool ok =
        context != nullptr &&
        EVP_EncryptInit_ex(context, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
        EVP_EncryptUpdate(context, out.data(), &n, block.data(), static_cast<int>(block.size())) == 1 &&
        EVP_EncryptFinal_ex(context, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok)
        return {};
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// The elements of an FCP template 62 L { tag length value }.
bool FcpFields(const Bytes& data, std::map<unsigned, Bytes>& fields)
{
    if (data.size() < 2 || data[0] != 0x62 || data[1] + 2u != data.size())
        return false;
    size_t at = 2;
    while (at < data.size())
    {
        if (at + 2 > data.size())
            return false;
        const unsigned tag = data[at];
        const size_t length = data[at + 1];
        at += 2;
        if (length >= 0x80 || at + length > data.size())
            return false;
        fields[tag] =
            Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length));
        at += length;
    }
    return true;
}

ResponseApdu AdminAuthenticate(Card& card, const CommandApdu& command, gemplus::IdPrime& md)
{
    const StatusWords& sw = card.Sw();
    if (command.data.size() != 8)
        return sw.wrongLength;
    if (md.adminTries <= 0)
        return sw.blocked;
    if (md.challenge.size() != 8)
        return sw.conditions;
    const Bytes expected = EncipherBlock(md.adminKey, md.challenge);
    md.challenge.clear();
    if (expected.empty() || expected != command.data)
    {
        md.adminAuthenticated = false;
        --md.adminTries;
        return static_cast<uint16_t>(sw.counter | md.adminTries);
    }
    md.adminTries = 5;
    md.adminAuthenticated = true;
    return sw.ok;
}

ResponseApdu CreateFile(Card& card, const CommandApdu& command, const gemplus::IdPrime& md)
{
    const StatusWords& sw = card.Sw();
    std::map<unsigned, Bytes> fields;
    if (command.p1 != 0 || command.p2 != 0)
        return sw.wrongP1P2;
    if (!FcpFields(command.data, fields) || fields.count(0x82) == 0 || fields[0x82].size() != 1 ||
        fields.count(0x83) == 0 || fields[0x83].size() != 2)
        return sw.wrongData;
    // The applet lets the administrator or a verified user PIN create files
    // (as it lets them delete one).
    if (!md.adminAuthenticated && !card.Allowed(gemplus::kPin))
        return sw.securityStatus;
    File* parent = card.Files().CurrentDf();
    const uint16_t fid = static_cast<uint16_t>(fields[0x83][0] << 8 | fields[0x83][1]);
    if (parent == nullptr || fid == 0x3F00 || fid == 0xFFFF)
        return sw.wrongData;
    if (parent->Child(fid) != nullptr)
        return 0x6A89;
    File* made = nullptr;
    if (fields[0x82][0] == 0x38)
        made = &parent->AddDf(fid, fields.count(0x84) != 0 ? fields[0x84] : Bytes{});
    else if (fields[0x82][0] == 0x01)
    {
        if (fields.count(0x80) == 0 && fields.count(0x81) == 0)
            return sw.wrongData;
        const Bytes& size = fields.count(0x81) != 0 ? fields[0x81] : fields[0x80];
        if (size.size() != 2)
            return sw.wrongData;
        made = &parent->AddTransparent(fid, Bytes(static_cast<size_t>(size[0] << 8 | size[1]), 0x00));
    }
    else
        return sw.wrongData;
    // The compact attributes: the mode byte, then the conditions from b7
    // down; the read condition last, update before it.  00 always, FF
    // never, 1r the PIN of reference 1r (the administrator's 12 counts as
    // the administrator authenticated, which the card checks itself).
    if (fields.count(0x8C) != 0 && fields[0x8C].size() >= 3 && !made->IsDf())
    {
        const Bytes& rules = fields[0x8C];
        const auto access = [](uint8_t condition) -> uint8_t {
            return condition == 0x00 ? kAlways : condition == 0xFF ? kNever : condition;
        };
        made->readAccess = access(rules.back());
        made->updateAccess = access(rules[rules.size() - 2]);
    }
    card.Files().Select(made);
    return sw.ok;
}

ResponseApdu DeleteFile(Card& card, const CommandApdu& command, const gemplus::IdPrime& md)
{
    const StatusWords& sw = card.Sw();
    if (command.p1 != 0 || command.p2 != 0 || !command.data.empty())
        return sw.wrongP1P2;
    FileSystem& files = card.Files();
    File* file = files.CurrentEf() != nullptr ? files.CurrentEf() : files.CurrentDf();
    if (file == nullptr || file->Parent() == nullptr)
        return sw.conditions;
    if (!md.adminAuthenticated && !card.Allowed(gemplus::kPin))
        return sw.securityStatus;
    File* parent = file->Parent();
    files.Select(parent);
    parent->RemoveChild(file->fid);
    return sw.ok;
}

} // namespace

namespace gemplus
{

void InstallIdPrime(Personality& p, const std::shared_ptr<State>& state)
{
    IdPrime& md = state->idPrime;
    md.adminKey = FromHex(kAdminKeyHex);
    const std::string product = "IDPrime 940";
    md.productData = Concat({0x01}, Concat(FromHex("80 00 11 02 03"), Bytes{'N', '/', 'A'}));
    md.productData =
        Concat(md.productData, Concat(FromHex("80 00 11 01 0B"), Bytes(product.begin(), product.end())));
    md.serialFile = FromHex("00 11 22 33 44 55 66 77 49 44 50 00 00 96 01 02");
    md.pinPolicy = FromHex("A5 0C DF 2A 01 04 DF 2D 01 10 DF 3B 01 01");

    const Handler challenge = p.handlers[0x84];
    p.handlers[0x84] = [state, challenge](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        ResponseApdu answer = challenge(card, command);
        state->idPrime.challenge = answer.sw == 0x9000 && answer.data.size() == 8 ? answer.data : Bytes{};
        return answer;
    };
    const Handler external = p.handlers[0x82];
    p.handlers[0x82] = [state, external](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (command.p1 == 0x00 && command.p2 == 0x31)
            return AdminAuthenticate(card, command, state->idPrime);
        return external(card, command);
    };
    p.handlers[0xE0] = [state](Card& card, const CommandApdu& command)
    { return CreateFile(card, command, state->idPrime); };
    p.handlers[0xE4] = [state](Card& card, const CommandApdu& command)
    { return DeleteFile(card, command, state->idPrime); };
    const Handler putData = p.handlers[0xDB];
    p.handlers[0xDB] = [state, putData](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        const Bytes& d = command.data;
        // A key header: the key's reference, then its size (DF25 RSA, DF34
        // EC) or at once its security attributes.  A header in the long form
        // gives the key object its kind and size.
        if (command.p1 == 0x00 && command.p2 == 0xFF && d.size() >= 7 && d[0] == 0xB6 && d[1] == 0x03 &&
            d[2] == 0x84 && d[3] == 0x01 &&
            ((d[5] == 0xDF && (d[6] == 0x25 || d[6] == 0x34)) || d[5] == 0x8C))
        {
            if (!state->idPrime.adminAuthenticated && !card.Allowed(gemplus::kPin))
                return card.Sw().securityStatus;
            state->idPrime.keyHeaders[d[4]] = d;
            // The long form sets up the key object: its kind and size.
            if (d[5] == 0xDF && d.size() >= 10 && d[7] == 0x02)
            {
                gemplus::Container& slot = state->keys.containers[d[4]];
                slot.rsa = d[6] == 0x25;
                slot.bits = d[8] << 8 | d[9];
                if (!slot.rsa)
                    slot.curve = slot.bits == 256   ? "prime256v1"
                                 : slot.bits == 384 ? "secp384r1"
                                                    : "secp521r1";
            }
            return card.Sw().ok;
        }
        return putData(card, command);
    };
    p.handlers[0xEB] = p.handlers[0xED];
    // RESET RETRY COUNTER P1 10: the new value of a PIN after the
    // administrator (class 80 on the applets with the extended commands,
    // where the length byte does not come first in this form).
    const Handler reset = p.handlers[0x2C];
    const Handler resetByAdmin = [state, reset](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        if (command.p1 != 0x10)
            return reset(card, command);
        if (!state->idPrime.adminAuthenticated)
            return card.Sw().securityStatus;
        Pin* pin = card.FindPin(command.p2);
        if (pin == nullptr)
            return card.Sw().referenceNotFound;
        if (!pin->Acceptable(command.data))
            return card.Sw().wrongLength;
        pin->value = command.data;
        pin->tries = pin->maxTries;
        return card.Sw().ok;
    };
    p.handlers[0x2C] = resetByAdmin;
    const Handler appletData = p.handlers[0xCA];
    p.handlers[0xCA] = [state, appletData](Card& card, const CommandApdu& command) -> ResponseApdu
    {
        const unsigned tag = static_cast<unsigned>(command.p1) << 8 | command.p2;
        if (tag == 0xDFA5)
            return ResponseApdu(state->idPrime.pinPolicy);
        if (tag == 0xDF35)
            return ResponseApdu(FromHex("DF 35 02 7F FF"));
        // The applet answers the CPLC data itself too.
        if (tag == 0x9F7F)
            return ResponseApdu(state->cplc);
        if (tag == 0x7F30)
            return ResponseApdu(FromHex("7F 30 0C C0 05 49 44 50 4D 44 C1 03 34 2E 34"));
        return appletData(card, command);
    };
}

void AddIdPrimeFiles(Card& card, const State& state)
{
    File& mf = card.Files().Mf();
    const IdPrime& md = state.idPrime;
    if (!md.productData.empty())
        mf.AddTransparent(0x0025, md.productData);
    if (!md.serialFile.empty())
        mf.AddTransparent(0x0201, md.serialFile);
    if (!md.sisSerial.empty())
        mf.AddTransparent(0x0027, md.sisSerial);
}

} // namespace gemplus
} // namespace cardsim
