// The peer words: the capability names of a WORDS payload, their text, and
// the offer that a user list query carries.
#include <gtest/gtest.h>

#include <string>

#include "relay.h"

namespace {

unsigned parse(const std::string &payload) {
    return peer_words_parse(reinterpret_cast<const unsigned char *>(payload.data()),
                            static_cast<int>(payload.size()));
}

TEST(PeerWords, PayloadsGiveTheNamedCapabilities) {
    struct Case {
        std::string payload;
        unsigned want;
    };
    const Case cases[] = {
        {"", 0},
        {"prune", PEER_WORD_PRUNE},
        {"presence", PEER_WORD_PRESENCE},
        {"prune presence", PEER_WORD_PRUNE | PEER_WORD_PRESENCE},
        {"  presence   prune ", PEER_WORD_PRUNE | PEER_WORD_PRESENCE},
        {"prune prune", PEER_WORD_PRUNE},
        {"PRUNE", 0},                           // names are lower case
        {"prunes pru prune\n", 0},              // only whole names count
        {"later-word prune", PEER_WORD_PRUNE},  // an unknown name is skipped
        {std::string("prune\0presence", 14), 0},
        {std::string(PEER_WORDS_MAX - 5, ' ') + "prune", PEER_WORD_PRUNE},
        {std::string(PEER_WORDS_MAX - 4, ' ') + "prune", 0},  // cut at the bound
    };
    for (const Case &c : cases) EXPECT_EQ(parse(c.payload), c.want) << "'" << c.payload << "'";
    EXPECT_EQ(peer_words_parse(nullptr, 0), 0u);
    EXPECT_EQ(peer_words_parse(reinterpret_cast<const unsigned char *>("prune"), -1), 0u);
}

TEST(PeerWords, TextNamesTheBitsInTableOrder) {
    EXPECT_EQ(peer_words_text(0), "");
    EXPECT_EQ(peer_words_text(PEER_WORD_PRUNE), "prune");
    EXPECT_EQ(peer_words_text(PEER_WORD_PRESENCE | PEER_WORD_PRUNE), "prune presence");
    // What the text names reads back as the same bits.
    for (unsigned m = 0; m < 8; m++) EXPECT_EQ(parse(peer_words_text(m)), m);
    // Every capability of the table is spoken.
    EXPECT_EQ(peer_words_served(),
              static_cast<unsigned>(PEER_WORD_PRUNE | PEER_WORD_CLOCK | PEER_WORD_PRESENCE));
    EXPECT_EQ(peer_words_text(PEER_WORD_CLOCK | PEER_WORD_PRUNE), "prune clock");
}

TEST(PeerWords, OnlyTheExactOfferOffers) {
    auto offered = [](const std::string &p) {
        return peer_words_offered(reinterpret_cast<const unsigned char *>(p.data()),
                                  static_cast<int>(p.size()));
    };
    EXPECT_TRUE(offered("WORDS"));
    for (const char *p : {"", "WORD", "WORDS ", "words", "WORDSX"}) EXPECT_FALSE(offered(p)) << p;
    EXPECT_FALSE(offered(std::string("WORDS\0", 6)));
}

}  // namespace
