// bench_report FILE...
// Reads the "name: value" lines the benchmark programs wrote, works out the ratios, and prints the
// tables, one PASS/FAIL line per target with the anchor's figure from the same run, and last every
// figure as "name: value" (sorted), so that runs can be compared line by line. Exit status 0
// whatever the targets say: it is a benchmark.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Holds every figure by name, as text rather than as a number, because some values are verdicts
// such as "ok". The tables write derived ratios back into it, and the closing dump in main prints
// whatever it holds by then.
std::map<std::string, std::string> figures;

// Uses count instead of the index operator, so that asking about a missing figure does not create
// an empty one that would then turn up in the closing dump.
bool has(const std::string &name)
{
    return figures.count(name) != 0;
}

// A missing figure and one that does not parse both come back as NaN. NaN then carries through any
// arithmetic, is printed as "-", is not stored by set() and fails a target, so callers need no
// checks of their own.
double value(const std::string &name)
{
    const auto found = figures.find(name);
    if (found == figures.end())
        return NAN;
    try {
        return std::stod(found->second);
    } catch (...) {
        // std::stod throws on text with no leading number, such as a verdict, and on a number out
        // of range.
        return NAN;
    }
}

std::string text(const std::string &name)
{
    // The has() test comes first because indexing a map with an unknown name would insert it.
    return has(name) ? figures[name] : "-";
}

std::string format(double number, int decimals = 1)
{
    if (std::isnan(number))
        return "-";
    char buffer[64];
    // Rounds to the given number of decimals: 12.345 with 1 decimal gives "12.3", with 0 decimals
    // "12". snprintf cuts off what does not fit the buffer and still ends it with a zero.
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, number);
    return buffer;
}

// Adds a derived figure, or replaces one of the same name read from a file. It keeps the rounded
// text, so 1.0 / 3 is stored as "0.333"; targets are therefore given the unrounded number and not
// the stored one. A NaN leaves the map as it was.
void set(const std::string &name, double number, int decimals = 3)
{
    if (!std::isnan(number))
        figures[name] = format(number, decimals);
}

struct Target
{
    std::string name;
    bool pass;
    std::string detail;
};
// Filled by all_targets and printed by main in the order of insertion, so the order of the calls
// there is the order of the PASS/FAIL lines.
std::vector<Target> targets;

// measured <= limit (or >= with at_least); `anchor` says where the limit comes from.
void target(const std::string &name, double measured, double limit, bool at_least,
            const std::string &unit, const std::string &anchor = {})
{
    // A figure or limit that could not be worked out is a FAIL, never a silent pass. Both
    // comparisons include the limit itself: 8 measured against a limit of 8 passes either way.
    const bool pass = !std::isnan(measured) && !std::isnan(limit)
            && (at_least ? measured >= limit : measured <= limit);
    // The comparison above uses the full numbers while the detail shows three decimals, so a value
    // just over its limit can print as equal to it and still be a FAIL.
    targets.push_back({name, pass,
                       format(measured, 3) + unit + (at_least ? " >= " : " <= ") + format(limit, 3)
                               + unit + (anchor.empty() ? std::string() : "; " + anchor)});
}

// Figures of the last recorded full run on this machine, which the floods must keep: they may
// not fall by more than the run-to-run spread, measured as up to a quarter between runs.
struct Kept
{
    // The run's tag: all_targets appends "_eps" to find the figure and "_kept" to name the target.
    const char *flood;
    double texts_per_s;
};
const Kept kept[] = {
        {"flood_offscreen_stream_100k", 1447170},
        {"flood_xvfb_stream_100k", 1503130},
        {"flood_offscreen_paced_100k", 17606},
        {"flood_xvfb_paced_100k", 16278},
};
// A flood passes from three quarters of its recorded figure upwards: 17606 texts/s recorded gives
// a limit of 13204.5.
constexpr double kept_share = 0.75;

