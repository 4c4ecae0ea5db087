// quelbyctl stats against a real daemon: aligned text, one JSON object, the
// Prometheus text format read back by a real parser, and rates with --watch;
// and the same series as the daemon serves them itself on GET /metrics, on
// the web port or on a metrics port of their own, to metricsaddresses only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "it_ctl_proc.h"
#include "it_lines.h"
#include "ws_client.h"

using ctlt::Ctl;
using ctlt::named_user;
using qbt::Daemon;

namespace {

/** The Python of Debian's python3 packages (the python3-prometheus-client
 *  module is installed for it), not whatever python3 comes first. */
const char PYTHON[] = "/usr/bin/python3";

/** Runs quelbyctl stats with args against d; its output, status in *status. */
std::string stats(const Daemon &d, std::vector<std::string> args, int *status) {
    args.insert(args.begin(), "stats");
    args.insert(args.end(), {"--port", std::to_string(d.serverport)});
    Ctl c(args, {{"QUELBY_PASSWORD", d.password}});
    *status = c.wait();
    EXPECT_EQ(c.err, "");
    return c.out;
}

/** Runs a Python script on input; its standard output and error, and its
 *  exit status in *status. */
std::string python(const std::string &script, const std::string &input, int *status) {
    char dir[] = "/tmp/quelbypy.XXXXXX";
    if (!mkdtemp(dir)) return "";
    std::string in = std::string(dir) + "/in", py = std::string(dir) + "/check.py";
    qbt::write_file(in, input);
    qbt::write_file(py, script);
    std::string cmd = std::string(PYTHON) + " " + py + " < " + in + " 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = p ? pclose(p) : -1;
    *status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    unlink(in.c_str());
    unlink(py.c_str());
    rmdir(dir);
    return out;
}

/** True when the Python module can be imported. Under CI its absence is a
 *  failure (.ci/run installs it); elsewhere the caller skips. */
bool have_python_module(const std::string &module) {
    int st;
    python("import " + module + "\n", "", &st);
    if (st == 0) return true;
    if (getenv("CI")) ADD_FAILURE() << module << " is missing for " << PYTHON << " under CI";
    return false;
}

/** A daemon with two users that exchanged a message. */
struct Busy {
    Daemon d;
    qb::Conn ann, bob;
    explicit Busy(const std::string &extra = "") {
        d.write_conf(d.default_conf(extra));
        EXPECT_TRUE(d.start()) << d.log();
        ann = named_user(d, "ann");
        bob = named_user(d, "bob");
        ann.send(qb::user_frame("ann", "bob", "hello"));
        EXPECT_EQ(bob.recv_frame(5000), qb::delivery_frame("hello"));
    }
};

}  // namespace

TEST(CtlStats, TextIsAlignedWithOneLineACounter) {
    Busy b;
    int st;
    std::string out = stats(b.d, {}, &st);
    ASSERT_EQ(st, 0) << out;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(out.substr(at, nl - at));
    ASSERT_GT(lines.size(), 30u);
    EXPECT_EQ(lines[0].rfind("version ", 0), 0u) << lines[0];
    // Every value starts in one column, and every number ends in one column.
    size_t value_col = std::string::npos, number_end = std::string::npos;
    bool saw_deliveries = false;
    for (const std::string &l : lines) {
        size_t name_end = l.find(' ');
        size_t col = l.find_first_not_of(' ', name_end);
        ASSERT_NE(col, std::string::npos) << l;
        std::string value = l.substr(col);
        bool number = value.find_first_not_of("0123456789") == std::string::npos;
        if (!number) {
            if (value_col == std::string::npos) value_col = col;
            EXPECT_EQ(col, value_col) << l;
        } else {
            if (number_end == std::string::npos) number_end = l.size();
            EXPECT_EQ(l.size(), number_end) << l;
        }
        if (l.rfind("deliveries_to_users ", 0) == 0) {
            saw_deliveries = true;
            EXPECT_EQ(value, "3") << "two echoes and one message";
        }
    }
    EXPECT_TRUE(saw_deliveries) << out;
    EXPECT_EQ(b.d.stop(), 0);
}

TEST(CtlStats, JsonIsOneObjectWithNumbersAsNumbers) {
    if (!have_python_module("json")) GTEST_SKIP() << PYTHON << " is not installed";
    Busy b;
    int st;
    std::string out = stats(b.d, {"--json"}, &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one line";
    const char script[] = R"(
import json, sys
o = json.load(sys.stdin)
assert isinstance(o, dict)
assert o["version"] == "0.1" and o["servername"] == "alpha", o
assert o["last_restart"] is None
assert isinstance(o["started"], str) and o["started"].endswith("Z")
for k, v in o.items():
    if k not in ("version", "servername", "started", "last_restart"):
        assert type(v) is int and v >= 0, (k, v)
assert o["deliveries_to_users"] == 3 and o["users_connected"] == 2, o
print("ok", len(o))
)";
    std::string res = python(script, out, &st);
    EXPECT_EQ(st, 0) << res << out;
    EXPECT_EQ(res.rfind("ok ", 0), 0u) << res;
    EXPECT_EQ(b.d.stop(), 0);
}

