// What the silence on a connection's ICE path says, reading by reading: a path that never comes up, or
// one lost and silent past its consent, fails; a lost path that hears again comes back; a failed one
// stays failed.
#include "webrtc/engine/gst_ice_transport_watch.h"

#include <gtest/gtest.h>

namespace qf::gst {
namespace {

using std::chrono::milliseconds;

TEST(IcePathChange, ReadingsGiveTheirVerdicts) {
  const milliseconds lostAfter(5000);
  const struct {
    const char *name;
    IcePathReading reading;
    IcePathChange expected;
  } cases[] = {
      {"connecting, not yet long", {false, milliseconds(29999), milliseconds(0), lostAfter}, IcePathChange::none},
      {"never up within the bound", {false, milliseconds(30000), milliseconds(0), lostAfter}, IcePathChange::failed},
      {"up and heard", {true, milliseconds(60000), milliseconds(200), lostAfter}, IcePathChange::none},
      {"up, silent to the limit", {true, milliseconds(60000), milliseconds(5000), lostAfter}, IcePathChange::none},
      {"up, silent past the limit", {true, milliseconds(60000), milliseconds(5001), lostAfter}, IcePathChange::lost},
      {"lost and silent", {true, milliseconds(60000), milliseconds(20000), lostAfter, true}, IcePathChange::none},
      {"lost and heard again", {true, milliseconds(60000), milliseconds(1000), lostAfter, true}, IcePathChange::back},
      {"lost past its consent",
       {true, milliseconds(90000), milliseconds(35000), lostAfter, true},
       IcePathChange::failed},
      {"failed stays failed",
       {true, milliseconds(90000), milliseconds(100), lostAfter, true, true},
       IcePathChange::none},
      {"a path that never came up and failed stays failed",
       {false, milliseconds(90000), milliseconds(0), lostAfter, false, true},
       IcePathChange::none},
  };
  for (const auto &c : cases) EXPECT_EQ(icePathChange(c.reading), c.expected) << c.name;
}

}  // namespace
}  // namespace qf::gst
