// SPDX-License-Identifier: GPL-3.0-or-later
// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class TempDir {
public:
    // mkdtemp creates the folder with owner-only mode and rewrites the XXXXXX in place. That is
    // why it is given the string's own writable buffer.
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "castora-test.XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    // Uses the error_code overload, so cleanup in a destructor never throws.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Reads in 64 KiB binary chunks. A file that cannot be opened yields an empty string, exactly like
// an empty file.
inline std::string readFile(const std::string& path) {
    std::string out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
    }
    return out;
}
