// ffmpeg's lines that name a failing link, as Debian's ffmpeg writes them.
#include <gtest/gtest.h>

#include "bridge/ffmpeg_lines.h"

namespace quorvel {
namespace {

const std::string kLocal = "rtmp://127.0.0.1:1935/live/event";
const std::string kIngest = "rtmp://203.0.113.9:1935/live/abc?token=x";

struct Line {
  const char* name;
  std::string line;
  std::string local = kLocal;
  std::string ingest = kIngest;
  std::optional<FfmpegLineFault> fault;
};
void PrintTo(const Line& c, std::ostream* os) { *os << c.name; }

class ClassifyFfmpegLine : public ::testing::TestWithParam<Line> {};

TEST_P(ClassifyFfmpegLine, NamesTheFaultAndItsSide) {
  const Line& c = GetParam();
  EXPECT_EQ(classify_ffmpeg_line(c.line, c.local, c.ingest), c.fault);
}

using F = FfmpegFault;
using S = FfmpegSide;

INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyFfmpegLine,
    ::testing::Values(
        Line{.name = "no_such_stream", .line = "[rtmp @ 0x5581] Server error: No such stream", .fault = {{F::NoSuchStream, S::Local}}},
        Line{.name = "already_publishing", .line = "[rtmp @ 0x5581] Server error: Already publishing",
             .fault = {{F::AlreadyPublishing, S::Ingest}}},
        Line{.name = "tcp_refused_ingest", .line = "[tcp @ 0x55a4] Connection to tcp://203.0.113.9:1935?tcp_nodelay=0 failed: Connection refused",
             .fault = {{F::Refused, S::Ingest}}},
        Line{.name = "url_refused_local", .line = "rtmp://127.0.0.1:1935/live/event: Connection refused", .fault = {{F::Refused, S::Local}}},
        // A local URL without a port names the default one.
        Line{.name = "default_port", .line = "[tcp @ 0x1] Connection to tcp://127.0.0.1:1935?tcp_nodelay=0 failed: Connection refused",
             .local = "rtmp://127.0.0.1/live/event", .fault = {{F::Refused, S::Local}}},
        Line{.name = "not_permitted_local", .line = "rtmp://127.0.0.1:1935/live/event: Operation not permitted",
             .fault = {{F::NotPermitted, S::Local}}},
        Line{.name = "io_error_ingest", .line = "rtmp://203.0.113.9:1935/live/abc: Input/output error", .fault = {{F::IoError, S::Ingest}}},
        Line{.name = "timed_out_ingest", .line = "[tcp @ 0x1] Connection to tcp://203.0.113.9:1935?tcp_nodelay=0 failed: Connection timed out",
             .fault = {{F::TimedOut, S::Ingest}}},
        // The ingest on the same server as the local stream: the URL tells them apart.
        Line{.name = "same_server_ingest", .line = "rtmp://127.0.0.1:1935/remote/key: Input/output error",
             .ingest = "rtmp://127.0.0.1:1935/remote/key", .fault = {{F::IoError, S::Ingest}}},
        Line{.name = "same_server_local", .line = "rtmp://127.0.0.1:1935/live/event: Input/output error",
             .ingest = "rtmp://127.0.0.1:1935/remote/key", .fault = {{F::IoError, S::Local}}},
        Line{.name = "same_server_tcp", .line = "[tcp @ 0x1] Connection to tcp://127.0.0.1:1935?tcp_nodelay=0 failed: Connection refused",
             .ingest = "rtmp://127.0.0.1:1935/remote/key", .fault = {{F::Refused, S::Unknown}}},
        // One port the other's prefix: whole addresses only.
        Line{.name = "port_prefix", .line = "[tcp @ 0x1] Connection to tcp://127.0.0.1:19350?tcp_nodelay=0 failed: Connection refused",
             .local = "rtmp://127.0.0.1:1935/live/event", .ingest = "rtmp://127.0.0.1:19350/live/x",
             .fault = {{F::Refused, S::Ingest}}},
        // ffmpeg 7.1 names the input and the output by number.
        Line{.name = "ffmpeg7_input", .line = "[in#0/flv @ 0x559122cb7e40] Error during demuxing: Input/output error",
             .fault = {{F::IoError, S::Local}}},
        Line{.name = "ffmpeg7_output", .line = "[out#0/flv @ 0x55c48165c140] Task finished with error code: -110 (Connection timed out)",
             .fault = {{F::TimedOut, S::Ingest}}},
        Line{.name = "no_address", .line = "av_interleaved_write_frame(): Input/output error", .fault = {{F::IoError, S::Unknown}}},
        Line{.name = "other_warning", .line = "[flv @ 0x1] Non-monotonous DTS in output stream 0:1", .fault = std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalStreamPath, IsThePathWithoutQueryOrLeadingSlash) {
  EXPECT_EQ(local_stream_path("rtmp://127.0.0.1:1935/live/event"), "live/event");
  EXPECT_EQ(local_stream_path("rtmp://localhost/live/event?x=1"), "live/event");
  EXPECT_EQ(local_stream_path("rtmp://localhost"), "");
  EXPECT_EQ(local_stream_path("live/event"), "");
}

TEST(ExplainFfmpegLine, NamesTheLinkInGerman) {
  EXPECT_EQ(explain({F::NoSuchStream, S::Local}, "live/event"),
            "ffmpeg meldet: OBS sendet nicht an live/event (der lokale Server kennt diesen Stream nicht)");
  EXPECT_EQ(explain({F::Refused, S::Ingest}, "live/event"), "ffmpeg meldet: Ingest nicht erreichbar (Verbindung abgelehnt)");
  EXPECT_EQ(explain({F::Refused, S::Local}, "live/event"),
            "ffmpeg meldet: lokaler RTMP-Server nicht erreichbar (Verbindung abgelehnt)");
  EXPECT_EQ(explain({F::IoError, S::Unknown}, "live/event"), "ffmpeg meldet: Ein-/Ausgabefehler einer Verbindung");
}

}  // namespace
}  // namespace quorvel