// Both the row order of the flood table and the set of runs searched for the worst stall. A flood
// whose tag is not listed here still appears in the closing dump, but in no table, and its stall
// and verdict are not counted.
const std::vector<std::string> flood_tags = {
        "flood_offscreen_paced_10k",
        "flood_offscreen_paced_100k",
        "flood_offscreen_stream_10k",
        "flood_offscreen_stream_100k",
        "flood_offscreen_burst_nodelay_100k",
        "flood_offscreen_burst_nagle_100k",
        "flood_xvfb_paced_10k",
        "flood_xvfb_paced_100k",
        "flood_xvfb_stream_10k",
        "flood_xvfb_stream_100k",
        "flood_xvfb_burst_nodelay_100k",
        "flood_xvfb_burst_nagle_100k",
        "flood_xvfb_paced_1000k",
};
// These strings are parts of figure names, as in "rate100_tk_latency_p50_ms", so they have to
// match the tags the runs were written with.
const std::vector<std::string> subjects = {"client", "tk", "xlib"};
const std::vector<std::string> rates = {"10", "100", "1000"};

// Prints the flood rows and, on the way, gathers what all_targets needs later: all_verified is
// only ever cleared here, and worst_stall and worst_flood change together. It also stores each
// run's ratio to Tk as a figure.
void floods_table(bool &all_verified, double &worst_stall, std::string &worst_flood)
{
    // Every flood is compared with this one Tk figure, whatever its own size. Without it the ratio
    // is NaN and the column shows "-".
    const double tk_eps = value("tk_every100_100k_eps");
    std::printf("\n%-36s %11s %11s %7s %9s %10s %8s %8s %s\n", "flood (real client, in-process)",
                "texts/s", "entries/s", "x Tk", "stall ms", "cpu us/txt", "RSS MB", "peak MB",
                "shown");
    for (const auto &tag : flood_tags) {
        // A run that was not made gets no row and does not count against all_verified. One figure
        // of the two is enough for a row, so a run with a speed but no verdict is still listed.
        if (!has(tag + "_eps") && !has(tag + "_verified"))
            continue;
        const double entries_per_s = value(tag + "_entries_per_s");
        // Like with like: the Tk anchor puts one text in each entry, so its entries/s are texts/s.
        const double vs_tk = entries_per_s / tk_eps;
        set(tag + "_entries_vs_tk", vs_tk);
        const double stall = value(tag + "_stall_ms");
        // worst_stall starts as NaN, and any comparison with NaN is false, so the first real stall
        // has to be let in by the isnan test. After that only a strictly longer one replaces it,
        // and the earlier flood keeps its place on a tie.
        if (!std::isnan(stall) && (std::isnan(worst_stall) || stall > worst_stall)) {
            worst_stall = stall;
            worst_flood = tag;
        }
        // A missing verdict reads as "-", which is not "ok", so it clears the flag just as a
        // mismatch does.
        if (text(tag + "_verified") != "ok")
            all_verified = false;
        std::printf("%-36s %11s %11s %7s %9s %10s %8s %8s %s\n", tag.c_str(),
                    format(value(tag + "_eps"), 0).c_str(), format(entries_per_s, 0).c_str(),
                    format(vs_tk, 1).c_str(), format(stall, 1).c_str(),
                    format(value(tag + "_cpu_us_per_entry"), 2).c_str(),
                    format(value(tag + "_rss_growth_mb"), 1).c_str(),
                    format(value(tag + "_rss_peak_mb"), 1).c_str(),
                    text(tag + "_verified").c_str());
    }
}

void anchors_table()
{
    std::printf("\n%-36s %11s %11s %9s %10s %8s\n", "anchor", "texts/s", "entries/s", "stall ms",
                "cpu us/txt", "RSS MB");
    std::vector<std::string> anchors = {"tk_every1_10k", "tk_every100_10k", "tk_every100_100k"};
    // The loop variable is a std::string and not auto because the list holds plain C strings, and
    // adding one of those to a literal would not compile.
    for (const std::string platform : {"offscreen", "xvfb"})
        for (const std::string size : {"10k", "100k"})
            anchors.push_back("bare_qt_" + platform + "_" + size);
    for (const std::string tag : {"wire_paced_100k", "wire_burst_nodelay_100k",
                                  "wire_burst_nagle_100k", "engine_paced_100k"})
        anchors.push_back(tag);
    for (const auto &tag : anchors) {
        if (!has(tag + "_eps"))
            continue;
        // An anchor without its own entries figure is taken to put one text in each entry, so its
        // texts/s stand in both columns.
        const double entries_per_s
                = has(tag + "_entries_per_s") ? value(tag + "_entries_per_s") : value(tag + "_eps");
        std::printf("%-36s %11s %11s %9s %10s %8s\n", tag.c_str(),
                    format(value(tag + "_eps"), 0).c_str(), format(entries_per_s, 0).c_str(),
                    format(value(tag + "_stall_ms"), 1).c_str(),
                    format(value(tag + "_cpu_us_per_entry"), 2).c_str(),
                    format(value(tag + "_rss_growth_mb"), 1).c_str());
    }
}

