// The generic ISO 7816 card: interindustry commands only, CLA 00, command
// chaining, short length fields, the status words of ISO 7816-4.
#include "cardsim/IsoCommands.h"
#include "cardsim/Personality.h"

namespace cardsim
{
namespace
{

// An ATR (ISO 7816-3) of the given protocol with historical bytes in the
// compact-TLV form of ISO 7816-4 (8.1.1): category 80, card capabilities
// (tag 7, three bytes): selection by full and partial DF name, by path, by
// file identifier, short EF identifiers and record numbers (E6); data units
// of one byte (01); command chaining (80).
Bytes MakeAtr(int protocol)
{
    const Bytes historical{0x80, 0x73, 0xE6, 0x01, 0x80};
    Bytes atr{0x3B};
    if (protocol == 0)
    {
        // T=0 only: no interface bytes, no check byte.
        atr.push_back(static_cast<uint8_t>(historical.size()));
        atr.insert(atr.end(), historical.begin(), historical.end());
        return atr;
    }
    // TD1 announces T=1; a T=1 ATR ends with the check byte TCK.
    atr.push_back(static_cast<uint8_t>(0x80 | historical.size()));
    atr.push_back(0x01);
    atr.insert(atr.end(), historical.begin(), historical.end());
    uint8_t check = 0;
    for (size_t i = 1; i < atr.size(); ++i)
        check ^= atr[i];
    atr.push_back(check);
    return atr;
}

} // namespace

Personality GenericIsoCard(int protocol)
{
    Personality p;
    p.name = protocol == 0 ? "generic ISO 7816 card (T=0)" : "generic ISO 7816 card";
    p.protocol = protocol;
    p.atr = MakeAtr(protocol);
    p.cla = 0x00;
    p.chaining = true;
    p.extendedLength = false;
    p.handlers = {
        {0xA4, iso::Select},
        {0xB0, iso::ReadBinary},
        {0xD6, iso::UpdateBinary},
        {0xB2, iso::ReadRecord},
        {0xDC, iso::UpdateRecord},
        {0x20, iso::Verify},
        {0x24, iso::ChangeReferenceData},
        {0x2C, iso::ResetRetryCounter},
        {0x22, iso::ManageSecurityEnvironment},
        {0x2A, iso::PerformSecurityOperation},
        {0x88, iso::InternalAuthenticate},
        {0x84, iso::GetChallenge},
    };
    using namespace generic;
    p.algorithms = {
        {kAlgRsaRaw, {Mechanism::RsaRaw, ""}},
        {kAlgRsaPkcs1, {Mechanism::RsaPkcs1, ""}},
        {kAlgPssSha1, {Mechanism::RsaPss, "SHA1"}},
        {kAlgPssSha256, {Mechanism::RsaPss, "SHA256"}},
        {kAlgPssSha384, {Mechanism::RsaPss, "SHA384"}},
        {kAlgPssSha512, {Mechanism::RsaPss, "SHA512"}},
        {kAlgOaepSha1, {Mechanism::RsaOaep, "SHA1"}},
        {kAlgOaepSha256, {Mechanism::RsaOaep, "SHA256"}},
        {kAlgOaepSha384, {Mechanism::RsaOaep, "SHA384"}},
        {kAlgOaepSha512, {Mechanism::RsaOaep, "SHA512"}},
        {kAlgEcdsa, {Mechanism::Ecdsa, ""}},
        {kAlgEcdh, {Mechanism::Ecdh, ""}},
    };
    return p;
}

} // namespace cardsim