TEST(CtlStats, PrometheusFormPassesTheParser) {
    if (!have_python_module("prometheus_client.parser"))
        GTEST_SKIP() << "python3-prometheus-client is not installed for " << PYTHON
                     << " (apt-get install python3-prometheus-client; .ci/run installs it)";
    Busy b;
    int st;
    std::string out = stats(b.d, {"--prometheus"}, &st);
    ASSERT_EQ(st, 0) << out;
    // The parser reads every family; the script also holds the format's
    // rules that it does not enforce: a HELP and a TYPE for every family,
    // counters named ..._total, our prefix on every name.
    const char script[] = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
text = sys.stdin.read()
helps = {l.split()[2] for l in text.splitlines() if l.startswith("# HELP ")}
types = {l.split()[2]: l.split()[3] for l in text.splitlines() if l.startswith("# TYPE ")}
samples = {}
for f in text_string_to_metric_families(text):
    assert f.documentation, f.name
    assert f.type in ("counter", "gauge", "untyped"), (f.name, f.type)
    for s in f.samples:
        assert s.name.startswith("quelbysrvd_"), s.name
        assert s.name in helps and s.name in types, s.name
        if f.type == "counter":
            assert s.name.endswith("_total"), s.name
            assert types[s.name] == "counter"
        key = s.name + "".join("{%s=%s}" % kv for kv in sorted(s.labels.items()))
        samples[key] = s.value
def want(key, value):
    assert samples.get(key) == value, (key, samples.get(key), value)
want("quelbysrvd_deliveries_total", 3)
want("quelbysrvd_users_connected", 2)
want("quelbysrvd_connections_closed_total{reason=peer}", 0)
want("quelbysrvd_frames_received_total{from=user}", 3)
want("quelbysrvd_queries_total{word=STATS}", 1)
want("quelbysrvd_info{servername=alpha}{version=0.1}", 1)
assert samples["quelbysrvd_start_time_seconds"] > 1.5e9
assert "quelbysrvd_last_restart_time_seconds" not in samples
print("ok", len(samples))
)";
    std::string res = python(script, out, &st);
    EXPECT_EQ(st, 0) << res << out;
    EXPECT_EQ(res.rfind("ok ", 0), 0u) << res;
    EXPECT_EQ(b.d.stop(), 0);
}

TEST(CtlStats, WatchPrintsRatesPerSecond) {
    Busy b;
    Ctl c({"stats", "--watch", "1", "--count", "2", "--port", std::to_string(b.d.serverport)},
          {{"QUELBY_PASSWORD", b.d.password}});
    // The header comes once the first reading is in; the rates of the first
    // row cover what happens after it.
    ASSERT_TRUE(c.wait_out("deliv/s")) << c.err;
    // Sent at once and read after, so that all of them fall in that row
    // however slow the machine.
    std::string burst;
    for (int i = 0; i < 20; i++) burst += qb::user_frame("ann", "bob", "m");
    ASSERT_TRUE(b.ann.send(burst));
    for (int i = 0; i < 20; i++) EXPECT_EQ(b.bob.recv_frame(5000), qb::delivery_frame("m"));
    ASSERT_EQ(c.wait(), 0) << c.err;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = c.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(c.out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 3u) << c.out;
    // users servers accept/s frames/s deliv/s ...
    std::vector<std::string> titles, first;
    char word[64];
    for (const char *p = lines[0].c_str(); sscanf(p, "%63s", word) == 1;) {
        titles.push_back(word);
        p = strstr(p, word) + strlen(word);
    }
    double v[16] = {};
    int n = sscanf(lines[1].c_str(), "%lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4],
                   &v[5]);
    ASSERT_EQ(n, 6) << lines[1];
    ASSERT_GE(titles.size(), 5u);
    EXPECT_EQ(titles[0], "users");
    EXPECT_EQ(titles[4], "deliv/s");
    EXPECT_EQ(v[0], 2) << "users now, not a rate";
    // 20 deliveries within about one second (a loaded machine may stretch
    // the interval, never shrink it).
    EXPECT_GT(v[4], 5.0) << lines[1];
    EXPECT_LE(v[4], 21.0) << lines[1];
    EXPECT_EQ(b.d.stop(), 0);
}