// Must run before all_targets, since it can still clear all_verified after floods_table has left
// it true.
void rates_table(bool &all_verified)
{
    std::printf("\n%-36s %9s %9s %9s %9s %9s %9s %s\n", "own process, Xvfb (per 1,000 texts)",
                "entries", "cpu ms", "X ms", "total ms", "p50 ms", "p99 ms", "shown");
    std::vector<std::string> tags;
    // Rate first, then subject, so that client, Tk and bare Xlib stand in neighbouring rows for
    // the same load.
    for (const auto &rate : rates)
        for (const auto &subject : subjects)
            tags.push_back("rate" + rate + "_" + subject);
    for (const std::string delay : {"nodelay", "nagle"})
        for (const auto &subject : subjects)
            tags.push_back("burst_" + delay + "_" + subject);
    for (const auto &tag : tags) {
        // The verdict alone decides whether a run was made; a row with a verdict but without some
        // other figure shows "-" in that column.
        if (!has(tag + "_verified"))
            continue;
        if (text(tag + "_verified") != "ok")
            all_verified = false;
        std::printf("%-36s %9s %9s %9s %9s %9s %9s %s\n", tag.c_str(),
                    format(value(tag + "_entries"), 0).c_str(),
                    format(value(tag + "_cpu_ms_per_1000"), 1).c_str(),
                    format(value(tag + "_x_cpu_ms_per_1000"), 1).c_str(),
                    format(value(tag + "_total_cpu_ms_per_1000"), 1).c_str(),
                    format(value(tag + "_latency_p50_ms"), 2).c_str(),
                    format(value(tag + "_latency_p99_ms"), 2).c_str(),
                    text(tag + "_verified").c_str());
    }
    std::printf("\n%-36s %11s %11s\n", "burst, own process, Xvfb", "texts/s", "entries/s");
    for (const std::string delay : {"nodelay", "nagle"})
        for (const auto &subject : subjects) {
            const std::string tag = "burst_" + delay + "_" + subject;
            if (has(tag + "_eps"))
                std::printf("%-36s %11s %11s\n", tag.c_str(),
                            format(value(tag + "_eps"), 0).c_str(),
                            format(value(tag + "_entries_per_s"), 0).c_str());
        }
}

void rest_tables()
{
    std::printf("\n%-36s %10s %10s %10s %10s\n", "in-process latency (10 ms apart)", "p50 ms",
                "p99 ms", "max ms", "insert p99");
    for (const std::string platform : {"offscreen", "xvfb"}) {
        const std::string tag = "latency_" + platform;
        if (!has(tag + "_p99_ms"))
            continue;
        std::printf("%-36s %10s %10s %10s %10s\n", tag.c_str(),
                    format(value(tag + "_p50_ms"), 2).c_str(),
                    format(value(tag + "_p99_ms"), 2).c_str(),
                    format(value(tag + "_max_ms"), 2).c_str(),
                    format(value(tag + "_insert_p99_ms"), 2).c_str());
    }
    std::printf("\n%-36s %10s %12s %12s %s\n", "one entry with lines held (Xvfb)", "cpu us",
                "paint p50 ms", "paint max ms", "shown");
    for (const std::string size : {"1k", "1000k", "5000k"}) {
        const std::string tag = "hold_" + size;
        if (!has(tag + "_verified"))
            continue;
        std::printf("%-36s %10s %12s %12s %s\n", tag.c_str(),
                    format(value(tag + "_cpu_us_per_entry"), 0).c_str(),
                    format(value(tag + "_paint_p50_ms"), 2).c_str(),
                    format(value(tag + "_paint_max_ms"), 2).c_str(),
                    text(tag + "_verified").c_str());
    }
    std::printf("\n%-36s %10s\n", "idle, start-up", "value");
    for (const std::string platform : {"offscreen", "xvfb"}) {
        const std::string name = "idle_" + platform + "_cpu_s_per_min";
        // Four decimals because the target for this figure is 0.05 s: with one decimal, 0.0123
        // would print as 0.0.
        if (has(name))
            std::printf("%-36s %10s\n", name.c_str(), format(value(name), 4).c_str());
    }
    for (const std::string program : {"marrowbeck", "wish", "qt"}) {
        for (const std::string what : {"_median_ms", "_painted_median_ms"}) {
            const std::string name = "startup_" + program + what;
            if (has(name))
                std::printf("%-36s %10s\n", name.c_str(), format(value(name), 1).c_str());
        }
    }
}

