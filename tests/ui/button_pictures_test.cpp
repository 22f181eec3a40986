// The picture module and its loader: opening it (and the texts when it cannot be opened), reading
// and scaling through it, and the main window's image line when either the module or a picture
// is missing.

#include <filesystem>
#include <string>
#include <vector>

#include <QTest>
#include <gtest/gtest.h>

#include "ui/button_pictures.hpp"
#include "ui/messenger_app.hpp"
#include "ui/widgets.hpp"
#include "window_test_support.hpp"

namespace marrowbeck::ui {
namespace {

const std::string missing_module = "/nonexistent-dir/marrowbeck_pictures.so";

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST(PictureModule, CannotBeOpenedGivesTheLoaderTextAndNoPictures)
{
    window_test::TempWorkDir work_dir;
    window_test::write_text_file("not_a_module.so", "no shared object here");
    const std::string broken = (work_dir.path() / "not_a_module.so").string();

    struct Case
    {
        const char *name;
        std::vector<std::string> candidates;
        std::string reported; // the candidate whose failure is reported
        std::string reason;
    };
    const Case cases[] = {
            {"only a missing path",
             {missing_module},
             missing_module,
             "cannot open shared object file"},
            {"missing, then a file that is no module", {missing_module, broken}, broken, ""},
            {"no module, then missing", {broken, missing_module}, broken, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PictureModule module = PictureModule::open(c.candidates);
        EXPECT_FALSE(module.loaded());
        EXPECT_TRUE(contains(module.error(), c.reported)) << module.error();
        EXPECT_TRUE(contains(module.error(), c.reason)) << module.error();

        const ButtonPictures pictures = load_button_pictures(module);
        EXPECT_FALSE(pictures.send);
        EXPECT_FALSE(pictures.file);
        EXPECT_EQ(pictures.error, module.error());
    }
}

TEST(PictureModule, ReadsAndScalesThroughTheModuleAndReportsEachFailureAfresh)
{
    window_test::TempWorkDir work_dir;
    const PictureModule module = PictureModule::open(default_picture_module_candidates());
    ASSERT_TRUE(module.loaded()) << module.error();

    const ButtonPictures pictures = load_button_pictures(module);
    EXPECT_EQ(pictures.error, "");
    ASSERT_TRUE(pictures.send && pictures.file);
    EXPECT_EQ(pictures.send->width, 50);
    EXPECT_EQ(pictures.send->height, 50);
    EXPECT_EQ(pictures.send->pixels.size(), 50u * 50u * 4u);
    EXPECT_EQ(pictures.file->pixels.size(), 50u * 50u * 4u);

    // A failure's text is the library's, with no line break, and the next failure does not carry
    // the text of the one before.
    const ButtonPictures first = load_button_pictures(module, "img/none.png", "img/file.png");
    EXPECT_FALSE(first.send || first.file);
    EXPECT_EQ(first.error, "VipsForeignLoad: file \"img/none.png\" does not exist");
    const ButtonPictures second = load_button_pictures(module, "img/send.png", "img/gone.png");
    EXPECT_FALSE(second.send || second.file);
    EXPECT_EQ(second.error, "VipsForeignLoad: file \"img/gone.png\" does not exist");
}

// The main window's image line, with the process's module looked for where the case says.
class MainWindowImageLine : public window_test::ChatWindowTest
{
protected:
    void TearDown() override
    {
        close_window();
        set_picture_module_candidates({});
    }

    // Builds the main window and returns what it wrote on standard output.
    std::string start()
    {
        EXPECT_TRUE(connect_client());
        testing::internal::CaptureStdout();
        build_window("anna");
        return testing::internal::GetCapturedStdout();
    }

    window_test::TempWorkDir work_dir;
};

TEST_F(MainWindowImageLine, AMissingModuleOrPictureIsOneImageLineAndABlankSendButton)
{
    const std::string prefix = "Ошибка при загрузке изображения: ";
    struct Case
    {
        const char *name;
        std::vector<std::string> candidates; // empty: the default ones
        bool file_picture;
        std::string expected_line; // empty: none; "module": the loader's text for the module
    };
    const Case cases[] = {
            {"module and pictures present", {}, true, ""},
            {"module missing", {missing_module}, true, "module"},
            {"file picture missing",
             {},
             false,
             prefix + "VipsForeignLoad: file \"img/file.png\" does not exist\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("img");
        std::filesystem::create_directory("img");
        std::filesystem::copy_file(window_test::source_img_dir() / "send.png", "img/send.png");
        if (c.file_picture)
            std::filesystem::copy_file(window_test::source_img_dir() / "file.png", "img/file.png");
        set_picture_module_candidates(c.candidates);

        const std::string out = start();
        ASSERT_TRUE(app);
        if (c.expected_line.empty()) {
            EXPECT_EQ(out, "");
            EXPECT_TRUE(app->photo_send && app->photo_file);
            EXPECT_TRUE(app->send_button->has_image());
        } else {
            if (c.expected_line == "module") {
                const std::string error = PictureModule::open(c.candidates).error();
                EXPECT_TRUE(contains(error, missing_module)) << error;
                EXPECT_EQ(out, prefix + error + "\n");
            } else {
                EXPECT_EQ(out, c.expected_line);
            }
            EXPECT_FALSE(app->photo_send);
            EXPECT_FALSE(app->photo_file);
            EXPECT_FALSE(app->send_button->has_image());
            EXPECT_EQ(app->send_button->size(), QSize(30, 25));
        }
        close_window();
    }
}

} // namespace
} // namespace marrowbeck::ui
