// map_wait [--painted] TITLE TIMEOUT_MS COMMAND [ARGS...]
// Starts COMMAND and prints the milliseconds until a top-level window titled TITLE is viewable on
// the X display, then ends COMMAND. Top-level windows are learnt from CreateNotify on the root and
// polled every millisecond, so the figure is within about a millisecond (xdotool's --sync looks
// only every half second).
// With --painted it prints a second figure: the milliseconds until that window's pixels first
// change at the X server (XDamage), that is until the program has drawn into it. A window that is
// mapped before its contents are ready shows the difference; -1 if nothing is drawn within 3 s.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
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

double milliseconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
}

// First damage of each window watched, in milliseconds after the start.
class DamageWatch
{
public:
    DamageWatch(Display *display, bool on) : display_(display)
    {
        int error_base = 0;
        on_ = on && XDamageQueryExtension(display, &event_base_, &error_base);
    }
    bool on() const { return on_; }

    // Before the window can be drawn into: at its CreateNotify.
    void watch(Window window)
    {
        if (on_)
            XDamageCreate(display_, window, XDamageReportNonEmpty);
    }

    void take(const XEvent &event, double now_ms)
    {
        if (!on_ || event.type != event_base_ + XDamageNotify)
            return;
        const auto &damage = reinterpret_cast<const XDamageNotifyEvent &>(event);
        first_.emplace(damage.drawable, now_ms);
        XDamageSubtract(display_, damage.damage, None, None);
    }

    double first(Window window) const
    {
        const auto found = first_.find(window);
        return found == first_.end() ? -1 : found->second;
    }

private:
    Display *display_;
    bool on_ = false;
    int event_base_ = 0;
    std::map<Window, double> first_;
};

} // namespace

int main(int argc, char **argv)
{
    const bool painted = argc > 1 && std::strcmp(argv[1], "--painted") == 0;
    if (painted) {
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s [--painted] TITLE TIMEOUT_MS COMMAND [ARGS...]\n", argv[0]);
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
    DamageWatch damage(display, painted);
    if (painted && !damage.on()) {
        std::fprintf(stderr, "map_wait: the X server has no DAMAGE extension\n");
        return 2;
    }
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
    Window found_window = None;
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
                candidates.insert(event.xcreatewindow.window);
                damage.watch(event.xcreatewindow.window);
            } else if (event.type == DestroyNotify) {
                candidates.erase(event.xdestroywindow.window);
            } else {
                damage.take(event, milliseconds_since(start));
            }
        }
        for (const Window window : candidates) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, window, &attributes)
                || attributes.map_state != IsViewable)
                continue;
            if (property_text(display, window, XA_WM_NAME) == title
                || property_text(display, window, net_wm_name) == title) {
                found_ms = milliseconds_since(start);
                found_window = window;
                break;
            }
        }
        if (found_ms >= 0)
            break;
        const double elapsed = milliseconds_since(start);
        int status = 0;
        if (elapsed > static_cast<double>(timeout_ms) || waitpid(child, &status, WNOHANG) == child)
            break;
        pollfd readable{ConnectionNumber(display), POLLIN, 0};
        poll(&readable, 1, 1);
    }
    // Drawing comes after the map; the events of both may already be in.
    double painted_ms = -1;
    while (painted && found_ms >= 0 && painted_ms < 0
           && milliseconds_since(start) < found_ms + 3000) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            damage.take(event, milliseconds_since(start));
        }
        painted_ms = damage.first(found_window);
        if (painted_ms < 0) {
            pollfd readable{ConnectionNumber(display), POLLIN, 0};
            poll(&readable, 1, 1);
        }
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
    if (painted)
        std::printf("%.1f %.1f\n", found_ms, painted_ms);
    else
        std::printf("%.1f\n", found_ms);
    return 0;
}
