/*
 * Keeps a card's files as a tree in which each file owns its children, together with one selection
 * that commands move around in it. The tree is built through the Add methods, whose returned
 * references allow nested calls. Lookups return plain pointers into the tree, or null, and change
 * nothing; only Select moves the selection. A file's control parameters are worked out from its
 * current fields each time they are asked for, so an update shows in the next SELECT answer.
 */
#include "cardsim/FileSystem.h"

#include <algorithm>
#include <functional>

namespace cardsim
{

File& File::AddDf(uint16_t childFid, const Bytes& name)
{
    // The vector holds pointers, so when it grows the File objects stay where they are, and
    // references returned earlier as well as the children's parent pointers remain valid.
    m_children.push_back(std::make_unique<File>(this, childFid, FileKind::Df));
    m_children.back()->dfName = name;
    return *m_children.back();
}

File& File::AddTransparent(uint16_t childFid, const Bytes& bytes, uint8_t sfi)
{
    m_children.push_back(std::make_unique<File>(this, childFid, FileKind::Transparent));
    m_children.back()->content = bytes;
    m_children.back()->shortId = sfi;
    return *m_children.back();
}

File& File::AddRecords(uint16_t childFid, FileKind recordKind, size_t size, const std::vector<Bytes>& content,
                       uint8_t sfi)
{
    m_children.push_back(std::make_unique<File>(this, childFid, recordKind));
    File& file = *m_children.back();
    file.records = content;
    file.recordSize = size;
    file.shortId = sfi;
    return file;
}

File* File::Child(uint16_t childFid) const
{
    // No Add method checks for a duplicate identifier; the child added first wins here.
    for (const auto& child : m_children)
        if (child->fid == childFid)
            return child.get();
    return nullptr;
}

bool File::RemoveChild(uint16_t childFid)
{
    const auto it =
        std::find_if(m_children.begin(), m_children.end(),
                     [childFid](const std::unique_ptr<File>& child) { return child->fid == childFid; });
    if (it == m_children.end())
        return false;
    m_children.erase(it);
    return true;
}

File* File::ChildByShortId(uint8_t sfi) const
{
    // A DF is skipped because its shortId is the unused default 0.
    for (const auto& child : m_children)
        if (!child->IsDf() && child->shortId == sfi)
            return child.get();
    return nullptr;
}

Bytes File::ParameterObjects() const
{
    Bytes out;
    switch (kind)
    {
    case FileKind::Df:
        out = Concat(out, Tlv(0x82, {0x38}));
        break;
    case FileKind::Transparent:
        // The size goes high byte first: 300 bytes are 012C, giving 80 02 01 2C.
        out = Concat(out, Tlv(0x80, {static_cast<uint8_t>(content.size() >> 8),
                                     static_cast<uint8_t>(content.size())}));
        out = Concat(out, Tlv(0x82, {0x01}));
        break;
    case FileKind::LinearFixed:
    case FileKind::LinearVariable:
    {
        size_t total = 0;
        for (const Bytes& record : records)
            total += record.size();
        out = Concat(out, Tlv(0x80, {static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)}));
        // Descriptor byte, data coding byte, record size on two bytes and
        // the number of records.
        const uint8_t descriptor = kind == FileKind::LinearFixed ? 0x02 : 0x04;
        out =
            Concat(out, Tlv(0x82, {descriptor, 0x21, static_cast<uint8_t>(recordSize >> 8),
                                   static_cast<uint8_t>(recordSize), static_cast<uint8_t>(records.size())}));
        break;
    }
    }
    out = Concat(out, Tlv(0x83, {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)}));
    if (IsDf() && !dfName.empty())
        out = Concat(out, Tlv(0x84, dfName));
    // The short identifier sits in the upper five bits of its byte, so 1 is written as 08; 0 means
    // the EF has none and the object is left out.
    if (!IsDf() && shortId != 0)
        out = Concat(out, Tlv(0x88, {static_cast<uint8_t>(shortId << 3)}));
    out = Concat(out, Tlv(0x8A, {lifeCycle}));
    return out;
}

Bytes File::Fcp() const
{
    return Tlv(0x62, ParameterObjects());
}

Bytes File::Fci() const
{
    return Tlv(0x6F, ParameterObjects());
}

// The file must not be null, so callers test the result of a lookup first. The record pointer is
// cleared even when the file was already current.
void FileSystem::Select(File* file)
{
    if (file->IsDf())
    {
        m_currentDf = file;
        m_currentEf = nullptr;
    }
    else
    {
        m_currentDf = file->Parent();
        m_currentEf = file;
    }
    currentRecord = 0;
}

File* FileSystem::FindById(uint16_t fid) const
{
    if (fid == 0x3F00)
        return const_cast<File*>(&m_mf);
    if (m_currentDf->fid == fid)
        return m_currentDf;
    if (File* child = m_currentDf->Child(fid))
        return child;
    // Only the MF has no parent, so from there the search ends with its children.
    File* parent = m_currentDf->Parent();
    if (!parent)
        return nullptr;
    if (parent->fid == fid)
        return parent;
    return parent->Child(fid);
}

File* FileSystem::FindPath(File* start, const Bytes& path) const
{
    File* file = start;
    // Two bytes make one step. Writing i + 1 on the left keeps an empty path from wrapping below
    // zero; it returns start, and a single byte left at the end is ignored.
    for (size_t i = 0; i + 1 < path.size(); i += 2)
    {
        const uint16_t fid = static_cast<uint16_t>(path[i] << 8 | path[i + 1]);
        if (fid == 0x3FFF && i == 0)
            continue;
        // An EF can only be the last step of a path.
        if (!file->IsDf())
            return nullptr;
        file = file->Child(fid);
        if (!file)
            return nullptr;
    }
    return file;
}

File* FileSystem::FindByName(const Bytes& name)
{
    // A std::function rather than auto, because the lambda calls itself by name.
    std::function<File*(File*)> walk = [&](File* file) -> File*
    {
        if (!file->IsDf())
            return nullptr;
        // The size test comes first so that std::equal does not run past a DF name shorter than
        // the one searched. An empty name matches nothing.
        if (!name.empty() && file->dfName.size() >= name.size() &&
            std::equal(name.begin(), name.end(), file->dfName.begin()))
            return file;
        for (const auto& child : file->Children())
            if (File* found = walk(child.get()))
                return found;
        return nullptr;
    };
    return walk(&m_mf);
}

} // namespace cardsim