TEST(CtlStats, RefusesConflictingForms) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"stats", "--json", "--prometheus"},
          {"stats", "--watch", "0"},
          {"stats", "--count", "3"},
          {"stats", "extra"}}) {
        Ctl c(args, {{"QUELBY_PASSWORD", "x"}});
        EXPECT_EQ(c.wait(), 2) << args[1];
        EXPECT_NE(c.err, "") << args[1];
    }
}

// A monitor that asks for the counters every few seconds leaves the log
// alone; a connection that does anything else is logged as ever: its
// connection, login and close lines, in that order.
TEST(CtlStats, StatsQueriesWriteNoLogLine) {
    Daemon d;
    d.write_conf(d.default_conf());
    ASSERT_TRUE(d.start()) << d.log();
    qb::Conn ann = named_user(d, "ann");
    // Longer than a connection's opening lines are held.
    const useconds_t settle_us = 800 * 1000;
    usleep(settle_us);
    const std::string before = d.log();
    int st = 0;
    for (int i = 0; i < 3; i++) {
        std::string out = stats(d, {}, &st);
        EXPECT_EQ(st, 0);
        EXPECT_NE(out.find("queries_stats"), std::string::npos) << out;
    }
    // One raw connection that stays open after its STATS, and closes later.
    qb::Conn quiet = d.login("monitor");
    ASSERT_TRUE(quiet.send(qb::server_frame("monitor", qb::timestamp(), "STATS", "")));
    ASSERT_TRUE(quiet.recv_frame(5000));
    usleep(settle_us);
    quiet.close();
    usleep(settle_us);
    EXPECT_EQ(d.log(), before) << "a STATS query wrote to the log";

    struct Case {
        const char *what;
        std::vector<std::string> words;  // sent after the login, in order
    };
    const Case cases[] = {
        {"a login alone", {}},
        {"a CLIST", {"CLIST"}},
        {"a STATS, then a BANLIST", {"STATS", "BANLIST"}},
    };
    for (const Case &c : cases) {
        size_t from = d.log().size();
        qb::Conn admin = d.login("admin");
        for (const std::string &w : c.words) {
            ASSERT_TRUE(admin.send(qb::server_frame("admin", qb::timestamp(), w, "")));
            // Read what is answered, so that the close is a plain one.
            ASSERT_TRUE(admin.recv_frame(5000)) << c.what << " " << w;
        }
        // The login line comes within the hold even while the peer waits.
        EXPECT_TRUE(d.wait_log("INFO: Server information discovered: admin\n", 5000, from))
            << c.what << "\n"
            << d.log();
        admin.close();
        ASSERT_TRUE(d.wait_log("INFO: Close connection for admin (reason: no data)\n", 5000, from))
            << c.what << "\n"
            << d.log();
        std::string added = d.log().substr(from);
        size_t opened = added.find("INFO: New client connection (0) from 127.0.0.1:");
        size_t named = added.find("INFO: Server information discovered: admin\n");
        size_t closed = added.find("INFO: Close connection for admin (reason: no data)\n");
        EXPECT_NE(opened, std::string::npos) << c.what << "\n" << added;
        EXPECT_LT(opened, named) << c.what << "\n" << added;
        EXPECT_LT(named, closed) << c.what << "\n" << added;
    }
    EXPECT_EQ(d.stop(), 0);
}

namespace {

/** How long an HTTP answer may take, in ms. */
constexpr int ANSWER_WAIT_MS = 5000;

/** A GET of path from the loopback address src: the status (0 for none),
 *  and the head and body in *head and *body. */
int http_from(const std::string &src, int port, const std::string &request, std::string *head,
              std::string *body) {
    qb::Conn c = qbt::connect_from(src, port);
    if (!c.ok() || !c.send(request)) return 0;
    std::string all;
    for (int waited = 0; waited < ANSWER_WAIT_MS; waited += 10) {
        char buf[16384];
        ssize_t n = c.read_some(buf, sizeof buf);
        if (n == 0) break;
        if (n > 0) {
            all.append(buf, static_cast<size_t>(n));
            waited = 0;
            continue;
        }
        usleep(10 * 1000);
    }
    size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos || all.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
    *head = all.substr(0, end + 2);
    *body = all.substr(end + 4);
    return atoi(all.c_str() + 9);
}

std::string metrics_get(int port) {
    return "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

/** Reads texts of the exposition format separated by form feed lines, each
 *  with the parser, and checks what the test asks of them. */
const char METRICS_CHECK[] = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
texts = sys.stdin.read().split("\f\n")
parsed = []
for text in texts:
    samples = {}
    for f in text_string_to_metric_families(text):
        assert f.documentation, f.name
        for s in f.samples:
            assert s.name.startswith("quelbysrvd_"), s.name
            key = s.name + "".join("{%s=%s}" % kv for kv in sorted(s.labels.items()))
            samples[key] = s.value
    parsed.append(samples)
stats = "quelbysrvd_queries_total{word=STATS}"
)";

}  // namespace

