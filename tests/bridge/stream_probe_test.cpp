// The FLV reading of the OBS check: what counts as a video frame, a key frame, audio,
// and an announced track, across any split of the bytes.
#include <gtest/gtest.h>

#include "app/link_check.h"
#include "bridge/stream_probe.h"

namespace quorvel {
namespace {

std::string be(std::uint32_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

std::string flv_header() { return std::string("FLV\x01\x05", 5) + be(9, 4) + be(0, 4); }

std::string tag(std::uint8_t type, std::uint32_t ms, const std::string& body) {
  std::string t;
  t.push_back(static_cast<char>(type));
  t += be(static_cast<std::uint32_t>(body.size()), 3) + be(ms & 0xffffff, 3);
  t.push_back(static_cast<char>(ms >> 24));
  t += be(0, 3) + body + be(static_cast<std::uint32_t>(11 + body.size()), 4);
  return t;
}

// AVC: frame type in the high nibble (1 key, 2 inter), codec 7, packet type (0 config, 1 frame).
std::string avc(int frame_type, int packet_type, std::uint32_t ms) {
  std::string body{static_cast<char>((frame_type << 4) | 7), static_cast<char>(packet_type), 0, 0, 0};
  body += std::string(100, 'v');
  return tag(9, ms, body);
}
std::string aac(int packet_type, std::uint32_t ms) {
  return tag(8, ms, std::string{static_cast<char>(0xaf), static_cast<char>(packet_type)} + std::string(50, 'a'));
}
std::string metadata(const std::string& key) {
  std::string body = std::string("\x02\x00\x0aonMetaData\x08", 14) + be(1, 4);
  body += be(static_cast<std::uint32_t>(key.size()), 2) + key + std::string("\x00", 1) + std::string(8, '\0');
  return tag(18, 0, body);
}

TEST(FlvReader, CountsFramesKeyFramesAndTheirInterval) {
  std::string stream = flv_header() + metadata("videocodecid") + avc(1, 0, 0) + aac(0, 0);
  for (std::uint32_t ms = 0; ms <= 4000; ms += 500) stream += avc(ms % 2000 == 0 ? 1 : 2, 1, ms) + aac(1, ms);
  // Split anywhere: one byte at a time gives the same summary as the whole.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    FlvReader reader;
    for (std::size_t at = 0; at < stream.size(); at += piece) reader.feed(std::string_view(stream).substr(at, piece));
    const FlvSummary& s = reader.summary();
    EXPECT_FALSE(reader.broken());
    EXPECT_TRUE(s.header);
    EXPECT_TRUE(s.video_announced);
    EXPECT_FALSE(s.audio_announced);
    EXPECT_EQ(s.video_frames, 9u);  // the codec configuration is no frame
    EXPECT_EQ(s.audio_frames, 9u);
    EXPECT_EQ(s.key_frames, (std::vector<std::uint32_t>{0, 2000, 4000}));
    EXPECT_EQ(s.key_frame_interval_ms(), 2000u);
    EXPECT_EQ(s.rate_bps(), (9u * 105 + 9u * 52) * 8 * 1000 / 4000);
  }
}

TEST(FlvReader, AudioOnlyUntilTheFirstKeyFrameHasNoInterval) {
  FlvReader reader;
  reader.feed(flv_header() + metadata("displayWidth") + metadata("audiocodecid") + aac(1, 100) + aac(1, 2900));
  const FlvSummary& s = reader.summary();
  EXPECT_TRUE(s.video_announced);
  EXPECT_TRUE(s.audio_announced);
  EXPECT_EQ(s.video_frames, 0u);
  EXPECT_EQ(s.key_frame_interval_ms(), std::nullopt);
}

TEST(FlvReader, BytesThatAreNotFlvStopTheReading) {
  FlvReader reader;
  reader.feed("HTTP/1.1 404 Not Found\r\n\r\n");
  EXPECT_TRUE(reader.broken());
  EXPECT_FALSE(reader.summary().header);
}

TEST(FlvReader, ExtendedTimestampsAndEnhancedRtmpKeyFrames) {
  FlvReader reader;
  // Enhanced RTMP: bit 7 set, frame type in bits 4–6, packet type 1 = coded frames.
  const std::string hevc_key = tag(9, 0x01000000, std::string{static_cast<char>(0x80 | (1 << 4) | 1)} + "hvc1" + "x");
  const std::string hevc_start = tag(9, 0x01000000, std::string{static_cast<char>(0x80 | (1 << 4) | 0)} + "hvc1");
  reader.feed(flv_header() + hevc_start + hevc_key);
  EXPECT_EQ(reader.summary().key_frames, (std::vector<std::uint32_t>{0x01000000}));
  EXPECT_EQ(reader.summary().video_frames, 1u);
}

TEST(StreamPath, IsThePathAfterTheHost) {
  EXPECT_EQ(stream_path_of("rtmp://127.0.0.1:1935/live/event"), "live/event");
  EXPECT_EQ(stream_path_of("rtmp://host/live/event?token=x#y"), "live/event");
  EXPECT_EQ(stream_path_of("rtmp://host"), "");
}

}  // namespace
}  // namespace quorvel