// Works out the remaining ratios, stores them with set() and turns the figures into targets. It
// needs the final all_verified, worst_stall and worst_flood, so it comes after the tables. Apart
// from the idle figures, a missing figure gives a FAIL line and not a missing line.
void all_targets(bool all_verified, double worst_stall, const std::string &worst_flood)
{
    // CPU per 1,000 texts, client and X server both counted, against Tk's in the same run.
    for (const auto &rate : rates) {
        // The limit is a share of Tk's cost, and a tighter one at the highest rate. If Tk takes 80
        // ms, the client may take 40 ms at 10 or 100 texts per second, but only 20 ms at 1000.
        const double share = rate == "1000" ? 0.25 : 0.5;
        const double client = value("rate" + rate + "_client_total_cpu_ms_per_1000");
        const double tk = value("rate" + rate + "_tk_total_cpu_ms_per_1000");
        set("rate" + rate + "_client_vs_tk", client / tk);
        target("cpu_per_1000_at_" + rate + "_per_s", client, share * tk, false, " ms",
               "Tk " + format(tk, 1) + " ms x " + format(share, 2) + ", bare Xlib "
                       + format(value("rate" + rate + "_xlib_total_cpu_ms_per_1000"), 1) + " ms");
    }
    for (const std::string rate : {"10", "100"}) {
        for (const std::string at : {"p50", "p99"}) {
            const double client = value("rate" + rate + "_client_latency_" + at + "_ms");
            const double tk = value("rate" + rate + "_tk_latency_" + at + "_ms");
            // Here the limit is Tk's own latency from the same run, with no share applied; equal
            // latency passes.
            target("latency_to_x_" + at + "_at_" + rate + "_per_s", client, tk, false, " ms",
                   "Tk's, bare Xlib "
                           + format(value("rate" + rate + "_xlib_latency_" + at + "_ms"), 2)
                           + " ms");
        }
    }
    set("worst_stall_ms", worst_stall, 1);
    // With no stall figure at all, worst_stall is still NaN, so this fails with "-" as the
    // measured value and "in -" as the place.
    target("worst_stall_ms", worst_stall, 8, false, " ms", "in " + worst_flood);

    const std::string million = "flood_xvfb_paced_1000k";
    const double growth = value(million + "_rss_growth_mb_per_1m_entries");
    // Tk is measured with 100k texts only, so its growth is scaled up by ten to stand beside the
    // million. It appears in the detail and does not affect the result.
    const double tk_growth = value("tk_every100_100k_rss_growth_mb") * 10;
    target("memory_per_1m_entries", growth, 80, false, " MiB",
           format(value(million + "_text_mb"), 1) + " MiB of text; Tk about " + format(tk_growth, 0)
                   + " MiB (its 100k x 10)");
    // Both figures are growth over the same starting size, so their difference is what was held
    // for a while and then given back: a peak of 70.5 and a settled 70 make 0.5, within the limit
    // of 1.
    const double overshoot = value(million + "_rss_peak_mb") - value(million + "_rss_growth_mb");
    set("memory_peak_overshoot_mb", overshoot);
    // Within one sampling step of the settled figure.
    target("memory_peak_overshoot", overshoot, 1, false, " MiB",
           "peak " + format(value(million + "_rss_peak_mb"), 1) + " MiB, settled "
                   + format(value(million + "_rss_growth_mb"), 1) + " MiB");

    const double held_1k = value("hold_1k_cpu_us_per_entry");
    for (const std::string size : {"1000k", "5000k"}) {
        // The cost with many lines held over the cost with 1k held: 300 us against 200 us is 1.5,
        // which just passes.
        const double ratio = value("hold_" + size + "_cpu_us_per_entry") / held_1k;
        set("hold_" + size + "_vs_1k", ratio);
        target("entry_cost_" + size + "_lines_vs_1k", ratio, 1.5, false, "x",
               "1k lines: " + format(held_1k, 0) + " us");
    }

    const double startup = value("startup_marrowbeck_median_ms");
    const double qt = value("startup_qt_median_ms");
    const double wish = value("startup_wish_median_ms");
    set("startup_vs_qt", startup / qt);
    set("startup_vs_wish", startup / wish);
    // The targets are on the mapped window; when it is first drawn into is shown beside them.
    const double drawn = value("startup_marrowbeck_painted_median_ms");
    const double qt_drawn = value("startup_qt_painted_median_ms");
    const double wish_drawn = value("startup_wish_painted_median_ms");
    set("startup_painted_vs_qt", drawn / qt_drawn);
    set("startup_painted_vs_wish", drawn / wish_drawn);
    target("startup_vs_minimal_qt", startup / qt, 1.25, false, "x",
           "mapped " + format(startup, 1) + " ms vs " + format(qt, 1) + " ms; first drawn "
                   + format(drawn, 1) + " ms vs " + format(qt_drawn, 1) + " ms, "
                   + format(drawn / qt_drawn, 2) + "x");
    target("startup_vs_wish", startup / wish, 0.5, false, "x",
           "mapped " + format(startup, 1) + " ms vs " + format(wish, 1) + " ms; first drawn "
                   + format(drawn, 1) + " ms vs " + format(wish_drawn, 1) + " ms, "
                   + format(drawn / wish_drawn, 2) + "x");

    for (const auto &k : kept) {
        // Texts per second, like the recorded figures, and not entries per second.
        const double now = value(std::string(k.flood) + "_eps");
        target(std::string(k.flood) + "_kept", now, kept_share * k.texts_per_s, true, " texts/s",
               "last recorded " + format(k.texts_per_s, 0) + " x " + format(kept_share, 2));
    }
    for (const std::string platform : {"offscreen", "xvfb"}) {
        const std::string name = "idle_" + platform + "_cpu_s_per_min";
        // Unlike the other targets, this one is left out altogether when the figure is absent.
        if (has(name))
            target(name, value(name), 0.05, false, " s");
    }
    target("bench_run_minutes", value("bench_run_minutes"), 20, false, " min");
    // Pushed directly because it is a plain yes or no, with no measured number or limit for
    // target() to compare.
    targets.push_back({"every_entry_shown", all_verified,
                       all_verified ? "every run's view matched what was sent"
                                    : "a run's view did not match (see the tables)"});
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        std::ifstream file(argv[i]);
        std::string line;
        // A file that cannot be opened yields no lines and is passed over without a message.
        while (std::getline(file, line)) {
            // The first ": " splits the line, so a value may hold another one: a verdict such as
            // "SERVER: ..." is kept whole.
            const auto colon = line.find(": ");
            if (colon == std::string::npos || colon == 0)
                continue;
            const std::string name = line.substr(0, colon);
            // Only lower-case letters, digits and underscores make a name; this drops other output
            // that happens to contain ": ".
            if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_")
                != std::string::npos)
                continue;
            // The last line with a name wins, both within a file and across files in argument
            // order, so a repeated run appended to the same file replaces the earlier figures.
            figures[name] = line.substr(colon + 2);
        }
    }

    bool all_verified = true;
    double worst_stall = NAN;
    std::string worst_flood = "-";
    // The order matters: floods_table and rates_table settle the flag and the worst stall that
    // all_targets reads, and the dump at the end has to follow every set().
    floods_table(all_verified, worst_stall, worst_flood);
    anchors_table();
    rates_table(all_verified);
    rest_tables();
    all_targets(all_verified, worst_stall, worst_flood);

    std::printf("\n");
    int passed = 0;
    for (const auto &t : targets) {
        std::printf("%s %s (%s)\n", t.pass ? "PASS" : "FAIL", t.name.c_str(), t.detail.c_str());
        passed += t.pass;
    }
    std::printf("targets: %d of %zu hold\n\n", passed, targets.size());
    // The map keeps its names sorted, so two reports line up, and derived figures stand among the
    // measured ones.
    for (const auto &[name, value_text] : figures)
        std::printf("%s: %s\n", name.c_str(), value_text.c_str());
    return 0;
}
