// kavlune_peer_bench summary: the table of bench/peers.sh, from the lines
// that the rounds of every server printed.
#include "peer_summary.h"

#include "bench_support.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Loads a results file into one record per server, then prints a series of plain-text tables from
// those records to stdout. Parsing comes first and fills two views of the same numbers: a flat
// list per metric, which feeds the medians and the spread, and a map by round, which feeds the
// round-by-round ratios. The later sections just read these records, so each can be changed
// without touching the others. The metric table below fixes the row and column order of nearly all
// of them and says whether a high or a low figure wins.
struct MetricInfo {
    const char* name;
    const char* label;
    const char* unit;
    bool higherIsBetter;
};

// The name must match the metric word of the RESULT lines exactly. A metric that is missing here
// is still stored while parsing, but no table prints it. The direction flag decides which peer
// counts as best, so a wrong flag would pick the slowest peer as the yardstick.
constexpr MetricInfo METRICS[] = {
    {"retr", "RETR 1 GiB", "MB/s", true},
    {"retr5", "5 x RETR 1 GiB at once (total)", "MB/s", true},
    {"stor", "STOR 1 GiB", "MB/s", true},
    {"small", "RETR 100 kB, logged in (median)", "us", false},
    {"smallstor", "STOR 100 kB, logged in (median)", "us", false},
    {"pwd", "PWD round trip (median)", "us", false},
    {"cpu", "server CPU per GiB sent", "s/GiB", false},
    {"cpuall", "server + client CPU per GiB sent", "s/GiB", false},
    {"connect", "connect + USER + QUIT", "per s", true},
    {"login", "connect + USER + PASS + QUIT", "per s", true},
};

} // namespace

