// The configuration view serving the helpers that were written against
// CConfigSeam (foundation/helper/CConfigSeam.h) and the global-configuration
// reader of HelperSeams.h.
#pragma once

#include "foundation/helper/CConfigSeam.h"

#include <memory>
#include <string>

// A configuration opened writable at path (created when missing on the
// first save that changes it); null when it cannot be opened.
std::unique_ptr<CConfigSeam> ConfigOpenSeamView(const char* path);

// A value of the global configuration (CConfig::OpenGlobal); true when found.
bool ConfigReadGlobalValue(const char* section, const char* key, std::string& value);
