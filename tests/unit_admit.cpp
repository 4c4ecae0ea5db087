// Admission: which accept failures let the daemon go on, and which of those
// make the listening socket rest until something is released.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "daemon.h"

namespace {

TEST(AcceptErrors, FailuresOfOnePendingConnectionPassAndShortagesRest) {
    struct Case {
        int err;
        int passes;
        int lasts;
    };
    const Case cases[] = {
        // Shortages: go on, and rest the socket until something is released.
        {EMFILE, 1, 1},
        {ENFILE, 1, 1},
        {ENOBUFS, 1, 1},
        {ENOMEM, 1, 1},
        // A signal, and failures of the one pending connection: go on at once.
        {EINTR, 1, 0},
        {ECONNABORTED, 1, 0},
        {EPROTO, 1, 0},
        {ENOPROTOOPT, 1, 0},
        {ENETDOWN, 1, 0},
        {ENETUNREACH, 1, 0},
        {EHOSTDOWN, 1, 0},
        {EHOSTUNREACH, 1, 0},
        {ENONET, 1, 0},
        {EOPNOTSUPP, 1, 0},
        {EPERM, 1, 0},
        // The listening socket itself is unusable: stop.
        {EBADF, 0, 0},
        {EINVAL, 0, 0},
        {ENOTSOCK, 0, 0},
        {EFAULT, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(accept_error_passes(c.err), c.passes) << strerror(c.err);
        EXPECT_EQ(accept_error_lasts(c.err), c.lasts) << strerror(c.err);
    }
}

}  // namespace
