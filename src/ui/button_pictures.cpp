// The picture module: reading and scaling with libvips behind the C interface of picture_module.h.
// Built as a shared module of its own and opened at run time (button_pictures_loader.cpp). No Qt
// header here: glib's headers use the word `signals`, which Qt defines as a macro.

#define MARROWBECK_PICTURES_BUILDING
#include "ui/picture_module.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <vips/vips8>

namespace {

std::once_flag init_once;
bool init_failed = false;
std::string init_error;

// A copy the caller releases with std::free (strdup is not in standard C++).
char *copy_text(const char *text)
{
    const std::size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

// The library's pending error text, cleared so the next failure starts afresh.
std::string take_error_text(const std::string &fallback)
{
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.empty())
        text = fallback;
    return text;
}

void init_image_library()
{
    std::call_once(init_once, [] {
        if (VIPS_INIT("marrowbeck") != 0) {
            init_failed = true;
            init_error = take_error_text("cannot start the image library");
            return;
        }
        // No operation cache: a file read again (another working directory, a changed picture)
        // must be read afresh, not served from memory.
        vips_cache_set_max(0);
    });
    if (init_failed)
        throw std::runtime_error(init_error);
}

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

// Enlarges one axis (x when `horizontal`) of an image of floats to `size` samples with the
// Lanczos-3 kernel, sample centres aligned, edge samples repeated.
vips::VImage lanczos3_enlarge(const vips::VImage &input, int size, bool horizontal)
{
    const VipsInterpretation interpretation = input.interpretation();
    const vips::VImage image = input.cast(VIPS_FORMAT_FLOAT);
    const int width = image.width();
    const int height = image.height();
    const int bands = image.bands();
    std::size_t bytes = 0;
    const std::unique_ptr<void, decltype(&g_free)> memory(image.write_to_memory(&bytes), g_free);
    const auto *source = static_cast<const float *>(memory.get());
    const int in_count = horizontal ? width : height;
    const int out_width = horizontal ? size : width;
    const int out_height = horizontal ? height : size;
    std::vector<float> result(static_cast<std::size_t>(out_width) * out_height * bands);

    const double step = static_cast<double>(in_count) / size;
    for (int i = 0; i < size; ++i) {
        // The weights of output sample i: the kernel is not widened when enlarging.
        const double centre = (i + 0.5) * step - 0.5;
        const int first = static_cast<int>(std::ceil(centre - 3.0));
        const int last = static_cast<int>(std::floor(centre + 3.0));
        std::vector<std::pair<int, double>> taps;
        double total = 0;
        for (int j = first; j <= last; ++j) {
            const double weight = lanczos3(j - centre);
            taps.emplace_back(std::clamp(j, 0, in_count - 1), weight);
            total += weight;
        }
        const int across = horizontal ? height : width;
        for (int k = 0; k < across; ++k) {
            for (int b = 0; b < bands; ++b) {
                double sum = 0;
                for (const auto &[j, weight] : taps) {
                    const std::size_t at = horizontal
                            ? (static_cast<std::size_t>(k) * width + j) * bands + b
                            : (static_cast<std::size_t>(j) * width + k) * bands + b;
                    sum += weight * source[at];
                }
                const std::size_t out = horizontal
                        ? (static_cast<std::size_t>(k) * out_width + i) * bands + b
                        : (static_cast<std::size_t>(i) * out_width + k) * bands + b;
                result[out] = static_cast<float>(sum / total);
            }
        }
    }
    // A copy the image owns (the C++ interface only wraps foreign memory, which `result` is not
    // for long).
    VipsImage *copy
            = vips_image_new_from_memory_copy(result.data(), result.size() * sizeof(float),
                                              out_width, out_height, bands, VIPS_FORMAT_FLOAT);
    if (!copy)
        throw vips::VError();
    return vips::VImage(copy).copy(vips::VImage::option()->set("interpretation", interpretation));
}

// Exactly width x height, proportions not kept, with the Lanczos-3 kernel on both axes. libvips
// shrinks with it, but enlarges with an interpolator of its own whatever kernel is asked for, and
// its reduce refuses to enlarge: an axis that grows is resampled here.
vips::VImage lanczos3_resize(vips::VImage image, int width, int height)
{
    const double hscale = static_cast<double>(width) / image.width();
    const double vscale = static_cast<double>(height) / image.height();
    if (hscale < 1.0 || vscale < 1.0)
        image = image.resize(std::min(hscale, 1.0),
                             vips::VImage::option()
                                     ->set("vscale", std::min(vscale, 1.0))
                                     ->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (hscale > 1.0)
        image = lanczos3_enlarge(image, width, true);
    if (vscale > 1.0)
        image = lanczos3_enlarge(image, height, false);
    return image;
}

// Fills `picture` or throws std::runtime_error carrying the library's error text.
void load_scaled(const char *path, int width, int height, MarrowbeckPicture &picture)
{
    init_image_library();
    try {
        vips::VImage image = vips::VImage::new_from_file(path);
        // Resampled with premultiplied alpha: mixed straight, the colour of a transparent
        // neighbour (black, mostly) would darken every semi-transparent edge pixel.
        const bool premultiplied = image.has_alpha();
        if (premultiplied)
            image = image.premultiply();
        image = lanczos3_resize(image, width, height);
        if (premultiplied)
            image = image.unpremultiply();
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        if (!image.has_alpha())
            image = image.bandjoin_const({255.0});
        image = image.cast(VIPS_FORMAT_UCHAR);
        if (image.width() != width || image.height() != height || image.bands() != 4)
            throw std::runtime_error(std::string(path)
                                     + ": unexpected picture shape after scaling");

        std::size_t size = 0;
        void *memory = image.write_to_memory(&size);
        if (size != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
            g_free(memory);
            throw std::runtime_error(std::string(path) + ": unexpected picture size after scaling");
        }
        picture.pixels = static_cast<unsigned char *>(memory);
        picture.width = width;
        picture.height = height;
    } catch (const vips::VError &) {
        throw std::runtime_error(take_error_text("cannot read " + std::string(path)));
    }
}

} // namespace

extern "C" MARROWBECK_EXPORT MarrowbeckPicture marrowbeck_pictures_load(const char *path, int width,
                                                                        int height)
{
    MarrowbeckPicture picture{0, 0, nullptr, nullptr};
    // Nothing may unwind into the caller: it is C across a module boundary.
    try {
        if (!path || width <= 0 || height <= 0)
            throw std::runtime_error("invalid picture request");
        load_scaled(path, width, height, picture);
    } catch (const std::exception &error) {
        picture.error = copy_text(*error.what() ? error.what() : "cannot read the picture");
    } catch (...) {
        picture.error = copy_text("cannot read the picture");
    }
    return picture;
}

extern "C" MARROWBECK_EXPORT void marrowbeck_pictures_free(MarrowbeckPicture *picture)
{
    if (!picture)
        return;
    g_free(picture->pixels);
    std::free(picture->error);
    picture->pixels = nullptr;
    picture->error = nullptr;
}
