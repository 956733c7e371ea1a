// The CMC full PKI request writer: its structure as `openssl asn1parse` and
// `openssl pkcs7 -print` read it, the PKCS#10 requests inside it passing
// `openssl req -verify`, the exact bytes of the smallest message, and every
// too-small capacity refused without a write beyond it.
#include "der/cms/CDerCMC.h"
#include "der/cms/CDerPkcs10.h"
#include "der/cms/RequestTestSupport.h"
#include "der/x509/CertTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <string>
#include <vector>

using namespace dertest;
using namespace certtest;
using namespace requesttest;

namespace
{

// Gives Encode a buffer whose size is exactly the stated capacity, so the allocation and the
// in/out length agree. The length goes in as the room available and comes back as the bytes
// written. Tests that expect a refusal pass rc; the others take an empty result as failure.
Bytes Encode(CDerCMC& cmc, uint64_t capacity, int32_t* rc = nullptr)
{
    Bytes out(capacity);
    uint64_t length = capacity;
    const int32_t result = cmc.Encode(out.data(), &length);
    if (rc)
        *rc = result;
    // After a refusal the length is not relied on: the result is emptied, so a half-written
    // message cannot be taken for a finished one.
    out.resize(result == kDerOk ? length : 0);
    return out;
}

class CmcTest : public RequestKeysTest
{
protected:
    // A signed PKCS#10 request for the key.
    static Bytes Request(const std::string& keyName, const std::string& subject, uint8_t keyUsage)
    {
        auto key = s_pki->PrivateKey(keyName);
        unsigned char* spki = nullptr;
        const int spkiLength = i2d_PUBKEY(key.get(), &spki);
        CDerPkcs10 request;
        request.SetRequestKeyUsage(keyUsage);
        // EXPECT is used here because a fatal ASSERT needs a function that returns void.
        EXPECT_EQ(request.SetPublicKeyInfo(spki, static_cast<uint64_t>(spkiLength)), kDerOk);
        OPENSSL_free(spki);
        EXPECT_EQ(request.SetName(true, subject.c_str()), kDerOk);
        Bytes info(2048);
        uint64_t infoLength = info.size();
        EXPECT_EQ(request.GetInfoEncoding(info.data(), &infoLength), kDerOk);
        // The signature has to cover exactly the info, so the unused rest of the 2048 bytes is cut
        // off before signing.
        info.resize(infoLength);
        return SignAndEncode(request, key.get(), info);
    }
};

TEST_F(CmcTest, SmallestMessageBytes)
{
    // No request and an empty password: every sequence is empty but the
    // otherMsgSequence, which holds bodyPartID 0x1000001, the OID and 16 00.
    CDerCMC cmc;
    ASSERT_EQ(cmc.SetOneTimePassword(nullptr, 0), kDerOk);
    const Bytes der = Encode(cmc, 256);
    // The lengths add up from the inside: body part id 6 + OID 9 + empty IA5String 2 = 17 = 0x11,
    // its SEQUENCE 19 = 0x13, then three empty sequences (6) and this 21-byte one give 27 = 0x1B.
    // The outermost head says 0x41 = 65: 11 bytes of OID and 54 of the [0] element.
    EXPECT_EQ(ToHex(der), ToHex(Hex("30 41 06 09 2A 86 48 86 F7 0D 01 07 02"
                                    " A0 34 30 32 02 01 01 31 00"
                                    "  30 29 06 08 2B 06 01 05 05 07 05 02"
                                    "   A0 1D 30 1B 30 00 30 00 30 00"
                                    "    30 13 30 11 02 04 01 00 00 01 06 07 2A 85 70 24 04 01 01 16 00"
                                    "  31 00")));
}

TEST_F(CmcTest, RequestsAndPasswordAsOpensslReadsThem)
{
    const Bytes rsa = Request("rsa", "CN=Åsa Öberg+serialNumber=19791231, O=Example Org, C=SE", 0xA0);
    const Bytes ec = Request("ec", "CN=EC User, O=Example Org", 0x80);
    const std::string password = "OTP-4711-ÄÖ";
    CDerCMC cmc;
    ASSERT_EQ(cmc.AddRequest(rsa.data(), rsa.size()), kDerOk);
    ASSERT_EQ(cmc.AddRequest(ec.data(), ec.size()), kDerOk);
    // The second call replaces this password; the IA5String check below would find "first" if it
    // were kept or joined.
    ASSERT_EQ(cmc.SetOneTimePassword(reinterpret_cast<const uint8_t*>("first"), 5), kDerOk);
    ASSERT_EQ(cmc.SetOneTimePassword(reinterpret_cast<const uint8_t*>(password.data()), password.size()),
              kDerOk);
    EXPECT_EQ(cmc.RequestCount(), 2u);
    // The capacity the enrolment code gives: the requests plus 256 bytes.
    const Bytes der = Encode(cmc, rsa.size() + ec.size() + 256);
    ASSERT_FALSE(der.empty());
    // Spare capacity must not show in the output, and encoding must leave the object unchanged for
    // the next call.
    EXPECT_EQ(ToHex(Encode(cmc, der.size() + 256)), ToHex(der)); // the same bytes again

    TempFolder folder;
    const std::string file = folder.File("cmc.der");
    WriteFile(file, der);
    const std::vector<ParsedElement> rows = Asn1Parse(file);
    // Collect the interesting rows by depth and type.
    std::vector<std::string> outline;
    for (const ParsedElement& row : rows)
        outline.push_back(std::to_string(row.depth) + " " + row.type +
                          (row.value.empty() ? "" : ":" + row.value) + (row.length == 0 ? " (empty)" : ""));
    // An index past the end gives "<end>", so a short outline fails with readable text. This also
    // covers outline.size() - 7 wrapping round in size_t when there are fewer than seven rows.
    auto at = [&](size_t i) { return i < outline.size() ? outline[i] : std::string("<end>"); };
    EXPECT_EQ(at(0), "0 SEQUENCE");
    EXPECT_EQ(at(1), "1 OBJECT:pkcs7-signedData");
    EXPECT_EQ(at(2), "1 cont [ 0 ]");
    EXPECT_EQ(at(3), "2 SEQUENCE");
    EXPECT_EQ(at(4), "3 INTEGER:01");
    EXPECT_EQ(at(5), "3 SET (empty)");
    EXPECT_EQ(at(6), "3 SEQUENCE");
    // The content type the registration service takes, 1.3.6.1.5.5.7.5.2
    // (an arc OpenSSL names id-regInfo).
    EXPECT_EQ(at(7).substr(0, 8), "4 OBJECT");
    // Compared as bytes, so the name openssl prints for this OID does not matter. The row's offset
    // points at the tag: 2 head bytes and 8 of contents make the 10.
    EXPECT_EQ(ToHex(Bytes(der.begin() + static_cast<std::ptrdiff_t>(rows[7].offset),
                          der.begin() + static_cast<std::ptrdiff_t>(rows[7].offset + 10))),
              "06 08 2B 06 01 05 05 07 05 02");
    EXPECT_EQ(at(8), "4 cont [ 0 ]");
    EXPECT_EQ(at(9), "5 SEQUENCE");
    EXPECT_EQ(at(10), "6 SEQUENCE (empty)"); // controlSequence
    EXPECT_EQ(at(11), "6 SEQUENCE");         // reqSequence
    EXPECT_EQ(at(12), "7 cont [ 0 ]");
    EXPECT_EQ(at(13), "8 INTEGER:01000002");
    EXPECT_EQ(at(14), "8 SEQUENCE");
    // From here the rows are counted from the end, because the number of rows in between depends
    // on what the two requests contain.
    EXPECT_EQ(at(outline.size() - 7), "6 SEQUENCE (empty)"); // cmsSequence
    EXPECT_EQ(at(outline.size() - 6), "6 SEQUENCE");         // otherMsgSequence
    EXPECT_EQ(at(outline.size() - 5), "7 SEQUENCE");
    EXPECT_EQ(at(outline.size() - 4), "8 INTEGER:01000001");
    EXPECT_EQ(at(outline.size() - 3), "8 OBJECT:1.2.752.36.4.1.1");
    // The first 11 characters are depth and type; the value is left to the byte comparison below.
    EXPECT_EQ(at(outline.size() - 2).substr(0, 11), "8 IA5STRING");
    EXPECT_EQ(at(outline.size() - 1), "3 SET (empty)");

    // The password bytes as given.
    const ParsedElement& ia5 = rows[rows.size() - 2];
    // The length counts bytes, not characters: in UTF-8 "OTP-4711-" takes 9 and Ä and Ö two each,
    // 13 together.
    EXPECT_EQ(ia5.length, password.size());
    EXPECT_EQ(
        std::string(der.begin() + static_cast<std::ptrdiff_t>(ia5.offset + ia5.headerLength),
                    der.begin() + static_cast<std::ptrdiff_t>(ia5.offset + ia5.headerLength + ia5.length)),
        password);

    // Each TaggedRequest: [0] { bodyPartID, the request as added }, and the
    // request passes openssl's self-signature check.
    const Bytes* added[2] = {&rsa, &ec};
    size_t found = 0;
    for (size_t i = 0; i + 2 < rows.size(); ++i)
    {
        // The depth singles out the TaggedRequests. The message's own [0] elements sit at depths 1
        // and 4, and the attributes [0] of a PKCS#10 request at depth 10, below its SEQUENCE (8)
        // and info (9).
        if (rows[i].type != "cont [ 0 ]" || rows[i].depth != 7)
            continue;
        // Has to come before added[found], which has two entries.
        ASSERT_LT(found, 2u);
        EXPECT_EQ(rows[i + 1].value, found == 0 ? "01000002" : "01000003");
        const ParsedElement& request = rows[i + 2];
        // The whole element with its head, since openssl req and the comparison both need the tag
        // and length too.
        const Bytes inner(der.begin() + static_cast<std::ptrdiff_t>(request.offset),
                          der.begin() + static_cast<std::ptrdiff_t>(request.offset + request.headerLength +
                                                                    request.length));
        EXPECT_EQ(ToHex(inner), ToHex(*added[found]));
        const std::string requestFile = folder.File("req" + std::to_string(found) + ".der");
        WriteFile(requestFile, inner);
        const CommandResult verify =
            RunCommand("openssl req -inform DER -in '" + requestFile + "' -noout -verify");
        EXPECT_EQ(verify.status, 0) << verify.output;
        EXPECT_NE(verify.output.find("verify OK"), std::string::npos) << verify.output;
        ++found;
    }
    // Without this count a message in which the loop matched no row would pass.
    EXPECT_EQ(found, 2u);

    // OpenSSL's PKCS#7 reader takes the message: an unsigned signedData
    // whose content is the PKIData.
    const CommandResult print = RunCommand("openssl pkcs7 -inform DER -in '" + file + "' -print -noout");
    EXPECT_EQ(print.status, 0) << print.output;
    EXPECT_NE(print.output.find("type: pkcs7-signedData"), std::string::npos) << print.output;
    EXPECT_NE(print.output.find("version: 1"), std::string::npos) << print.output;
    // OpenSSL prints d.other for a content type that its PKCS#7 structure has no member of its own
    // for.
    EXPECT_NE(print.output.find("d.other"), std::string::npos) << print.output;
}

TEST_F(CmcTest, EveryTooSmallCapacityIsRefused)
{
    const Bytes request = Request("ec", "CN=Capacity", 0);
    CDerCMC cmc;
    ASSERT_EQ(cmc.AddRequest(request.data(), request.size()), kDerOk);
    ASSERT_EQ(cmc.SetOneTimePassword(reinterpret_cast<const uint8_t*>("secret"), 6), kDerOk);
    const Bytes full = Encode(cmc, request.size() + 256);
    ASSERT_FALSE(full.empty());
    // Starts at 1, because an empty vector may hand over a null pointer, and a null buffer has a
    // different answer, checked at the end of this test.
    for (uint64_t capacity = 1; capacity < full.size(); ++capacity)
    {
        // A buffer of exactly this size: a write beyond it is caught by the
        // address sanitizer.
        TraceCapture trace;
        int32_t rc = 0;
        Encode(cmc, capacity, &rc);
        EXPECT_EQ(rc, kDerBufferTooSmall) << capacity;
        // The step that runs out of room depends on the capacity, so either message will do. The
        // trace capture is new in each round, so a line from an earlier capacity cannot satisfy
        // the check.
        EXPECT_TRUE(trace.Contains("DerCMC - Failed to encode") ||
                    trace.Contains("DerCMC - Buffer too small"))
            << capacity;
    }
    {
        TraceCapture trace;
        int32_t rc = 0;
        Encode(cmc, full.size() - 1, &rc);
        EXPECT_EQ(rc, kDerBufferTooSmall);
        EXPECT_TRUE(trace.Contains("DerCMC - Failed to encode content top sequence")) << trace.All();
    }
    uint64_t length = 0;
    // A null buffer is an error here, not a question for the needed length as in
    // CDerPkcs10::GetInfoEncoding.
    EXPECT_EQ(cmc.Encode(nullptr, &length), kDerFailed);
}

TEST_F(CmcTest, PartsOfTheMessage)
{
    // SEQUENCE { INTEGER 7 } is enough for this test: AddRequest takes it, even twice, although it
    // is no PKCS#10 request.
    const Bytes request = Hex("30 03 02 01 07");
    CDerCMC cmc;
    ASSERT_EQ(cmc.AddRequest(request.data(), request.size()), kDerOk);
    ASSERT_EQ(cmc.AddRequest(request.data(), request.size()), kDerOk);
    uint8_t buffer[64];
    uint64_t length = sizeof(buffer);
    ASSERT_EQ(cmc.EncodeRequest(1, buffer, &length), kDerOk);
    // Index 1 is the second request, so its id is one above 0x1000002. The head's 0x0B is 6 bytes
    // of id and 5 of request.
    EXPECT_EQ(ToHex(buffer, length), "A0 0B 02 04 01 00 00 03 30 03 02 01 07");
    // The call has overwritten length with the bytes written, so the capacity is set again before
    // the next one.
    length = sizeof(buffer);
    // An index equal to the request count is no error: nothing is written and the length becomes
    // 0.
    ASSERT_EQ(cmc.EncodeRequest(2, buffer, &length), kDerOk);
    EXPECT_EQ(length, 0u);
    length = sizeof(buffer);
    ASSERT_EQ(cmc.EncodeBodyPartId(kCmcPasswordPartId, buffer, &length), kDerOk);
    EXPECT_EQ(ToHex(buffer, length), "02 04 01 00 00 01");
    // Even an empty sequence takes two bytes, 30 00.
    length = 1;
    EXPECT_EQ(cmc.EncodeEmptySequence(buffer, &length), kDerBufferTooSmall);
    {
        // The password and its two head bytes must fit.
        TraceCapture trace;
        ASSERT_EQ(cmc.SetOneTimePassword(reinterpret_cast<const uint8_t*>("0123456789"), 10), kDerOk);
        // The part id takes 6 bytes and the OID 9. The password needs 2 + 10 = 12, so 11 is one
        // too few, and the trace shows that the password step is the one that refuses.
        length = 6 + 9 + 11;
        EXPECT_EQ(cmc.EncodeOtherMessages(buffer, &length), kDerBufferTooSmall);
        EXPECT_TRUE(trace.Contains("DerCMC - Failed to encode one time password")) << trace.All();
    }
    EXPECT_EQ(cmc.AddRequest(nullptr, 3), kDerFailed);
    // A refused request is not counted.
    EXPECT_EQ(cmc.RequestCount(), 2u);
}

} // namespace
