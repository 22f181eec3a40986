#pragma once
// A directory of a test's own under the system's temporary directory, removed with everything in
// it when the object goes.

#include <filesystem>
#include <string>

namespace marrowbeck::test {

class TempDirectory
{
public:
    // "<temp>/<prefix><random number>". Throws std::runtime_error when none can be made.
    explicit TempDirectory(const std::string &prefix);
    ~TempDirectory();
    TempDirectory(const TempDirectory &) = delete;
    TempDirectory &operator=(const TempDirectory &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace marrowbeck::test
