// The in-process peers of the profile tests: a reader that records every
// command with the PIN-pad request it carried, a card driver that records
// the operations a profile asks of it (and sends its PIN and SELECT
// commands through the reader), a card-data cache kept in memory, and
// card files made by openssl's ASN.1 generator.
#pragma once

#include "pkcs11/cards/CCache.h"
#include "pkcs11/cards/CCard.h"
#include "pkcs11/profiles/CProfile.h"
#include "pkcs11/profiles/ProfileSettings.h"
#include "pkcs11/readers/CReader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace profile_test
{

using Bytes = std::vector<uint8_t>;

// Writes two upper-case digits per byte with no separator, so {0x3F, 0x00} gives "3F00". The maps
// and logs of the fakes below use this form, and a lower-case key would not match.
inline std::string Hex(const uint8_t* data, uint64_t length)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (uint64_t i = 0; i < length; ++i)
    {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0F];
    }
    return text;
}

inline std::string Hex(const Bytes& bytes)
{
    return Hex(bytes.data(), bytes.size());
}

// Reads digits in pairs: "5015" gives {0x50, 0x15}, and an odd last digit is dropped. A pair such
// as "ZZ" makes std::stoul throw std::invalid_argument.
inline Bytes FromHex(const std::string& text)
{
    Bytes bytes;
    // The bound is written as i + 1 < size because size() - 1 would wrap round for an empty
    // string.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The bytes of a profile's answer as text.
inline std::string Text(const ProfileBytes& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data), bytes.length);
}

inline CardPath PathOf(const std::string& hex)
{
    const Bytes bytes = FromHex(hex);
    CardPath path;
    path.SetPath(bytes.data(), bytes.size());
    return path;
}

