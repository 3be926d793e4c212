/*
 * Checks how the page's files get from the build into the shells: looking up a request path,
 * decoding the brotli data behind it, and the build tool that writes the table. The lookup and
 * decoder tests work on small tables and streams made here with a real encoder, or on a scripted
 * decoder where a real one cannot be made to misbehave on demand. A further test runs lookup and
 * decoding over the table linked into this binary. The last group starts the embedding tool as a
 * process of its own and judges it by exit code, messages and the file it leaves.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "shell/page_assets.h"
#include "test_support.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// `size` goes in as the buffer's capacity and comes back as the number of bytes written. Without
// the final resize the unused zero bytes would stay behind the stream, and the decoder refuses
// trailing bytes.
std::string brotli(std::string_view plain) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 64;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(PageFiles, LookupOrder) {
  // The table entries only point into these strings, so the strings must outlive every lookup and
  // decode below; a temporary passed to `entry` would leave a dangling pointer.
  static const std::string index = brotli("index"), about = brotli("about"), docs = brotli("docs"),
                           js = brotli("js");
  auto entry = [](const char* path, const std::string& data, std::size_t plain_size) {
    return EmbeddedFile{path, "text/html", reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                        plain_size};
  };
  const EmbeddedFile table[] = {entry("/index.html", index, 5), entry("/about.html", about, 5),
                                entry("/docs/index.html", docs, 4), entry("/assets/a.js", js, 2)};
  // Besides exact paths, a request may leave out ".html" or name a directory that has an
  // index.html. Whatever matches nothing gets the root page, even with a file extension:
  // "/assets/a.js.map" must not match "/assets/a.js" by its beginning.
  struct Case {
    const char* request;
    const char* found;
  } cases[] = {
      {"/assets/a.js", "/assets/a.js"},   {"/about", "/about.html"},       {"/about.html", "/about.html"},
      {"/docs", "/docs/index.html"},      {"/nowhere/x.png", "/index.html"}, {"/", "/index.html"},
      {"/assets/a.js.map", "/index.html"},
  };
  for (const Case& c : cases) {
    const EmbeddedFile* f = find_page_file(table, c.request);
    ASSERT_NE(f, nullptr) << c.request;
    EXPECT_EQ(f->path, c.found) << c.request;
  }
  EXPECT_EQ(decompress(*find_page_file(table, "/docs")).value(), "docs");
  // With no files there is no root page to fall back on, so this is the case where the lookup
  // gives null.
  EXPECT_EQ(find_page_file(std::span<const EmbeddedFile>{}, "/"), nullptr);
}

// The error must name the file's path, so that a damaged entry can be told from the others.
TEST(PageFiles, CorruptDataIsAnError) {
  static const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37};
  EmbeddedFile f{"/x", "text/plain", junk, sizeof junk, 4};
  auto decoded = decompress(f);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().find("/x"), std::string::npos) << decoded.error();
}

// The decoder gives exactly the recorded number of bytes from a complete stream, or an
// error: a stream cut short, one that decodes to more or less, and trailing bytes.
TEST(PageFiles, DecodingChecksTheRecordedSize) {
  std::string plain;
  // The factor and the modulus share no divisor, so the numbers run 0, 7919, 5831 and so on,
  // repeating only after 10007 lines. The text is thus long and varied, with multi-byte characters
  // in each line.
  for (int i = 0; i < 20000; ++i) plain += "Zeile " + std::to_string(i * 7919 % 10007) + " äöü\n";
  const std::string packed = brotli(plain);
  auto bytes = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  auto whole = brotli_decode(bytes(packed), plain.size());
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, plain);

  // The size cases keep the intact stream and shift only the recorded size by one either way; the
  // others keep the size and damage the stream.
  struct Case {
    const char* name;
    std::string packed;
    std::size_t plain_size;
  } cases[] = {
      {"cut_short", packed.substr(0, packed.size() / 2), plain.size()},
      {"decodes_to_more", packed, plain.size() - 1},
      {"decodes_to_less", packed, plain.size() + 1},
      {"trailing_bytes", packed + "xyz", plain.size()},
      {"empty_input", "", plain.size()},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(brotli_decode(bytes(c.packed), c.plain_size)) << c.name;
  }
  // Even an empty text compresses to a stream of at least one byte, so a recorded size of 0 is
  // valid and gives an empty string, not an error. The temporary stream lives until the decode
  // call has returned.
  auto empty = brotli_decode(bytes(brotli("")), 0);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");
}

// The contract both decoders go through, driven by a scripted decoder that behaves as
// Compression's stream can (OK = More, END, ERROR): only a stream that ends with all
// input used at exactly the recorded size passes. The one-shot decoder the Mac used
// before answered only a byte count and took the first two faulty cases.
TEST(PageFiles, StreamContractAcceptsOnlyAnEndedStreamOfTheRecordedSize) {
  // One call of the scripted decoder: the input it uses up, the output it offers, and the status
  // it returns.
  struct Step {
    std::size_t consume;
    std::size_t produce;
    StreamStatus status;
  };
  // The {0, 0, More} steps stand for a decoder that stalls: the loop has to give up there, as one
  // more call runs past the script and fails the test. In "decodes_to_more" the only step offers 7
  // bytes for a size of 6, so the refusal must come without a second call.
  struct Case {
    const char* name;
    std::size_t input;
    std::size_t plain_size;
    std::vector<Step> steps;
    bool accepted;
  } cases[] = {
      {"ends_at_the_size", 10, 6, {{10, 6, StreamStatus::End}}, true},
      {"in_several_steps", 10, 6, {{4, 2, StreamStatus::More}, {6, 4, StreamStatus::End}}, true},
      {"empty_file", 3, 0, {{3, 0, StreamStatus::End}}, true},
      {"cut_short_but_filling_the_size", 10, 6, {{10, 6, StreamStatus::More}, {0, 0, StreamStatus::More}}, false},
      {"garbage_for_size_zero", 3, 0, {{3, 0, StreamStatus::More}, {0, 0, StreamStatus::More}}, false},
      {"ends_short", 10, 6, {{10, 5, StreamStatus::End}}, false},
      {"decodes_to_more", 10, 6, {{5, 7, StreamStatus::More}}, false},
      {"ends_with_input_left", 10, 6, {{8, 6, StreamStatus::End}}, false},
      {"broken", 10, 6, {{2, 1, StreamStatus::Error}}, false},
  };
  for (const Case& c : cases) {
    const std::vector<unsigned char> packed(c.input, 0x5a);
    std::size_t at = 0;
    auto decoded = decode_whole_stream(
        packed, c.plain_size, [&](const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& out_left) {
          if (at == c.steps.size()) {
            ADD_FAILURE() << c.name << ": a step beyond the script";
            return StreamStatus::Error;
          }
          const Step& step = c.steps[at++];
          // Never writes past the room offered, however much the step wants to produce. The
          // pointers and counts are references and move together, as a real stream's do; the
          // caller reads its progress from them.
          const std::size_t produce = std::min(step.produce, out_left);
          std::fill_n(out, produce, static_cast<uint8_t>('x'));
          in += step.consume;
          in_left -= step.consume;
          out += produce;
          out_left -= produce;
          return step.status;
        });
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.name;
    if (decoded) {
      EXPECT_EQ(*decoded, std::string(c.plain_size, 'x')) << c.name;
    }
  }
}

TEST(PageFiles, BuiltPageIsEmbedded) {
  auto files = embedded_page_files();
  ASSERT_FALSE(files.empty()) << "built without the page";
  const EmbeddedFile* index = find_page_file(files, "/index.html");
  ASSERT_NE(index, nullptr);
  auto html = decompress(*index);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<div id="), std::string::npos);
  size_t scripts = 0, styles = 0, svgs = 0;
  for (const auto& f : files) {
    scripts += f.path.starts_with("/assets/") && f.path.ends_with(".js");
    styles += f.path.starts_with("/assets/") && f.path.ends_with(".css");
    // The search for a slash starts behind the leading one, so only files at the top level count:
    // "/a.svg" does, "/assets/a.svg" does not.
    svgs += f.path.ends_with(".svg") && f.path.find('/', 1) == std::string_view::npos;
    if (f.path.starts_with("/assets/")) {
      // Each asset has to be named in index.html itself; one that only a script refers to would
      // fail here.
      EXPECT_NE(html->find(std::string(f.path)), std::string::npos) << "index.html refers to " << f.path;
      // Stored compressed: the script and style sheet shrink to under a third.
      EXPECT_LT(f.size * 3, decompress(f).value().size()) << f.path;
      EXPECT_EQ(decompress(f).value().size(), f.plain_size) << f.path;
    }
  }
  EXPECT_EQ(scripts, 1u);
  EXPECT_EQ(styles, 1u);
  EXPECT_EQ(svgs, 2u);
  EXPECT_EQ(window_icon_rgba().size(), 4096u);
}

// The build step that makes the table: without a built page (no index.html) it fails,
// and leaves no table from an earlier build behind to be linked instead.
struct EmbedCase {
  const char* name;
  std::vector<std::string> files;  // made below the page directory
  // By default the directory exists and the tool must refuse, so a case states only where it
  // differs.
  bool page_dir = true;
  bool embeds = false;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `EmbedCase`. Failures then show the case's name instead of its raw bytes.
void PrintTo(const EmbedCase& c, std::ostream* os) { *os << c.name; }

class EmbedStep : public ::testing::TestWithParam<EmbedCase> {};

TEST_P(EmbedStep, EmbedsABuiltPageAndRefusesAnEmptyOne) {
  const EmbedCase& c = GetParam();
  test::TempDir dir;
  const fs::path page = dir.path() / "dist";
  if (c.page_dir) fs::create_directories(page);
  for (const auto& f : c.files) {
    // This creates the page directory too, so a case without one must list no files.
    fs::create_directories((page / f).parent_path());
    test::write_text(page / f, "<div id=app></div> " + f);
  }
  const fs::path out = dir.path() / "page_files.cpp";
  // The planted file gives the check at the end its meaning: a tool that merely wrote nothing
  // would leave it in place and fail.
  test::write_text(out, "// a table from an earlier build\n");

  auto tool = Process::spawn(QUORVEL_EMBED_FILES, {out.string(), page.string(), QUORVEL_ICON_RGBA},
                             SpawnOptions{Stdio::Null, Stdio::Null, Stdio::Pipe});
  ASSERT_TRUE(tool) << tool.error();
  const int err = tool->take_stderr();
  std::string messages;
  char buffer[4096];
  // Read to the end before waiting: a tool blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(err, buffer, sizeof buffer)) > 0;) messages.append(buffer, static_cast<size_t>(n));
  ::close(err);
  auto status = tool->wait();
  ASSERT_TRUE(status) << status.error();

  if (c.embeds) {
    EXPECT_EQ(status->code, 0) << messages;
    const std::string table = test::read_text(out);
    // A table entry opens with the path below the page directory and a leading slash, as in
    // {"/assets/index-1.js".
    for (const auto& f : c.files) EXPECT_NE(table.find("{\"/" + f + "\""), std::string::npos) << f;
  } else {
    EXPECT_EQ(status->code, 1);
    EXPECT_NE(messages.find("index.html"), std::string::npos) << messages;
    EXPECT_FALSE(fs::exists(out)) << "an older table is left to be linked";
  }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores. An index.html in a subdirectory does not count as a built page.
INSTANTIATE_TEST_SUITE_P(
    Table, EmbedStep,
    ::testing::Values(EmbedCase{"no_page_directory", {}, false},
                      EmbedCase{"empty_page_directory", {}},
                      EmbedCase{"assets_without_index", {"assets/index-1.js", "favicon.svg"}},
                      EmbedCase{"index_in_a_subdirectory_only", {"docs/index.html"}},
                      EmbedCase{"built_page", {"index.html", "assets/index-1.js"}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
