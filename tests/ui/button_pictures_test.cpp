// The picture module and its loader: opening it (and the texts when it cannot be opened), reading
// and scaling through it, and the main window's image line when either the module or a picture
// is missing.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <QColor>
#include <QCoreApplication>
#include <QFileInfo>
#include <QImage>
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
    // First looked for next to the running program, then where it was built.
    const std::vector<std::string> candidates = default_picture_module_candidates();
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(QFileInfo(QString::fromStdString(candidates.front())).absolutePath(),
              QFileInfo(QCoreApplication::applicationFilePath()).absolutePath());
    const PictureModule module = PictureModule::open(candidates);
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

// --- An independent reading of a Lanczos-3 shrink, weighting colour by alpha ---------------------

struct Pixel
{
    double r, g, b, a; // 0..255; colour premultiplied or not, as each use says
};

using Picture = std::vector<std::vector<Pixel>>; // rows

double lanczos3(double x)
{
    x = std::abs(x);
    if (x < 1e-12)
        return 1.0;
    if (x >= 3.0)
        return 0.0;
    const double pi_x = std::numbers::pi * x;
    return 3.0 * std::sin(pi_x) * std::sin(pi_x / 3.0) / (pi_x * pi_x);
}

// One axis: `count` samples taken from `source` (premultiplied), the kernel widened by the shrink
// factor, edges repeated.
std::vector<Pixel> resample(const std::vector<Pixel> &source, int count)
{
    const double shrink = static_cast<double>(source.size()) / count;
    const double support = 3.0 * std::max(shrink, 1.0);
    const double stretch = std::max(shrink, 1.0);
    std::vector<Pixel> out(count);
    for (int i = 0; i < count; ++i) {
        const double centre = (i + 0.5) * shrink - 0.5;
        Pixel sum{0, 0, 0, 0};
        double weights = 0;
        for (int j = static_cast<int>(std::ceil(centre - support));
             j <= static_cast<int>(std::floor(centre + support)); ++j) {
            const double w = lanczos3((j - centre) / stretch);
            const Pixel &p = source[std::clamp(j, 0, static_cast<int>(source.size()) - 1)];
            sum = {sum.r + w * p.r, sum.g + w * p.g, sum.b + w * p.b, sum.a + w * p.a};
            weights += w;
        }
        out[i] = {sum.r / weights, sum.g / weights, sum.b / weights, sum.a / weights};
    }
    return out;
}

Picture alpha_weighted_reference(const QImage &image, int width, int height)
{
    const QImage straight = image.convertToFormat(QImage::Format_RGBA8888);
    Picture premultiplied(straight.height(), std::vector<Pixel>(straight.width()));
    for (int y = 0; y < straight.height(); ++y)
        for (int x = 0; x < straight.width(); ++x) {
            const QColor c = straight.pixelColor(x, y);
            const double a = c.alpha() / 255.0;
            premultiplied[y][x] = {c.red() * a, c.green() * a, c.blue() * a, a * 255.0};
        }
    Picture rows;
    for (const std::vector<Pixel> &row : premultiplied)
        rows.push_back(resample(row, width));
    Picture result(height, std::vector<Pixel>(width));
    for (int x = 0; x < width; ++x) {
        std::vector<Pixel> column;
        for (const std::vector<Pixel> &row : rows)
            column.push_back(row[x]);
        const std::vector<Pixel> scaled = resample(column, height);
        for (int y = 0; y < height; ++y) {
            const Pixel p = scaled[y];
            const double unweight = p.a > 0 ? 255.0 / p.a : 0.0;
            result[y][x] = {std::clamp(p.r * unweight, 0.0, 255.0),
                            std::clamp(p.g * unweight, 0.0, 255.0),
                            std::clamp(p.b * unweight, 0.0, 255.0), std::clamp(p.a, 0.0, 255.0)};
        }
    }
    return result;
}

