// Test helpers for the files of named objects: the path of an object name
// in the user's object folder, and the names of that folder that hold a
// text.
#pragma once

#include "platform/NamedObjectFile.h"

#include <climits>
#include <dirent.h>
#include <string>
#include <vector>

// The path of an object name (from NamedObjectFileName or
// NamedMutexObjectName) in the user's object folder; empty when there is none.
inline std::string NamedObjectTestPath(const std::string& object)
{
    char path[PATH_MAX];
    return NamedObjectFilePath(object.c_str(), path, sizeof path) ? path : "";
}

// The file names of the object folder that contain the text.
inline std::vector<std::string> NamedObjectTestFiles(const std::string& text)
{
    std::vector<std::string> names;
    char folder[PATH_MAX];
    if (!NamedObjectFolder(folder, sizeof folder))
        return names;
    if (DIR* dir = opendir(folder))
    {
        while (const dirent* entry = readdir(dir))
            if (std::string(entry->d_name).find(text) != std::string::npos)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}
