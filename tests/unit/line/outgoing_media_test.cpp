// What the media process is asked when an outgoing call is answered: the
// channel opened at the answer, or the early-media channel set up again.
#include <vector>

#include "../media/media_fixture.h"
#include "line/state.h"
#include "model/events.h"

using namespace media_test;

namespace {

class outgoing_media : public media_fixture {
  protected:
    void SetUp() override {
        media_fixture::SetUp();
        app_wire();
        // This side's offer went with the INVITE; the far end's description
        // came with its answer (or its session progress).
        cl.local_sdp = line_create_sdp(&ln).release();
        cl.remote_sdp = load_sdp("baresip_offer.sdp").release();
        ASSERT_TRUE(cl.remote_sdp && cl.local_sdp);
    }
    void TearDown() override { media_fixture::TearDown(); }
};

} // namespace

TEST_F(outgoing_media, the_answer_opens_or_reconfigures_the_channel) {
    struct answer_case {
        const char *what;
        int state;
        int early_media;
        int event;
        std::vector<int> want_enables; // 0 disable, 1 enable
        int want_infos;                // audio and RFC 2833 records
    };
    const answer_case cases[] = {
        {"answer from DIALING", LS_DIALING, 0, LNE_REMOTE_ANSWER, {1}, 2},
        {"answer after ringing", LS_REMOTE_RINGING, 0, LNE_REMOTE_ANSWER, {1}, 2},
        {"answer after ringing with early media",
         LS_REMOTE_RINGING,
         1,
         LNE_REMOTE_ANSWER,
         {0, 1},
         2},
        {"answer after session progress", LS_REMOTE_IN_PROG, 1, LNE_REMOTE_ANSWER, {0, 1}, 2},
        {"held party resumes", LS_HELD_ON_DIALING, 0, LNE_RETRIEVE, {1}, 2},
        {"answered with a held stream: no media", LS_DIALING, 0, LNE_HELD, {}, 0},
        {"session progress opens early media", LS_DIALING, 0, LNE_REMOTE_IN_PROG, {1}, 2},
        {"ringing opens nothing", LS_DIALING, 0, LNE_REMOTE_RINGING, {}, 0},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake.enables.clear();
        fake.infos.clear();
        ln.state = c.state;
        cl.early_media = c.early_media;
        (void)line_change_state(&ln, c.event);
        EXPECT_EQ(fake.enables, c.want_enables);
        EXPECT_EQ(static_cast<int>(fake.infos.size()), c.want_infos);
        if (c.event == LNE_REMOTE_ANSWER) {
            EXPECT_EQ(cl.early_media, 0);
        }
    }
}

TEST_F(outgoing_media, a_local_ring_back_tone_opens_no_early_media) {
    gi_virtual_rb_tone = 1;
    ln.state = LS_DIALING;
    (void)line_change_state(&ln, LNE_REMOTE_IN_PROG);
    EXPECT_EQ(ln.state, LS_REMOTE_IN_PROG);
    EXPECT_EQ(cl.early_media, 0);
    EXPECT_TRUE(fake.enables.empty());
    // The answer still configures and enables the channel.
    (void)line_change_state(&ln, LNE_REMOTE_ANSWER);
    EXPECT_EQ(ln.state, LS_CONNECTED);
    EXPECT_EQ(fake.enables, (std::vector<int>{0, 1}));
    EXPECT_EQ(fake.infos.size(), 2u);
}