// The edge pixels of the send picture at 50 x 50 (neither transparent nor opaque) keep the colour
// of the picture: none comes out darker than the reference says.
TEST(PictureModule, SemiTransparentEdgesKeepTheirColourWhenScaled)
{
    window_test::TempWorkDir work_dir;
    const PictureModule module = PictureModule::open(default_picture_module_candidates());
    ASSERT_TRUE(module.loaded()) << module.error();
    const QImage source(QString::fromStdString(send_picture_path));
    ASSERT_FALSE(source.isNull());
    const RgbaPicture scaled = module.load_scaled_picture(send_picture_path, 50, 50);
    const Picture reference = alpha_weighted_reference(source, 50, 50);

    int edge_pixels = 0;
    int dark = 0;
    double worst = 0;
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 50; ++x) {
            const unsigned char *p = &scaled.pixels[(y * 50 + x) * 4];
            const Pixel &ref = reference[y][x];
            // Only where both agree the pixel is partly covered; alpha itself is unaffected.
            if (p[3] == 0 || p[3] == 255 || ref.a < 8 || ref.a > 247)
                continue;
            ++edge_pixels;
            // How much darker than the reference, on the brightest channel of the reference.
            const double darker = std::max({ref.r - p[0], ref.g - p[1], ref.b - p[2]});
            worst = std::max(worst, darker);
            dark += darker > 24 ? 1 : 0;
            EXPECT_NEAR(p[3], ref.a, 6) << "alpha at " << x << "," << y;
        }
    EXPECT_GT(edge_pixels, 50);
    EXPECT_EQ(dark, 0) << "of " << edge_pixels << " edge pixels; worst " << worst << " darker";
    std::printf("edge pixels: %d, darker than the reference by more than 24: %d, worst %.1f\n",
                edge_pixels, dark, worst);
}

// Pictures of any size reach 50 x 50 through the Lanczos-3 kernel on both axes, also where an
// axis grows (libvips alone would enlarge with another kernel). Noise in colour and alpha makes
// kernels tell apart; the reference weights colour by alpha.
TEST(PictureModule, EveryAxisIsResampledWithLanczosWhetherItShrinksOrGrows)
{
    window_test::TempWorkDir work_dir;
    const PictureModule module = PictureModule::open(default_picture_module_candidates());
    ASSERT_TRUE(module.loaded()) << module.error();
    struct Case
    {
        const char *name;
        int width;
        int height;
    };
    const Case cases[] = {
            {"enlarged both ways", 20, 12},
            {"narrowed, made taller", 120, 17},
            {"widened, made lower", 9, 80},
            {"one pixel", 1, 1},
    };
    unsigned seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) & 0xff);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QImage source(c.width, c.height, QImage::Format_RGBA8888);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                source.setPixelColor(x, y, QColor(next(), next(), next(), next()));
        ASSERT_TRUE(source.save("noise.png"));
        const RgbaPicture scaled = module.load_scaled_picture("noise.png", 50, 50);
        ASSERT_EQ(scaled.width, 50);
        ASSERT_EQ(scaled.height, 50);
        const Picture reference = alpha_weighted_reference(source, 50, 50);
        double worst_alpha = 0;
        double worst_colour = 0;
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 50; ++x) {
                const unsigned char *p = &scaled.pixels[(y * 50 + x) * 4];
                const Pixel &ref = reference[y][x];
                worst_alpha = std::max(worst_alpha, std::abs(p[3] - ref.a));
                // Colour counts where there is enough coverage to carry it.
                if (ref.a >= 32)
                    worst_colour = std::max({worst_colour, std::abs(p[0] - ref.r),
                                             std::abs(p[1] - ref.g), std::abs(p[2] - ref.b)});
            }
        EXPECT_LE(worst_alpha, 2.0);
        EXPECT_LE(worst_colour, 4.0);
        std::printf("%s: largest difference from the reference: alpha %.1f, colour %.1f\n", c.name,
                    worst_alpha, worst_colour);
    }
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