int run_summary(const bench_support::Options& options)
{
    std::ifstream in(options.text("results"));
    if (!in) {
        std::fprintf(stderr, "kavlune_peer_bench summary: --results must name a readable file\n");
        return 1;
    }
    // A role is kavlune or peer, over TLS when it ends in "-tls"; the
    // limit role is the machine's plain limits, limit-tls its TLS limit, no
    // server in either.
    struct Server {
        std::string name;
        // These three flags sort servers into kinds. A server with neither ours nor limit set
        // counts as a peer in the comparisons, whatever its role word was.
        bool ours = false;
        bool tls = false;
        bool limit = false;
        std::string description;
        std::map<std::string, std::vector<double>> values;
        // The same, by round.
        std::map<std::string, std::map<std::string, double>> byRound;
    };
    std::vector<Server> servers;
    // Returns a pointer into the vector, which a later push_back may invalidate, so callers use it
    // at once and don't keep it. Null means that no SERVER line has given this name yet.
    auto find = [&](const std::string& name) -> Server* {
        for (Server& server : servers) {
            if (server.name == name)
                return &server;
        }
        return nullptr;
    };
    std::string line;
    std::set<std::string> rounds;
    // A line that starts with any other word is skipped, so the file may hold other output between
    // the records. An empty file still prints the headings and returns 0.
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "SERVER") {
            Server server;
            std::string role;
            words >> server.name >> role;
            // A prefix test, so both kavlune and kavlune-tls match.
            server.ours = role.rfind("kavlune", 0) == 0;
            server.tls = role.size() > 4 && role.compare(role.size() - 4, 4, "-tls") == 0;
            server.limit = role == "limit-tls" || role == "limit";
            std::getline(words, server.description);
            // The rest of the line still starts with the space after the role. If nothing but
            // spaces is left, the search gives npos and the erase empties the string.
            server.description.erase(0, server.description.find_first_not_of(' '));
            // Each round may announce its servers again; the first announcement is kept, and a
            // repeat neither replaces the description nor drops values already gathered.
            if (find(server.name) == nullptr)
                servers.push_back(server);
        } else if (kind == "RESULT") {
            std::string round, name, metric;
            double value = 0;
            words >> round >> name >> metric >> value;
            Server* server = find(name);
            // The stream tests false when a field is missing or the value is no number, and such a
            // line is dropped whole. So is a result whose server has not been announced, which
            // means SERVER lines must come before their RESULT lines. The unit at the end is not
            // read; units come from the metric table.
            if (words && server != nullptr) {
                // If a server reports a metric twice in one round, both values go into the list
                // for the medians, while the map by round keeps the later one.
                server->values[metric].push_back(value);
                server->byRound[metric][round] = value;
                rounds.insert(round);
            }
        }
    }
    // An empty optional stands for "not measured", so the tables can print a dash instead of a
    // zero that would look like a result.
    auto median_of = [](const Server& server, const char* metric) -> std::optional<double> {
        auto found = server.values.find(metric);
        if (found == server.values.end() || found->second.empty())
            return std::nullopt;
        return bench_support::median(found->second);
    };
    // Keeps about three significant digits without an exponent for large rates: 1234.5 becomes
    // 1234 or so, 45.67 becomes 45.7 and 0.01234 becomes 0.0123.
    auto shown = [](double value) {
        char text[32];
        if (value >= 100)
            std::snprintf(text, sizeof text, "%.0f", value);
        else if (value >= 10)
            std::snprintf(text, sizeof text, "%.1f", value);
        else
            std::snprintf(text, sizeof text, "%.3g", value);
        return std::string(text);
    };

    std::printf("Medians over %zu rounds (MB = 10^6 bytes, us = microseconds):\n\n", rounds.size());
    std::printf("%-28s", "server");
    for (const MetricInfo& metric : METRICS)
        std::printf(" %10s", metric.name);
    std::printf("\n%-28s", "");
    for (const MetricInfo& metric : METRICS)
        std::printf(" %10s", metric.unit);
    std::printf("\n");
    for (const Server& server : servers) {
        std::printf("%-28s", server.name.c_str());
        for (const MetricInfo& metric : METRICS) {
            std::optional<double> value = median_of(server, metric.name);
            // The temporary string lives until the end of the full printf expression, so its
            // c_str() is still valid when it is printed.
            std::printf(" %10s", value ? shown(*value).c_str() : "-");
        }
        std::printf("\n");
    }

    // Each of this server's rows beside the best peer of its kind: plain
    // beside plain peers, TLS beside TLS peers.
    std::printf("\nThis server / best peer of the same kind, plain or TLS (for times and CPU the ratio\n"
                "of times: below 1 is better; for rates above 1 is better):\n");
    // One pass for plain servers and one for TLS; a pass without a server of ours prints nothing,
    // not even its heading.
    for (const bool tls : {false, true}) {
        bool anyOurs = false;
        for (const Server& server : servers)
            anyOurs = anyOurs || (server.ours && server.tls == tls);
        if (!anyOurs)
            continue;
        std::printf("\n%-32s %-24s %10s", tls ? "over TLS: metric" : "metric", "best peer", "its median");
        for (const Server& server : servers) {
            if (server.ours && server.tls == tls)
                std::printf(" %18s", server.name.c_str());
        }
        std::printf("\n");
        for (const MetricInfo& metric : METRICS) {
            const Server* best = nullptr;
            double bestValue = 0;
            for (const Server& server : servers) {
                std::optional<double> value = median_of(server, metric.name);
                if (server.ours || server.limit || server.tls != tls || !value)
                    continue;
                // The comparison is strict, so on a tie the peer listed first in the file stays
                // best.
                if (best == nullptr || (metric.higherIsBetter ? *value > bestValue : *value < bestValue)) {
                    best = &server;
                    bestValue = *value;
                }
            }
            std::printf("%-32s %-24s %10s", metric.label, best ? best->name.c_str() : "(none)",
                        best ? (shown(bestValue) + " " + metric.unit).c_str() : "-");
            for (const Server& server : servers) {
                if (!server.ours || server.tls != tls)
                    continue;
                std::optional<double> value = median_of(server, metric.name);
                // Besides missing figures, this keeps a best median of zero from becoming a
                // divisor.
                if (!value || best == nullptr || bestValue <= 0) {
                    std::printf(" %18s", "-");
                    continue;
                }
                char ratio[32];
                std::snprintf(ratio, sizeof ratio, "%.2f", *value / bestValue);
                std::printf(" %18s", ratio);
            }
            std::printf("\n");
        }
    }
    // Round by round: this server over the best peer of the same round, and
    // over the machine's limit of the same round, so that what the shared
    // machine does to one round falls on both sides of each ratio.
    auto round_ratios = [&](const Server& ours, const MetricInfo& metric, bool overLimit) {
        std::vector<double> ratios;
        auto found = ours.byRound.find(metric.name);
        if (found == ours.byRound.end())
            return ratios;
        for (const auto& [round, value] : found->second) {
            std::optional<double> other;
            for (const Server& server : servers) {
                if (server.ours || server.tls != ours.tls || server.limit != overLimit)
                    continue;
                auto metricValues = server.byRound.find(metric.name);
                if (metricValues == server.byRound.end())
                    continue;
                auto inRound = metricValues->second.find(round);
                if (inRound == metricValues->second.end())
                    continue;
                const double candidate = inRound->second;
                if (!other || (metric.higherIsBetter ? candidate > *other : candidate < *other))
                    other = candidate;
            }
            // A round in which no rival has a figure above zero adds no ratio, so the result may
            // hold fewer entries than there were rounds, or none.
            if (other && *other > 0)
                ratios.push_back(value / *other);
        }
        return ratios;
    };
    for (const bool overLimit : {false, true}) {
        bool anyLimit = false;
        for (const Server& server : servers)
            anyLimit = anyLimit || (server.limit && !server.tls);
        // The peer table is printed in any case; the limit table needs a plain limit entry in the
        // file.
        if (overLimit && !anyLimit)
            continue;
        std::printf(overLimit ? "\nThis server / the machine's limit of the same round, median over the rounds "
                                "(lowest - highest):\n\n"
                              : "\nThis server / the best peer of the same round, plain or TLS alike, median "
                                "over the rounds (lowest - highest):\n\n");
        std::printf("%-32s", "metric");
        for (const Server& server : servers) {
            if (server.ours)
                std::printf(" %22s", server.name.c_str());
        }
        std::printf("\n");
        for (const MetricInfo& metric : METRICS) {
            std::string row;
            // The row is built up first and printed only if at least one of our servers has a
            // ratio, so metrics that the limit does not measure leave no line of dashes.
            bool any = false;
            for (const Server& server : servers) {
                if (!server.ours)
                    continue;
                std::vector<double> ratios = round_ratios(server, metric, overLimit);
                char cell[64] = "-";
                if (!ratios.empty()) {
                    auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
                    std::snprintf(cell, sizeof cell, "%.2f (%.2f-%.2f)", bench_support::median(ratios), *low,
                                  *high);
                    any = true;
                }
                char padded[80];
                std::snprintf(padded, sizeof padded, " %22s", cell);
                row += padded;
            }
            if (any)
                std::printf("%-32s%s\n", metric.label, row.c_str());
        }
    }

    // This server's TLS transfers beside what TLS itself moves here.
    for (const Server& limit : servers) {
        if (!limit.limit || !limit.tls)
            continue;
        const std::optional<double> limitRate = median_of(limit, "retr");
        if (!limitRate || *limitRate <= 0)
            continue;
        std::printf("\nOver TLS / the machine's TLS limit (%s MB/s, %s):\n\n", shown(*limitRate).c_str(),
                    limit.name.c_str());
        for (const Server& server : servers) {
            if (!server.ours || !server.tls)
                continue;
            std::printf("%-28s", server.name.c_str());
            for (const char* metric : {"retr", "stor"}) {
                const std::optional<double> value = median_of(server, metric);
                std::printf("  %s %s", metric, value ? shown(*value / *limitRate).c_str() : "-");
            }
            std::printf("\n");
        }
    }

    std::printf("\nSpread over the rounds (lowest - highest; rounds counted):\n\n");
    // Covers peers and limits as well as our servers. The count in brackets is the number of
    // stored values, which shows when a server missed a round: 2 here beside 3 rounds in the first
    // heading means that its median rests on two figures.
    for (const Server& server : servers) {
        std::printf("%-28s", server.name.c_str());
        for (const MetricInfo& metric : METRICS) {
            auto found = server.values.find(metric.name);
            if (found == server.values.end() || found->second.empty())
                continue;
            auto [low, high] = std::minmax_element(found->second.begin(), found->second.end());
            std::printf("  %s %s-%s (%zu)", metric.name, shown(*low).c_str(), shown(*high).c_str(),
                        found->second.size());
        }
        std::printf("\n");
    }
    std::printf("\nServers:\n");
    for (const Server& server : servers)
        std::printf("  %-28s %s\n", server.name.c_str(), server.description.c_str());
    return 0;
}

