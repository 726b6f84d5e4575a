// What the shell's files and their tests share.
#pragma once

#include <string>

namespace vopa {

// The content type of a local file (a MIME type, "inode/directory" and
// the like for what is no regular file), as GIO's file information gives
// it; empty when GIO cannot be loaded or the file cannot be looked at.
std::string content_type_of_file(const std::string &unix_path);

} // namespace vopa
