// Every encoder output of the vectors checked by decoders that are not
// ours: the pyasn1 definitions of the PKCS#15 module (check_encoded.py)
// read the same fields as our decoder, `openssl asn1parse` parses every
// output, and OpenSSL's BIT STRING decoder accepts every bit string in it.
#include "pkcs11/pkcs15/Pkcs15Vectors.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

using namespace pkcs15test;

namespace
{

// Outputs that hold, on purpose, bytes the module's definitions do not
// describe: an element kept from the card, and access rules that do not
// decode kept as read.
bool KeptOutsideTheModule(const Vector& v)
{
    return v.Id() == "unusedspace/unknown-kept" || v.Id() == "common/bad-rules-traced";
}

std::string RunCommand(const std::string& command, int* status)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
    {
        *status = -1;
        return out;
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, got);
    *status = pclose(pipe);
    return out;
}

// Every BIT STRING inside the element run, through OpenSSL's decoder.
void CheckBitStrings(const uint8_t* data, uint64_t length, const std::string& id)
{
    uint64_t position = 0;
    while (position < length)
    {
        const uint8_t* contents = nullptr;
        uint64_t contentsLength = 0;
        uint64_t header = 0;
        ASSERT_EQ(DerGetValue(data + position, length - position, &contents, &contentsLength, &header),
                  kDerOk)
            << id;
        const uint8_t tag = data[position];
        if (tag == kDerTagBitString)
        {
            const unsigned char* p = data + position;
            ASN1_BIT_STRING* bits =
                d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(header + contentsLength));
            EXPECT_NE(bits, nullptr) << id << ": OpenSSL refuses "
                                     << ToHex(data + position, header + contentsLength);
            ASN1_BIT_STRING_free(bits);
        }
        else if (tag & 0x20)
            CheckBitStrings(contents, contentsLength, id);
        position += header + contentsLength;
    }
}

class Pkcs15Oracle : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() / ("uvn-pkcs15-" + std::to_string(getpid()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::filesystem::path m_dir;
};

TEST_F(Pkcs15Oracle, EncoderOutputsReadTheSameElsewhere)
{
    std::map<std::string, std::string> ours;
    for (const Vector& v : LoadVectors())
    {
        if (v.result != 0 || v.reencoding == "-" || KeptOutsideTheModule(v))
            continue;
        Bytes input = v.data;
        const Decoded d = Decode(v.structure, input);
        ASSERT_EQ(d.result, kDerOk) << v.Id();
        ASSERT_TRUE(d.encode) << v.Id();
        Bytes out;
        ASSERT_EQ(EncodeInto(d, 2 * v.data.size() + 64, &out), kDerOk) << v.Id();
        CheckBitStrings(out.data(), out.size(), v.Id());

        const std::string label = v.structure + "__" + v.name;
        const std::filesystem::path file = m_dir / (label + ".der");
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
        int status = 0;
        const std::string parsed =
            RunCommand("openssl asn1parse -inform DER -in '" + file.string() + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << v.Id() << "\n" << parsed;
        EXPECT_EQ(parsed.find("rror"), std::string::npos) << v.Id() << "\n" << parsed;

        // Our own reading of what we wrote, in the oracle's form.
        const Decoded again = Decode(v.structure, out);
        ASSERT_EQ(again.result, kDerOk) << v.Id();
        ours[label] = again.fields();
    }
    ASSERT_FALSE(ours.empty());

    int status = 0;
    const std::string script = std::string(PKCS15_SCRIPT_DIR) + "/check_encoded.py";
    const std::string report =
        RunCommand("python3 -B '" + script + "' '" + m_dir.string() + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << report;
    std::map<std::string, std::string> theirs;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t space = line.find(' ');
        theirs[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space);
    }
    for (const auto& [label, fields] : ours)
    {
        ASSERT_TRUE(theirs.count(label)) << label << " not reported by the pyasn1 check:\n" << report;
        EXPECT_EQ(theirs[label], fields) << label;
    }
}

} // namespace
