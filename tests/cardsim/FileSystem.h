// The ISO 7816-4 file system of a simulated card: the MF, DFs (with an
// optional DF name, the AID), transparent EFs and record EFs, each with a
// file identifier, an optional short EF identifier and access rules for
// reading and updating.  The card's command handlers select and read it; a
// test builds it before the card is served.
#pragma once

#include "cardsim/Bytes.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace cardsim
{

enum class FileKind
{
    Df,
    Transparent,
    LinearFixed,
    LinearVariable,
};

// Access rule of a file operation: always, never, or the reference of the
// PIN that must be verified first.
constexpr uint8_t kAlways = 0x00;
constexpr uint8_t kNever = 0xFF;

class File
{
public:
    File(File* parent, uint16_t id, FileKind fileKind) : fid(id), kind(fileKind), m_parent(parent) {}

    File& AddDf(uint16_t childFid, const Bytes& dfName = {});
    File& AddTransparent(uint16_t childFid, const Bytes& content, uint8_t shortId = 0);
    // A record EF; recordSize is the fixed size of a linear fixed file and the
    // largest record of a linear variable one.
    File& AddRecords(uint16_t childFid, FileKind recordKind, size_t recordSize,
                     const std::vector<Bytes>& content, uint8_t shortId = 0);

    // Removes a child and everything under it; false when there is none.
    // The caller moves a selection inside it elsewhere first.
    bool RemoveChild(uint16_t childFid);

    File* Parent() const { return m_parent; }
    File* Child(uint16_t childFid) const;
    File* ChildByShortId(uint8_t shortId) const;
    const std::vector<std::unique_ptr<File>>& Children() const { return m_children; }
    bool IsDf() const { return kind == FileKind::Df; }
    bool IsRecord() const { return kind == FileKind::LinearFixed || kind == FileKind::LinearVariable; }

    // The file control parameters (tag 62) and the control information
    // (tag 6F: the same parameters, no management data of its own).
    Bytes Fcp() const;
    Bytes Fci() const;

    const uint16_t fid;
    const FileKind kind;
    Bytes dfName;
    uint8_t shortId = 0;
    Bytes content;              // transparent EF
    std::vector<Bytes> records; // record EF, record 1 first
    size_t recordSize = 0;
    uint8_t readAccess = kAlways;
    uint8_t updateAccess = kAlways;
    uint8_t lifeCycle = 0x05; // operational state, activated

private:
    Bytes ParameterObjects() const;

    File* m_parent;
    std::vector<std::unique_ptr<File>> m_children;
};

// The tree and the current selection: current DF, current EF (null when
// none) and the current record of the current EF (0 when none).
class FileSystem
{
public:
    FileSystem() : m_mf(nullptr, 0x3F00, FileKind::Df) { ResetSelection(); }

    File& Mf() { return m_mf; }
    File* CurrentDf() const { return m_currentDf; }
    File* CurrentEf() const { return m_currentEf; }
    size_t currentRecord = 0;

    // Makes a file current (a DF becomes the current DF and leaves no current
    // EF; an EF becomes the current EF and its parent the current DF).
    void Select(File* file);
    // Back to the MF, as after a reset.
    void ResetSelection() { Select(&m_mf); }

    // The file a file identifier names as seen from the current DF: the MF
    // (3F00), the current DF itself, its children, its parent and the
    // parent's children, in that order.  Null when none.
    File* FindById(uint16_t fid) const;
    // The file at the end of a path of file identifiers, starting at start;
    // null when a step is missing.  3FFF stands for the current DF.
    File* FindPath(File* start, const Bytes& path) const;
    // The first DF (in tree order, the MF first) whose name begins with the
    // given bytes.
    File* FindByName(const Bytes& name);

private:
    File m_mf;
    File* m_currentDf = nullptr;
    File* m_currentEf = nullptr;
};

} // namespace cardsim
