// Creating the folders the desktop files go into.
#pragma once

#include <string>

#include "base/error.h"

namespace corvel::sysint {

// Creates dir and any missing parents (mode 0755); an existing folder is success.
Error MakeFolders(const std::string& dir);

}  // namespace corvel::sysint
