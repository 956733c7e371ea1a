// The card-side peers of the card fuzz targets: the input cut into frames,
// a reader whose card answers every command with the next frame, and a
// card driver whose files are frames of the input.  A private folder holds
// the process's configuration files and card cache, so that a run reads no
// settings of the machine.
#pragma once

#include "pkcs11/cards/CCard.h"
#include "pkcs11/cards/CardTlv.h"
#include "pkcs11/readers/CReader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fuzz_cards
{

using Bytes = std::vector<uint8_t>;

// Frames of the input: a length byte below 0xFF and that many bytes, or FF
// and a two-byte big-endian length; a frame cut by the end of the input
// holds what is left.
class Frames
{
public:
    Frames(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool Next(const uint8_t** frame, size_t* length)
    {
        if (m_at >= m_size)
            return false;
        size_t wanted = m_data[m_at++];
        if (wanted == 0xFF)
        {
            wanted = 0;
            for (int i = 0; i < 2 && m_at < m_size; ++i)
                wanted = wanted << 8 | m_data[m_at++];
        }
        *length = std::min(wanted, m_size - m_at);
        *frame = m_data + m_at;
        m_at += *length;
        return true;
    }
    Bytes Next()
    {
        const uint8_t* frame = nullptr;
        size_t length = 0;
        if (!Next(&frame, &length))
            return {};
        return Bytes(frame, frame + length);
    }
    bool AtEnd() const { return m_at >= m_size; }
    // The bytes not taken yet.
    const uint8_t* Rest() const { return m_data + m_at; }
    size_t Left() const { return m_size - m_at; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Makes the global configuration of the process an empty file of a private
// folder and points the card cache and the data-protection keys there.
// Once per process; the folder is removed at exit.
inline const std::filesystem::path& PrivateFolder()
{
    static const std::filesystem::path folder = []
    {
        char name[] = "/tmp/uvn-fuzz-XXXXXX";
        const char* made = mkdtemp(name);
        const std::filesystem::path base = made ? made : "/tmp";
        std::filesystem::create_directories(base / "cache");
        std::filesystem::create_directories(base / "keys");
        std::ofstream(base / "global.cfg", std::ios::trunc);
        setenv("UVN_CONFIG_GLOBAL", (base / "global.cfg").c_str(), 1);
        // The local configuration, where profiles keep what they learnt of
        // a card (update counters by card number), lies in a folder that is
        // not there: nothing is kept from one input to the next, and no
        // file grows over a run.
        setenv("uvnconfiglocal", (base / "none" / "local.cfg").c_str(), 1);
        setenv("UVN_FOLDER_INTERNET_CACHE", (base / "cache").c_str(), 1);
        setenv("UVN_DPAPI_FOLDER", (base / "keys").c_str(), 1);
        // The handler may run after the static path is gone: it keeps its
        // own copy of the name.
        static char removed[64];
        std::snprintf(removed, sizeof removed, "%s", base.c_str());
        std::atexit(
            []
            {
                std::error_code error;
                if (std::strncmp(removed, "/tmp/uvn-fuzz-", 14) == 0)
                    std::filesystem::remove_all(removed, error);
            });
        return base;
    }();
    return folder;
}

// A reader whose card answers each command with the next frame (data and
// status word as one answer); past the last frame every command gets
// 6A 82, and after a bound of commands the transport fails, so that no
// driver loop runs without end.
class AnswerReader : public CReader
{
public:
    AnswerReader(const uint8_t* data, size_t size) : m_frames(data, size)
    {
        SetKind(READER_KIND_PCSC);
        SetNames("Fuzz Reader 0", "Fuzz");
        SetSendCallback(&AnswerReader::Send, this, 1, 255);
        Initialize();
    }
    ~AnswerReader() override { StopDelayThread(); }

    // The commands sent so far.
    size_t commands = 0;

private:
    static CK_RV Send(void* user, const uint8_t*, uint64_t, uint8_t* response, uint64_t* responseLength,
                      uint32_t)
    {
        AnswerReader* self = static_cast<AnswerReader*>(user);
        if (++self->commands > kMaxCommands)
            return CKR_DEVICE_ERROR;
        const uint8_t* frame = nullptr;
        size_t length = 0;
        static const uint8_t kNotFound[] = {0x6A, 0x82};
        if (!self->m_frames.Next(&frame, &length))
        {
            frame = kNotFound;
            length = sizeof kNotFound;
        }
        if (length > *responseLength)
            return CKR_DEVICE_ERROR;
        std::memcpy(response, frame, length);
        *responseLength = length;
        return CKR_OK;
    }

    static constexpr size_t kMaxCommands = 4096;
    Frames m_frames;
};

// A reader that answers 90 00 to every command, for drivers that send their
// PIN and SELECT commands while the files come from elsewhere.
class QuietReader : public CReader
{
public:
    QuietReader()
    {
        SetKind(READER_KIND_PCSC);
        SetNames("Fuzz Reader 1", "Fuzz");
        SetSendCallback(&QuietReader::Send, this, 1, 255);
        Initialize();
    }
    ~QuietReader() override { StopDelayThread(); }

private:
    static CK_RV Send(void*, const uint8_t*, uint64_t, uint8_t* response, uint64_t* responseLength, uint32_t)
    {
        if (*responseLength < 2)
            return CKR_DEVICE_ERROR;
        response[0] = 0x90;
        response[1] = 0x00;
        *responseLength = 2;
        return CKR_OK;
    }
};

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

// A card driver whose file system is the input: frames in pairs, a path
// (bytes as the profile gives them, 3F00 first) and the file's content.
// Reads go as a CardOS card's do: from the path's start offset, as far as
// the buffer and the file go, cut after the first TLV objects when asked.
// A select answers with control parameters that give the file's size.
class FileCard : public CCard
{
public:
    FileCard(CReader* reader, const uint8_t* data, size_t size) : CCard(reader)
    {
        Frames frames(data, size);
        while (!frames.AtEnd())
        {
            const Bytes path = frames.Next();
            files[Hex(path.data(), path.size())] = frames.Next();
        }
    }

    std::map<std::string, Bytes> files;

    CK_RV SelectAID(const uint8_t*, uint64_t, CardSpan*) override { return CKR_FUNCTION_FAILED; }
    CK_RV SelectFile(CardPath* path, CardSpan* response, CardSpan*) override
    {
        const Bytes* file = Find(path);
        if (file == nullptr)
            return CKR_FUNCTION_FAILED;
        const uint8_t fcp[] = {0x62,
                               0x04,
                               0x80,
                               0x02,
                               static_cast<uint8_t>(file->size() >> 8),
                               static_cast<uint8_t>(file->size())};
        if (response != nullptr && response->data != nullptr)
        {
            response->length = std::min<uint64_t>(response->length, sizeof fcp);
            std::memcpy(response->data, fcp, response->length);
        }
        return CKR_OK;
    }
    CK_RV ReadFile(CardPath* path, CardSpan* output, PinRecord*, uint8_t tlvCount) override
    {
        const Bytes* file = Find(path);
        if (file == nullptr || output == nullptr)
            return CKR_FUNCTION_FAILED;
        const uint64_t start = path->reference;
        const uint64_t available = file->size() > start ? file->size() - start : 0;
        uint64_t length = std::min(output->length, available);
        if (length != 0)
            std::memcpy(output->data, file->data() + start, length);
        if (tlvCount > 0)
        {
            const uint64_t total = CardTlvTotalLength(output->data, length, tlvCount);
            length = total <= length ? total : length;
        }
        output->length = length;
        return CKR_OK;
    }
    CK_RV WriteFile(CardPath* path, const CardSpan* data, PinRecord*) override
    {
        if (path == nullptr || data == nullptr || Find(path) == nullptr)
            return CKR_FUNCTION_FAILED;
        Bytes& file = files[Hex(path->path, path->length)];
        const uint64_t start = path->reference;
        if (start + data->length > file.size())
            return CKR_DEVICE_MEMORY;
        std::copy(data->data, data->data + data->length, file.begin() + static_cast<std::ptrdiff_t>(start));
        return CKR_OK;
    }
    CK_RV VerifyPin(PinRecord*) override { return CKR_OK; }
    uint64_t GetPinStatus(const PinRecord*, bool) override { return 3; }
    void SetPinStatus(const PinRecord*, uint64_t) override {}

private:
    const Bytes* Find(const CardPath* path) const
    {
        if (path == nullptr || (path->length != 0 && path->path == nullptr))
            return nullptr;
        auto found = files.find(Hex(path->path, path->length));
        return found == files.end() ? nullptr : &found->second;
    }
};

} // namespace fuzz_cards
