// quelbyctl link learns the names of the daemons it joins from their first
// answers and refuses to run when both addresses reach daemons of one name
// (one daemon through two of its addresses, or two daemons that share a
// name) or when its own name is that of either daemon. It never has both
// sides logged in before it knows, so nothing is passed on.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "mesh.h"

using qbt::Mesh;

namespace {

/** The most sides the link's log shows logged in at one time: a side is
 *  up from its "logged in to WHERE" line until a line of it that schedules
 *  the next attempt (a daemon closes the older of two logins under one
 *  name, so one daemon reached twice sees the sides take turns). */
int most_sides_up(const std::string &log) {
    std::set<std::string> up;
    int most = 0;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        at = end + 1;
        const std::string in = "logged in to ";
        size_t i = line.find(in);
        if (i != std::string::npos) {
            up.insert(line.substr(i + in.size(), line.find(' ', i + in.size()) - i - in.size()));
        } else if (line.find("next attempt in") != std::string::npos) {
            size_t colon = line.find(": ", line.find("link: ") + 6);
            size_t from = line.find("link: ") + 6;
            if (colon != std::string::npos) up.erase(line.substr(from, colon - from));
        }
        most = std::max(most, static_cast<int>(up.size()));
    }
    return most;
}

}  // namespace

TEST(LinkNames, RefusesToJoinDaemonsOfOneNameOrToTakeADaemonsName) {
    struct Case {
        const char *what;
        int daemons;         // in the mesh
        const char *rename;  // servername of every daemon, or null
        int b;               // the daemon the second address reaches
        const char *host_b;  // the second address's host
        std::vector<std::string> extra;
        const char *says;
    };
    const Case cases[] = {
        {"one daemon through two addresses",
         1,
         nullptr,
         0,
         "127.0.0.2",
         {},
         "reach daemons of one name, 'm0'"},
        {"two daemons of one name",
         2,
         "twin",
         1,
         "127.0.0.1",
         {},
         "reach daemons of one name, 'twin'"},
        {"the link named like a daemon",
         2,
         nullptr,
         1,
         "127.0.0.1",
         {"--name", "m1"},
         "is the daemon 'm1', the name given to this link"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Mesh mesh(c.daemons);
        if (c.rename) {
            for (auto &d : mesh.daemons) {
                d->name = c.rename;
                d->write_conf(d->default_conf());
            }
        }
        ASSERT_TRUE(mesh.start());
        std::vector<std::string> extra = {"--retry-max", "400"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        int l = mesh.add_link(0, c.b, extra, c.host_b);
        EXPECT_EQ(mesh.link(l).proc->wait_exit(15000), 2) << mesh.link_err(l);
        std::string err = mesh.link_err(l);
        EXPECT_NE(err.find("refusing to run: "), std::string::npos) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        // Both sides were never logged in at once, so nothing went from one
        // to the other.
        EXPECT_LE(most_sides_up(err), 1) << err;
        EXPECT_TRUE(mesh.stop_all());
    }
}