TEST(CtlStats, MetricsOnTheWebPortAreTheSameSeriesAndAskNoQuery) {
    if (!have_python_module("prometheus_client.parser"))
        GTEST_SKIP() << "python3-prometheus-client is not installed for " << PYTHON;
    const int webport = qbt::free_port();
    Busy b("webport " + std::to_string(webport) + "\n");
    ASSERT_TRUE(b.d.wait_log("Listening for web browsers: "));
    std::string head, first, second, third;
    const size_t quiet_from = b.d.log().size();
    ASSERT_EQ(http_from("127.0.0.1", webport, metrics_get(webport), &head, &first), 200) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos)
        << head;
    ASSERT_EQ(http_from("127.0.0.1", webport, metrics_get(webport), &head, &second), 200);
    int st;
    std::string ctl = stats(b.d, {"--prometheus"}, &st);
    ASSERT_EQ(st, 0) << ctl;
    ASSERT_EQ(http_from("127.0.0.1", webport, metrics_get(webport), &head, &third), 200);
    // A monitor's scrapes and query leave the log alone (each line is out
    // before its connection closes).
    EXPECT_EQ(b.d.log().substr(quiet_from), "");
    // The scrapes count no query; quelbyctl's STATS is the only one.
    std::string script = std::string(METRICS_CHECK) + R"(
first, second, ctl, third = parsed
assert set(first) == set(ctl), sorted(set(first) ^ set(ctl))
assert set(third) == set(ctl)
assert first[stats] == 0 and second[stats] == 0, (first[stats], second[stats])
assert ctl[stats] == 1 and third[stats] == 1, (ctl[stats], third[stats])
# Each sign-on's echo and the message: the same in every form.
for s in parsed:
    assert s["quelbysrvd_deliveries_total"] == 3
print("ok", len(ctl))
)";
    std::string res = python(script, first + "\f\n" + second + "\f\n" + ctl + "\f\n" + third, &st);
    EXPECT_EQ(st, 0) << res << first << "\n" << ctl;
    EXPECT_EQ(res.rfind("ok ", 0), 0u) << res;

    // Every loopback address is one of the default; HEAD has the head alone.
    std::string body;
    EXPECT_EQ(http_from("127.0.0.2", webport, metrics_get(webport), &head, &body), 200) << head;
    EXPECT_EQ(http_from("127.0.0.1", webport, "HEAD /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n",
                        &head, &body),
              200);
    EXPECT_EQ(body, "");
    EXPECT_EQ(b.d.stop(), 0);
}

TEST(CtlStats, MetricsPortServesMetricsAloneToItsAddresses) {
    if (!have_python_module("prometheus_client.parser"))
        GTEST_SKIP() << "python3-prometheus-client is not installed for " << PYTHON;
    const int port = qbt::free_port();
    Busy b("metricsport " + std::to_string(port) + "\nmetricsaddresses \"127.0.0.2/32, ::1\"\n");
    ASSERT_TRUE(b.d.wait_log("Listening for metrics: 0.0.0.0:" + std::to_string(port) + "\n"));
    std::string head, body;
    ASSERT_EQ(http_from("127.0.0.2", port, metrics_get(port), &head, &body), 200) << head;
    int st;
    std::string res = python(std::string(METRICS_CHECK) + R"(
(one,) = parsed
assert one[stats] == 0 and one["quelbysrvd_deliveries_total"] == 3, one
print("ok", len(one))
)",
                             body, &st);
    EXPECT_EQ(st, 0) << res << body;
    EXPECT_EQ(res.rfind("ok ", 0), 0u) << res;
    std::string other;
    EXPECT_EQ(http_from("127.0.0.1", port, metrics_get(port), &head, &other), 403) << head;
    EXPECT_TRUE(b.d.wait_log("refused (403): not in metricsaddresses: GET /metrics\n"));
    // Nothing else: neither the page nor the WebSocket.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    EXPECT_EQ(http_from("127.0.0.2", port, "GET / HTTP/1.1\r\n" + host + "\r\n", &head, &other),
              404);
    EXPECT_EQ(http_from("127.0.0.2", port,
                        "GET /chat HTTP/1.1\r\n" + host +
                            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n",
                        &head, &other),
              404);
    EXPECT_EQ(b.d.stop(), 0);
}
