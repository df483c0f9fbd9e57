#pragma once

#include <string>
#include <string_view>

namespace tav::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
// path() ends without '/'.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// Whole-file helpers for tests; they fail the test on I/O errors.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view content);

}  // namespace tav::test
