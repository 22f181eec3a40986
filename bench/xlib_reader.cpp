// xlib_reader PORT
// The floor of the rate benchmark: a bare reader that draws each entry with plain Xlib, the way
// the least a chat window can do it. Connects to 127.0.0.1:PORT, greets with five bytes, and for
// each read moves the window's lines up one (a copy inside the window), clears the last line and
// draws the read's bytes there in the server's "fixed" font. Speaks rate_bench's lines: "window ID
// X Y W H" once mapped, "done ENTRIES" after a read starting with "USERS:".
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    const int width = 800, height = 600;
    const int screen = DefaultScreen(display);
    const Window window
            = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, width, height, 0,
                                  BlackPixel(display, screen), WhitePixel(display, screen));
    XStoreName(display, window, "Xlib reader");
    XSelectInput(display, window, ExposureMask | StructureNotifyMask);
    XFontStruct *font = XLoadQueryFont(display, "fixed");
    GC gc = XCreateGC(display, window, 0, nullptr);
    XSetForeground(display, gc, BlackPixel(display, screen));
    XSetGraphicsExposures(display, gc, False);
    if (font)
        XSetFont(display, gc, font->fid);
    const int line_height = font ? font->ascent + font->descent : 13;
    const int ascent = font ? font->ascent : 10;
    XMapWindow(display, window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == Expose)
            break;
    }

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return 1;
    if (::send(fd, "bench", 5, MSG_NOSIGNAL) != 5)
        return 1;
    std::printf("window %lu 0 0 %d %d\n", static_cast<unsigned long>(window), width, height);
    std::fflush(stdout);

    long entries = 0;
    char buffer[1024];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
        ::poll(fds, 2, -1);
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP)))
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        if (n >= 6 && std::memcmp(buffer, "USERS:", 6) == 0) {
            XSync(display, False);
            std::printf("done %ld\n", entries);
            std::fflush(stdout);
            continue;
        }
        ++entries;
        XCopyArea(display, window, window, gc, 0, line_height, width, height - line_height, 0, 0);
        XClearArea(display, window, 0, height - line_height, width, line_height, False);
        XDrawString(display, window, gc, 2, height - line_height + ascent, buffer,
                    static_cast<int>(n));
        XFlush(display);
    }
    XCloseDisplay(display);
    return 0;
}
