// map_wait TITLE TIMEOUT_MS COMMAND [ARGS...]
// Starts COMMAND and prints the milliseconds until a top-level window titled TITLE is viewable on
// the X display, then ends COMMAND. Top-level windows are learnt from CreateNotify on the root and
// polled every millisecond, so the figure is within about a millisecond (xdotool's --sync looks
// only every half second).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int ignore_errors(Display *, XErrorEvent *)
{
    return 0; // a window may be gone by the time it is looked at
}

std::string property_text(Display *display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type,
                           &format, &items, &after, &data)
                != Success
        || !data)
        return {};
    std::string text = format == 8 ? std::string(reinterpret_cast<char *>(data), items) : "";
    XFree(data);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s TITLE TIMEOUT_MS COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    const std::string title = argv[1];
    const long timeout_ms = std::stol(argv[2]);
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "map_wait: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    const Window root = DefaultRootWindow(display);
    const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[3], argv + 3);
        std::perror("exec");
        _exit(127);
    }
    std::set<Window> candidates;
    double found_ms = -1;
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == CreateNotify && event.xcreatewindow.parent == root)
                candidates.insert(event.xcreatewindow.window);
            else if (event.type == DestroyNotify)
                candidates.erase(event.xdestroywindow.window);
        }
        for (const Window window : candidates) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, window, &attributes)
                || attributes.map_state != IsViewable)
                continue;
            if (property_text(display, window, XA_WM_NAME) == title
                || property_text(display, window, net_wm_name) == title) {
                found_ms = std::chrono::duration<double, std::milli>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
                break;
            }
        }
        if (found_ms >= 0)
            break;
        const double elapsed = std::chrono::duration<double, std::milli>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
        int status = 0;
        if (elapsed > static_cast<double>(timeout_ms) || waitpid(child, &status, WNOHANG) == child)
            break;
        pollfd readable{ConnectionNumber(display), POLLIN, 0};
        poll(&readable, 1, 1);
    }
    kill(child, SIGTERM);
    for (int i = 0; i < 200 && waitpid(child, nullptr, WNOHANG) == 0; ++i)
        usleep(10000);
    if (waitpid(child, nullptr, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    XCloseDisplay(display);
    if (found_ms < 0) {
        std::fprintf(stderr, "map_wait: no viewable window titled \"%s\"\n", title.c_str());
        return 1;
    }
    std::printf("%.1f\n", found_ms);
    return 0;
}
