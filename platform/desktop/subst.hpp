// A stand-in for the system's `subst` tool on this desktop: drive X is the
// link "X" in the drives folder (drives.hpp), pointing at the folder it
// shows. The tool's three forms keep its exit status and its texts:
//   subst               lists "X:\: => <folder>", one line per drive
//   subst X: <folder>   maps X to the folder ("Drive already SUBSTed" when X
//                       is taken, "Path not found - <folder>" without it)
//   subst X: /D         takes X away ("Invalid parameter - X:" when unmapped)
//
// Blocking (touches the drives folder); thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/desktop/reg_import.hpp"

namespace platform::desktop {

ToolOutcome subst(const std::filesystem::path& drives, const std::vector<std::string>& args);

}  // namespace platform::desktop
