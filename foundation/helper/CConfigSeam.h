// One open configuration as the file helpers use it: string reads and
// writes by section and key, saving, and the file it was read from.  The
// configuration view of the configuration component implements it; until
// then tests provide their own.
#pragma once

#include <string>

class CConfigSeam
{
public:
    virtual ~CConfigSeam() = default;
    // True when the key exists in the section; value receives its text.
    virtual bool GetString(const char* section, const char* key, std::string& value) = 0;
    // Writes the value, or with null removes the key; 0 on success.
    virtual int SetString(const char* section, const char* key, const char* value) = 0;
    // Writes the configuration back to its file; 0 on success.
    virtual int Save() = 0;
    // The path of the local configuration file it was read from; false when
    // it has none.
    virtual bool GetFilePath(std::string& path) = 0;
};
