// Stand-in for BeginUpdateResource, UpdateResource and EndUpdateResource on
// one of our module files: changes to its resource block (ResourceData.h)
// are collected and written in one step.  The file is replaced, never
// rewritten in place: its content without the old block, then the new
// block, go to a new file in the same folder, which is flushed and renamed
// over the old one with the old file's permissions; a failure leaves the
// old file as it was.
#pragma once

#include "platform/ResourceData.h"

#include <string>
#include <vector>

class CResourceUpdate
{
public:
    CResourceUpdate() = default;
    CResourceUpdate(const CResourceUpdate&) = delete;
    CResourceUpdate& operator=(const CResourceUpdate&) = delete;

    // Starts an update of the file, keeping its resources unless
    // deleteExisting.  False when the file cannot be read or its block is
    // damaged.
    bool Begin(const char* path, bool deleteExisting);
    // Sets the resource of that type, name and language.  Empty data (size 0)
    // removes it: the entry stays with no data, so that readers know the
    // resource was removed.  False when no update was begun.
    bool Update(uint32_t type, const ResourceName& name, uint16_t language, const void* data, size_t size);
    // Writes the changes (discard: drops them) and ends the update; true when
    // the file was written (or, with discard, when an update was open).
    bool End(bool discard);

    // The entries as they will be written.
    const std::vector<ResourceEntry>& Entries() const { return m_entries; }

private:
    bool m_open = false;
    std::string m_path;
    std::vector<ResourceEntry> m_entries;
};
