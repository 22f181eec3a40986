#ifndef MARROWBECK_UI_PICTURE_MODULE_H
#define MARROWBECK_UI_PICTURE_MODULE_H
/* The C interface of the picture module (marrowbeck_pictures). libvips brings some eighty shared
 * libraries and a costly start of its own, so the client opens the module at run time at the first
 * picture load instead of linking it: none of that is in the process while the start-up dialogs
 * come up. */

/* The two entry points are the module's only exported symbols (everything else is hidden). The
 * client resolves them at run time, so nothing is imported from the module at link time. */
#ifdef MARROWBECK_PICTURES_BUILDING
#    if defined(_WIN32) || defined(__CYGWIN__)
#        define MARROWBECK_EXPORT __declspec(dllexport)
#    elif defined(__GNUC__) || defined(__clang__)
#        define MARROWBECK_EXPORT __attribute__((visibility("default")))
#    else
#        define MARROWBECK_EXPORT
#    endif
#else
#    define MARROWBECK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define MARROWBECK_PICTURES_LOAD_SYMBOL "marrowbeck_pictures_load"
#define MARROWBECK_PICTURES_FREE_SYMBOL "marrowbeck_pictures_free"

typedef struct MarrowbeckPicture
{
    int width;
    int height;
    /* width * height * 4 bytes of 8-bit sRGB with alpha, rows top to bottom; null on failure. */
    unsigned char *pixels;
    /* On failure the image library's error text (no trailing line break), else null. */
    char *error;
} MarrowbeckPicture;

/* Reads `path` and scales it to exactly width x height (proportions not kept) with the Lanczos-3
 * kernel. Brings the image library up at the first call; a failure to do so is that call's error.
 * Release the result with marrowbeck_pictures_free. */
MARROWBECK_EXPORT MarrowbeckPicture marrowbeck_pictures_load(const char *path, int width,
                                                             int height);
MARROWBECK_EXPORT void marrowbeck_pictures_free(MarrowbeckPicture *picture);

typedef MarrowbeckPicture (*MarrowbeckPicturesLoad)(const char *path, int width, int height);
typedef void (*MarrowbeckPicturesFree)(MarrowbeckPicture *picture);

#ifdef __cplusplus
}
#endif

#endif
