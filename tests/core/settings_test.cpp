#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/settings.hpp"

namespace marrowbeck {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string default_text = "{\n"
                                 "    \"show_seconds\": true,\n"
                                 "    \"message_sound\": true,\n"
                                 "    \"auto_scroll\": true,\n"
                                 "    \"font_size\": 14,\n"
                                 "    \"text_scale\": 1.0,\n"
                                 "    \"show_join_leave\": true,\n"
                                 "    \"current_theme\": \"dark\"\n"
                                 "}";

const std::string damaged = std::string(damaged_file_line) + "\n";

// Each test gets its own directory; the settings file lives in it.
class SettingsFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "marrowbeck-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        file = dir / settings_file_name;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    void write_file(const std::string &bytes) { std::ofstream(file, std::ios::binary) << bytes; }
    std::string read_file() const
    {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Everything in the directory but the settings file (left-over temporary files).
    int other_entries() const
    {
        int n = 0;
        for (const auto &entry : fs::directory_iterator(dir))
            n += entry.path() != file;
        return n;
    }
    std::string load(SettingsRecord &record)
    {
        std::ostringstream out;
        load_settings_file(file, record, out);
        return out.str();
    }

    fs::path dir;
    fs::path file;
};

// Makes a file immutable for the life of the guard: the one way to get a read-only file as root.
class Immutable
{
public:
    explicit Immutable(const fs::path &path) : path_(path)
    {
        active_ = std::system(("chattr +i '" + path.string() + "' 2>/dev/null").c_str()) == 0;
    }
    ~Immutable()
    {
        if (active_)
            (void)std::system(("chattr -i '" + path_.string() + "'").c_str());
    }
    bool active() const { return active_; }

private:
    fs::path path_;
    bool active_ = false;
};

TEST(SettingsRecord, DefaultsAndTheirWrittenForm)
{
    const SettingsRecord record = default_settings();
    EXPECT_EQ(settings_text(record), default_text);
    EXPECT_TRUE(record["font_size"].is_number_integer());
    EXPECT_TRUE(record["text_scale"].is_number_float());
    // Each call is a fresh copy.
    SettingsRecord changed = default_settings();
    changed["show_seconds"] = false;
    EXPECT_EQ(default_settings()["show_seconds"], true);
}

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
              "{\n"
              "    \"text\": \"Привет \\\"мир\\\" \\\\ / \\t\\n\\u0001\\u001f\x7f \xE2\x80\xA8\",\n"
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
              "}");
    // Fractional numbers read back as the same number and stay fractional.
    const Json back = Json::parse(settings_text(record));
    EXPECT_EQ(back, record);
    EXPECT_TRUE(back["fraction"].is_number_float());
    EXPECT_TRUE(std::signbit(back["minus_zero"].get<double>()));
}

TEST(SettingsRecord, ChatFontSize)
{
    const double step_value = 1.4 - (1.4 - 0.8) / 6; // the slider one step left of its end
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
    for (const Case &c : cases)
        EXPECT_EQ(chat_font_size(c.scale), c.size) << c.scale.dump();
}

TEST_F(SettingsFileTest, MissingFileIsCreatedWithTheDefaultsSilently)
{
    SettingsRecord record = default_settings();
    EXPECT_EQ(load(record), "");
    EXPECT_EQ(record, default_settings());
    EXPECT_EQ(read_file(), default_text);
    EXPECT_EQ(other_entries(), 0);
}

TEST_F(SettingsFileTest, DamagedFilesAreReplacedByTheDefaults)
{
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    const std::string deep_member = "{\"a\": " + deep + "}";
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
    for (const std::string &content : cases) {
        write_file(content);
        SettingsRecord record = default_settings();
        EXPECT_EQ(load(record), damaged) << content.substr(0, 60);
        EXPECT_EQ(record, default_settings()) << content.substr(0, 60);
        EXPECT_EQ(read_file(), default_text) << content.substr(0, 60);
    }
    EXPECT_EQ(other_entries(), 0);
}

