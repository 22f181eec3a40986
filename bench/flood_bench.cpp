// The real client (MessengerApp with its connection engine) under the benchmark's floods:
//   flood n=N kind=paced|stream tag=T out=F   N chat texts, then the end marker (emoji=0: with
//                                              no emoji among them, for telling glyph costs apart)
//   latency n=COUNT tag=T out=F                one text every 10 ms: write to entry painted
//   idle seconds=S tag=T out=F                 CPU time with the window open and nothing arriving
// Each run works in a fresh temporary directory holding a copy of img/, so the client's
// settings.json never touches the repository.
#include <QApplication>
#include <QEvent>
#include <QPlainTextEdit>
#include <QString>
#include <QTextDocument>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "bench_common.hpp"
#include "bench_texts.hpp"
#include "net/socket.hpp"
#include "ui/chat_log_view.hpp"
#include "ui/messenger_app.hpp"
#include "ui/widgets.hpp"

using namespace marrowbeck::bench;
using marrowbeck::Socket;
using marrowbeck::ui::ChatLogView;
using marrowbeck::ui::MessengerApp;
using marrowbeck::ui::ThemedWindow;

namespace {

const std::string nickname = "bench";

class WorkDirectory
{
public:
    WorkDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "marrowbeck-bench-XXXXXX");
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        std::filesystem::copy(MARROWBECK_IMG_DIR, path_ / "img",
                              std::filesystem::copy_options::recursive);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~WorkDirectory()
    {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    WorkDirectory(const WorkDirectory &) = delete;
    WorkDirectory &operator=(const WorkDirectory &) = delete;

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

// A connected client with its main window shown, as the program has it after the start-up dialogs.
struct ClientRig
{
    WorkDirectory directory;
    FloodServer server;
    std::shared_ptr<Socket> socket;
    std::unique_ptr<ThemedWindow> master;
    std::unique_ptr<MessengerApp> messenger;

    ClientRig()
    {
        socket = Socket::create();
        socket->set_keepalive();
        socket->connect_to("127.0.0.1", server.port());
        socket->send_all(nickname);
        server.accept_client(nickname.size());
        master = std::make_unique<ThemedWindow>();
        messenger = std::make_unique<MessengerApp>(master.get(), socket, nickname);
        messenger->set_server("127.0.0.1", server.port());
        master->show();
        run_events_for(500);
    }
    ~ClientRig()
    {
        messenger.reset();
        master.reset();
    }
    ClientRig(const ClientRig &) = delete;
    ClientRig &operator=(const ClientRig &) = delete;

    ChatLogView *view() const { return messenger->message_display.data(); }
    int client_fd() const { return socket->native_handle(); }
};

// Calls `done` once the participants box shows the end marker: everything handed over before it
// has been carried out by then.
QMetaObject::Connection on_marker(ClientRig &rig, std::function<void()> done)
{
    QPlainTextEdit *users = rig.messenger->users_list.data();
    return QObject::connect(users->document(), &QTextDocument::contentsChanged,
                            [users, done, seen = false]() mutable {
                                if (!seen && users->toPlainText().contains(flood_marker_name)) {
                                    seen = true;
                                    done();
                                }
                            });
}

QString joined(const std::vector<std::string> &texts, const char *separator)
{
    std::string all;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            all += separator;
        all += texts[i];
    }
    return QString::fromStdString(all);
}

QString without_white_space(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        if (!c.isSpace())
            out += c;
    return out;
}

int flood(const Arguments &arguments)
{
    const auto count = static_cast<std::size_t>(arguments.number("n", 10000));
    const std::string kind_name = arguments.text("kind", "paced");
    const FloodKind kind = kind_name == "stream" ? FloodKind::stream : FloodKind::paced;
    Results results(arguments.text("tag", "flood"), arguments.text("out"));
    const std::vector<std::string> texts
            = make_chat_texts(count, 20240611, arguments.number("emoji", 1) != 0);

    ClientRig rig;
    QEventLoop loop;
    IdleWatch idle(loop);
    StallProbe probe;
    on_marker(rig, [&] { idle.arm(); });
    bool timed_out = false;
    QTimer::singleShot(240000, &loop, [&] {
        timed_out = true;
        loop.quit();
    });

    const long rss_before = resident_kib();
    const double cpu_before = process_cpu_seconds();
    const double gui_cpu_before = thread_cpu_seconds();
    probe.start();
    rig.server.start(kind, texts, rig.client_fd());
    loop.exec();
    const auto end = timed_out ? Clock::now() : idle.idle();
    probe.stop(end);
    const double gui_cpu = thread_cpu_seconds() - gui_cpu_before;
    const double cpu_all = process_cpu_seconds() - cpu_before;
    const FloodResult sent = rig.server.wait();
    long rss_after = resident_kib();
    run_events_for(300);
    rss_after = std::max(rss_after, resident_kib());

    // Checked once, after the measurement.
    ChatLogView *view = rig.view();
    const QString shown = view->toPlainText();
    std::string verdict = "ok";
    if (!sent.ok)
        verdict = "SERVER: " + sent.error;
    else if (timed_out)
        verdict = "TIMEOUT";
    else if (kind == FloodKind::paced) {
        const QString expected = joined(texts, "\n");
        if (shown != expected) {
            const auto lines = shown.split(QLatin1Char('\n'));
            std::size_t i = 0;
            while (i < texts.size() && i < static_cast<std::size_t>(lines.size())
                   && lines[static_cast<qsizetype>(i)] == QString::fromStdString(texts[i]))
                ++i;
            verdict = "MISMATCH(" + std::to_string(lines.size()) + " lines, first difference at "
                    + std::to_string(i) + ")";
        }
    } else {
        // The reads cut the stream where they fall and each read is one entry, trimmed: the view,
        // white space aside, is the stream itself, and no entry is longer than a read (plus the
        // up to 3 bytes of a character a read cut off).
        if (without_white_space(shown) != without_white_space(joined(texts, "")))
            verdict = "MISMATCH(stream content)";
        for (const QString &line : shown.split(QLatin1Char('\n')))
            if (line.toUtf8().size() > 1027)
                verdict = "MISMATCH(an entry longer than one read)";
    }

    const double seconds = ms_between(sent.start, end) / 1000;
    const double client_cpu = cpu_all - sent.sender_cpu_s;
    results.put("texts", static_cast<double>(count));
    results.put("entries", static_cast<double>(view->paragraph_count()));
    results.put("eps", static_cast<double>(count) / seconds);
    results.put("seconds", seconds);
    results.put("drain_ms", ms_between(sent.all_read, end));
    results.put("stall_ms", probe.worst_ms());
    results.put("stalls_over_50ms", static_cast<double>(probe.gaps_over_50ms()));
    results.put("cpu_us_per_entry", client_cpu * 1e6 / static_cast<double>(count));
    results.put("gui_cpu_us_per_entry", gui_cpu * 1e6 / static_cast<double>(count));
    results.put("rss_growth_mb", static_cast<double>(rss_after - rss_before) / 1024);
    results.put("verified", verdict);
    return verdict == "ok" ? 0 : 1;
}

// Takes the time of the first paint of the chat view's viewport after each entry went in.
class PaintWatch : public QObject
{
public:
    std::function<void()> painting;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && painting)
            painting();
        return QObject::eventFilter(watched, event);
    }
};

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const auto index
            = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

