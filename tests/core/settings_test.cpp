/*
 * Checks how the settings record is built, written, merged with a file and saved, using a real
 * directory for the file part. The tests without a fixture work on values in memory only. The
 * SettingsFileTest ones put bytes or links on disk, hand a record of defaults to the load or the
 * save, then compare up to three results: the text printed to the stream, the record, and the
 * bytes on disk. Empty output means success; otherwise the damaged line, a save-error line, or
 * both in that order are expected. Cases that need links, FIFOs or write protection skip
 * themselves where the platform cannot provide them.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <system_error>

#include <gtest/gtest.h>

#ifdef _WIN32
#    include <windows.h>
#else
#    include <sys/stat.h>
#endif

#include "core/file_save.hpp"
#include "core/settings.hpp"
#include "platform_lines.hpp"

namespace marrowbeck {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Kept with plain LF, so it serves both as file content to load and, passed through
// platform_lines, as the expected text of a save. The order of the keys matters as much as their
// values, because the comparisons are made on whole texts.
const std::string default_text = "{\n"
                                 "    \"show_seconds\": true,\n"
                                 "    \"message_sound\": true,\n"
                                 "    \"auto_scroll\": true,\n"
                                 "    \"font_size\": 14,\n"
                                 "    \"text_scale\": 1.0,\n"
                                 "    \"show_join_leave\": true,\n"
                                 "    \"current_theme\": \"dark\"\n"
                                 "}";

using test::platform_lines;

// The complete output expected when a load rejects the content and manages to write the defaults.
// Tests append a save-error line to it when that write fails too.
const std::string damaged = std::string(damaged_file_line) + "\n";

// The save-error line for an errno value, in the platform's words.
std::string save_error(int code)
{
    // The message comes from the standard library at run time, so the expected text follows the
    // platform's wording and nothing is hard-coded here.
    return std::string(save_error_prefix) + std::generic_category().message(code) + "\n";
}

// A new, empty directory of its own under the system's temporary directory.
fs::path make_temp_directory()
{
    // Static, so the engine is seeded once per process and later calls go on with new numbers
    // instead of starting again from a seed.
    static std::mt19937_64 random(std::random_device{}());
    // create_directory returns false both when the name is already taken and on an error, and
    // either way another random name is tried. Only a directory newly made by this call is
    // returned, so two runs cannot share one.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path dir
                = fs::temp_directory_path() / ("marrowbeck-settings-" + std::to_string(random()));
        std::error_code error;
        if (fs::create_directory(dir, error))
            return dir;
    }
    // ADD_FAILURE does not leave the function, so an empty path is returned as well, and the
    // assertion in SetUp then keeps the test body from running.
    ADD_FAILURE() << "no temporary directory could be made";
    return {};
}

// Each test gets its own directory; the settings file lives in it.
class SettingsFileTest : public ::testing::Test
{
protected:
    // The settings file itself is not created here: a test that writes nothing starts with a
    // missing file.
    void SetUp() override
    {
        dir = make_temp_directory();
        ASSERT_FALSE(dir.empty());
        file = dir / settings_file_name;
    }
    void TearDown() override
    {
        // The error_code overload does not report a failed clean-up by throwing. A ReadOnly guard
        // is a local of the test body, so it has lifted its protection by the time this runs.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    void write_file(const std::string &bytes) { write_bytes(file, bytes); }
    // Binary mode keeps the bytes as given; text mode on Windows would turn each LF into CR LF and
    // change the case under test. The stream is a temporary, so the file is flushed and closed
    // when the statement ends.
    static void write_bytes(const fs::path &path, const std::string &bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::string read_file() const
    {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Everything in the directory but the settings file (left-over temporary files).
    int other_entries() const
    {
        // Paths are compared by name, not by what they point to, so a link or a directory called
        // like the settings file is not counted either.
        int n = 0;
        for (const auto &entry : fs::directory_iterator(dir))
            n += entry.path() != file;
        return n;
    }
    // Loads `file` into the record and returns just what was printed. The record is both input and
    // output: callers pass in the defaults, and the values from the file are merged over them.
    std::string load(SettingsRecord &record)
    {
        std::ostringstream out;
        load_settings_file(file, record, out);
        return out.str();
    }

    fs::path dir;
    fs::path file;
};

// Makes a file (or a directory) read-only for the life of the guard. Root ignores permission bits,
// so on Linux it is made immutable (which also refuses a rename over it or a new file in it); on
// Windows it gets the read-only attribute.
class ReadOnly
{
public:
    // The constructor does not fail when the protection cannot be set; it leaves active_ false.
    // Callers must ask active() and skip, or they would be testing an ordinary writable file.
    explicit ReadOnly(const fs::path &path) : path_(path)
    {
#ifdef _WIN32
        std::error_code error;
        // Clearing all three write bits is how std::filesystem sets the read-only attribute on
        // Windows.
        fs::permissions(path,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove, error);
        active_ = !error;
#else
        // chattr needs privileges and a file system that knows the flag, so a failure is an
        // expected outcome: its message is discarded and only an exit status of 0 counts as
        // protected. The quotes keep a path with spaces in one argument.
        active_ = std::system(("chattr +i '" + path.string() + "' 2>/dev/null").c_str()) == 0;
#endif
    }
    ~ReadOnly()
    {
        // Undoes only what the constructor did. Leaving the protection on would make the removal
        // of the test's directory fail.
        if (!active_)
            return;
#ifdef _WIN32
        std::error_code error;
        fs::permissions(path_, fs::perms::owner_write, fs::perm_options::add, error);
#else
        (void)std::system(("chattr -i '" + path_.string() + "'").c_str());
#endif
    }
    bool active() const
    {
        return active_;
    }
    // What a write to the file fails with.
    static int error_code()
    {
#ifdef _WIN32
        // The two platforms refuse the write with different codes: a read-only attribute gives
        // "access denied", while an immutable file gives "operation not permitted".
        return EACCES;
#else
        return EPERM;
#endif
    }

private:
    fs::path path_;
    bool active_ = false;
};

// Besides the text, the kind of number matters: 14 must be stored as an integer and 1.0 as a
// floating-point value, or they would be written as "14.0" or "1".
TEST(SettingsRecord, DefaultsAndTheirWrittenForm)
{
    const SettingsRecord record = default_settings();
    EXPECT_EQ(settings_text(record), platform_lines(default_text));
    EXPECT_TRUE(record["font_size"].is_number_integer());
    EXPECT_TRUE(record["text_scale"].is_number_float());
    // Each call is a fresh copy.
    SettingsRecord changed = default_settings();
    // If default_settings handed out shared state, this change would show in the next call, and
    // the other tests that use the defaults as a reference would depend on their order.
    changed["show_seconds"] = false;
    EXPECT_EQ(default_settings()["show_seconds"], true);
}

// Zero of any numeric kind, null, false and empty texts, lists or objects are off; the rest are
// on. Content is not interpreted: "0", "false" and a list holding only 0 are on because they are
// not empty. 0.5 and 1e-300 would be lost if the value were first cut to an int, and NaN is on
// because it does not equal zero.
TEST(SettingsRecord, TruthRule)
{
    const Json off[] = {false, nullptr, 0, 0u, 0.0, -0.0, "", Json::array(), Json::object()};
    const Json on[] = {true,
                       1,
                       -1,
                       0.5,
                       "0",
                       "false",
                       " ",
                       Json::array({0}),
                       Json::object({{"a", false}}),
                       std::nan(""),
                       1e-300};
    for (const Json &value : off)
        EXPECT_FALSE(is_on(value)) << value.dump();
    for (const Json &value : on)
        EXPECT_TRUE(is_on(value)) << value.dump();
}

TEST(SettingsRecord, WrittenFormOfEveryKindOfValue)
{
    SettingsRecord record = SettingsRecord::object();
    record["text"] = "Привет \"мир\" \\ / \t\n\x01\x1f\x7f \xE2\x80\xA8";
    record["whole"] = 14;
    record["fraction"] = 1.0;
    record["big"] = 1e15;
    record["tiny"] = 0.1;
    record["minus_zero"] = -0.0;
    record["max_unsigned"] = std::numeric_limits<std::uint64_t>::max();
    record["min_signed"] = std::numeric_limits<std::int64_t>::min();
    record["null"] = nullptr;
    record["empty_list"] = Json::array();
    record["empty_object"] = Json::object();
    record["nested"] = Json::array({1, Json::object({{"k", Json::array({2.5})}})});
    EXPECT_EQ(settings_text(record),
              platform_lines("{\n"
                             "    \"text\": \"Привет \\\"мир\\\" \\\\ / \\t\\n\\u0001\\u001f\x7f "
                             "\xE2\x80\xA8\",\n"
                             "    \"whole\": 14,\n"
                             "    \"fraction\": 1.0,\n"
                             "    \"big\": 1e+15,\n"
                             "    \"tiny\": 0.1,\n"
                             "    \"minus_zero\": -0.0,\n"
                             "    \"max_unsigned\": 18446744073709551615,\n"
                             "    \"min_signed\": -9223372036854775808,\n"
                             "    \"null\": null,\n"
                             "    \"empty_list\": [],\n"
                             "    \"empty_object\": {},\n"
                             "    \"nested\": [\n"
                             "        1,\n"
                             "        {\n"
                             "            \"k\": [\n"
                             "                2.5\n"
                             "            ]\n"
                             "        }\n"
                             "    ]\n"
                             "}"));
    // Fractional numbers read back as the same number and stay fractional.
    const Json back = Json::parse(settings_text(record));
    // Equality in the library compares an integer with a floating-point number by value, so 1
    // would equal 1.0, and -0.0 equals 0.0. The next two checks cover those differences, which
    // this one would let through.
    EXPECT_EQ(back, record);
    EXPECT_TRUE(back["fraction"].is_number_float());
    EXPECT_TRUE(std::signbit(back["minus_zero"].get<double>()));
}

// The expected size is 14 times the scale, cut toward zero and not rounded: 0.9 gives 12.6 and so
// 12, 1.4 gives 19.6 and so 19, and -0.01 gives -0.14 and so 0. Booleans count as 1 and 0.
TEST(SettingsRecord, ChatFontSize)
{
    // In doubles this comes to 1.2999999999999998, a little under 1.3. Times 14 it is about 18.2,
    // so the cut still gives 18, the same as for 1.3.
    const double step_value = 1.4 - (1.4 - 0.8) / 6; // the slider one step left of its end
    // An empty size means that no size can be given: the scale is not a number, is not finite, or
    // its product does not fit an int. The 64-bit limits are there because a conversion to int
    // without a range check would yield some arbitrary size.
    struct Case
    {
        Json scale;
        std::optional<int> size;
    } cases[] = {
            {1.0, 14},
            {0.8, 11},
            {0.9, 12},
            {1.3, 18},
            {1.4, 19},
            {step_value, 18},
            {1, 14},
            {2.0, 28},
            {true, 14},
            {false, 0},
            {0, 0},
            {-1.5, -21},
            {-0.01, 0},
            {nullptr, std::nullopt},
            {"1.0", std::nullopt},
            {Json::array({1.0}), std::nullopt},
            {Json::object(), std::nullopt},
            {std::nan(""), std::nullopt},
            {std::numeric_limits<double>::infinity(), std::nullopt},
            {-std::numeric_limits<double>::infinity(), std::nullopt},
            {1e300, std::nullopt},
            {std::numeric_limits<std::int64_t>::max(), std::nullopt},
            {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
            {std::numeric_limits<std::int64_t>::min(), std::nullopt},
    };
    // dump() writes NaN and both infinities as null, so a failure message saying "null" may belong
    // to any of four cases.
    for (const Case &c : cases)
        EXPECT_EQ(chat_font_size(c.scale), c.size) << c.scale.dump();
}

// A missing file is a normal first start: the defaults are written to disk and nothing is printed.
// The last check makes sure that the write left no temporary file behind.
TEST_F(SettingsFileTest, MissingFileIsCreatedWithTheDefaultsSilently)
{
    SettingsRecord record = default_settings();
    EXPECT_EQ(load(record), "");
    EXPECT_EQ(record, default_settings());
    EXPECT_EQ(read_file(), platform_lines(default_text));
    EXPECT_EQ(other_entries(), 0);
}

// A file counts as damaged when it is not exactly one JSON object in valid UTF-8, with nothing but
// whitespace around it. Well-formed JSON of another kind, such as 123 or [], is rejected too, and
// nothing readable is salvaged: "show_seconds": false followed by junk still ends as the default
// true.
TEST_F(SettingsFileTest, DamagedFilesAreReplacedByTheDefaults)
{
    // At 100000 levels, code that recurses once per level could run out of stack, so this must end
    // as a damaged file and not as a crash. ModerateNestingIsKept marks the other side, with 200
    // levels that have to load.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    const std::string deep_member = "{\"a\": " + deep + "}";
    // The cases with a zero byte are built with an explicit length, because a plain literal would
    // end at that byte. For example, {"a": 1} is 8 characters and the zero makes 9; without the
    // length the case would be a valid file.
    const std::string cases[] = {
            "",
            "   \n\t\r\n",
            "\xEF\xBB\xBF{}",
            "\xEF\xBB\xBF" + default_text,
            "{\"show_seconds\": false} x",
            "{}{}",
            "{\"show_seconds\": false",
            "123",
            "true",
            "false",
            "null",
            "\"text\"",
            "\"\"",
            "[]",
            "[[\"show_seconds\", false]]",
            // "тема" in a single-byte Cyrillic code page.
            "{\"current_theme\": \"\xF2\xE5\xEC\xE0\"}",
            "{\"show_seconds\": false, \"x\": \"\xED\xA0\x80\"}",
            "{\"text_scale\": NaN}",
            "{\"text_scale\": Infinity}",
            "{\"text_scale\": 1e400}",
            "{\"show_seconds\": false} // comment",
            "{'show_seconds': false}",
            std::string("{\"a\": 1}\0", 9),
            std::string("{\"a\": 1}\0 trailing text", 23),
            std::string("{\"a\": \"x\0\"}", 11),
            deep,
            deep_member,
    };
    // Each round overwrites the defaults that the previous load left in the file. Messages show
    // only the first 60 bytes, as two of the cases are over 200000 bytes long.
    for (const std::string &content : cases) {
        write_file(content);
        SettingsRecord record = default_settings();
        EXPECT_EQ(load(record), damaged) << content.substr(0, 60);
        EXPECT_EQ(record, default_settings()) << content.substr(0, 60);
        EXPECT_EQ(read_file(), platform_lines(default_text)) << content.substr(0, 60);
    }
    EXPECT_EQ(other_entries(), 0);
}

// Random damage may or may not leave valid JSON, so the test does not predict the outcome. It
// demands one of two complete results: a silent merge, or the damaged line with the defaults both
// in the record and on disk.
TEST_F(SettingsFileTest, MangledFilesNeverBreakTheLoad)
{
    // The fixed seed repeats the same rounds on a given standard library. The distributions are
    // not specified bit for bit, so another library may produce other contents.
    std::mt19937 random(2024);
    const std::string base = "{\"show_seconds\": false, \"x\": [1, {\"y\": \"Привет\"}], "
                             "\"text_scale\": 1.25}";
    std::uniform_int_distribution<std::size_t> place(0, base.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        std::string content = base;
        // Overwrites one to four bytes, for instance four in round 7, since 7 % 4 is 3. The length
        // never changes, and a place can be hit twice or receive the byte it already had.
        for (int i = 0; i < 1 + round % 4; ++i)
            content[place(random)] = static_cast<char>(byte(random));
        write_file(content);
        SettingsRecord record = default_settings();
        const std::string output = load(record);
        if (output.empty()) {
            // Merged: the seven keys are still there, in their order.
            const SettingsRecord defaults = default_settings();
            // Walks both records in step and stops after the last default key, so extra keys from
            // the file are not looked at. It relies on the merge never removing a key; with fewer
            // members the iterator would run past the end.
            auto it = record.begin();
            for (const auto &member : defaults.items())
                EXPECT_EQ((it++).key(), member.key());
        } else {
            EXPECT_EQ(output, damaged);
            EXPECT_EQ(record, default_settings());
            EXPECT_EQ(read_file(), platform_lines(default_text));
        }
    }
}

TEST_F(SettingsFileTest, LargeFileIsRead)
{
    // 2 << 20 is 2097152 characters, enough to expose a reader with a fixed buffer or one that
    // stops after a single partial read.
    const std::string long_text(2 << 20, 'x');
    write_file("{\"note\": \"" + long_text + "\"}");
    SettingsRecord record = default_settings();
    EXPECT_EQ(load(record), "");
    EXPECT_EQ(record["note"], long_text);
}

TEST_F(SettingsFileTest, ModerateNestingIsKept)
{
    std::string nested(200, '[');
    nested += "1";
    nested += std::string(200, ']');
    write_file("{\"deep\": " + nested + "}");
    SettingsRecord record = default_settings();
    EXPECT_EQ(load(record), "");
    std::ostringstream out;
    save_settings_file(file, record, out);
    EXPECT_EQ(out.str(), "");
    // Compared as parsed values, because the save spreads the nested lists over many indented
    // lines while the original is written on one.
    EXPECT_EQ(Json::parse(read_file())["deep"], Json::parse(nested));
}

// The defaults fix the order of the known keys, and the file supplies values and any further keys.
// Values are taken as they are, whatever their type: font_size 20.0 stays fractional, text_scale 1
// stays whole, and a null or a text may replace a boolean.
TEST_F(SettingsFileTest, MergeKeepsOrderAndAppendsNewKeys)
{
    struct Case
    {
        std::string file;
        std::string written;
    } cases[] = {
            // One key: the other six keep their defaults and order.
            {"{\"text_scale\": 1.2}",
             "{\n    \"show_seconds\": true,\n    \"message_sound\": true,\n    \"auto_scroll\": "
             "true,\n    \"font_size\": 14,\n    \"text_scale\": 1.2,\n    \"show_join_leave\": "
             "true,\n    \"current_theme\": \"dark\"\n}"},
            // The seven keys in another order come back in the default order.
            {"{\"current_theme\": \"dark_red\", \"show_join_leave\": 0, \"text_scale\": 1, "
             "\"font_size\": 20.0, \"auto_scroll\": false, \"message_sound\": null, "
             "\"show_seconds\": \"нет\"}",
             "{\n    \"show_seconds\": \"нет\",\n    \"message_sound\": null,\n    "
             "\"auto_scroll\": "
             "false,\n    \"font_size\": 20.0,\n    \"text_scale\": 1,\n    \"show_join_leave\": "
             "0,\n    \"current_theme\": \"dark_red\"\n}"},
            // Extra keys after current_theme in file order; a duplicate's last value counts and
            // its first place is kept.
            {"{\"zeta\": [], \"show_seconds\": false, \"alpha\": {\"b\": 1}, \"zeta\": 2, "
             "\"show_seconds\": true}",
             "{\n    \"show_seconds\": true,\n    \"message_sound\": true,\n    \"auto_scroll\": "
             "true,\n    \"font_size\": 14,\n    \"text_scale\": 1.0,\n    \"show_join_leave\": "
             "true,\n    \"current_theme\": \"dark\",\n    \"zeta\": 2,\n    \"alpha\": {\n"
             "        \"b\": 1\n    }\n}"},
            {"{}", default_text},
            {" \n{\"font_size\": 14}\n\n", default_text},
    };
    for (const Case &c : cases) {
        write_file(c.file);
        SettingsRecord record = default_settings();
        EXPECT_EQ(load(record), "") << c.file;
        // A file that was read is not written by the load itself.
        EXPECT_EQ(read_file(), c.file);
        // Checked in memory first and again on disk after the save, which tells a wrong merge from
        // a wrong write.
        EXPECT_EQ(settings_text(record), platform_lines(c.written)) << c.file;
        std::ostringstream out;
        save_settings_file(file, record, out);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(read_file(), platform_lines(c.written));
    }
    EXPECT_EQ(other_entries(), 0);
}

// Reading must work without write access, and a refused save must cost nothing but a printed line.
TEST_F(SettingsFileTest, ReadOnlyFileIsUsedButNeverChanged)
{
    const std::string content = "{\"show_seconds\": false,\"x\":1}";
    write_file(content);
    ReadOnly guard(file);
    if (!guard.active())
        GTEST_SKIP() << "cannot make a file read-only here (chattr +i): would check that a "
                        "read-only file is used but never changed";

    SettingsRecord record = default_settings();
    EXPECT_EQ(load(record), "");
    EXPECT_EQ(record["show_seconds"], false);
    EXPECT_EQ(record["x"], 1);

    // The second round shows that a failed save leaves nothing that changes the next attempt: the
    // same error, the same bytes on disk, and the new value still held in memory.
    for (int i = 0; i < 2; ++i) {
        record["text_scale"] = 1.4;
        std::ostringstream out;
        save_settings_file(file, record, out);
        EXPECT_EQ(out.str(), save_error(ReadOnly::error_code()));
        EXPECT_EQ(read_file(), content);
        EXPECT_EQ(record["text_scale"], 1.4);
    }
    EXPECT_EQ(other_entries(), 0);
}

// The load cannot read a directory as a file, so it reports damage and tries to write the
// defaults; that write fails in turn with EISDIR. The directory must survive, and the record still
// ends up with the defaults.
TEST_F(SettingsFileTest, DirectoryOfThatNameGivesBothLines)
{
    fs::create_directory(file);
    SettingsRecord record = default_settings();
    EXPECT_EQ(load(record), damaged + save_error(EISDIR));
    EXPECT_EQ(record, default_settings());
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(other_entries(), 0);
}

TEST_F(SettingsFileTest, FifoOfThatNameDoesNotHang)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no FIFO in the file system: would check that a FIFO named "
                    "settings.json counts as damaged and does not hang the load";
#else
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A load that simply opened the path would hang the whole test run.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
#endif
    SettingsRecord record = default_settings();
    const std::string output = load(record);
    // Only the start of the second line is checked, so the reason given for the failed save is
    // left open.
    EXPECT_TRUE(output.starts_with(damaged + save_error_prefix)) << output;
    EXPECT_EQ(record, default_settings());
}

TEST_F(SettingsFileTest, SaveErrorsAreReportedNotThrown)
{
    std::ostringstream out;
    // A save does not create missing directories; the missing one is reported as ENOENT.
    save_settings_file(dir / "missing" / settings_file_name, default_settings(), out);
    EXPECT_EQ(out.str(), save_error(ENOENT));

    // A text that is not UTF-8 cannot be written; the old file stays whole.
    write_file(default_text);
    SettingsRecord record = default_settings();
    // The byte 0xFF cannot occur in UTF-8, so the failure comes from producing the text and not
    // from the file system. It has no errno message, which is why only the prefix and the line end
    // are checked.
    record["current_theme"] = "\xFF";
    std::ostringstream bad;
    save_settings_file(file, record, bad);
    EXPECT_TRUE(bad.str().starts_with(save_error_prefix)) << bad.str();
    EXPECT_TRUE(bad.str().ends_with("\n"));
    // Compared with the raw LF text that write_file put there, without platform_lines, since the
    // old bytes must not have been rewritten at all.
    EXPECT_EQ(read_file(), default_text);
    EXPECT_EQ(other_entries(), 0);
}

// The save replaces the file with a new one, which would otherwise get its mode from the process's
// defaults. The mode 0640 is set explicitly beforehand, so the result does not depend on the umask
// of the test run.
TEST_F(SettingsFileTest, SaveKeepsThePermissionBitsOfTheFile)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows files have no permission bits beside read-only: would check that a "
                    "save keeps the mode 0640 of the file it replaces";
#endif
    write_file("{}");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::ostringstream out;
    save_settings_file(file, default_settings(), out);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(read_file(), platform_lines(default_text));
    EXPECT_EQ(fs::status(file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A symbolic link holding `target` as given; false where this platform or file system cannot make
// one or cannot read it back.
bool make_link(const fs::path &target, const fs::path &link)
{
    std::error_code error;
    fs::create_symlink(target, link, error);
#ifdef _WIN32
    if (error) {
        // Windows does not resolve a relative link target written with forward slashes, so the
        // separators are converted first. The flag in the call below lets accounts without the
        // privilege create links where developer mode is on.
        fs::path native = target;
        native.make_preferred();
        if (!CreateSymbolicLinkW(link.c_str(), native.c_str(),
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
            return false;
        error.clear();
    }
#endif
    // The && chain runs from left to right, so each test of `error` sees the call just before it.
    // Paths compare element by element, which makes a target read back with backslashes equal to
    // the one given with slashes.
    return !error && fs::is_symlink(fs::symlink_status(link, error)) && !error
            && fs::read_symlink(link, error) == target && !error;
}

// Every entry under `root`, links not followed, as "relative path" or "relative path -> target".
std::vector<std::string> tree(const fs::path &root)
{
    std::vector<std::string> entries;
    // The iterator does not descend into linked directories by default, so a link appears once, as
    // a link, and a loop cannot trap the walk.
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        std::string line = entry.path().lexically_relative(root).generic_string();
        if (entry.is_symlink())
            line += " -> " + fs::read_symlink(entry.path()).generic_string();
        entries.push_back(line);
    }
    // Directory order is unspecified; sorting makes two listings comparable with ==.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Follows links, unlike tree(). A file that cannot be opened reads as an empty string, the same as
// an empty file.
std::string read_bytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Changes one default and adds one unknown key, so the written form below proves both the merge
// and the appending. A save that ignored the file would give the plain defaults instead.
const std::string linked_content = "{\"text_scale\": 1.2, \"заметка\": \"х\"}";
const std::string linked_written = "{\n"
                                   "    \"show_seconds\": true,\n"
                                   "    \"message_sound\": true,\n"
                                   "    \"auto_scroll\": true,\n"
                                   "    \"font_size\": 14,\n"
                                   "    \"text_scale\": 1.2,\n"
                                   "    \"show_join_leave\": true,\n"
                                   "    \"current_theme\": \"dark\",\n"
                                   "    \"заметка\": \"х\"\n"
                                   "}";

TEST_F(SettingsFileTest, SaveGoesThroughSymbolicLinks)
{
    // The chain runs settings.json, a/first.json, b/second.json, b/real.json. The last target,
    // "real.json", is relative to b; resolved against the directory of the first link it would
    // wrongly name a real.json beside settings.json.
    struct Case
    {
        const char *what;
        std::vector<std::pair<fs::path, fs::path>> links; // link (under dir) -> target as given
        fs::path real; // the file at the end, under dir
    } cases[] = {
            {"a relative target beside the link", {{"settings.json", "real.json"}}, "real.json"},
            {"an absolute target in another directory",
             {{"settings.json", dir / "elsewhere" / "real.json"}},
             "elsewhere/real.json"},
            {"a chain, each relative target taken against its own link's directory",
             {{"settings.json", "a/first.json"},
              {"a/first.json", "../b/second.json"},
              {"b/second.json", "real.json"}},
             "b/real.json"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the fixture's directory itself; the calls below create it again, so no link from
        // the previous case is left.
        fs::remove_all(dir);
        fs::create_directories(dir / "a");
        fs::create_directories(dir / "b");
        fs::create_directories(dir / "elsewhere");
        std::ofstream(dir / c.real, std::ios::binary) << linked_content;
        for (const auto &[link, target] : c.links)
            if (!make_link(target, dir / link))
                GTEST_SKIP() << "no symbolic links here: would check that a save goes through "
                                "a link to the file it points to and leaves the link";
        const std::vector<std::string> before = tree(dir);

        SettingsRecord record = default_settings();
        EXPECT_EQ(load(record), "");
        EXPECT_EQ(record["text_scale"], 1.2);
        // Saves twice because the first save has already replaced the real file; the second must
        // find its way through the same links to the new one.
        for (int i = 0; i < 2; ++i) {
            std::ostringstream out;
            save_settings_file(file, record, out);
            EXPECT_EQ(out.str(), "");
            EXPECT_EQ(read_bytes(dir / c.real), platform_lines(linked_written));
        }
        // The links are untouched and no temporary file is left anywhere.
        EXPECT_EQ(tree(dir), before);
    }
}

// The three cases differ in what the load takes the link for. A dangling one counts as a missing
// file, so there is no damaged line, and only the write can fail, as with ENOENT. A link to itself
// cannot be opened at all, so it is reported as damaged, and the write then fails with ELOOP.
TEST_F(SettingsFileTest, LinksThatLeadNowhere)
{
    struct Case
    {
        const char *what;
        fs::path target;
        std::string lines;
        fs::path created; // under dir; empty when nothing may be created
    } cases[] = {
            // The link says where the settings are meant to live: the defaults go there.
            {"a dangling link", "sub/new.json", "", "sub/new.json"},
            {"a dangling link into a missing directory", "nowhere/new.json", save_error(ENOENT),
             ""},
            {"a link to itself", "settings.json", damaged + save_error(ELOOP), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir / "sub");
        if (!make_link(c.target, file))
            GTEST_SKIP() << "no symbolic links here: would check dangling and looping links";
        SettingsRecord record = default_settings();
        EXPECT_EQ(load(record), c.lines);
        EXPECT_EQ(record, default_settings());
        // The link must remain a link in all three cases, and nothing else may appear except the
        // one file that the first case creates.
        std::vector<std::string> expected
                = {"settings.json -> " + c.target.generic_string(), "sub"};
        if (!c.created.empty()) {
            EXPECT_EQ(read_bytes(dir / c.created), platform_lines(default_text));
            expected.push_back(c.created.generic_string());
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tree(dir), expected);
    }
}

TEST_F(SettingsFileTest, ReadOnlyFileBehindALinkIsUsedButNeverChanged)
{
    write_bytes(dir / "real.json", linked_content);
    if (!make_link("real.json", file))
        GTEST_SKIP() << "no symbolic links here: would check a read-only file behind a link";
    // Protects the target and not the link. The directory is still writable, so a save that
    // replaced the link with a new file would succeed; the expected error shows that the save went
    // on to the real file.
    ReadOnly guard(dir / "real.json");
    if (!guard.active())
        GTEST_SKIP() << "cannot make a file read-only here: would check a read-only file "
                        "behind a link";
    SettingsRecord record = default_settings();
    EXPECT_EQ(load(record), "");
    EXPECT_EQ(record["text_scale"], 1.2);
    std::ostringstream out;
    save_settings_file(file, record, out);
    EXPECT_EQ(out.str(), save_error(ReadOnly::error_code()));
    EXPECT_EQ(read_bytes(dir / "real.json"), linked_content);
    EXPECT_EQ(tree(dir), (std::vector<std::string>{"real.json", "settings.json -> real.json"}));
}

TEST_F(SettingsFileTest, TheTemporaryFileGoesBesideTheTarget)
{
    // The link's own directory takes no new file; the target's does.
    fs::create_directories(dir / "links");
    fs::create_directories(dir / "data");
    write_bytes(dir / "data" / "real.json", linked_content);
    const fs::path link = dir / "links" / settings_file_name;
    if (!make_link("../data/real.json", link))
        GTEST_SKIP() << "no symbolic links here: would check where the temporary file goes";
    // Must come after make_link, because an immutable directory accepts no new entries. From here
    // on, a temporary file placed beside the link would make the save fail and print an error
    // line.
    ReadOnly guard(dir / "links");
    if (!guard.active())
        GTEST_SKIP() << "cannot make a directory read-only here (chattr +i): would check that "
                        "the temporary file goes beside the link's target";
    SettingsRecord record = default_settings();
    std::ostringstream out;
    load_settings_file(link, record, out);
    save_settings_file(link, record, out);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(read_bytes(dir / "data" / "real.json"), platform_lines(linked_written));
}

TEST_F(SettingsFileTest, HardLinksKeepTheOldBytes)
{
    // The atomic replace gives the saved name a new file; another name of the old one keeps it.
    write_file("{}");
    std::error_code error;
    // Gives the old file a second name. Writing in place would change the bytes under both names,
    // while a replace leaves "{}" under this one.
    fs::create_hard_link(file, dir / "other.json", error);
    if (error)
        GTEST_SKIP() << "no hard links here: would check what a save does to one";
    std::ostringstream out;
    save_settings_file(file, default_settings(), out);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(read_file(), platform_lines(default_text));
    EXPECT_EQ(read_bytes(dir / "other.json"), "{}");
}

TEST_F(SettingsFileTest, WideCharacterPathsAndBytesAsGiven)
{
    // A directory named in Cyrillic, and the platform's line breaks, with no CR added to them.
    const fs::path place = dir / fs::path(u8"настройки пользователя");
    fs::create_directories(place);
    const fs::path path = place / settings_file_name;
    SettingsRecord record = default_settings();
    record["text"] = "строка\nи ещё";
    std::ostringstream out;
    save_settings_file(path, record, out);
    EXPECT_EQ(out.str(), "");
    const std::string written = read_bytes(path);
    EXPECT_EQ(written, settings_text(record));
    // "\\n" inside a text is escaped, so every raw LF is a break between lines.
    std::size_t breaks = 0;
    // Steps over each whole break, so a CR LF pair is counted once.
    for (std::size_t at = written.find(text_line_break); at != std::string::npos;
         at = written.find(text_line_break, at + text_line_break.size()))
        ++breaks;
    // One break follows the opening brace and one follows each member, the last included. With the
    // seven defaults and "text" that is 8 + 1 = 9. It holds because no value here is a list or an
    // object, which would take lines of its own.
    EXPECT_EQ(breaks, record.size() + 1);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), static_cast<long>(breaks));
    // Where breaks are CR LF there must be exactly one CR for each. A stream in text mode would
    // add a second one and double the count.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\r'),
              text_line_break == "\n" ? 0L : static_cast<long>(breaks));
    SettingsRecord again = default_settings();
    load_settings_file(path, again, out);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(again, record);
    // Saving over the existing file replaces it.
    record["text"] = "другая";
    // The stream is shared by the calls above, so its being empty afterwards covers all of them.
    // The single entry counted at the end shows that neither save left a temporary file.
    save_settings_file(path, record, out);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(read_bytes(path), settings_text(record));
    EXPECT_EQ(std::distance(fs::directory_iterator(place), fs::directory_iterator()), 1);
}

} // namespace
} // namespace marrowbeck