TEST_F(SettingsFileTest, MangledFilesNeverBreakTheLoad)
{
    std::mt19937 random(2024);
    const std::string base = "{\"show_seconds\": false, \"x\": [1, {\"y\": \"Привет\"}], "
                             "\"text_scale\": 1.25}";
    std::uniform_int_distribution<std::size_t> place(0, base.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        std::string content = base;
        for (int i = 0; i < 1 + round % 4; ++i)
            content[place(random)] = static_cast<char>(byte(random));
        write_file(content);
        SettingsRecord record = default_settings();
        const std::string output = load(record);
        if (output.empty()) {
            // Merged: the seven keys are still there, in their order.
            const SettingsRecord defaults = default_settings();
            auto it = record.begin();
            for (const auto &member : defaults.items())
                EXPECT_EQ((it++).key(), member.key());
        } else {
            EXPECT_EQ(output, damaged);
            EXPECT_EQ(record, default_settings());
            EXPECT_EQ(read_file(), default_text);
        }
    }
}

TEST_F(SettingsFileTest, LargeFileIsRead)
{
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
    EXPECT_EQ(Json::parse(read_file())["deep"], Json::parse(nested));
}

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
        EXPECT_EQ(settings_text(record), c.written) << c.file;
        std::ostringstream out;
        save_settings_file(file, record, out);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(read_file(), c.written);
    }
    EXPECT_EQ(other_entries(), 0);
}

TEST_F(SettingsFileTest, ReadOnlyFileIsUsedButNeverChanged)
{
    const std::string content = "{\"show_seconds\": false,\"x\":1}";
    write_file(content);
    Immutable guard(file);
    if (!guard.active())
        GTEST_SKIP() << "chattr +i is not available here";

    SettingsRecord record = default_settings();
    EXPECT_EQ(load(record), "");
    EXPECT_EQ(record["show_seconds"], false);
    EXPECT_EQ(record["x"], 1);

    for (int i = 0; i < 2; ++i) {
        record["text_scale"] = 1.4;
        std::ostringstream out;
        save_settings_file(file, record, out);
        EXPECT_EQ(out.str(), std::string(save_error_prefix) + "Operation not permitted\n");
        EXPECT_EQ(read_file(), content);
        EXPECT_EQ(record["text_scale"], 1.4);
    }
    EXPECT_EQ(other_entries(), 0);
}

TEST_F(SettingsFileTest, DirectoryOfThatNameGivesBothLines)
{
    fs::create_directory(file);
    SettingsRecord record = default_settings();
    EXPECT_EQ(load(record), damaged + save_error_prefix + "Is a directory\n");
    EXPECT_EQ(record, default_settings());
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(other_entries(), 0);
}

TEST_F(SettingsFileTest, FifoOfThatNameDoesNotHang)
{
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    SettingsRecord record = default_settings();
    const std::string output = load(record);
    EXPECT_TRUE(output.starts_with(damaged + save_error_prefix)) << output;
    EXPECT_EQ(record, default_settings());
}

TEST_F(SettingsFileTest, SaveErrorsAreReportedNotThrown)
{
    std::ostringstream out;
    save_settings_file(dir / "missing" / settings_file_name, default_settings(), out);
    EXPECT_EQ(out.str(), std::string(save_error_prefix) + "No such file or directory\n");

    // A text that is not UTF-8 cannot be written; the old file stays whole.
    write_file(default_text);
    SettingsRecord record = default_settings();
    record["current_theme"] = "\xFF";
    std::ostringstream bad;
    save_settings_file(file, record, bad);
    EXPECT_TRUE(bad.str().starts_with(save_error_prefix)) << bad.str();
    EXPECT_TRUE(bad.str().ends_with("\n"));
    EXPECT_EQ(read_file(), default_text);
    EXPECT_EQ(other_entries(), 0);
}

TEST_F(SettingsFileTest, SaveKeepsThePermissionBitsOfTheFile)
{
    write_file("{}");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::ostringstream out;
    save_settings_file(file, default_settings(), out);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(read_file(), default_text);
    EXPECT_EQ(fs::status(file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

} // namespace
} // namespace marrowbeck