int latency(const Arguments &arguments)
{
    const auto count = static_cast<std::size_t>(arguments.number("n", 1000));
    Results results(arguments.text("tag", "latency"), arguments.text("out"));
    const std::vector<std::string> texts = make_chat_texts(count, 77);
    // Length of the view's text once entry k is in (UTF-16 units, line breaks included).
    std::vector<int> length_after(count);
    int length = 0;
    for (std::size_t k = 0; k < count; ++k) {
        length += (k > 0 ? 1 : 0) + static_cast<int>(QString::fromStdString(texts[k]).size());
        length_after[k] = length;
    }

    ClientRig rig;
    ChatLogView *view = rig.view();
    std::vector<Clock::time_point> inserted(count), painted(count);
    std::size_t in = 0, shown = 0;
    QObject::connect(view, &ChatLogView::contents_changed, [&] {
        const auto now = Clock::now();
        const auto current = view->character_count();
        while (in < count && length_after[in] <= current)
            inserted[in++] = now;
    });
    PaintWatch paint_watch;
    paint_watch.painting = [&] {
        const auto now = Clock::now();
        while (shown < in)
            painted[shown++] = now;
    };
    view->viewport()->installEventFilter(&paint_watch);

    QEventLoop loop;
    IdleWatch idle(loop);
    on_marker(rig, [&] { idle.arm(); });
    bool timed_out = false;
    QTimer::singleShot(120000, &loop, [&] {
        timed_out = true;
        loop.quit();
    });
    rig.server.start(FloodKind::timed, texts, rig.client_fd(), std::chrono::milliseconds(10));
    loop.exec();
    run_events_for(100); // the last paint
    view->viewport()->removeEventFilter(&paint_watch);
    const FloodResult sent = rig.server.wait();

    std::vector<double> to_paint, to_insert;
    for (std::size_t k = 0; k < shown && k < sent.sent.size(); ++k) {
        to_paint.push_back(ms_between(sent.sent[k], painted[k]));
        to_insert.push_back(ms_between(sent.sent[k], inserted[k]));
    }
    const bool ok
            = sent.ok && !timed_out && shown == count && view->toPlainText() == joined(texts, "\n");
    results.put("p50_ms", percentile(to_paint, 0.50));
    results.put("p99_ms", percentile(to_paint, 0.99));
    results.put("max_ms", percentile(to_paint, 1.0));
    results.put("insert_p50_ms", percentile(to_insert, 0.50));
    results.put("insert_p99_ms", percentile(to_insert, 0.99));
    results.put("painted", static_cast<double>(shown));
    results.put("verified", ok ? "ok" : (sent.ok ? "MISMATCH" : "SERVER: " + sent.error));
    return ok ? 0 : 1;
}

int idle(const Arguments &arguments)
{
    const long seconds = arguments.number("seconds", 60);
    Results results(arguments.text("tag", "idle"), arguments.text("out"));
    ClientRig rig;
    run_events_for(2000);
    const double before = process_cpu_seconds();
    run_events_for(static_cast<int>(seconds * 1000));
    const double cpu = process_cpu_seconds() - before;
    results.put("cpu_s", cpu);
    results.put("cpu_s_per_min", cpu * 60 / static_cast<double>(seconds));
    results.put("connected", rig.messenger->connection->is_connected() ? "yes" : "no");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s flood|latency|idle [key=value...]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const Arguments arguments(argc, argv, 2);
    QApplication application(argc, argv);
    try {
        if (mode == "flood")
            return flood(arguments);
        if (mode == "latency")
            return latency(arguments);
        if (mode == "idle")
            return idle(arguments);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
