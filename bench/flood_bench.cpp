// The real client (MessengerApp with its connection engine) under the benchmark's floods:
//   flood n=N kind=paced|stream|burst tag=T out=F
//                                   N chat texts, then the end marker (emoji=0: with no emoji
//                                   among them, for telling glyph costs apart; nodelay=0: the
//                                   burst's server with Nagle's rule on)
//   latency n=COUNT tag=T out=F     one text every 10 ms: write to entry painted
//   hold lines=L n=COUNT tag=T out=F
//                                   the view filled with L lines first, then COUNT texts 10 ms
//                                   apart: the cost of one entry with that much held
//   idle seconds=S tag=T out=F      CPU time with the window open and nothing arriving
//   client port=P                   the client alone in this process, connected to a server of
//                                   another: prints "window ID X Y W H" (its X window and the
//                                   view's place in it) once shown, and "done ENTRIES" each time
//                                   a user list ends a flood and everything is painted
// Each run works in a fresh temporary directory holding a copy of img/, so the client's
// settings.json never touches the repository.
#include <QApplication>
#include <QEvent>
#include <QPlainTextEdit>
#include <QString>
#include <QTextDocument>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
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

    // `external_port` 0: the rig's own server; otherwise a server of another process.
    explicit ClientRig(int external_port = 0)
    {
        const int port = external_port ? external_port : server.port();
        socket = Socket::create();
        socket->set_keepalive();
        socket->connect_to("127.0.0.1", port);
        socket->send_all(nickname);
        if (!external_port)
            server.accept_client(nickname.size());
        master = std::make_unique<ThemedWindow>();
        messenger = std::make_unique<MessengerApp>(master.get(), socket, nickname);
        messenger->set_server("127.0.0.1", port);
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

// Samples the resident size every 2 ms on a thread of its own: the peak between start and stop.
class ResidentPeak
{
public:
    void start()
    {
        peak_ = resident_kib();
        running_ = true;
        thread_ = std::thread([this] {
            while (running_.load()) {
                peak_ = std::max(peak_.load(), resident_kib());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    long stop()
    {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
        peak_ = std::max(peak_.load(), resident_kib());
        return peak_;
    }
    ~ResidentPeak() { stop(); }

private:
    std::atomic<long> peak_{0};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

FloodKind flood_kind(const std::string &name)
{
    if (name == "stream")
        return FloodKind::stream;
    if (name == "burst")
        return FloodKind::burst;
    return FloodKind::paced;
}

int flood(const Arguments &arguments)
{
    const auto count = static_cast<std::size_t>(arguments.number("n", 10000));
    const FloodKind kind = flood_kind(arguments.text("kind", "paced"));
    Results results(arguments.text("tag", "flood"), arguments.text("out"));
    const std::vector<std::string> texts
            = make_chat_texts(count, 20240611, arguments.number("emoji", 1) != 0);
    std::size_t text_bytes = 0;
    for (const std::string &text : texts)
        text_bytes += text.size();

    ClientRig rig;
    rig.server.set_no_delay(arguments.number("nodelay", 1) != 0);
    QEventLoop loop;
    IdleWatch idle(loop);
    StallProbe probe;
    on_marker(rig, [&] { idle.arm(); });
    bool timed_out = false;
    QTimer::singleShot(240000, &loop, [&] {
        timed_out = true;
        loop.quit();
    });

    // The baseline comes after every buffer of the harness exists (the texts above, the
    // server's copy here), so that only the client's growth is counted.
    rig.server.prepare(kind, texts);
    run_events_for(200);
    ResidentPeak peak;
    const long rss_before = resident_kib();
    peak.start();
    const double cpu_before = process_cpu_seconds();
    const double gui_cpu_before = thread_cpu_seconds();
    probe.start();
    rig.server.start(rig.client_fd());
    loop.exec();
    const auto end = timed_out ? Clock::now() : idle.idle();
    probe.stop(end);
    const double gui_cpu = thread_cpu_seconds() - gui_cpu_before;
    const double cpu_all = process_cpu_seconds() - cpu_before;
    const FloodResult sent = rig.server.wait();
    const long rss_shown = resident_kib();
    run_events_for(1000);
    const long rss_settled = resident_kib();
    const long rss_peak = peak.stop();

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
    const auto entries = static_cast<double>(view->paragraph_count());
    const double mib = 1024;
    results.put("texts", static_cast<double>(count));
    results.put("text_mb", static_cast<double>(text_bytes) / (1024.0 * 1024.0));
    results.put("entries", entries);
    results.put("eps", static_cast<double>(count) / seconds);
    results.put("entries_per_s", entries / seconds);
    results.put("seconds", seconds);
    results.put("drain_ms", ms_between(sent.all_read, end));
    results.put("stall_ms", probe.worst_ms());
    results.put("stalls_over_50ms", static_cast<double>(probe.gaps_over_50ms()));
    results.put("cpu_us_per_entry", client_cpu * 1e6 / static_cast<double>(count));
    results.put("gui_cpu_us_per_entry", gui_cpu * 1e6 / static_cast<double>(count));
    results.put("rss_growth_mb", static_cast<double>(rss_settled - rss_before) / mib);
    results.put("rss_shown_mb", static_cast<double>(rss_shown - rss_before) / mib);
    results.put("rss_peak_mb", static_cast<double>(rss_peak - rss_before) / mib);
    results.put("rss_growth_mb_per_1m_entries",
                static_cast<double>(rss_settled - rss_before) / mib * 1e6 / entries);
    results.put("rss_peak_mb_per_1m_entries",
                static_cast<double>(rss_peak - rss_before) / mib * 1e6 / entries);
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

// Texts one `interval` apart into a shown client: for each, server write to entry in the view
// and to the first paint after it, and the client's CPU time over the whole run.
struct TimedRun
{
    std::vector<double> to_paint, to_insert;
    std::size_t painted = 0;
    double cpu_s = 0;
    bool ok = false;
    std::string error;
};

TimedRun timed_entries(ClientRig &rig, const std::vector<std::string> &texts,
                       std::chrono::microseconds interval)
{
    const std::size_t count = texts.size();
    ChatLogView *view = rig.view();
    const qsizetype held = view->character_count();
    // Length of the view's text once entry k is in (UTF-16 units, line breaks included).
    std::vector<qsizetype> length_after(count);
    qsizetype length = held;
    for (std::size_t k = 0; k < count; ++k) {
        length += (length > 0 ? 1 : 0) + QString::fromStdString(texts[k]).size();
        length_after[k] = length;
    }

    std::vector<Clock::time_point> inserted(count), painted(count);
    std::size_t in = 0, shown = 0;
    const auto watching = QObject::connect(view, &ChatLogView::contents_changed, [&] {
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
    const auto marker = on_marker(rig, [&] { idle.arm(); });
    bool timed_out = false;
    QTimer::singleShot(240000, &loop, [&] {
        timed_out = true;
        loop.quit();
    });
    rig.server.prepare(FloodKind::timed, texts, interval);
    const double cpu_before = process_cpu_seconds();
    rig.server.start(rig.client_fd());
    loop.exec();
    run_events_for(100); // the last paint
    view->viewport()->removeEventFilter(&paint_watch);
    QObject::disconnect(watching);
    QObject::disconnect(marker);
    const FloodResult sent = rig.server.wait();

    TimedRun run;
    run.cpu_s = process_cpu_seconds() - cpu_before - sent.sender_cpu_s;
    for (std::size_t k = 0; k < shown && k < sent.sent.size(); ++k) {
        run.to_paint.push_back(ms_between(sent.sent[k], painted[k]));
        run.to_insert.push_back(ms_between(sent.sent[k], inserted[k]));
    }
    run.painted = shown;
    const QString expected = joined(texts, "\n");
    run.ok = sent.ok && !timed_out && shown == count
            && (held == 0 ? view->toPlainText() == expected
                          : view->toPlainText().endsWith(QLatin1Char('\n') + expected));
    run.error = sent.ok ? (timed_out ? "TIMEOUT" : "MISMATCH") : "SERVER: " + sent.error;
    return run;
}

int latency(const Arguments &arguments)
{
    const auto count = static_cast<std::size_t>(arguments.number("n", 1000));
    Results results(arguments.text("tag", "latency"), arguments.text("out"));
    ClientRig rig;
    const TimedRun run
            = timed_entries(rig, make_chat_texts(count, 77), std::chrono::milliseconds(10));
    results.put("p50_ms", percentile(run.to_paint, 0.50));
    results.put("p99_ms", percentile(run.to_paint, 0.99));
    results.put("max_ms", percentile(run.to_paint, 1.0));
    results.put("insert_p50_ms", percentile(run.to_insert, 0.50));
    results.put("insert_p99_ms", percentile(run.to_insert, 0.99));
    results.put("painted", static_cast<double>(run.painted));
    results.put("verified", run.ok ? "ok" : run.error);
    return run.ok ? 0 : 1;
}

// The cost of one entry with `lines` lines held: the view is filled straight (short numbered
// lines, in large appends), then texts arrive one by one through the whole client.
int hold(const Arguments &arguments)
{
    const long lines = arguments.number("lines", 1000);
    const auto count = static_cast<std::size_t>(arguments.number("n", 100));
    Results results(arguments.text("tag", "hold"), arguments.text("out"));
    ClientRig rig;
    ChatLogView *view = rig.view();
    const auto fill_start = Clock::now();
    // The first through the client, so that it knows its view holds text.
    rig.messenger->display_message("held line 0");
    QString chunk;
    for (long i = 1; i < lines; ++i) {
        chunk += QLatin1Char('\n');
        chunk += QStringLiteral("held line ") + QString::number(i);
        if (chunk.size() > (1 << 20) || i + 1 == lines) {
            view->append_text(chunk);
            chunk.clear();
        }
    }
    view->scroll_to_end();
    view->ensure_layout();
    run_events_for(300);
    const double fill_s = ms_between(fill_start, Clock::now()) / 1000;

    const TimedRun run
            = timed_entries(rig, make_chat_texts(count, 99), std::chrono::milliseconds(10));
    const bool ok = run.ok && view->paragraph_count() == lines + static_cast<qsizetype>(count);
    results.put("lines_held", static_cast<double>(lines));
    results.put("fill_s", fill_s);
    results.put("cpu_us_per_entry", run.cpu_s * 1e6 / static_cast<double>(count));
    results.put("paint_p50_ms", percentile(run.to_paint, 0.50));
    results.put("paint_max_ms", percentile(run.to_paint, 1.0));
    results.put("rss_mb", static_cast<double>(resident_kib()) / 1024);
    results.put("verified", ok ? "ok" : run.error);
    return ok ? 0 : 1;
}

// The client alone, fed by a server in another process (rate_bench): its CPU, its pixels and its
// memory are then its own.
int client(const Arguments &arguments)
{
    const int port = static_cast<int>(arguments.number("port", 0));
    if (port <= 0)
        throw std::runtime_error("client needs port=");
    ClientRig rig(port);
    ChatLogView *view = rig.view();
    const QPoint place = view->viewport()->mapTo(rig.master.get(), QPoint(0, 0));
    std::printf("window %llu %d %d %d %d\n", static_cast<unsigned long long>(rig.master->winId()),
                place.x(), place.y(), view->viewport()->width(), view->viewport()->height());
    std::fflush(stdout);

    // The marker ends the flood: once everything before it is painted and the loop goes idle,
    // say so, then stay up until ended.
    QEventLoop loop;
    IdleWatch idle(loop);
    on_marker(rig, [&] { idle.arm(); });
    loop.exec();
    std::printf("done %lld\n", static_cast<long long>(view->paragraph_count()));
    std::fflush(stdout);
    return QApplication::exec();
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
        std::fprintf(stderr, "usage: %s flood|latency|hold|idle|client [key=value...]\n", argv[0]);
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
        if (mode == "hold")
            return hold(arguments);
        if (mode == "client")
            return client(arguments);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
