// The Qt anchors of the benchmark, with no chat client in them:
//   bare-qt n=N tag=T out=F   a read-only plain-text view appending N chat texts in batches, one
//                             time slice of the GUI thread each (the practical limit of the view)
//   window title=TITLE        a minimal window, for the start-up comparison
//   texts n=N file=F          the chat texts, one a line, for the Tk anchor
#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QWidget>

#include <cstdio>

#include "bench_common.hpp"
#include "bench_texts.hpp"

using namespace marrowbeck::bench;

namespace {

// Fills the view through a timer callback that appends one slice of entries and posts itself again
// until none are left. The measured time runs from just before the first posting to the time given
// by idle.idle(), and the run counts as ok only if the document's text equals the entries joined
// by newlines.
int bare_qt(const Arguments &arguments)
{
    const auto count = static_cast<std::size_t>(arguments.number("n", 10000));
    const long slice_ms = arguments.number("slice_ms", 8);
    Results results(arguments.text("tag", "bare_qt"), arguments.text("out"));

    // Converted before the clock starts, so the measured part pays for inserting and not for
    // decoding.
    std::vector<QString> entries;
    entries.reserve(count);
    for (const std::string &text : make_chat_texts(count))
        entries.push_back(QString::fromStdString(text));

    QPlainTextEdit view;
    view.setReadOnly(true);
    view.setUndoRedoEnabled(false);
    view.resize(800, 600);
    view.show();
    // Lets the events of the first showing run before the baselines are taken.
    run_events_for(500);

    QEventLoop loop;
    IdleWatch idle(loop);
    StallProbe probe;
    std::size_t next = 0;
    // Each posting copies this function, but the captures are references, so all copies advance
    // the same next. The captured locals stay alive because loop.exec() runs in this same scope.
    std::function<void()> append_slice = [&] {
        const auto slice_end = Clock::now() + std::chrono::milliseconds(slice_ms);
        QTextCursor cursor(view.document());
        cursor.movePosition(QTextCursor::End);
        // One edit block per slice lets the document report its changes once at the end instead of
        // after each insertion.
        cursor.beginEditBlock();
        do {
            // The clock is read once per 64 entries, so a slice can overrun by most of a batch.
            // The do-while appends at least one batch even when slice_ms is 0; with n=100 the
            // batches are 64 and 36.
            for (int i = 0; i < 64 && next < count; ++i, ++next) {
                if (next > 0)
                    cursor.insertText(QStringLiteral("\n"));
                cursor.insertText(entries[next]);
            }
        } while (next < count && Clock::now() < slice_end);
        cursor.endEditBlock();
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
        // Going back to the event loop between slices lets painting and input in.
        if (next < count)
            QTimer::singleShot(0, &view, append_slice);
        else
            idle.arm();
    };

    const long rss_before = resident_kib();
    const double cpu_before = process_cpu_seconds();
    const auto start = Clock::now();
    probe.start();
    QTimer::singleShot(0, &view, append_slice);
    loop.exec();
    probe.stop(idle.idle());
    const double cpu = process_cpu_seconds() - cpu_before;
    const double seconds = ms_between(start, idle.idle()) / 1000;
    long rss_after = resident_kib();
    run_events_for(300);
    rss_after = std::max(rss_after, resident_kib());

    QStringList expected;
    for (const QString &entry : entries)
        expected << entry;
    const bool same = view.document()->toPlainText() == expected.join(QLatin1Char('\n'));

    results.put("entries", static_cast<double>(count));
    results.put("eps", static_cast<double>(count) / seconds);
    results.put("seconds", seconds);
    results.put("stall_ms", probe.worst_ms());
    results.put("cpu_us_per_entry", cpu * 1e6 / static_cast<double>(count));
    results.put("rss_growth_mb", static_cast<double>(rss_after - rss_before) / 1024);
    results.put("verified", same ? "ok" : "MISMATCH");
    return same ? 0 : 1;
}

int window(const Arguments &arguments)
{
    QWidget window;
    window.setWindowTitle(QString::fromStdString(arguments.text("title", "Minimal Qt")));
    window.resize(200, 100);
    window.show();
    return QApplication::exec();
}

int write_texts(const Arguments &arguments)
{
    std::FILE *file = std::fopen(arguments.text("file").c_str(), "w");
    if (!file)
        return 1;
    for (const std::string &text :
         make_chat_texts(static_cast<std::size_t>(arguments.number("n", 10000))))
        std::fprintf(file, "%s\n", text.c_str());
    // Buffered text may be written out only here, so a failed close fails the mode too.
    return std::fclose(file) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s bare-qt|window|texts [key=value...]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const Arguments arguments(argc, argv, 2);
    // Handled before QApplication exists, so writing the texts needs no display.
    if (mode == "texts")
        return write_texts(arguments);
    QApplication application(argc, argv);
    if (mode == "bare-qt")
        return bare_qt(arguments);
    if (mode == "window")
        return window(arguments);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
