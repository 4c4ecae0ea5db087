// unit_env.h: what a unit test of the listener needs around a connection
// record: a log of its own in a temporary directory and the three lists.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "quelbyserv.h"

namespace qbt {

/** Opens the log and creates the lists on open(); undoes both on close(). */
class listener_env {
  public:
    std::string dir;  // holds the log file

    void open() {
        char tmpl[] = "/tmp/quelbyunit.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        snprintf(OPT_LOGFILE, sizeof OPT_LOGFILE, "%s/log", dir.c_str());
        ASSERT_TRUE(open_log());
        for (CLIST **l : {&userlist, &serverlist, &timelist}) {
            *l = new CLIST;
            clist_init(*l);
        }
    }

    /** The lists must be empty of connection records by now. */
    void close() {
        for (CLIST **l : {&userlist, &serverlist, &timelist}) {
            if (!*l) continue;
            clist_clean(*l);
            delete *l;
            *l = nullptr;
        }
        close_log();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        EXPECT_FALSE(ec) << dir;
    }
};

}  // namespace qbt
