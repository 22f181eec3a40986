/*
 * Claims a directory by trying random names until one is newly created, then deletes it on
 * destruction.
 */
#include "support/temp_directory.hpp"

#include <random>
#include <stdexcept>
#include <system_error>

namespace marrowbeck::test {

TempDirectory::TempDirectory(const std::string &prefix)
{
    namespace fs = std::filesystem;
    thread_local std::mt19937_64 random(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = fs::temp_directory_path() / (prefix + std::to_string(random()));
        std::error_code error;
        // False also for an existing directory, so a name in use is skipped, not shared.
        if (fs::create_directory(candidate, error)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary directory could be made for " + prefix);
}

TempDirectory::~TempDirectory()
{
    // Takes a removal failure that would otherwise throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace marrowbeck::test
