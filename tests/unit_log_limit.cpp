// The limit on repeatable log lines and the cut of received fields: which
// lines of a flood are written, when the summaries come and what they say.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quelbyserv.h"

namespace {

/** Two addresses, as the limiter keys them. */
const std::string ADDR1 = "127.0.0.1";
const std::string ADDR2 = "127.0.0.2";

/** Lines that pass among n offered in second now, and the summaries. */
int offer(const char *kind, const std::string &addr, long now, int n,
          std::vector<std::string> *summaries) {
    int written = 0;
    for (int i = 0; i < n; i++) written += log_limit_pass(kind, addr, now, summaries);
    return written;
}

TEST(LogLimit, AFloodWritesTwentyLinesThenOneSummaryEveryTenSeconds) {
    struct Step {
        long second;
        int offered;
        int written;
        const char *summary;  // the one summary written at this step, or null
    };
    const Step steps[] = {
        {1000, 15, 15, nullptr},
        {1000, 10, 5, nullptr},  // the 21st line of the second and on are counted
        {1001, 30, 0, nullptr},  // still over the limit: counted only
        {1005, 30, 0, nullptr},
        {1010, 1, 0, "WARN: 65 more 'flood' lines from 127.0.0.1 not written in the last 10 s"},
        {1015, 4, 0, nullptr},
        {1019, 1, 0, nullptr},
        // Ten quiet seconds: the count so far is summed up and lines pass again.
        {1029, 1, 1, "WARN: 6 more 'flood' lines from 127.0.0.1 not written in the last 19 s"},
        {1029, 19, 19, nullptr},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE("second " + std::to_string(s.second));
        std::vector<std::string> summaries;
        EXPECT_EQ(offer("flood", ADDR1, s.second, s.offered, &summaries), s.written);
        if (s.summary) {
            ASSERT_EQ(summaries.size(), 1u);
            EXPECT_EQ(summaries[0], s.summary);
        } else {
            EXPECT_TRUE(summaries.empty()) << summaries[0];
        }
    }
}

TEST(LogLimit, KindsAndAddressesHaveLimitsOfTheirOwn) {
    std::vector<std::string> summaries;
    EXPECT_EQ(offer("kind-a", ADDR1, 2000, 50, &summaries), LOG_LIMIT_PER_SECOND);
    EXPECT_EQ(offer("kind-a", ADDR2, 2000, 50, &summaries), LOG_LIMIT_PER_SECOND);
    EXPECT_EQ(offer("kind-b", ADDR1, 2000, 50, &summaries), LOG_LIMIT_PER_SECOND);
    EXPECT_EQ(offer("kind-c", "", 2000, 50, &summaries), LOG_LIMIT_PER_SECOND);
    EXPECT_TRUE(summaries.empty());
}

TEST(LogLimit, FlushWritesWhatIsStillCountedAndForgets) {
    char dir[] = "/tmp/quelbyunit.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    snprintf(OPT_LOGFILE, sizeof OPT_LOGFILE, "%s/log", dir);
    ASSERT_TRUE(open_log());
    // The same IPv4 peer, once as it is and once as an IPv6 socket reports
    // it: one address, one limit.
    sockaddr_storage peer{}, mapped{};
    auto *p4 = reinterpret_cast<sockaddr_in *>(&peer);
    p4->sin_family = AF_INET;
    inet_pton(AF_INET, ADDR2.c_str(), &p4->sin_addr);
    auto *p6 = reinterpret_cast<sockaddr_in6 *>(&mapped);
    p6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, ("::ffff:" + ADDR2).c_str(), &p6->sin6_addr);
    for (int i = 0; i < LOG_LIMIT_PER_SECOND + 7; i++) {
        log_limited("flushed", i % 2 ? &mapped : &peer, "WARN: line %d", i);
    }
    close_log();  // flushes
    std::string text;
    FILE *f = fopen(OPT_LOGFILE, "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    EXPECT_NE(text.find("WARN: line 19\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("WARN: line 20\n"), std::string::npos) << text;
    EXPECT_NE(text.find("WARN: 7 more 'flushed' lines from 127.0.0.2 not written in the last"),
              std::string::npos)
        << text;
    remove(OPT_LOGFILE);
    rmdir(dir);
    // Forgotten: the kind starts afresh.
    std::vector<std::string> summaries;
    EXPECT_EQ(offer("flushed", ADDR2, 1, LOG_LIMIT_PER_SECOND, &summaries), LOG_LIMIT_PER_SECOND);
}

TEST(LogField, LongFieldsAreCutAndTheirLengthNoted) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string cut(LOG_FIELD_MAX, 'a');
    // A two-byte character that would be split by the cut goes whole.
    const std::string split = std::string(LOG_FIELD_MAX - 1, 'b') + "\xc3\xa9" + "zz";
    const Case cases[] = {
        {"alice", "alice"},
        {"", ""},
        {cut, cut},
        {cut + "x", cut + "...(257 bytes)"},
        {std::string(8100, '\x01'),
         [] {
             std::string s;
             for (int i = 0; i < LOG_FIELD_MAX; i++) s += "\\x01";
             return s + "...(8100 bytes)";
         }()},
        {split,
         std::string(LOG_FIELD_MAX - 1, 'b') + "...(" + std::to_string(split.size()) + " bytes)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(log_field(c.in.data(), c.in.size()), c.out) << c.in.size();
    }
    EXPECT_EQ(log_field(nullptr), "");
}

}  // namespace