// DER made by "openssl asn1parse -genconf" from a generator configuration.
inline Bytes OpensslDer(const std::string& configuration)
{
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal. Each call gets a folder of its own.
    char folder[] = "/tmp/profile-der-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return {};
    const std::filesystem::path base(folder);
    {
        // The stream is a temporary that is flushed and closed at the end of this statement,
        // before openssl opens the file.
        std::ofstream(base / "in.cnf") << configuration;
    }
    const std::string command = "openssl asn1parse -genconf '" + (base / "in.cnf").string() + "' -out '" +
                                (base / "out.der").string() + "' -noout >/dev/null 2>&1";
    Bytes der;
    // A failed run, including one where the shell finds no openssl, leaves der empty. Callers see
    // failure only as an empty result, the same as when mkdtemp fails.
    if (std::system(command.c_str()) == 0)
    {
        std::ifstream in(base / "out.der", std::ios::binary);
        der.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(base);
    return der;
}

// One EF(DIR) application template: AID, and optionally label and path.
inline Bytes OpensslDirRecord(const std::string& aidHex, const std::string& label = "",
                              const std::string& pathHex = "")
{
    // The suffix A selects the application class, so 1A on a SEQUENCE becomes tag 61 and 15A
    // becomes 4F. With aidHex "A000000063" and no label or path the record is 61 0B 4F 05 A0 00 00
    // 00 63 53 02 01 02.
    std::string conf =
        "asn1 = IMPLICIT:1A,SEQUENCE:app\n[app]\naid = IMPLICIT:15A,FORMAT:HEX,OCTETSTRING:" + aidHex + "\n";
    // An empty label or path leaves its element out instead of encoding one of length zero. The
    // text goes into openssl's configuration syntax as it is, where # starts a comment and $ a
    // variable, so labels have to be plain.
    if (!label.empty())
        conf += "label = IMPLICIT:16A,UTF8:" + label + "\n";
    if (!pathHex.empty())
        conf += "path = IMPLICIT:17A,FORMAT:HEX,OCTETSTRING:" + pathHex + "\n";
    // Each record ends with this element, 53 02 01 02, so whoever parses it must cope with a tag
    // beyond AID, label and path.
    conf += "extra = IMPLICIT:19A,FORMAT:HEX,OCTETSTRING:0102\n";
    return OpensslDer(conf);
}

// A reader served in process: every command is recorded with the PIN-pad
// request it went out with; the answer is 90 00 unless an answer function
// gives another.
class FakeReader : public CReader
{
public:
    // A copy taken at the moment of sending, because the PIN-pad fields belong to the reader and
    // can change before the test looks at them.
    struct Sent
    {
        Bytes command;
        uint8_t pinPadFlags;
        uint16_t pinDigits;
    };

    // The send callback is registered with this as its user pointer, so the object must stay where
    // it was built while commands go through it.
    explicit FakeReader(const char* name = "Test Reader 0", bool pcsc = true, bool pinPad = false)
    {
        SetKind(pcsc ? READER_KIND_PCSC : READER_KIND_BASE);
        SetNames(name, "Test");
        SetSendCallback(&FakeReader::Send, this, 1, 255);
        pinPadPresent = pinPad ? 1 : 0;
    }
    // The call is made here because sent and answer are destroyed before the base destructor runs;
    // at this point both still exist.
    ~FakeReader() override { StopDelayThread(); }

    std::vector<Sent> sent;
    // Status word for a command (hex of the whole command); 9000 otherwise.
    std::function<uint16_t(const Bytes&)> answer;

private:
    // Static so that it fits a plain function pointer; the object comes back through user. The
    // response is only ever the two status bytes, never data.
    static CK_RV Send(void* user, const uint8_t* command, uint64_t length, uint8_t* response,
                      uint64_t* responseLength, uint32_t)
    {
        FakeReader* self = static_cast<FakeReader*>(user);
        Bytes bytes(command, command + length);
        // Recorded before the answer is worked out, so an answer function already finds the
        // current command at the end of sent, and a command that then fails is still listed.
        self->sent.push_back({bytes, self->pinPadFlags, self->pinDigits});
        // The test for a set function is needed because calling an empty std::function throws.
        const uint16_t sw = self->answer ? self->answer(bytes) : 0x9000;
        // On entry *responseLength is the room in the buffer; on success it becomes the number of
        // bytes written.
        if (*responseLength < 2)
            return CKR_DEVICE_ERROR;
        // High byte first, as on the wire: 0x6982 goes out as 69 82.
        response[0] = static_cast<uint8_t>(sw >> 8);
        response[1] = static_cast<uint8_t>(sw);
        *responseLength = 2;
        return CKR_OK;
    }
};

// A card driver that records what the profile asks.  Files live in a map by
// path hex; a file in needsPin reads only with a PIN record that has a type.
// SELECT and the PIN commands go out through the reader.
class RecordingCard : public CCard
{
public:
    explicit RecordingCard(CReader* cardReader) : CCard(cardReader) {}

    std::vector<std::string> log;
    // Keys must be in the form Hex produces, for example "50155032". WriteFile adds to this map,
    // so a later ReadFile sees what was written.
    std::map<std::string, Bytes> files;
    std::set<std::string> needsPin;
    // Whole AIDs in upper-case hex; a partial AID does not match.
    std::set<std::string> answeringAids;
    // With any other value WriteFile still logs the call but leaves files unchanged.
    CK_RV writeResult = CKR_OK;
    // Shared by VerifyPin, ChangePin and UnlockPin, since all three end in PinCommand. An error
    // from SendCommand takes precedence over it.
    CK_RV verifyResult = CKR_OK;
    // Crypto failures left before the card signs.
    int cryptoFailures = 0;
    // Set by the test alone: failed PIN commands do not lower it, and SetPinStatus only logs.
    uint64_t triesLeft = 3;
    // The last PIN value the card saw, per operation.
    std::map<std::string, Bytes> pinsSeen;
    // A card that pads OAEP by the caller's parameters (its Decrypt logs
    // the hash the word's parameters name); otherwise it has no decryption.
    bool takesOaep = false;

    // Joins the log in call order for a single comparison, for example "SelectFile 5015;
    // VerifyPin".
    std::string Joined() const
    {
        std::string all;
        for (const std::string& line : log)
            all += (all.empty() ? "" : "; ") + line;
        return all;
    }

    // Does not consult files, so the result depends only on SendCommand and thus on how the reader
    // answers.
    CK_RV SelectFile(CardPath* path, CardSpan*, CardSpan*) override
    {
        log.push_back("SelectFile " + Hex(path->path, path->length));
        uint16_t sw = 0;
        return SendCommand(0x00, 0xA4, 0x08, 0x0C, path->path, path->length, nullptr, nullptr, &sw, 500);
    }
    // The command goes out so that the reader records it, but the result comes from answeringAids
    // alone, whatever the reader answered.
    CK_RV SelectAID(const uint8_t* aid, uint64_t length, CardSpan*) override
    {
        const std::string hex = Hex(aid, length);
        log.push_back("SelectAID " + hex);
        uint16_t sw = 0;
        SendCommand(0x00, 0xA4, 0x04, 0x00, aid, length, nullptr, nullptr, &sw, 500);
        return answeringAids.count(hex) != 0 ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord* pin, uint8_t) override
    {
        const std::string hex = Hex(path->path, path->length);
        // A record whose type is 0 counts as no PIN, the same as a null pointer.
        const bool withPin = pin != nullptr && pin->pinType != 0;
        log.push_back("ReadFile " + hex + (withPin ? " pin" : ""));
        auto file = files.find(hex);
        // A missing file and a protected one read without a PIN give the same code; the log still
        // shows which path was asked for.
        if (file == files.end() || (needsPin.count(hex) != 0 && !withPin))
            return CKR_FUNCTION_FAILED;
        // output->length is the room on entry and the file size on success; it stays unchanged
        // when the room is too small.
        if (file->second.size() > output->length)
            return CKR_BUFFER_TOO_SMALL;
        std::copy(file->second.begin(), file->second.end(), output->data);
        output->length = file->second.size();
        return CKR_OK;
    }
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord*) override
    {
        const std::string hex = Hex(path->path, path->length);
        log.push_back("WriteFile " + hex);
        if (writeResult == CKR_OK)
            files[hex] = Bytes(data->data, data->data + data->length);
        return writeResult;
    }
    CK_RV ReadPublicKey(CardPath* keyPath, CardKeyRecord*) override
    {
        log.push_back("ReadPublicKey " + Hex(keyPath->path, keyPath->length));
        return CKR_OK;
    }
    CK_RV VerifyPin(PinRecord* pin) override { return PinCommand("VerifyPin", 0x20, pin); }
    CK_RV ChangePin(PinRecord* oldPin, PinRecord* newPin) override
    {
        // The command itself carries only the new PIN, so the old one can be checked only through
        // this entry; the new one is stored under "ChangePin".
        pinsSeen["ChangePin old"] = Bytes(oldPin->value, oldPin->value + oldPin->length);
        return PinCommand("ChangePin", 0x24, newPin);
    }
    CK_RV UnlockPin(PinRecord* unblock, PinRecord* newPin) override
    {
        pinsSeen["UnlockPin puk"] = Bytes(unblock->value, unblock->value + unblock->length);
        // Logged ahead of the operation: reference 2 gives "PUK reference 2; UnlockPin".
        log.push_back("PUK reference " + std::to_string(unblock->reference));
        return PinCommand("UnlockPin", 0x2C, newPin);
    }
    uint64_t GetPinStatus(const PinRecord* pin, bool askCard) override
    {
        log.push_back("GetPinStatus " + std::to_string(pin->pinType) + (askCard ? " card" : " cached"));
        return triesLeft;
    }
    void SetPinStatus(const PinRecord* pin, uint64_t value) override
    {
        log.push_back("SetPinStatus " + std::to_string(pin->pinType) + " " + std::to_string(value));
    }
    bool TakesOaepParameters() const override { return takesOaep; }
    CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, uint64_t word, CardPath* key, PinRecord* pin,
                  const CardSpan* input, CardSpan* output) override
    {
        if (!takesOaep)
            return CCard::Decrypt(mechanism, word, key, pin, input, output);
        // The word carries the address of the OAEP parameters as an integer. CKM_SHA_1 is logged
        // in decimal, as "hash 544", and a null address as "none".
        const auto* params = reinterpret_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(static_cast<uintptr_t>(word));
        log.push_back("Decrypt " + Hex(key->path, key->length) + " hash " +
                      (params ? std::to_string(params->hashAlg) : std::string("none")));
        output->length = 0;
        return CKR_OK;
    }
    // Every attempt is logged with the room offered, failed ones too. With cryptoFailures at 1 the
    // first call returns CKR_PIN_INCORRECT and length 0, and the second reports 4 bytes. Only the
    // length is set; the buffer is not written.
    CK_RV Sign(CK_MECHANISM_TYPE, CardPath* key, PinRecord*, const CardSpan*, CardSpan* output) override
    {
        log.push_back("Sign " + Hex(key->path, key->length) + " room " + std::to_string(output->length));
        if (cryptoFailures > 0)
        {
            --cryptoFailures;
            output->length = 0;
            return CKR_PIN_INCORRECT;
        }
        output->length = 4;
        return CKR_OK;
    }

