// Real directory trees for the platform tests of files and paths.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace test_support {

// A new directory made from a mkdtemp template ("/tmp/name-XXXXXX"), with
// mode 0755 and its path's links resolved, so that it is also what the
// platform reports back; empty (and a test failure) when it cannot be made.
std::string make_temp_root(const char *name_template);

// A directory, or a file holding data with the mode given; a failure is a
// test failure.
void make_dir(const std::string &path);
void make_file(const std::string &path, const std::string &data = "", mode_t mode = 0644);
// The bytes a file holds; nullopt when it cannot be opened.
std::optional<std::string> file_contents(const std::string &path);

// Removes a tree made for a test, links themselves rather than what they name.
void remove_tree(const std::string &root);

// The Windows path of an absolute Unix path on drive Z:, the Unix root.
std::u16string z_path(const std::string &unix_path);

} // namespace test_support
