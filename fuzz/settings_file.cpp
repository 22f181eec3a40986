// The settings file: any bytes as "settings.json", loaded over the defaults, saved, and loaded
// again into fresh defaults. The second load must find a sound file and give the same record, and
// saving that record must write the same bytes.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "core/settings.hpp"
#include "core/text.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// One directory for the whole run, on a memory file system when there is one: each input is
// written, renamed and synced several times.
const fs::path &work_directory()
{
    static const fs::path dir = [] {
        std::error_code error;
        fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm")
                                                            : fs::temp_directory_path();
        std::string pattern = (base / "marrowbeck-fuzz-settings-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        return fs::path(pattern);
    }();
    return dir;
}

struct RemoveAtExit
{
    ~RemoveAtExit()
    {
        std::error_code ignored;
        fs::remove_all(work_directory(), ignored);
    }
};

std::string file_text(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static RemoveAtExit cleanup;
    const fs::path path = work_directory() / marrowbeck::settings_file_name;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        check(out.good());
    }

    std::ostringstream lines;
    marrowbeck::SettingsRecord first = marrowbeck::default_settings();
    marrowbeck::load_settings_file(path, first, lines);
    check(first.is_object() && first.size() >= 7);
    marrowbeck::save_settings_file(path, first, lines);
    const std::string written = file_text(path);
    const std::string log = lines.str();
    check(log.empty() || log == std::string(marrowbeck::damaged_file_line) + "\n");

    check(marrowbeck::is_valid_utf8(written));
    check(written.starts_with("{") && written.ends_with("}"));
    check(!written.starts_with("\xEF\xBB\xBF"));
    check(written == marrowbeck::settings_text(first));
    check(nlohmann::ordered_json::accept(written));

    std::ostringstream second_lines;
    marrowbeck::SettingsRecord second = marrowbeck::default_settings();
    marrowbeck::load_settings_file(path, second, second_lines);
    check(second_lines.str().empty());
    check(second == first);
    // Equality of JSON numbers ignores whole versus fractional; the written form does not.
    check(marrowbeck::settings_text(second) == written);
    marrowbeck::save_settings_file(path, second, second_lines);
    check(second_lines.str().empty());
    check(file_text(path) == written);
    return 0;
}
