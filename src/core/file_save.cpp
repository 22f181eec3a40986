#include "core/file_save.hpp"

#include <system_error>

namespace marrowbeck {

FileError errno_error(int code)
{
    return FileError(std::error_code(code, std::generic_category()).message());
}

std::filesystem::path follow_links(const std::filesystem::path &path)
{
    namespace fs = std::filesystem;
    constexpr int max_links = 40;
    fs::path current = path;
    for (int links = 0; links <= max_links; ++links) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(current, error)))
            return current;
        const fs::path target = fs::read_symlink(current, error);
        // A link that cannot be read is left to the open that follows, which reports why.
        if (error)
            return current;
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    throw FileError(std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
}

} // namespace marrowbeck
