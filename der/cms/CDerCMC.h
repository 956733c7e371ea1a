// Writer of a CMC full PKI request (RFC 5272) that carries PKCS#10 requests
// and a one-time password for the enrolment service.  The message is an
// unsigned SignedData in the PKCS#7 form (version 1, the PKIData directly
// inside the content's [0]):
//
//   ContentInfo { signedData, [0] SignedData {
//     1, SET {}, { id-cct-PKIData, [0] PKIData {
//       controlSequence {}, reqSequence { [0] { bodyPartID, request } ... },
//       cmsSequence {}, otherMsgSequence { { 0x1000001, 1.2.752.36.4.1.1,
//       IA5String password } } } }, SET {} } }
//
// The requests get the bodyPartIDs 0x1000002, 0x1000003, ... in the order
// they were added.  There is no decoder.  Every writer appends at the given
// buffer within the given capacity and wraps its level with DerWrapHead.
//
// Trace lines use the component word "DerCMC".
#pragma once

#include "der/asn1/CDer.h"
#include "foundation/util/CBuffer.h"

#include <cstdint>
#include <vector>

inline constexpr const char* kOidSignedData = "1.2.840.113549.1.7.2";
inline constexpr const char* kOidCmcPkiData = "1.3.6.1.5.5.7.5.2";
inline constexpr const char* kOidCmcOneTimePassword = "1.2.752.36.4.1.1";
inline constexpr uint64_t kCmcPasswordPartId = 0x1000001;
inline constexpr uint64_t kCmcFirstRequestPartId = 0x1000002;

class CDerCMC : public CDer
{
public:
    CDerCMC();
    ~CDerCMC() override;

    // The whole ContentInfo (length: in capacity, out bytes written).  May
    // be called any number of times; gives the same bytes each time.
    int32_t Encode(uint8_t* buffer, uint64_t* length) override;

    // Keeps a copy of one encoded PKCS#10 request; 0, or -2 (nothing added).
    virtual int32_t AddRequest(const uint8_t* request, uint64_t length);
    // Replaces the password by a copy of the bytes; 0, or -2 (the previous
    // one stays).
    virtual int32_t SetOneTimePassword(const uint8_t* password, uint64_t length);

    // The pieces, outermost first (length: in capacity, out bytes written).
    virtual int32_t EncodeSignedData(uint8_t* buffer, uint64_t* length);
    virtual int32_t EncodeEncapsulatedContent(uint8_t* buffer, uint64_t* length);
    // length: out bytes written; capacity is the room at buffer.
    virtual int32_t EncodePkiData(uint8_t* buffer, uint64_t* length, uint64_t capacity);
    // 30 00: the controlSequence and the cmsSequence.
    virtual int32_t EncodeEmptySequence(uint8_t* buffer, uint64_t* length);
    virtual int32_t EncodeRequests(uint8_t* buffer, uint64_t* length);
    virtual int32_t EncodeOtherMessages(uint8_t* buffer, uint64_t* length);
    // [0] { bodyPartID, request }; an index beyond the list writes nothing.
    virtual int32_t EncodeRequest(uint64_t index, uint8_t* buffer, uint64_t* length);
    virtual int32_t EncodeBodyPartId(uint64_t id, uint8_t* buffer, uint64_t* length);

    uint64_t RequestCount() const { return m_requests.size(); }

private:
    DerInteger m_version;
    std::vector<CBuffer> m_requests; // encoded requests in the order added
    CBuffer m_password;              // the one-time password, wiped on release
};
