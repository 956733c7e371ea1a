// An open configuration view (CConfig) seen through CConfigSeam, so that the
// soft-token position helpers read and write the very view that the caller
// opened: values resolve as that view resolves them (local before global)
// and writes go to its item 0, written when the caller closes the view.
#pragma once

#include "foundation/helper/CConfigSeam.h"

#include <memory>

class CConfig;

class CConfigSeamAdapter : public CConfigSeam
{
public:
    // The view must outlive the adapter.
    explicit CConfigSeamAdapter(CConfig& config);
    ~CConfigSeamAdapter() override;

    bool GetString(const char* section, const char* key, std::string& value) override;
    // A null value deletes the key.
    int SetString(const char* section, const char* key, const char* value) override;
    // Puts the view's item 0 in order; the file itself is written when the
    // view is closed.
    int Save() override;
    // The path of the view's item 0.
    bool GetFilePath(std::string& path) override;

private:
    CConfig& m_config;
    // Scratch for values of any length, made at the first read.
    std::unique_ptr<char[]> m_scratch;
};