private:
    CK_RV PinCommand(const char* name, uint8_t ins, PinRecord* pin)
    {
        log.push_back(name);
        // Keeps the latest value per operation; a second call of the same name overwrites the
        // first.
        pinsSeen[name] = Bytes(pin->value, pin->value + pin->length);
        uint16_t sw = 0;
        const CK_RV rv =
            SendCommand(0x00, ins, 0x00, pin->reference, pin->value, pin->length, nullptr, nullptr, &sw, 500);
        return rv != CKR_OK ? rv : verifyResult;
    }
};

// The card-data cache in memory: values by key hex, service numbers by key.
class FakeCache : public CCache
{
public:
    // The first two arguments of each method are ignored, so one object holds the data of a single
    // card.
    std::map<std::string, Bytes> values;
    std::map<std::string, bool> privateValues;
    std::map<uint32_t, uint32_t> numbers;
    std::vector<std::string> log;
    // Fixed by the test; neither writing data nor RemoveCard changes it.
    bool knowsCard = true;
    // Returned as it is, without comparing against storedCounter.
    bool counterChanged = false;
    uint32_t storedCounter = 0;

    bool HasCard(const void*, size_t) override { return knowsCard; }
    bool CheckUpdateCounter(const void*, size_t, uint32_t) override { return counterChanged; }
    CK_RV SetUpdateCounter(const void*, size_t, uint32_t counter) override
    {
        storedCounter = counter;
        return CKR_OK;
    }
    CK_RV GetServiceNumber(const void*, size_t, uint32_t key, uint32_t* number) override
    {
        auto found = numbers.find(key);
        if (found == numbers.end())
            return CKR_FUNCTION_FAILED;
        *number = found->second;
        return CKR_OK;
    }
    CK_RV SetServiceNumber(const void*, size_t, uint32_t key, uint32_t number) override
    {
        numbers[key] = number;
        return CKR_OK;
    }
    CK_RV ReadData(const void*, size_t, const CacheKeyDescriptor& key, uint8_t* output, uint64_t* length,
                   bool) override
    {
        auto found = values.find(Hex(key.name, key.nameLength));
        // An unknown key and a buffer that is too small give the same failure, and *length is left
        // as it was.
        if (found == values.end() || found->second.size() > *length)
            return CKR_FUNCTION_FAILED;
        std::copy(found->second.begin(), found->second.end(), output);
        *length = found->second.size();
        return CKR_OK;
    }
    CK_RV WriteData(const void*, size_t, const CacheKeyDescriptor& key, const uint8_t* data, uint64_t length,
                    bool isPrivate) override
    {
        const std::string hex = Hex(key.name, key.nameLength);
        values[hex] = Bytes(data, data + length);
        privateValues[hex] = isPrivate;
        return CKR_OK;
    }
    // Succeeds for an absent key too. The entry in privateValues stays.
    CK_RV RemoveData(const void*, size_t, const CacheKeyDescriptor& key) override
    {
        const std::string hex = Hex(key.name, key.nameLength);
        log.push_back("RemoveData " + hex);
        values.erase(hex);
        return CKR_OK;
    }
    // Clears the values only; service numbers and the stored counter survive.
    CK_RV RemoveCard(const void*, size_t, bool) override
    {
        log.push_back("RemoveCard");
        values.clear();
        return CKR_OK;
    }
};

// Restores the profile settings a test changes.
class ProfileSettingsGuard
{
public:
    // Only the key is saved here. The other settings are not read, so the destructor puts fixed
    // values in place of whatever was set before the guard.
    ProfileSettingsGuard() { ProfileGetPinReductionKey(m_key); }
    ~ProfileSettingsGuard()
    {
        ProfileSettings& settings = ProfileGlobalSettings();
        settings.maxProfiles = 3;
        settings.objectSortMode = 2;
        settings.labelFromEfDir = false;
        settings.ignoreEfDir = false;
        settings.keepLoggedInLocked = false;
        settings.cacheValidity = 1440;
        ProfileSetPinExpire("");
        ProfileSetPinReductionKey(m_key);
    }
    // A copy would run the restoring destructor a second time, possibly in the middle of another
    // test.
    ProfileSettingsGuard(const ProfileSettingsGuard&) = delete;
    ProfileSettingsGuard& operator=(const ProfileSettingsGuard&) = delete;

private:
    uint8_t m_key[8];
};

} // namespace profile_test
