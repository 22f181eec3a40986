// bench_report FILE...
// Reads the "name: value" lines the benchmark programs wrote, works out the ratios, and prints a
// table, one PASS/FAIL line per target, and last every figure as "name: value" (sorted), so that
// runs can be compared line by line. Exit status 0 whatever the targets say: it is a benchmark.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::string, std::string> figures;

bool has(const std::string &name)
{
    return figures.count(name) != 0;
}

double value(const std::string &name)
{
    const auto found = figures.find(name);
    if (found == figures.end())
        return NAN;
    try {
        return std::stod(found->second);
    } catch (...) {
        return NAN;
    }
}

std::string format(double number, int decimals = 1)
{
    if (std::isnan(number))
        return "-";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, number);
    return buffer;
}

void set(const std::string &name, double number, int decimals = 3)
{
    if (!std::isnan(number))
        figures[name] = format(number, decimals);
}

const std::vector<std::string> platforms = {"offscreen", "xvfb"};
const std::vector<std::string> kinds = {"paced", "stream"};
const std::vector<std::string> sizes = {"10k", "100k"};

struct Target
{
    std::string name;
    bool pass;
    std::string detail;
};
std::vector<Target> targets;

void target(const std::string &name, double measured, double limit, bool at_least,
            const std::string &unit)
{
    const bool pass = !std::isnan(measured) && (at_least ? measured >= limit : measured <= limit);
    targets.push_back(
            {name, pass,
             format(measured, 3) + unit + (at_least ? " >= " : " <= ") + format(limit, 3) + unit});
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        std::ifstream file(argv[i]);
        std::string line;
        while (std::getline(file, line)) {
            const auto colon = line.find(": ");
            if (colon == std::string::npos || colon == 0)
                continue;
            const std::string name = line.substr(0, colon);
            if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_")
                != std::string::npos)
                continue;
            figures[name] = line.substr(colon + 2);
        }
    }

    const double tk_eps = value("tk_every100_100k_eps");
    const double tk_rss = value("tk_every100_100k_rss_growth_mb");
    double worst_stall = NAN;
    bool all_verified = true;

    std::printf("\n%-34s %12s %8s %8s %9s %10s %9s %9s %s\n", "flood (real client)", "texts/s",
                "x Tk", "x bareQt", "stall ms", "cpu us/txt", "cost 100k", "RSS MB", "shown");
    for (const auto &platform : platforms) {
        for (const auto &kind : kinds) {
            for (const auto &size : sizes) {
                const std::string tag = "flood_" + platform + "_" + kind + "_" + size;
                if (!has(tag + "_eps") && !has(tag + "_verified"))
                    continue;
                const double eps = value(tag + "_eps");
                const double vs_tk = eps / tk_eps;
                const double vs_bare = eps / value("bare_qt_" + platform + "_" + size + "_eps");
                const double cost = value(tag + "_cpu_us_per_entry");
                const double stall = value(tag + "_stall_ms");
                if (!std::isnan(stall))
                    worst_stall = std::isnan(worst_stall) ? stall : std::max(worst_stall, stall);
                const std::string verified
                        = has(tag + "_verified") ? figures[tag + "_verified"] : "-";
                if (verified != "ok")
                    all_verified = false;
                double cost_ratio = NAN;
                if (size == "100k") {
                    const std::string small = "flood_" + platform + "_" + kind + "_10k";
                    cost_ratio = cost / value(small + "_cpu_us_per_entry");
                    const std::string suffix = "_" + platform + "_" + kind;
                    set("flood_vs_tk" + suffix, vs_tk);
                    set("flood_vs_bare_qt" + suffix, vs_bare);
                    set("cost_ratio_100k_vs_10k" + suffix, cost_ratio);
                    set("rss_vs_tk" + suffix, value(tag + "_rss_growth_mb") / tk_rss);
                    // The pacing server waits for each text to be read before the next: its round
                    // trip, which a bare blocking reader meets too, is the ceiling of any paced
                    // flood here.
                    if (kind == "paced")
                        set("flood_vs_wire_limit_" + platform, eps / value("wire_paced_100k_eps"));
                }
                std::printf("%-34s %12s %8s %8s %9s %10s %9s %9s %s\n", tag.c_str(),
                            format(eps, 0).c_str(), format(vs_tk, 1).c_str(),
                            format(vs_bare, 2).c_str(), format(stall, 1).c_str(),
                            format(cost, 2).c_str(), format(cost_ratio, 2).c_str(),
                            format(value(tag + "_rss_growth_mb"), 1).c_str(), verified.c_str());
            }
        }
    }
    set("worst_stall_ms", worst_stall, 1);

    std::printf("\n%-34s %12s %9s %10s %9s\n", "anchor", "entries/s", "stall ms", "cpu us/ent",
                "RSS MB");
    std::vector<std::string> anchors = {"tk_every1_10k", "tk_every100_10k", "tk_every100_100k"};
    for (const auto &platform : platforms)
        for (const auto &size : sizes)
            anchors.push_back("bare_qt_" + platform + "_" + size);
    anchors.push_back("wire_paced_100k");
    anchors.push_back("engine_paced_100k");
    for (const auto &tag : anchors) {
        if (!has(tag + "_eps"))
            continue;
        std::printf("%-34s %12s %9s %10s %9s\n", tag.c_str(),
                    format(value(tag + "_eps"), 0).c_str(),
                    format(value(tag + "_stall_ms"), 1).c_str(),
                    format(value(tag + "_cpu_us_per_entry"), 2).c_str(),
                    format(value(tag + "_rss_growth_mb"), 1).c_str());
    }

    std::printf("\n%-34s %10s %10s %10s %10s\n", "latency (1000 texts, 10 ms apart)", "p50 ms",
                "p99 ms", "max ms", "insert p99");
    for (const auto &platform : platforms) {
        const std::string tag = "latency_" + platform;
        if (!has(tag + "_p99_ms"))
            continue;
        std::printf("%-34s %10s %10s %10s %10s\n", tag.c_str(),
                    format(value(tag + "_p50_ms"), 2).c_str(),
                    format(value(tag + "_p99_ms"), 2).c_str(),
                    format(value(tag + "_max_ms"), 2).c_str(),
                    format(value(tag + "_insert_p99_ms"), 2).c_str());
    }

    std::printf("\n%-34s %10s\n", "idle, start-up", "value");
    for (const auto &platform : platforms) {
        const std::string name = "idle_" + platform + "_cpu_s_per_min";
        if (has(name))
            std::printf("%-34s %10s\n", name.c_str(), format(value(name), 4).c_str());
    }
    for (const std::string program : {"marrowbeck", "wish", "qt"}) {
        const std::string name = "startup_" + program + "_median_ms";
        if (has(name))
            std::printf("%-34s %10s\n", name.c_str(), format(value(name), 1).c_str());
    }
    set("startup_vs_wish", value("startup_marrowbeck_median_ms") / value("startup_wish_median_ms"));

    // Targets.
    for (const auto &platform : platforms) {
        for (const auto &kind : kinds) {
            const std::string suffix = "_" + platform + "_" + kind;
            if (!has("flood_vs_tk" + suffix) && !has("flood" + suffix + "_100k_verified"))
                continue;
            target("flood_vs_tk" + suffix, value("flood_vs_tk" + suffix), 25, true, "x");
            target("flood_vs_bare_qt" + suffix, value("flood_vs_bare_qt" + suffix), 0.4, true, "x");
            target("cost_ratio_100k_vs_10k" + suffix, value("cost_ratio_100k_vs_10k" + suffix), 1.5,
                   false, "x");
            target("rss_vs_tk" + suffix, value("rss_vs_tk" + suffix), 1.0, false, "x");
        }
    }
    target("worst_stall_ms", worst_stall, 50, false, " ms");
    for (const auto &platform : platforms) {
        const std::string name = "idle_" + platform + "_cpu_s_per_min";
        if (has(name))
            target(name, value(name), 0.05, false, " s");
    }
    target("startup_vs_wish", value("startup_vs_wish"), 0.75, false, "x");
    for (const auto &platform : platforms) {
        const std::string name = "latency_" + platform + "_p99_ms";
        if (has(name))
            target(name, value(name), 20, false, " ms");
    }
    for (const auto &platform : platforms) {
        const std::string name = "flood_vs_wire_limit_" + platform;
        if (has(name))
            targets.push_back({"(note) " + name, true,
                               format(value(name), 2) + "x of the bare reader's "
                                       + format(value("wire_paced_100k_eps"), 0)
                                       + " texts/s, the pacing server's round trip"});
    }
    targets.push_back(
            {"every_entry_shown_in_order", all_verified,
             all_verified ? "every flood's view matched" : "a flood's view did not match"});

    std::printf("\n");
    int passed = 0;
    int counted = 0;
    for (const auto &t : targets) {
        const bool note = t.name.rfind("(note)", 0) == 0;
        std::printf("%s %s (%s)\n",
                    note             ? "    "
                            : t.pass ? "PASS"
                                     : "FAIL",
                    t.name.c_str(), t.detail.c_str());
        if (note)
            continue;
        passed += t.pass;
        ++counted;
    }
    std::printf("targets: %d of %d hold\n\n", passed, counted);
    for (const auto &[name, text] : figures)
        std::printf("%s: %s\n", name.c_str(), text.c_str());
    return 0;
}
