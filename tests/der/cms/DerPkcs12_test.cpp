// The PKCS#12 reader against files made by `openssl pkcs12 -export`: the
// structure it decodes (safes, bags, algorithms, iteration counts, MAC) must
// be the one `openssl pkcs12 -info` reports, plain certificates and keys
// must be the DER `openssl` writes, and a shrouded key bag must be an
// EncryptedPrivateKeyInfo `openssl pkcs8` decrypts.  Hand-built DER covers
// the optional and BER forms; damaged files end with negative codes.
#include "der/cms/DerPkcs12.h"

#include "der/asn1/DerTestSupport.h"
#include "foundation/trace/TraceHooks.h"
#include "platform/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using dertest::Bytes;
using dertest::Hex;
using dertest::MustRun;
using dertest::ReadFile;
using dertest::TraceCapture;

// The "pass:" prefix is OpenSSL's syntax for a password given on the command line. Export and Info
// hand over the same string, so what one call encrypts the other can open.
const std::string kPassword = "pass:s3cret";

// ---- Small DER builder for hand-made structures.

Bytes Tlv(uint8_t tag, const Bytes& contents)
{
    // The length takes the shortest DER form. 5 bytes give one length byte 05, 200 bytes give 81
    // C8, and 507 bytes give 82 01 FB. At most two length bytes are written, so contents must stay
    // below 65536 bytes.
    Bytes out{tag};
    const size_t n = contents.size();
    if (n < 0x80)
        out.push_back(static_cast<uint8_t>(n));
    else if (n < 0x100)
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    else
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// The indefinite-length (BER) form: tag, 80, contents, end mark.
Bytes Ber(uint8_t tag, const Bytes& contents)
{
    // The tag must have the constructed bit 0x20 set, as 30, A0 and 24 do. The contents must be
    // whole elements, because a reader finds the end by stepping over them until it meets 00 00.
    Bytes out{tag, 0x80};
    out.insert(out.end(), contents.begin(), contents.end());
    out.insert(out.end(), {0x00, 0x00});
    return out;
}

// An empty part adds nothing. The builders below rely on this for optional fields: passing {}
// leaves the element out altogether instead of writing one of length zero.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Gives the bare characters without a tag or a closing zero, so the caller wraps them in the
// string type the case needs.
Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The result is the whole OBJECT IDENTIFIER with its tag and length, so callers place it in a
// SEQUENCE without calling Tlv. The length variable goes in as the buffer size and comes back as
// the number of bytes written. EXPECT is used since an ASSERT cannot stand in a function that
// returns a value.
Bytes Oid(const char* text)
{
    uint8_t buffer[64];
    uint64_t length = sizeof(buffer);
    EXPECT_EQ(DerOidFromText(text, buffer, &length), kDerOk) << text;
    return Bytes(buffer, buffer + length);
}

Bytes Seq(const Bytes& contents)
{
    return Tlv(0x30, contents);
}

// The bytes are written as given, with no sign byte added. A value whose top bit is set needs its
// own leading 00: 0x80000000 is passed as 00 80 00 00 00 and so becomes a five-byte INTEGER.
Bytes Int(const Bytes& magnitude)
{
    return Tlv(0x02, magnitude);
}

Bytes Octets(const Bytes& contents)
{
    return Tlv(0x04, contents);
}

const char* const kOidSha1 = "1.3.14.3.2.26";
const char* const kOidData = "1.2.840.113549.1.7.1";
const char* const kOidEncryptedData = "1.2.840.113549.1.7.6";
const char* const kOidSignedData = "1.2.840.113549.1.7.2";
const char* const kOidPbe3Des = "1.2.840.113549.1.12.1.3";
const char* const kOidKeyBag = "1.2.840.113549.1.12.10.1.1";
const char* const kOidCertBag = "1.2.840.113549.1.12.10.1.3";

// The ContentInfo form of plain data: the OID, then an explicit [0] that holds an OCTET STRING
// around the content.
Bytes DataInfo(const Bytes& content)
{
    return Seq(Cat({Oid(kOidData), Tlv(0xA0, Octets(content))}));
}

// The argument is a complete INTEGER element, or empty to leave the count out. The digest is 20
// bytes of 5A, the length of a SHA-1 digest but not computed from the content. The cases built on
// it still expect kDerOk, so decoding a PFX must not depend on the MAC being right.
Bytes MacData(const Bytes& iterations)
{
    const Bytes digestInfo = Seq(Cat({Seq(Cat({Oid(kOidSha1), Hex("05 00")})), Octets(Bytes(20, 0x5A))}));
    return Seq(Cat({digestInfo, Octets(Hex("0102030405060708")), iterations}));
}

// The version is fixed at 3. Both arguments are complete elements, and an empty mac builds a PFX
// that ends after the authenticated safe.
Bytes Pfx(const Bytes& authSafe, const Bytes& mac)
{
    return Seq(Cat({Int(Hex("03")), authSafe, mac}));
}

// Pairs the OID with a SEQUENCE of an eight-byte salt and the count. As in MacData, the count is a
// complete INTEGER or empty.
Bytes PbeAlgorithm(const char* oid, const Bytes& iterations)
{
    return Seq(Cat({Oid(oid), Seq(Cat({Octets(Hex("A1A2A3A4A5A6A7A8")), iterations}))}));
}

// Values are compared as hex text, so a failed expectation prints readable bytes. Expected strings
// must match that form: upper-case pairs with a space between, such as "05 00".
std::string View(const DerValue& value)
{
    return dertest::ToHex(value.data, static_cast<size_t>(value.length));
}

std::string View(const Bytes& bytes)
{
    return dertest::ToHex(bytes);
}

// ---- Walking a file as the import does (without decryption).

// The openssl name of a PKCS#12 or PKCS#5 v2 encryption algorithm.
std::string AlgorithmName(const Pkcs12Algorithm& algorithm)
{
    // The names must be spelled exactly as `openssl pkcs12 -info` prints them, because the
    // listings are compared as strings. A decoded salt and count add the iterations, as in
    // "pbeWithSHA1And40BitRC2-CBC 1234". PBES2 has no such pair here and stays a bare name.
    static const std::pair<const char*, const char*> names[] = {
        {"1.2.840.113549.1.12.1.1", "pbeWithSHA1And128BitRC4"},
        {"1.2.840.113549.1.12.1.2", "pbeWithSHA1And40BitRC4"},
        {"1.2.840.113549.1.12.1.3", "pbeWithSHA1And3-KeyTripleDES-CBC"},
        {"1.2.840.113549.1.12.1.4", "pbeWithSHA1And2-KeyTripleDES-CBC"},
        {"1.2.840.113549.1.12.1.5", "pbeWithSHA1And128BitRC2-CBC"},
        {"1.2.840.113549.1.12.1.6", "pbeWithSHA1And40BitRC2-CBC"},
        {"1.2.840.113549.1.5.13", "PBES2"}};
    for (const auto& [oid, name] : names)
        if (std::strcmp(algorithm.oidText, oid) == 0)
            return algorithm.hasPbe ? std::string(name) + " " + std::to_string(algorithm.pbe.iterations)
                                    : name;
    // An OID outside the table is kept behind a question mark, so the failed comparison shows
    // which algorithm turned up.
    return std::string("?") + algorithm.oidText;
}

// One file decoded down to the bags of its plain safes.
struct Decoded
{
    // The decoded values point into this buffer, so it must be filled before DecodeAll and not
    // resized or replaced while they are in use.
    Bytes bytes; // the decoders' writable copy
    // DecodeAll appends bags behind bagCount, so each run needs a fresh record whose count is
    // still zero.
    std::unique_ptr<Pkcs12Pfx> pfx = std::make_unique<Pkcs12Pfx>();
    // One entry for each encrypted safe, in file order. If decoding one fails, its partly filled
    // entry stays at the end.
    std::vector<Pkcs12EncryptedData> encrypted;
    std::vector<std::string> listing; // as NormalizeInfo lists `openssl pkcs12 -info`
};

// For a digest other than these two the argument itself is returned, so the result is valid only
// as long as the decoded record. DecodeAll copies it into a string at once.
const char* MacName(const char* oid)
{
    if (std::strcmp(oid, kOidSha1) == 0)
        return "sha1";
    if (std::strcmp(oid, "2.16.840.1.101.3.4.2.1") == 0)
        return "sha256";
    return oid;
}

// Decodes the PFX, its safes, the EncryptedData of the encrypted safes and
// the bags of the plain ones; returns the first failure.
int32_t DecodeAll(Decoded& out)
{
    Pkcs12Pfx& pfx = *out.pfx;
    int32_t rc = DerPkcs12Decode(out.bytes.data(), out.bytes.size(), &pfx);
    if (rc != kDerOk)
        return rc;
    // The MAC entry comes first and joins the digest name, iterations, digest length and salt
    // length, as in "MAC sha1 3000 20 8". NormalizeInfo must build the same fields in the same
    // order.
    out.listing.push_back(std::string("MAC ") + MacName(pfx.mac.digestInfo.algorithm.oidText) + " " +
                          std::to_string(pfx.mac.iterations) + " " +
                          std::to_string(pfx.mac.digestInfo.digest.length) + " " +
                          std::to_string(pfx.mac.salt.length));
    // Only data content holds the list of safes that the next step reads. Another type ends the
    // walk here with the MAC entry already listed.
    if (pfx.authSafe.type != kPkcs12ContentData)
        return kDerFailed;
    // The content lies in the copy; its bytes are writable there.
    uint8_t* content = out.bytes.data() + (pfx.authSafe.content.data - out.bytes.data());
    // The count works both ways: it goes in as the room in the array and comes back as the number
    // of safes decoded. Safes beyond the room are dropped without an error, as the capacity case
    // further down shows.
    pfx.safeCount = kPkcs12MaxSafes;
    rc = DerPkcs12DecodeSafes(content, pfx.authSafe.content.length, pfx.safes, &pfx.safeCount);
    if (rc != kDerOk)
        return rc;
    for (size_t i = 0; i < pfx.safeCount; ++i)
    {
        const Pkcs12ContentInfo& safe = pfx.safes[i];
        // As above, the distance from the start of the buffer is added to the writable base. This
        // holds only because the safe's content lies inside out.bytes.
        uint8_t* at = out.bytes.data() + (safe.content.data - out.bytes.data());
        if (safe.type == kPkcs12ContentEncryptedData)
        {
            // The entry is added first so that the decoder fills it in place. Its bags stay
            // unlisted, because their bytes are still encrypted.
            out.encrypted.emplace_back();
            rc = DerPkcs12DecodeEncryptedData(at, safe.content.length, &out.encrypted.back());
            if (rc != kDerOk)
                return rc;
            out.listing.push_back("encrypted " + AlgorithmName(out.encrypted.back().algorithm));
            continue;
        }
        out.listing.push_back("data");
        // All plain safes share one bag array. The decoder is offered only the slots still free
        // and writes behind the bags found so far. With two bags already there, it starts at index
        // 2 and the room is the maximum less two.
        size_t count = kPkcs12MaxBags - pfx.bagCount;
        rc = DerPkcs12DecodeSafeContents(at, safe.content.length, pfx.bags + pfx.bagCount, &count);
        if (rc != kDerOk)
            return rc;
        // Covers just the bags this safe added. If bagCount is 2 and the safe gave one bag, only
        // index 2 is listed. A type without a name appears as "bag N", which NormalizeInfo never
        // produces, so the comparison fails visibly.
        for (size_t b = pfx.bagCount; b < pfx.bagCount + count; ++b)
        {
            const Pkcs12SafeBag& bag = pfx.bags[b];
            if (bag.type == kPkcs12BagCertificate)
                out.listing.push_back("cert");
            else if (bag.type == kPkcs12BagKey)
                out.listing.push_back("key");
            else if (bag.type == kPkcs12BagShroudedKey)
                out.listing.push_back("shrouded " + AlgorithmName(bag.algorithm));
            else
                out.listing.push_back("bag " + std::to_string(bag.type));
        }
        // Raised only after the loop, which needs the old value as its start. When a safe fails to
        // decode, the function returns earlier and its bags are not counted.
        pfx.bagCount += count;
    }
    return kDerOk;
}

// The "Iteration N" number of an -info line, or "" for PBES2.
std::string InfoAlgorithm(const std::string& text)
{
    // PBES2 lines carry further details after the name. They are cut to the bare name, which is
    // what AlgorithmName yields when there is no decoded salt and count.
    if (text.rfind("PBES2", 0) == 0)
        return "PBES2";
    const size_t comma = text.find(", Iteration ");
    if (comma == std::string::npos)
        return "?" + text;
    // The separator is 12 characters long, so the digits begin at comma + 12.
    // "pbeWithSHA1And40BitRC2-CBC, Iteration 2048" becomes "pbeWithSHA1And40BitRC2-CBC 2048". The
    // conversion stops at the first character that is no digit.
    return text.substr(0, comma) + " " + std::to_string(std::stoul(text.substr(comma + 12)));
}

// `openssl pkcs12 -info` in the form of Decoded::listing; the bags inside
// encrypted safes, which the reader cannot see, are left out.
std::vector<std::string> NormalizeInfo(const std::string& info)
{
    // Reads the output line by line and keeps the order of safes and bags. Lines that match none
    // of the forms below, such as bag attributes, add nothing.
    std::vector<std::string> listing;
    std::istringstream lines(info);
    std::string line;
    bool inEncrypted = false;
    std::string macName, macIterations;
    while (std::getline(lines, line))
    {
        // These are reset for each line, whereas the MAC name and count above the loop must last
        // from one line to a later one.
        unsigned macLength = 0, saltLength = 0;
        char name[32] = {};
        unsigned iterations = 0;
        // The width 31 leaves room for the closing zero in name[32], and the set reads up to the
        // comma. The colon straight after "MAC" keeps the "MAC length" line from matching here.
        if (std::sscanf(line.c_str(), "MAC: %31[^,], Iteration %u", name, &iterations) == 2)
        {
            // Only remembered at this point. The entry is made at the "MAC length" line, which
            // therefore has to come after this one.
            macName = name;
            macIterations = std::to_string(iterations);
        }
        else if (std::sscanf(line.c_str(), "MAC length: %u, salt length: %u", &macLength, &saltLength) == 2)
            listing.push_back("MAC " + macName + " " + macIterations + " " + std::to_string(macLength) + " " +
                              std::to_string(saltLength));
        else if (line.rfind("PKCS7 Encrypted data: ", 0) == 0)
        {
            // Stays set until the next "PKCS7 Data" line. Both header tests stand before the
            // branch that skips lines, for otherwise nothing could end the skipping. The prefix is
            // 22 characters long, hence substr(22).
            inEncrypted = true;
            listing.push_back("encrypted " + InfoAlgorithm(line.substr(22)));
        }
        else if (line == "PKCS7 Data")
        {
            inEncrypted = false;
            listing.push_back("data");
        }
        else if (inEncrypted)
            continue;
        else if (line == "Certificate bag")
            listing.push_back("cert");
        else if (line == "Key bag")
            listing.push_back("key");
        else if (line.rfind("Shrouded Keybag: ", 0) == 0)
            listing.push_back("shrouded " + InfoAlgorithm(line.substr(17)));
    }
    return listing;
}

// Keys and certificates made once for the whole suite.
class Pkcs12Files : public ::testing::Test
{
protected:
    // GoogleTest calls this once before the first test of the suite, so the slow key generation is
    // not repeated for each test. The keys are written unencrypted (-nodes), so later commands
    // need no password to read them.
    static void SetUpTestSuite()
    {
        s_folder = new dertest::TempFolder();
        // File names are appended directly to the path, so it has to end with a separator.
        const std::string& f = s_folder->Path();
        MustRun("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + f + "rsa.key' -out '" + f +
                "rsa.pem' -subj /CN=Pkcs12Rsa -days 2");
        MustRun("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + f +
                "ec.key' -out '" + f + "ec.pem' -subj /CN=Pkcs12Ec -days 2");
        // This certificate is self-signed like the other two and issued neither of them. It serves
        // as the additional certificate passed with -certfile.
        MustRun("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + f +
                "ca.key' -out '" + f + "ca.pem' -subj /CN=Pkcs12Ca -days 2");
    }
    static void TearDownTestSuite()
    {
        // The tests share this folder, so it may go only after the last of them has finished. File
        // must not be called once the pointer is null.
        delete s_folder;
        s_folder = nullptr;
    }

    static std::string File(const std::string& name) { return s_folder->File(name); }

    // Exports key and certificate of the given kind ("rsa", "ec") with extra
    // options to name.p12 and returns the file's bytes.
    static Bytes Export(const std::string& name, const std::string& kind, const std::string& options)
    {
        // The name becomes the file name in the shared folder, and a second export under the same
        // name replaces the first. The extra options come last on the command line, so they can
        // change the encryption, the iterations or the MAC.
        MustRun("openssl pkcs12 -export -in '" + File(kind + ".pem") + "' -inkey '" + File(kind + ".key") +
                "' -out '" + File(name + ".p12") + "' -passout " + kPassword + " " + options);
        return ReadFile(File(name + ".p12"));
    }

    static std::string Info(const std::string& name, const std::string& options)
    {
        // With -noout openssl prints the structure but not the certificates and keys, which leaves
        // the lines NormalizeInfo reads. The file must already have been written by Export under
        // the same name.
        return MustRun("openssl pkcs12 -info -noout -in '" + File(name + ".p12") + "' -passin " + kPassword +
                       " " + options);
    }

    static Bytes CertificateDer(const std::string& kind)
    {
        // Converts the PEM certificate with openssl itself, so the expected bytes do not come from
        // the reader under test.
        MustRun("openssl x509 -in '" + File(kind + ".pem") + "' -outform DER -out '" + File(kind + ".der") +
                "'");
        return ReadFile(File(kind + ".der"));
    }

    static dertest::TempFolder* s_folder;
};

dertest::TempFolder* Pkcs12Files::s_folder = nullptr;

// Every variant decodes to the structure openssl reports.
TEST_F(Pkcs12Files, StructureMatchesOpensslInfo)
{
    // One row describes an export and how to inspect it. The name doubles as the file name, so
    // rows must not share one. The export options are a std::string because one row builds them
    // from a path known only at run time.
    struct Variant
    {
        const char* name;
        const char* kind;
        std::string exportOptions;
        const char* infoOptions;
    };
    // OpenSSL 3 keeps old ciphers such as RC2 and RC4 in its legacy provider, so those rows pass
    // -legacy to both commands. The rows differ in key type, ciphers, iteration counts and the
    // number of certificates, and two of them, "nocerts" and "plain", have no encrypted safe.
    const Variant variants[] = {
        {"legacy", "rsa", "-legacy", "-legacy"},
        {"legacy-ec", "ec", "-legacy", "-legacy"},
        {"rc4-2des", "rsa", "-legacy -keypbe PBE-SHA1-RC4-128 -certpbe PBE-SHA1-2DES", "-legacy"},
        {"nocerts", "rsa", "-legacy -nocerts", "-legacy"},
        {"iter", "ec", "-legacy -iter 1234", "-legacy"},
        {"noiter", "rsa", "-legacy -noiter", "-legacy"},
        {"nomaciter", "rsa", "-legacy -nomaciter", "-legacy"},
        {"pbes2", "rsa", "", ""},
        {"plain", "ec", "-keypbe NONE -certpbe NONE", ""},
        {"twocerts", "ec", "-legacy -certpbe NONE -certfile '" + File("ca.pem") + "'", "-legacy"},
    };
    for (const Variant& variant : variants)
    {
        SCOPED_TRACE(variant.name);
        Decoded decoded;
        decoded.bytes = Export(variant.name, variant.kind, variant.exportOptions);
        ASSERT_FALSE(decoded.bytes.empty());
        // Asked before DecodeAll, while the bytes are still as openssl wrote them, since the
        // decoders may change the buffer.
        EXPECT_TRUE(DerPkcs12IsPfx(decoded.bytes.data(), decoded.bytes.size()));
        ASSERT_EQ(DecodeAll(decoded), kDerOk);
        // Guards against two nearly empty listings agreeing by accident. The smallest row,
        // "nocerts", gives exactly three entries: the MAC, one data safe and one shrouded key.
        ASSERT_GE(decoded.listing.size(), 3u); // MAC, one safe, one bag at least
        EXPECT_EQ(decoded.pfx->version, 3u);
        EXPECT_STREQ(decoded.pfx->authSafe.oidText, kOidData);
        // Compares entry by entry, so the order of safes and bags counts as well as their kinds,
        // algorithms and iterations.
        EXPECT_EQ(decoded.listing, NormalizeInfo(Info(variant.name, variant.infoOptions)));
        for (const Pkcs12EncryptedData& data : decoded.encrypted)
        {
            // Zero has to come from the file here, because the reader reports 1 when the version
            // is missing.
            EXPECT_EQ(data.version, 0u);
            EXPECT_STREQ(data.contentTypeText, kOidData);
            EXPECT_FALSE(data.content.Empty());
        }
    }
}

// The legacy layout in detail: an encrypted certificate safe, then a data
// safe whose one shrouded key bag openssl pkcs8 can decrypt.
TEST_F(Pkcs12Files, LegacyFileHoldsAnEncryptedSafeAndAShroudedKey)
{
    Decoded decoded;
    decoded.bytes = Export("detail", "rsa", "-legacy -iter 3000");
    ASSERT_EQ(DecodeAll(decoded), kDerOk);
    const Pkcs12Pfx& pfx = *decoded.pfx;
    // The counts are asserted, not just expected, because the lines after them index safes,
    // encrypted and bags.
    ASSERT_EQ(pfx.safeCount, 2u);
    EXPECT_EQ(pfx.safes[0].type, kPkcs12ContentEncryptedData);
    EXPECT_STREQ(pfx.safes[0].oidText, kOidEncryptedData);
    EXPECT_EQ(pfx.safes[1].type, kPkcs12ContentData);
    ASSERT_EQ(decoded.encrypted.size(), 1u);
    // This is the 40-bit RC2 algorithm from the table in AlgorithmName. The key bag below uses
    // three-key triple DES instead.
    EXPECT_STREQ(decoded.encrypted[0].algorithm.oidText, "1.2.840.113549.1.12.1.6");
    EXPECT_EQ(decoded.encrypted[0].algorithm.pbe.iterations, 3000u);
    EXPECT_EQ(decoded.encrypted[0].algorithm.pbe.salt.length, 8u);
    EXPECT_EQ(decoded.encrypted[0].content.length % 8, 0u); // RC2-CBC blocks

    ASSERT_EQ(pfx.bagCount, 1u);
    const Pkcs12SafeBag& bag = pfx.bags[0];
    EXPECT_EQ(bag.type, kPkcs12BagShroudedKey);
    EXPECT_STREQ(bag.algorithm.oidText, kOidPbe3Des);
    ASSERT_TRUE(bag.algorithm.hasPbe);
    EXPECT_EQ(bag.algorithm.pbe.iterations, 3000u);
    EXPECT_EQ(bag.algorithm.pbe.salt.length, 8u);
    // Triple DES in CBC mode also works on blocks of 8 bytes, so a length with a remainder would
    // mean the value was cut in the wrong place.
    EXPECT_EQ(bag.encrypted.length % 8, 0u);
    // The single -iter option sets the count for the encryption and for the MAC, so 3000 is
    // expected in all three places.
    EXPECT_EQ(pfx.mac.iterations, 3000u);
    EXPECT_EQ(pfx.mac.digestInfo.digest.length, 20u);

    // The bag value is the EncryptedPrivateKeyInfo: openssl decrypts it to
    // the exported key.
    dertest::WriteFile(File("shrouded.der"), Bytes(bag.value.data, bag.value.data + bag.value.length));
    // Both keys pass through the same pkcs8 command and come out as unencrypted PKCS#8 PEM, so
    // their texts can be compared directly whatever form the key file had. Decryption succeeds
    // only if bag.value covers the whole structure, including the algorithm in front of the
    // encrypted bytes.
    const std::string fromBag = MustRun("openssl pkcs8 -inform DER -in '" + File("shrouded.der") +
                                        "' -passin " + kPassword + " -topk8 -nocrypt -outform PEM");
    const std::string original =
        MustRun("openssl pkcs8 -topk8 -nocrypt -outform PEM -in '" + File("rsa.key") + "'");
    EXPECT_EQ(fromBag, original);
}

// Plain bags carry the certificate DER and the PKCS#8 key as openssl
// writes them; a second certificate comes in its own bag.
TEST_F(Pkcs12Files, PlainBagsHoldCertificatesAndKey)
{
    Decoded decoded;
    decoded.bytes = Export("plain2", "ec", "-keypbe NONE -certpbe NONE -certfile '" + File("ca.pem") + "'");
    ASSERT_EQ(DecodeAll(decoded), kDerOk);
    // Writes the key as unencrypted PKCS#8 DER, the form a plain key bag carries, so that its
    // value can be compared byte for byte.
    MustRun("openssl pkcs8 -topk8 -nocrypt -in '" + File("ec.key") + "' -outform DER -out '" + File("ec.p8") +
            "'");
    std::vector<std::string> certificates, keys;
    // Goes through the bags of all plain safes together, so it does not matter how openssl spread
    // them over safes. Only the order within each kind is checked.
    for (size_t i = 0; i < decoded.pfx->bagCount; ++i)
    {
        const Pkcs12SafeBag& bag = decoded.pfx->bags[i];
        if (bag.type == kPkcs12BagCertificate)
        {
            EXPECT_STREQ(bag.certificateType, kPkcs12X509Certificate);
            certificates.push_back(View(bag.certificate));
        }
        else if (bag.type == kPkcs12BagKey)
            keys.push_back(View(bag.value));
    }
    // The exported certificate is expected first and the one from -certfile after it.
    EXPECT_EQ(certificates,
              (std::vector<std::string>{View(CertificateDer("ec")), View(CertificateDer("ca"))}));
    EXPECT_EQ(keys, std::vector<std::string>{View(ReadFile(File("ec.p8")))});
}

TEST_F(Pkcs12Files, WithoutMacTheFileIsRefused)
{
    // Not const, because DerPkcs12Decode takes a writable buffer. DerPkcs12IsPfx can be asked
    // first, as it leaves the bytes unchanged.
    Bytes bytes = Export("nomac", "rsa", "-legacy -nomac");
    EXPECT_FALSE(DerPkcs12IsPfx(bytes.data(), bytes.size()));
    // The capture must exist before the decoder runs, or the line about the missing MAC would not
    // be recorded.
    TraceCapture trace;
    auto pfx = std::make_unique<Pkcs12Pfx>();
    EXPECT_EQ(DerPkcs12Decode(bytes.data(), bytes.size(), pfx.get()), kDerBadEncoding);
    EXPECT_TRUE(trace.Contains("DerPkcs12 - Mac value missing")) << trace.All();
    EXPECT_EQ(pfx->authSafe.type, kPkcs12ContentData); // filled before the failure stays
}

TEST_F(Pkcs12Files, CertificateIsNoPfx)
{
    // A certificate in DER also begins with a SEQUENCE, so the first tag cannot tell the two
    // apart. Its first element is another SEQUENCE where a PFX has the version INTEGER.
    const Bytes certificate = CertificateDer("rsa");
    EXPECT_FALSE(DerPkcs12IsPfx(certificate.data(), certificate.size()));
    // PEM is text and starts with a dash, so this input already differs in its first byte.
    const Bytes pem = ReadFile(File("rsa.pem"));
    EXPECT_FALSE(DerPkcs12IsPfx(pem.data(), pem.size()));
}

// IsPfx decodes a private copy: the caller's BER bytes are left as they
// were, even where the decoders join segments in place.
TEST(DerPkcs12, IsPfxLeavesTheCallersBytesAlone)
{
    // The tag 24 marks a constructed OCTET STRING in two segments, 04 02 "ab" and 04 02 "cd". To
    // make "abcd" of them in place, a decoder has to write over the second segment's header, which
    // is the change that would show in the comparison.
    const Bytes pfx =
        Pfx(Seq(Cat({Oid(kOidData), Tlv(0xA0, Tlv(0x24, Cat({Octets(Text("ab")), Octets(Text("cd"))})))})),
            MacData({}));
    const Bytes before = pfx;
    EXPECT_TRUE(DerPkcs12IsPfx(pfx.data(), pfx.size()));
    EXPECT_EQ(pfx, before);
}

// While a trace file is open, the input goes to the data file "data.p12"
// beside it, as it came in (before anything is joined).
TEST(DerPkcs12, TraceWritesTheInputToTheDataFile)
{
    dertest::TempFolder folder;
    const Bytes pfx =
        Pfx(Seq(Cat({Oid(kOidData), Tlv(0xA0, Tlv(0x24, Cat({Octets(Text("ab")), Octets(Text("cd"))})))})),
            MacData({}));
    // The decoder may change this copy, while pfx keeps the original bytes for the comparison with
    // the data file.
    Bytes copy = pfx;
    // Dumps go to the user's cache folder.
    ScopedEnvironment environment;
    // Has to be set before the decoder writes its dump, so that the file lands in the test's own
    // folder and not in the user's cache.
    environment.Set("UVN_FOLDER_INTERNET_CACHE", folder.File("cache"));
    TraceOpen(folder.File("trace.txt").c_str());
    auto record = std::make_unique<Pkcs12Pfx>();
    EXPECT_EQ(DerPkcs12Decode(copy.data(), copy.size(), record.get()), kDerOk);
    // The trace is closed once decoding is done and before the dump is read back.
    TraceOpen(nullptr);
    // Compared with pfx, not with copy: a dump taken after the join would differ from the bytes
    // that came in.
    EXPECT_EQ(ReadFile(folder.File(std::string("cache/") + TraceHookProductPrefix() + "/~" +
                                   TraceHookProductPrefix() + "data.p12")),
              pfx);
    // The value points into copy and shows that the segments were joined there, so the dump and
    // the result differ as intended.
    EXPECT_EQ(View(record->authSafe.content), View(Text("abcd")));
}

// ---- Hand-built edge cases.

enum class Decoder
{
    // Each value selects one entry point in RunDecoder, so a table row can aim at an inner
    // structure without wrapping it in a whole file.
    IsPfx,
    Pfx,
    AuthSafe,
    Safes,
    SafeContents,
    SafeBag,
    EncryptedData,
    Algorithm,
    PbeParams,
};

struct Outcome
{
    // Shared by the decoders that fill a part of the record: the authenticated safe, the safes or
    // the bags. The remaining members serve the decoders with a result type of their own.
    std::unique_ptr<Pkcs12Pfx> pfx = std::make_unique<Pkcs12Pfx>();
    Pkcs12EncryptedData encrypted;
    Pkcs12Algorithm algorithm;
    Pkcs12PbeParams pbe;
    // Handed over as the initial count, so it must not exceed the size of the arrays in Pkcs12Pfx.
    size_t capacity = 4; // for the SEQUENCE OF decoders
};

int32_t RunDecoder(Decoder decoder, Bytes& der, Outcome& out)
{
    uint8_t* p = der.data();
    const uint64_t n = der.size();
    Pkcs12Pfx& pfx = *out.pfx;
    // There is no default branch, so a compiler that checks switches over enums can report a
    // Decoder value added without a case.
    switch (decoder)
    {
    case Decoder::IsPfx:
        // Turns the yes or no into a result code, so that a row expects kDerFailed for "no PFX"
        // and the table needs just one result column.
        return DerPkcs12IsPfx(p, n) ? kDerOk : kDerFailed;
    case Decoder::Pfx:
        return DerPkcs12Decode(p, n, &pfx);
    case Decoder::AuthSafe:
        return DerPkcs12DecodeAuthSafe(p, n, &pfx.authSafe);
    case Decoder::Safes:
        // Goes in as the capacity and is replaced by the number decoded. The row with capacity 2
        // and three safes therefore ends with 2 and kDerOk.
        pfx.safeCount = out.capacity;
        return DerPkcs12DecodeSafes(p, n, pfx.safes, &pfx.safeCount);
    case Decoder::SafeContents:
        pfx.bagCount = out.capacity;
        return DerPkcs12DecodeSafeContents(p, n, pfx.bags, &pfx.bagCount);
    case Decoder::SafeBag:
        // Decodes a single bag into the first slot and leaves bagCount alone, so the checks look
        // at bags[0] directly.
        return DerPkcs12DecodeSafeBag(p, n, &pfx.bags[0]);
    case Decoder::EncryptedData:
        return DerPkcs12DecodeEncryptedData(p, n, &out.encrypted);
    case Decoder::Algorithm:
        return DerPkcs12DecodePbeAlgorithm(p, n, &out.algorithm);
    case Decoder::PbeParams:
        return DerPkcs12DecodePbeParams(p, n, &out.pbe);
    }
    return kDerFailed;
}

struct EdgeCase
{
    const char* name;
    Decoder decoder;
    // The decoders may join segments in these bytes, and the results point into them, so the row
    // must outlive its check.
    Bytes der;
    int32_t rc;
    const char* trace; // a line that must be traced, or null
    // Runs for failing rows too, which lets them test what was filled in before the failure. It
    // must be callable, so rows with nothing to check pass an empty lambda.
    std::function<void(const Outcome&)> check;
    // Kept as the last member with a default, so that only the row about capacity has to name it.
    size_t capacity = 4;
};

// A PKCS#8 key with version 0, an algorithm without parameters and an empty SEQUENCE as the key.
// The reader is expected to return it unopened. It is built during static initialisation, so Oid
// already runs before main.
const Bytes kKeyBagValue = Seq(Cat({Int(Hex("00")), Seq(Oid("1.2.840.113549.1.1.1")), Octets(Hex("3000"))}));

Bytes KeyBag()
{
    return Seq(Cat({Oid(kOidKeyBag), Tlv(0xA0, kKeyBagValue)}));
}

// The value is a complete element that goes into the inner [0]. The x509 rows pass an OCTET
// STRING, and another row passes a different string type.
Bytes CertBag(const char* type, const Bytes& value)
{
    return Seq(Cat({Oid(kOidCertBag), Tlv(0xA0, Seq(Cat({Oid(type), Tlv(0xA0, value)})))}));
}

// The count 08 00 is 2048. The content is a complete element with its own [0] tag, 80 for
// primitive or A0 for constructed, or empty to leave it out.
Bytes EncryptedContent(const Bytes& content)
{
    return Seq(Cat({Oid(kOidData), PbeAlgorithm("1.2.840.113549.1.12.1.6", Int(Hex("0800"))), content}));
}

std::vector<EdgeCase> EdgeCases()
{
    // The content is not a list of safes, yet the PFX rows expect kDerOk. Decoding the outer
    // structure must therefore not look inside the authenticated safe.
    const Bytes data = DataInfo(Text("xyz"));
    // The inner structure stops after its version. Only rows that must hand the content on
    // undecoded can use it.
    const Bytes encrypted = Seq(Cat({Oid(kOidEncryptedData), Tlv(0xA0, Seq(Int(Hex("00"))))}));
    return {
        {"four bytes are no PFX", Decoder::IsPfx, Hex("30 02 02 01"), kDerFailed, nullptr,
         [](const Outcome&) {}},
        {"PFX without MacData", Decoder::Pfx, Pfx(data, {}), kDerBadEncoding, "DerPkcs12 - Mac value missing",
         [](const Outcome& o) { EXPECT_EQ(View(o.pfx->authSafe.content), View(Text("xyz"))); }},
        {"PFX without MacData is no PFX", Decoder::IsPfx, Pfx(data, {}), kDerFailed, nullptr,
         [](const Outcome&) {}},
        {"PFX without version", Decoder::Pfx, Seq(Cat({data, MacData({})})), kDerBadEncoding, nullptr,
         [](const Outcome&) {}},
        {"version of five bytes", Decoder::Pfx, Seq(Cat({Int(Hex("0100000000")), data, MacData({})})),
         kDerBadLength, "DerPkcs12 - Version value invalid", [](const Outcome&) {}},
        {"MacData without iterations counts 1", Decoder::Pfx, Pfx(data, MacData({})), kDerOk, nullptr,
         [](const Outcome& o)
         {
             // With no count in the file the reader has to report 1, the default the format
             // defines.
             EXPECT_EQ(o.pfx->mac.iterations, 1u);
             EXPECT_STREQ(o.pfx->mac.digestInfo.algorithm.oidText, kOidSha1);
             // Parameters are kept as a whole element, so the NULL appears with its tag and
             // length.
             EXPECT_EQ(View(o.pfx->mac.digestInfo.algorithm.parameters), "05 00");
             EXPECT_FALSE(o.pfx->mac.digestInfo.algorithm.hasPbe);
             EXPECT_EQ(View(o.pfx->mac.salt), "01 02 03 04 05 06 07 08");
             EXPECT_EQ(o.pfx->mac.digestInfo.digest.length, 20u);
         }},
        {"MacData with iterations", Decoder::Pfx, Pfx(data, MacData(Int(Hex("7FFFFFFF")))), kDerOk, nullptr,
         [](const Outcome& o) { EXPECT_EQ(o.pfx->mac.iterations, 0x7FFFFFFFu); }},
        {"MacData iterations of five bytes", Decoder::Pfx, Pfx(data, MacData(Int(Hex("0080000000")))),
         kDerBadLength, "DerPkcs12 - Count value invalid", [](const Outcome&) {}},
        {"MacData without salt", Decoder::Pfx,
         Pfx(data, Seq(Seq(Cat({Seq(Cat({Oid(kOidSha1), Hex("0500")})), Octets(Hex("00"))})))),
         kDerBadEncoding, "DerPkcs12 - Salt value missing", [](const Outcome&) {}},
        {"signedData authenticated safe", Decoder::Pfx,
         Pfx(Seq(Cat({Oid(kOidSignedData), Tlv(0xA0, Seq({}))})), MacData({})), kDerNotImplemented,
         "DerPkcs12 - Unsupported safe",
         [](const Outcome& o) { EXPECT_EQ(o.pfx->authSafe.type, kPkcs12ContentOther); }},
        {"ContentInfo without [0]", Decoder::AuthSafe, Seq(Oid(kOidData)), kDerBadEncoding,
         "DerPkcs12 - Content value missing", [](const Outcome&) {}},
        {"ContentInfo without OID", Decoder::AuthSafe, Seq(Tlv(0xA0, Octets(Text("x")))), kDerBadEncoding,
         "DerPkcs12 - Object identifier missing", [](const Outcome&) {}},
        {"data [0] without OCTET STRING", Decoder::AuthSafe, Seq(Cat({Oid(kOidData), Tlv(0xA0, Seq({}))})),
         kDerBadEncoding, "DerPkcs12 - Failed to decode safe", [](const Outcome&) {}},
        {"not a SEQUENCE", Decoder::AuthSafe, Tlv(0x31, Oid(kOidData)), kDerBadEncoding,
         "DerPkcs12 - Failed to get top sequence", [](const Outcome&) {}},
        {"constructed OCTET STRING is joined", Decoder::AuthSafe,
         Seq(Cat({Oid(kOidData),
                  Tlv(0xA0, Tlv(0x24, Cat({Octets(Text("abc")), Octets({}), Octets(Text("defg"))})))})),
         kDerOk, nullptr,
         [](const Outcome& o)
         {
             EXPECT_EQ(o.pfx->authSafe.type, kPkcs12ContentData);
             // The segments are "abc", an empty one and "defg". The empty segment must neither end
             // the join nor leave a gap.
             EXPECT_EQ(View(o.pfx->authSafe.content), View(Text("abcdefg")));
         }},
        {"indefinite lengths throughout", Decoder::AuthSafe,
         Ber(0x30,
             Cat({Oid(kOidData), Ber(0xA0, Ber(0x24, Cat({Octets(Text("abc")), Octets(Text("defg"))})))})),
         kDerOk, nullptr,
         [](const Outcome& o) { EXPECT_EQ(View(o.pfx->authSafe.content), View(Text("abcdefg"))); }},
        {"long segments are joined", Decoder::AuthSafe,
         Seq(Cat({Oid(kOidData),
                  Tlv(0xA0, Tlv(0x24, Cat({Octets(Bytes(300, 0x11)), Octets(Bytes(200, 0x22))})))})),
         kDerOk, nullptr,
         [](const Outcome& o)
         {
             // The 300-byte segment has a four-byte header (04 82 01 2C) and the 200-byte one a
             // three-byte header (04 81 C8), so the join has to measure each header. The result is
             // 500 bytes.
             Bytes joined(300, 0x11);
             joined.insert(joined.end(), 200, 0x22);
             EXPECT_EQ(View(o.pfx->authSafe.content), View(joined));
         }},
        // A segment the join cannot take must not cut the content short.
        {"nested constructed segment is refused", Decoder::AuthSafe,
         Seq(Cat({Oid(kOidData),
                  Tlv(0xA0, Tlv(0x24, Cat({Octets(Text("ab")), Tlv(0x24, Octets(Text("cd")))})))})),
         kDerBadEncoding, "DerPkcs12 - Failed to decode safe", [](const Outcome&) {}},
        {"constructed OCTET STRING of other elements is refused", Decoder::AuthSafe,
         Seq(Cat({Oid(kOidData), Tlv(0xA0, Tlv(0x24, Seq(Octets(Text("ab")))))})), kDerBadEncoding,
         "DerPkcs12 - Failed to decode safe", [](const Outcome&) {}},
        {"encryptedData content as it stands", Decoder::AuthSafe, encrypted, kDerOk, nullptr,
         [](const Outcome& o)
         {
             EXPECT_EQ(o.pfx->authSafe.type, kPkcs12ContentEncryptedData);
             // For encrypted data the [0] wrapper is removed, but the SEQUENCE inside stays whole,
             // header included, ready for DerPkcs12DecodeEncryptedData.
             EXPECT_EQ(View(o.pfx->authSafe.content), "30 03 02 01 00");
         }},
        {"safes of both kinds", Decoder::Safes, Seq(Cat({encrypted, data, data})), kDerOk, nullptr,
         [](const Outcome& o)
         {
             ASSERT_EQ(o.pfx->safeCount, 3u);
             EXPECT_EQ(o.pfx->safes[0].type, kPkcs12ContentEncryptedData);
             EXPECT_EQ(o.pfx->safes[2].type, kPkcs12ContentData);
         }},
        {"safes stop at the capacity", Decoder::Safes, Seq(Cat({data, data, data})), kDerOk, nullptr,
         [](const Outcome& o) { EXPECT_EQ(o.pfx->safeCount, 2u); }, 2},
        {"short SEQUENCE holds no safe", Decoder::Safes, Hex("30 02 05 00"), kDerOk, nullptr,
         [](const Outcome& o) { EXPECT_EQ(o.pfx->safeCount, 0u); }},
        {"bad second safe", Decoder::Safes, Seq(Cat({data, Seq(Oid(kOidData))})), kDerBadEncoding,
         "DerPkcs12 - Failed to decode safe value",
         [](const Outcome& o) { EXPECT_EQ(o.pfx->safeCount, 1u); }},
        {"unreadable safe", Decoder::Safes, Seq(Cat({data, Hex("30 05 06")})), kDerBadLength,
         "DerPkcs12 - Failed to get safe value", [](const Outcome& o) { EXPECT_EQ(o.pfx->safeCount, 1u); }},
        {"SafeBag with attributes", Decoder::SafeBag,
         Seq(Cat({Oid(kOidKeyBag), Tlv(0xA0, kKeyBagValue),
                  Tlv(0x31, Seq(Cat({Oid("1.2.840.113549.1.9.20"), Tlv(0x31, Tlv(0x1E, Hex("0041")))})))})),
         kDerOk, nullptr,
         [](const Outcome& o)
         {
             EXPECT_EQ(o.pfx->bags[0].type, kPkcs12BagKey);
             // The value ends where the key's SEQUENCE ends. The attribute SET after it must not
             // become part of it.
             EXPECT_EQ(View(o.pfx->bags[0].value), View(kKeyBagValue));
         }},
        {"unknown bag kept", Decoder::SafeBag,
         Seq(Cat({Oid("1.2.840.113549.1.12.10.1.7"), Tlv(0xA0, Hex("0500"))})), kDerOk, nullptr,
         [](const Outcome& o)
         {
             // A bag type the reader has no name for is no error. The value is kept, so one odd
             // bag does not make a whole file unreadable.
             EXPECT_EQ(o.pfx->bags[0].type, kPkcs12BagUnknown);
             EXPECT_EQ(View(o.pfx->bags[0].value), "05 00");
         }},
        {"SafeBag without value", Decoder::SafeBag, Seq(Oid(kOidKeyBag)), kDerBadEncoding,
         "DerPkcs12 - Content value missing", [](const Outcome&) {}},
        {"x509 certificate bag", Decoder::SafeBag, CertBag(kPkcs12X509Certificate, Octets(Hex("3003020101"))),
         kDerOk, nullptr,
         [](const Outcome& o)
         {
             EXPECT_EQ(o.pfx->bags[0].type, kPkcs12BagCertificate);
             EXPECT_STREQ(o.pfx->bags[0].certificateType, kPkcs12X509Certificate);
             // The certificate is what lies inside the OCTET STRING, so the header 04 05 is gone
             // and five bytes remain.
             EXPECT_EQ(View(o.pfx->bags[0].certificate), "30 03 02 01 01");
         }},
        {"sdsi certificate bag has no certificate", Decoder::SafeBag,
         CertBag("1.2.840.113549.1.9.22.2", Tlv(0x16, Text("sdsi"))), kDerOk, nullptr,
         [](const Outcome& o)
         {
             EXPECT_STREQ(o.pfx->bags[0].certificateType, "1.2.840.113549.1.9.22.2");
             // The type is still recorded, but only an x509 bag has its value opened as a
             // certificate.
             EXPECT_TRUE(o.pfx->bags[0].certificate.Empty());
         }},
        {"x509 bag without OCTET STRING", Decoder::SafeBag, CertBag(kPkcs12X509Certificate, Seq({})),
         kDerBadEncoding, "DerPkcs12 - Failed to get x509 certificate", [](const Outcome&) {}},
        {"shrouded bag without data", Decoder::SafeBag,
         Seq(Cat({Oid("1.2.840.113549.1.12.10.1.2"), Tlv(0xA0, Seq(PbeAlgorithm(kOidPbe3Des, {})))})),
         kDerBadEncoding, "DerPkcs12 - Failed to decode bag", [](const Outcome&) {}},
        {"shrouded bag", Decoder::SafeBag,
         Seq(Cat(
             {Oid("1.2.840.113549.1.12.10.1.2"),
              Tlv(0xA0, Seq(Cat({PbeAlgorithm(kOidPbe3Des, Int(Hex("07D0"))), Octets(Hex("C0FFEE"))})))})),
         kDerOk, nullptr,
         [](const Outcome& o)
         {
             const Pkcs12SafeBag& bag = o.pfx->bags[0];
             EXPECT_EQ(bag.type, kPkcs12BagShroudedKey);
             EXPECT_STREQ(bag.algorithm.oidText, kOidPbe3Des);
             EXPECT_TRUE(bag.algorithm.hasPbe);
             // 07 D0 is 2000.
             EXPECT_EQ(bag.algorithm.pbe.iterations, 2000u);
             EXPECT_EQ(View(bag.algorithm.pbe.salt), "A1 A2 A3 A4 A5 A6 A7 A8");
             // Holds just the contents of the OCTET STRING, unlike bag.value, which covers the
             // whole EncryptedPrivateKeyInfo.
             EXPECT_EQ(View(bag.encrypted), "C0 FF EE");
         }},
        {"bags of a SafeContents", Decoder::SafeContents,
         Seq(Cat({KeyBag(), CertBag(kPkcs12X509Certificate, Octets(Hex("3000"))), KeyBag()})), kDerOk,
         nullptr,
         [](const Outcome& o)
         {
             ASSERT_EQ(o.pfx->bagCount, 3u);
             EXPECT_EQ(o.pfx->bags[1].type, kPkcs12BagCertificate);
             EXPECT_EQ(o.pfx->bags[2].type, kPkcs12BagKey);
         }},
        {"PBE iterations of five bytes", Decoder::PbeParams,
         Seq(Cat({Octets(Hex("0102")), Int(Hex("0100000000"))})), kDerBadLength, "DerPkcs12 - Count invalid",
         [](const Outcome&) {}},
        {"PBE without iterations counts 1", Decoder::PbeParams, Seq(Octets(Hex("0102"))), kDerOk, nullptr,
         [](const Outcome& o)
         {
             EXPECT_EQ(o.pbe.iterations, 1u);
             EXPECT_EQ(View(o.pbe.salt), "01 02");
         }},
        {"PBE without salt", Decoder::PbeParams, Seq(Int(Hex("01"))), kDerBadEncoding,
         "DerPkcs12 - Object identifier missing", [](const Outcome&) {}},
        {"PBE algorithm with bad parameters", Decoder::Algorithm,
         PbeAlgorithm(kOidPbe3Des, Int(Hex("0100000000"))), kDerBadLength, "DerPkcs12 - Parameter invalid",
         [](const Outcome&) {}},
        {"PBE algorithm with NULL parameters", Decoder::Algorithm, Seq(Cat({Oid(kOidPbe3Des), Hex("0500")})),
         kDerOk, nullptr,
         [](const Outcome& o)
         {
             // A password-based OID alone does not set hasPbe. With NULL in place of the salt and
             // count the algorithm is accepted but flagged as having none, so callers must test
             // hasPbe before they use pbe.
             EXPECT_FALSE(o.algorithm.hasPbe);
             EXPECT_EQ(View(o.algorithm.parameters), "05 00");
         }},
        {"other algorithm keeps its parameters", Decoder::Algorithm,
         Seq(Cat({Oid("1.2.840.113549.1.5.13"), Seq(Octets(Hex("01")))})), kDerOk, nullptr,
         [](const Outcome& o)
         {
             EXPECT_FALSE(o.algorithm.hasPbe);
             // PBES2 parameters have a different layout, so they are handed on as raw bytes and
             // not read as a salt and count.
             EXPECT_EQ(View(o.algorithm.parameters), "30 03 04 01 01");
         }},
        {"algorithm without parameters", Decoder::Algorithm, Seq(Oid(kOidSha1)), kDerOk, nullptr,
         [](const Outcome& o)
         {
             EXPECT_STREQ(o.algorithm.oidText, kOidSha1);
             EXPECT_TRUE(o.algorithm.parameters.Empty());
         }},
        {"algorithm without OID", Decoder::Algorithm, Seq(Hex("0500")), kDerBadEncoding,
         "DerPkcs12 - Object identifier missing", [](const Outcome&) {}},
        {"EncryptedData primitive content", Decoder::EncryptedData,
         Seq(Cat({Int(Hex("00")), EncryptedContent(Tlv(0x80, Hex("DEADBEEF")))})), kDerOk, nullptr,
         [](const Outcome& o)
         {
             EXPECT_EQ(o.encrypted.version, 0u);
             EXPECT_STREQ(o.encrypted.contentTypeText, kOidData);
             EXPECT_STREQ(o.encrypted.algorithm.oidText, "1.2.840.113549.1.12.1.6");
             EXPECT_EQ(o.encrypted.algorithm.pbe.iterations, 2048u);
             // A primitive [0] holds the encrypted bytes directly, without an OCTET STRING around
             // them.
             EXPECT_EQ(View(o.encrypted.content), "DE AD BE EF");
         }},
        {"EncryptedData constructed content is joined", Decoder::EncryptedData,
         Ber(0x30, Cat({Int(Hex("00")),
                        Ber(0x30, Cat({Oid(kOidData), PbeAlgorithm(kOidPbe3Des, {}),
                                       Ber(0xA0, Cat({Octets(Hex("0102")), Octets(Hex("030405"))}))}))})),
         kDerOk, nullptr, [](const Outcome& o) { EXPECT_EQ(View(o.encrypted.content), "01 02 03 04 05"); }},
        {"EncryptedData constructed content with a stray element", Decoder::EncryptedData,
         Seq(Cat({Int(Hex("00")), EncryptedContent(Tlv(0xA0, Cat({Octets(Hex("0102")), Hex("0500")})))})),
         kDerBadEncoding, "DerPkcs12 - Failed to decode encrypted bag", [](const Outcome&) {}},
        {"EncryptedData without version counts 1", Decoder::EncryptedData,
         Seq(Cat({Hex("0500"), EncryptedContent(Tlv(0x80, Hex("AA")))})), kDerOk, nullptr,
         [](const Outcome& o)
         {
             // A NULL stands where the version belongs. The reader falls back to 1 and still finds
             // the content in the element after it.
             EXPECT_EQ(o.encrypted.version, 1u);
             EXPECT_EQ(View(o.encrypted.content), "AA");
         }},
        {"EncryptedData without content", Decoder::EncryptedData,
         Seq(Cat({Int(Hex("00")), EncryptedContent({})})), kDerBadEncoding, "DerPkcs12 - Value missing",
         [](const Outcome&) {}},
        {"EncryptedData without EncryptedContentInfo", Decoder::EncryptedData, Seq(Int(Hex("00"))),
         kDerBadEncoding, "DerPkcs12 - Encrypted bag missing", [](const Outcome&) {}},
    };
}

TEST(DerPkcs12, HandBuiltEdgeCases)
{
    // The reference is not const, as the decoders get writable access to the row's bytes. The
    // temporary vector lives until the loop ends, so values that point into those bytes stay valid
    // for the check.
    for (EdgeCase& edge : EdgeCases())
    {
        SCOPED_TRACE(edge.name);
        Outcome outcome;
        outcome.capacity = edge.capacity;
        // A new capture for each row, so a line traced by an earlier row cannot satisfy this one.
        TraceCapture trace;
        EXPECT_EQ(RunDecoder(edge.decoder, edge.der, outcome), edge.rc);
        if (edge.trace)
        {
            EXPECT_TRUE(trace.Contains(edge.trace)) << trace.All();
        }
        // Called even when the result code was wrong. An ASSERT inside a check leaves only that
        // lambda, and the loop goes on with the next row.
        edge.check(outcome);
    }
}

TEST(DerPkcs12, ShortInputIsNoPfxWithoutDecoding)
{
    TraceCapture trace;
    const Bytes four = Hex("30 02 02 01");
    EXPECT_FALSE(DerPkcs12IsPfx(four.data(), four.size()));
    // A null pointer must be refused even though the length claims 100 bytes.
    EXPECT_FALSE(DerPkcs12IsPfx(nullptr, 100));
    // Five bytes, 31 03 02 01 03, so this input is longer than the first one and is well formed
    // apart from its outer tag.
    const Bytes set = Tlv(0x31, Hex("020103"));
    EXPECT_FALSE(DerPkcs12IsPfx(set.data(), set.size()));
    // No trace line from the reader may appear, which shows that all three inputs were turned away
    // before decoding began.
    EXPECT_FALSE(trace.Contains("DerPkcs12")) << trace.All();
}

// ---- Damaged files.

// Offsets inside a legacy file, found by decoding a fresh copy.
struct Landmarks
{
    // Each offset points at the tag byte of its element, so the byte after it is the first length
    // byte. The damage table uses both positions.
    size_t authSafeOid = 0;
    size_t macSequence = 0;
    size_t bagAlgorithmOid = 0;
    size_t encryptedAlgorithmOid = 0;
};

TEST_F(Pkcs12Files, DamagedFilesGiveNegativeCodes)
{
    const Bytes original = Export("damage", "rsa", "-legacy");
    Landmarks at;
    {
        // The offsets are measured on a separate copy and kept as plain numbers, so they remain
        // usable after the decoded record is gone.
        Decoded decoded;
        decoded.bytes = original;
        ASSERT_EQ(DecodeAll(decoded), kDerOk);
        const uint8_t* base = decoded.bytes.data();
        at.authSafeOid = static_cast<size_t>(decoded.pfx->authSafe.oid.data - base);
        // Relies on the legacy layout, in which the first plain bag is the shrouded key and the
        // first encrypted safe holds the certificates.
        at.bagAlgorithmOid = static_cast<size_t>(decoded.pfx->bags[0].algorithm.oid.data - base);
        at.encryptedAlgorithmOid = static_cast<size_t>(decoded.encrypted[0].algorithm.oid.data - base);
        // The MacData follows the authenticated safe, whose ContentInfo
        // starts two bytes before its OID.
        uint64_t header = 0;
        // Steps back four bytes from the OID to the tag of the ContentInfo. Its header is 30 82
        // and two length bytes, the form for contents of 256 to 65535 bytes. DerGetLength returns
        // the content length and puts the header size in header, so start + header + length is the
        // first byte after it.
        const int32_t length =
            DerGetLength(base + at.authSafeOid - 4, original.size() - at.authSafeOid + 4, &header);
        // A negative code must be stopped here, before it is cast to an unsigned offset.
        ASSERT_GT(length, 0);
        at.macSequence = at.authSafeOid - 4 + header + static_cast<uint64_t>(length);
        // Confirms that a SEQUENCE starts at the computed place, so the MAC rows do not damage
        // some unrelated byte.
        ASSERT_EQ(original[at.macSequence], 0x30);
    }

    struct Damage
    {
        const char* name;
        // Changes a copy of the file. Some entries capture the offsets by reference, so those must
        // outlive the table.
        std::function<void(Bytes&)> apply;
        const char* trace;
    };
    const size_t size = original.size();
    // The file starts with 30 82, two length bytes and the version 02 01 03, so index 1 is the
    // length form, 2 and 3 the length, and 4 the version's tag. Flipping 0x40 in byte 2 adds 16384
    // to the declared length when that bit was clear. Rows without a trace line require only a
    // failure.
    const Damage damages[] = {
        {"cut to 5 bytes", [](Bytes& b) { b.resize(5); }, nullptr},
        {"cut to 30 bytes", [](Bytes& b) { b.resize(30); }, nullptr},
        {"cut in half", [size](Bytes& b) { b.resize(size / 2); }, nullptr},
        {"cut before the MAC", [&at](Bytes& b) { b.resize(at.macSequence); }, nullptr},
        {"last byte cut", [size](Bytes& b) { b.resize(size - 1); }, nullptr},
        {"outer length count too big", [](Bytes& b) { b[1] = 0x84; }, nullptr},
        {"outer length too big", [](Bytes& b) { b[2] ^= 0x40; }, nullptr},
        {"outer length too small", [](Bytes& b) { b[3] = 0x01; }, nullptr},
        {"outer SET", [](Bytes& b) { b[0] = 0x31; }, "DerPkcs12 - Failed to get top sequence"},
        {"version as OCTET STRING", [](Bytes& b) { b[4] = 0x04; }, nullptr},
        {"auth safe OID as OCTET STRING", [&at](Bytes& b) { b[at.authSafeOid] = 0x04; },
         "DerPkcs12 - Object identifier missing"},
        {"auth safe OID length too big", [&at](Bytes& b) { b[at.authSafeOid + 1] = 0x7F; }, nullptr},
        {"MAC as SET", [&at](Bytes& b) { b[at.macSequence] = 0x31; }, "DerPkcs12 - Mac value missing"},
        {"MAC length too big", [&at](Bytes& b) { b[at.macSequence + 1] = 0x7F; }, nullptr},
        {"shrouded algorithm OID as NULL", [&at](Bytes& b) { b[at.bagAlgorithmOid] = 0x05; },
         "DerPkcs12 - Failed to decode bag"},
        {"shrouded algorithm OID length too big", [&at](Bytes& b) { b[at.bagAlgorithmOid + 1] = 0x7E; },
         nullptr},
        {"encrypted safe algorithm OID as NULL", [&at](Bytes& b) { b[at.encryptedAlgorithmOid] = 0x05; },
         "DerPkcs12 - Failed to decode encrypted bag"},
    };
    for (const Damage& damage : damages)
    {
        SCOPED_TRACE(damage.name);
        Decoded decoded;
        // Every row starts from the undamaged file, so the damages do not add up.
        decoded.bytes = original;
        damage.apply(decoded.bytes);
        TraceCapture trace;
        // Uses the full walk because the outer decoder does not open the safes: damage to a bag's
        // algorithm shows only when its safe is decoded. Only the sign is tested, as the exact
        // code depends on where decoding stops.
        EXPECT_LT(DecodeAll(decoded), 0);
        if (damage.trace)
        {
            EXPECT_TRUE(trace.Contains(damage.trace)) << trace.All();
        }
    }
}

} // namespace
