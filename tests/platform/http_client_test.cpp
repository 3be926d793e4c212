/*
 * Drives HttpClient over loopback and checks three things: the request that went out, the answer
 * that came back and the text of a failure. A test typically scripts answers into a
 * DashboardDouble, sends through a client and then reads from the double what it received;
 * RawServer takes over where the answer must be broken at byte level or the connection reset.
 * Results have two layers: an outer error means no usable response, while a body that could not be
 * read leaves the status available and puts the error into the body. Servers have to stay alive
 * until the request has returned, which the table of failure texts arranges through shared
 * pointers.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dashboard_double.h"
#include "platform/http.h"
#include "media.h"
#include "json_lines_child.h"
#include "test_support.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::DashboardDouble;

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one. The options are taken as they are; an unusable ca_file shows up in
// send and not here.
std::unique_ptr<HttpClient> make_client(std::chrono::milliseconds timeout = 10s,
                                        size_t max_body = HttpClient::kDefaultMaxBody,
                                        std::optional<std::string> ca_file = std::nullopt) {
  auto client = HttpClient::create(HttpClientOptions{timeout, max_body, std::move(ca_file)});
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// The body is nullopt, which is different from an empty string: the request has no body at all.
HttpRequest get(std::string url, std::vector<HttpHeader> headers = {}) {
  return HttpRequest{"GET", std::move(url), std::move(headers), std::nullopt};
}

// --- pure helpers -------------------------------------------------------------------

TEST(StatusText, StandardPhraseOrUnknown) {
  // 299 and 599 lie inside valid status classes but have no standard phrase, so the text depends
  // on the exact code and not on its first digit.
  const std::vector<std::pair<long, std::string>> cases = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text) << code;
}

TEST(JoinUrl, DropsEveryTrailingSlashOfTheBase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://d.example", "https://d.example/api/status"},
      {"https://d.example/", "https://d.example/api/status"},
      {"https://d.example//", "https://d.example/api/status"},
      {"https://d.example/base/", "https://d.example/base/api/status"},
      {"", "/api/status"},
      {"///", "/api/status"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(join_url(base, "/api/status"), url) << base;
}

TEST(HeaderValue, RefusesLineBreaksNulAndControls) {
  // A line break inside a value would end the header line and turn the rest into a header of its
  // own. Tab and bytes from 0x80 up are allowed, as in the UTF-8 pair \xc3\xbc. The value with the
  // NUL needs its explicit length, since a plain literal would stop at "a".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"abc-123_XYZ", true},
      {"a b\tc", true},
      {"admin_pin=%20%3B\xc3\xbc", true},
      {"tok\r\nX-Injected: 1", false},
      {"tok\n", false},
      {"tok\r", false},
      {std::string("a\0b", 3), false},
      {"\x01", false},
      {"\x7f", false},
  };
  for (const auto& [value, ok] : cases) EXPECT_EQ(is_valid_header_value(value), ok) << value;
  EXPECT_TRUE(is_valid_header_name("X-Bridge-Token"));
  // A name is stricter than a value: a space or a colon is refused, and so is the empty string,
  // which is fine as a value.
  EXPECT_FALSE(is_valid_header_name("X Bridge"));
  EXPECT_FALSE(is_valid_header_name("X:Y"));
  EXPECT_FALSE(is_valid_header_name(""));
}


// libcurl's messages for a certificate of another name over its versions, and its
// OpenSSL verification codes; libcurl 8 leaves that code 0 as it checks the name itself.
TEST(CertificateProblem, TellsAnotherNameInEveryLibcurlWording) {
  const std::string_view other = "gilt nicht für diesen Namen";
  const std::string_view vague = "ungültig oder nicht vertrauenswürdig";
  // Each row holds the verification code, libcurl's message and the reason expected. Codes 62, 10
  // and 19 come with a specific reason; with code 0 the text has to decide, and one that does not
  // speak of a name mismatch, even an empty one, gives the vague reason.
  const std::vector<std::tuple<long, std::string_view, std::string_view>> cases = {
      // 7.88 (Debian 12)
      {0, "SSL: no alternative certificate subject name matches target host name 'localhost'", other},
      {0, "SSL: certificate subject name 'other.example' does not match target host name 'localhost'", other},
      // 8.6
      {0, "SSL: no alternative certificate subject name matches target ip address '127.0.0.1'", other},
      // 8.7 to 8.14 (Debian 13)
      {0, "SSL: no alternative certificate subject name matches target ipv4 address '127.0.0.1'", other},
      {0, "SSL: no alternative certificate subject name matches target ipv6 address '::1'", other},
      {0, "SSL: no alternative certificate subject name matches target hostname 'localhost'", other},
      {0, "SSL: certificate subject name 'other.example' does not match target hostname 'localhost'", other},
      // later releases
      {0, "SSL: no alternative certificate subject name matches target IPv4 address '127.0.0.1'", other},
      {0, "SSL: no alternative certificate subject name matches target IPv6 address '::1'", other},
      // GnuTLS and wolfSSL builds
      {0, "SSL: certificate subject name (other.example) does not match target hostname 'localhost'", other},
      {0, " subject alt name(s) or common name do not match \"localhost\"", other},
      // OpenSSL's own name check, whatever the text
      {62, "SSL certificate problem: Hostname mismatch", other},
      {10, "SSL certificate problem: certificate has expired", "abgelaufen"},
      {19, "SSL certificate problem: self-signed certificate in certificate chain", "selbst signiert"},
      {0, "SSL certificate problem: unable to get local issuer certificate", vague},
      {0, "", vague},
  };
  for (const auto& [code, detail, reason] : cases) {
    EXPECT_EQ(certificate_problem(code, detail), reason) << code << " " << detail;
  }
}
// --- requests over loopback ---------------------------------------------------------

TEST(HttpClient, SendsAcceptNoUserAgentAndTheGivenHeaders) {
  DashboardDouble dash;
  dash.script("/api/x", Answer{.status = 200, .body = "hallo"});
  auto client = make_client();

  // The third field marks a header as a credential, which the redirect tests below show being
  // dropped at another origin. X-Other is an ordinary header.
  auto res = client->send(get(dash.base_url() + "/api/x",
                              {{"X-Bridge-Token", "", true}, {"X-Other", "v 1", false}}));

  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.value(), "hallo");
  auto got = dash.requests("/api/x");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].header("Accept"), "*/*");
  EXPECT_EQ(got[0].header_count("User-Agent"), 0u);
  EXPECT_EQ(got[0].header("X-Other"), "v 1");
  EXPECT_EQ(got[0].body, "");
}

TEST(HttpClient, SendsAnEmptyHeaderValueAsAnEmptyHeader) {
  // Keeps the request head as raw bytes, which is needed to tell an empty header from an absent
  // one and to see its exact spelling.
  test::RawRequestCapture raw(204, "");
  auto client = make_client();
  auto res = client->send(get(raw.base_url() + "/raw", {{"X-Bridge-Token", "", true}}));
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->status, 204);
  // The line breaks on both sides pin the whole line, so no value and no trailing space can hide
  // in it. libcurl reads "Name:" without a value as an order to leave the header out, so an empty
  // one has to be handed over in a special form.
  EXPECT_NE(raw.head().find("\r\nX-Bridge-Token:\r\n"), std::string::npos) << raw.head();
  EXPECT_NE(raw.head().find("\r\nAccept: */*\r\n"), std::string::npos) << raw.head();
  EXPECT_EQ(raw.head().find("User-Agent"), std::string::npos) << raw.head();
}

TEST(HttpClient, PostsTheBodyWithOnlyTheGivenContentType) {
  DashboardDouble dash;
  dash.script("/p", Answer{.status = 201, .body = "ok"});
  auto client = make_client();

  // The two requests differ in body and type. For a POST with a body libcurl adds a form content
  // type by itself unless told otherwise, which is what the second request looks for.
  HttpRequest with_type{"POST", dash.base_url() + "/p", {{"Content-Type", "application/json"}}, "{}"};
  HttpRequest without_type{"POST", dash.base_url() + "/p", {}, "raw"};
  ASSERT_TRUE(client->send(with_type).has_value());
  ASSERT_TRUE(client->send(without_type).has_value());

  auto got = dash.requests("/p");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, "{}");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // With an Expect header the client would hold the body back and wait for an interim answer
  // first.
  EXPECT_EQ(got[0].header_count("Expect"), 0u);
  EXPECT_EQ(got[1].body, "raw");
  EXPECT_EQ(got[1].header_count("Content-Type"), 0u) << "no form type slipped in";
}

TEST(HttpClient, ReusesItsConnectionBetweenRequests) {
  DashboardDouble dash;
  dash.script("/a", Answer{.body = "1"});
  auto client = make_client();
  ASSERT_TRUE(client->send(get(dash.base_url() + "/a")).has_value());
  ASSERT_TRUE(client->send(get(dash.base_url() + "/a")).has_value());
  auto got = dash.requests("/a");
  ASSERT_EQ(got.size(), 2u);
  // The double sees the client's source port. A second TCP connection would normally come from
  // another port, so equal ports mean that the first one was kept open and used again.
  EXPECT_EQ(got[0].remote_port, got[1].remote_port);
}

TEST(HttpClient, ReportsAnErrorStatusWithItsBody) {
  DashboardDouble dash;
  dash.script("/gone", Answer{.status = 503, .body = "busy", .content_type = "text/plain"});
  auto client = make_client();
  auto res = client->send(get(dash.base_url() + "/gone"));
  ASSERT_TRUE(res.has_value());
  // An error status is still a complete answer: the outer result holds a value, and the caller has
  // to look at the status.
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body.value(), "busy");
}

TEST(HttpClient, UnusableHeaderOrUrlFailsBeforeAnythingIsSent) {
  DashboardDouble dash;
  auto client = make_client();
  // The first three requests have an unusable header, the others an unusable URL. Where an address
  // is given it is that of the double, so a request sent in spite of the fault would arrive there
  // and be seen in the check after the loop.
  const std::vector<HttpRequest> cases = {
      get(dash.base_url() + "/a", {{"X-Bridge-Token", "tok\r\nX-Injected: 1", true}}),
      get(dash.base_url() + "/a", {{"Cookie", std::string("a\0b", 3), true}}),
      get(dash.base_url() + "/a", {{"Bad Name", "v"}}),
      get(""),
      get("not a url"),
      get(dash.base_url() + "/a\r\nX-Injected: 1"),
      get(dash.base_url() + "/a b"),
      get("ftp://127.0.0.1:" + std::to_string(dash.port()) + "/a"),
  };
  for (const auto& request : cases) {
    auto res = client->send(request);
    ASSERT_FALSE(res.has_value()) << request.url;
    EXPECT_FALSE(res.error().empty());
  }
  // Without a path argument the double returns what it got on every path.
  EXPECT_TRUE(dash.requests().empty());
}

TEST(HttpClient, HeaderErrorDoesNotShowTheValue) {
  auto client = make_client();
  // The newline at the end makes the value invalid, so the failure comes from the header check
  // before any connection to port 1 is tried. The message may name the header but must not quote
  // the value.
  auto res = client->send(get("http://127.0.0.1:1/", {{"X-Bridge-Token", "geheim\n", true}}));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().find("geheim"), std::string::npos) << res.error();
}

TEST(HttpClient, RefusedConnectionIsNoResponse) {
  auto client = make_client();
  // The port has no listener, so the kernel refuses the connection at once and the time-out plays
  // no part.
  auto res = client->send(get("http://127.0.0.1:" + std::to_string(test::free_port()) + "/"));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().starts_with("Verbindung zu http://127.0.0.1:")) << res.error();
}

// A loopback server that answers every connection with the same raw bytes and closes:
// the broken answers a dashboard or a proxy in between can give. With `reset`, it
// answers nothing and closes with SO_LINGER 0, which sends RST instead of FIN, as a
// crashed or hostile peer would.
class RawServer {
 public:
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns. If that setup fails, the test is marked as failed and no thread exists, which the
  // destructor allows for.
  explicit RawServer(std::string answer, bool reset = false) : answer_(std::move(answer)), reset_(reset) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in the zeroed address is 0, which lets the kernel pick a free one; getsockname then
    // writes the chosen port back into the same struct.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // Connections are served one after another on this thread, and each is closed before the
      // next is accepted, so no client gets a second answer on the same connection.
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // closed by the destructor
        // The whole head first: a reset then meets a client waiting for the answer.
        std::string request;
        char buffer[4096];
        // An end of input or an error also leaves this loop. The connection then still goes
        // through the answer or the reset below, even without a complete head.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
        }
        if (reset_) {
          // The first field turns lingering on and the second sets its time to 0 seconds; together
          // they make the close below discard the connection with an RST.
          const linger abort{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } else {
          (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
          ::shutdown(c, SHUT_RDWR);
        }
        ::close(c);
      }
    });
  }
  // The order matters: shutdown wakes the thread blocked in accept4, which closing the descriptor
  // alone does not do on Linux. The accept then fails, the loop returns, and the join can finish.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread uses this object's members, so they must not go away before it has ended. It is
    // not joinable when the constructor gave up early.
    if (thread_.joinable()) thread_.join();
  }
  // The thread holds a pointer to this object, so it must stay where it is. Deleting the copy
  // operations also keeps the compiler from generating moves.
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  // Scheme, address and port without a path, the form in which the failure texts name a server.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return origin() + "/api/instance-info"; }

 private:
  std::string answer_;
  bool reset_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct NoAnswerCase {
  const char* name;
  std::string answer;  // raw bytes; the connection closes after them
  const char* says;    // part of the error text
};
void PrintTo(const NoAnswerCase& c, std::ostream* os) { *os << c.name; }

class NoAnswer : public ::testing::TestWithParam<NoAnswerCase> {};

// The error is the text after "Verbindung fehlgeschlagen: " or "Dashboard-Verbindung: ":
// it must always say what went wrong.
TEST_P(NoAnswer, AlwaysSaysWhatFailed) {
  // An empty answer means that the server reads the request and closes in the ordinary way without
  // a byte, which libcurl reports as an empty reply.
  RawServer server(GetParam().answer);
  auto client = make_client(5s);
  auto res = client->send(get(server.url()));
  ASSERT_FALSE(res.has_value()) << "status " << res->status;
  EXPECT_NE(res.error().find(GetParam().says), std::string::npos) << res.error();
}

// The head that is cut off lacks its closing blank line, so the five announced bytes could not
// even begin. A 100 status is an interim answer and does not count as a reply. A first line that
// is not HTTP is treated as HTTP/0.9, which libcurl refuses.
INSTANTIATE_TEST_SUITE_P(
    Table, NoAnswer,
    ::testing::Values(
        NoAnswerCase{"closed_at_once", "", "Empty reply"},
        NoAnswerCase{"head_cut_off", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",
                     "transfer closed"},
        NoAnswerCase{"only_an_interim_answer", "HTTP/1.1 100 Continue\r\n\r\n", "Empty reply"},
        NoAnswerCase{"not_http", "SSH-2.0-OpenSSH_9.2\r\n", "HTTP/0.9"},
        // libcurl counts this as a finished transfer and has no text for it.
        NoAnswerCase{"status_line_only", "HTTP/1.1 200 OK\r\n", "Kopfzeilen"}),
    [](const auto& info) { return std::string(info.param.name); });

// libcurl refuses a string option longer than 8 000 000 bytes. Left unchecked, the
// request would run anyway: as a GET instead of the method asked for, or without the
// trust anchors it was given.
// The table names the option that gets the over-long value; the value is built in the
// test: three 8 MB strings built and copied at registration cost every test process of
// this file 0.7 s of start-up.
enum class TooLong { Method, MethodWithBody, TrustAnchors };
// `option` is the libcurl option name as it appears in the error text. A method without and with a
// body must both fail on the same option, CUSTOMREQUEST, although the request is set up
// differently.
struct RefusedOptionCase {
  const char* name;
  TooLong field;
  const char* option;
};
void PrintTo(const RefusedOptionCase& c, std::ostream* os) { *os << c.name; }

class RefusedOption : public ::testing::TestWithParam<RefusedOptionCase> {};

TEST_P(RefusedOption, FailsTheRequestBeforeAnythingIsSent) {
  const RefusedOptionCase& c = GetParam();
  // One byte over the limit of 8 000 000, so the smallest length that is refused.
  const std::string too_long(8'000'001, 'X');
  DashboardDouble dash;
  HttpRequest request;
  request.url = dash.base_url() + "/a";
  std::optional<std::string> ca_file;
  switch (c.field) {
    case TooLong::Method: request.method = too_long; break;
    case TooLong::MethodWithBody: request.method = too_long; request.body = "{}"; break;
    case TooLong::TrustAnchors: ca_file = "/" + too_long; break;
  }
  // Creating the client succeeds even with the over-long path; the refusal appears when the
  // options are applied for a request, which is why the error is expected from send.
  auto client = make_client(10s, HttpClient::kDefaultMaxBody, ca_file);

  auto res = client->send(request);

  ASSERT_FALSE(res.has_value()) << "status " << res->status;
  // The second part is fetched from libcurl itself, so the test does not depend on the wording of
  // one release. For a method the text begins "HTTP-Option CUSTOMREQUEST nicht gesetzt: ".
  EXPECT_EQ(res.error(), fmt::format("HTTP-Option {} nicht gesetzt: {}", c.option,
                                     curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT)));
  EXPECT_TRUE(dash.requests().empty());
  // The refused option leaves nothing behind: the next request on the client works.
  if (!ca_file) {
    auto next = client->send(get(dash.base_url() + "/a"));
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(dash.requests("/a").size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedOption,
    ::testing::Values(RefusedOptionCase{"method", TooLong::Method, "CUSTOMREQUEST"},
                      RefusedOptionCase{"method_with_body", TooLong::MethodWithBody, "CUSTOMREQUEST"},
                      RefusedOptionCase{"trust_anchors", TooLong::TrustAnchors, "CAINFO"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- redirects ------------------------------------------------------------------------

struct RedirectCase {
  const char* name;
  int status;
  const char* method;
  // When set, the target is a second double on another port of the same host: the port alone is
  // enough to make it another origin.
  bool cross_origin;
  const char* method_after;
  // Covers Content-Type as well, since a type without a body to describe must not be sent on.
  bool body_after;
  // Concerns the Cookie header, which is flagged as a credential. X-Plain has to arrive in all
  // cases.
  bool credential_after;
};

class Redirect : public ::testing::TestWithParam<RedirectCase> {};

// Each case sends a body and three headers to /from and compares what reaches /to. For example, a
// 303 on the same origin turns POST into GET and loses "{}" and its Content-Type, but keeps the
// cookie; a 307 to the other origin keeps POST and "{}" and loses just the cookie.
TEST_P(Redirect, FollowsWithTheRightMethodAndCredentials) {
  const RedirectCase& c = GetParam();
  DashboardDouble origin;
  DashboardDouble other;
  // Both doubles run in every case; the reference picks the one that receives the second request,
  // so the checks below are the same for either.
  DashboardDouble& target = c.cross_origin ? other : origin;
  origin.script("/from", Answer{.status = c.status, .location = target.base_url() + "/to"});
  target.script("/to", Answer{.status = 200, .body = "angekommen"});
  auto client = make_client();

  HttpRequest request{c.method,
                      origin.base_url() + "/from",
                      {{"Cookie", "admin_pin=1234", true},
                       {"X-Plain", "bleibt", false},
                       {"Content-Type", "application/json", false}},
                      std::string("{}")};
  auto res = client->send(request);

  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.value(), "angekommen");
  auto got = target.requests("/to");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, c.method_after);
  EXPECT_EQ(got[0].body, c.body_after ? "{}" : "");
  EXPECT_EQ(got[0].header_count("Content-Type"), c.body_after ? 1u : 0u);
  EXPECT_EQ(got[0].header("X-Plain"), "bleibt");
  if (c.credential_after) {
    EXPECT_EQ(got[0].header("Cookie"), "admin_pin=1234");
  } else {
    EXPECT_EQ(got[0].header_count("Cookie"), 0u);
  }
}

// 307 and 308 keep method and body. 303 turns POST into GET. 301 and 302 do so for POST too, while
// a PUT stays a PUT with its body, so the method has to be looked at and not the status alone.
INSTANTIATE_TEST_SUITE_P(
    Table, Redirect,
    ::testing::Values(
        RedirectCase{"same_origin_307_keeps_all", 307, "POST", false, "POST", true, true},
        RedirectCase{"same_origin_308_keeps_all", 308, "POST", false, "POST", true, true},
        RedirectCase{"same_origin_303_becomes_get", 303, "POST", false, "GET", false, true},
        RedirectCase{"post_302_becomes_get", 302, "POST", false, "GET", false, true},
        RedirectCase{"post_301_becomes_get", 301, "POST", false, "GET", false, true},
        RedirectCase{"put_302_keeps_method", 302, "PUT", false, "PUT", true, true},
        RedirectCase{"cross_origin_drops_credential", 307, "POST", true, "POST", true, false},
        RedirectCase{"cross_origin_303", 303, "POST", true, "GET", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The chain runs origin, other, origin. The last hop is back where the token was meant for, but
// the request was steered there by another origin, so a header once dropped stays dropped for the
// rest of the chain.
TEST(HttpClient, CredentialStaysDroppedWhenTheChainComesBack) {
  DashboardDouble origin;
  DashboardDouble other;
  origin.script("/a", Answer{.status = 302, .location = other.base_url() + "/b"});
  other.script("/b", Answer{.status = 302, .location = origin.base_url() + "/c"});
  origin.script("/c", Answer{.body = "ende"});
  auto client = make_client();

  auto res = client->send(get(origin.base_url() + "/a", {{"X-Bridge-Token", "tok", true}}));

  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(origin.requests("/a").at(0).header("X-Bridge-Token"), "tok");
  EXPECT_EQ(other.requests("/b").at(0).header_count("X-Bridge-Token"), 0u);
  EXPECT_EQ(origin.requests("/c").at(0).header_count("X-Bridge-Token"), 0u);
}

// A location without scheme and host is resolved against the URL that sent it. The origin is
// unchanged, so the token goes along.
TEST(HttpClient, RelativeLocationStaysOnTheOrigin) {
  DashboardDouble dash;
  dash.script("/a", Answer{.status = 302, .location = "/b"});
  dash.script("/b", Answer{.body = "b"});
  auto client = make_client();
  auto res = client->send(get(dash.base_url() + "/a", {{"X-Bridge-Token", "tok", true}}));
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->body.value(), "b");
  EXPECT_EQ(dash.requests("/b").at(0).header("X-Bridge-Token"), "tok");
}

TEST(HttpClient, FollowsTenRedirectsButNotEleven) {
  for (int hops : {10, 11}) {
    DashboardDouble dash;
    // The answers are served in order. With 10 hops, ten redirects are followed and the eleventh
    // request gets "fertig". With 11, the eleventh request is answered with one more redirect,
    // which is not followed, so the double has seen 11 requests in both cases.
    std::vector<Answer> answers(static_cast<size_t>(hops), Answer{.status = 302, .location = "/loop"});
    answers.push_back(Answer{.body = "fertig"});
    dash.script("/loop", answers);
    auto client = make_client();
    auto res = client->send(get(dash.base_url() + "/loop"));
    if (hops == 10) {
      ASSERT_TRUE(res.has_value()) << res.error();
      EXPECT_EQ(res->body.value(), "fertig");
    } else {
      EXPECT_FALSE(res.has_value());
      EXPECT_EQ(dash.requests("/loop").size(), 11u);
    }
  }
}

TEST(HttpClient, RedirectToAnotherSchemeIsRefused) {
  DashboardDouble dash;
  // A server must not be able to point the client at local files. The error has to name the
  // refused scheme.
  dash.script("/a", Answer{.status = 302, .location = "file:///etc/passwd"});
  auto client = make_client();
  auto res = client->send(get(dash.base_url() + "/a"));
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().find("file"), std::string::npos) << res.error();
}

// With no target to go to, the 302 is handed to the caller with its body and is not turned into an
// error.
TEST(HttpClient, ARedirectWithoutLocationIsTheAnswer) {
  DashboardDouble dash;
  dash.script("/a", Answer{.status = 302, .body = "kein Ziel"});
  auto client = make_client();
  auto res = client->send(get(dash.base_url() + "/a"));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->body.value(), "kein Ziel");
}

// --- bodies ---------------------------------------------------------------------------

struct BodyCase {
  const char* name;
  Answer answer;
  // The largest body accepted, in bytes; a body of exactly this size is still read.
  size_t max_body;
  bool readable;
};

class Body : public ::testing::TestWithParam<BodyCase> {};

// The outer result must hold a value in every case, because the head arrived, and the status must
// be right even if the body is too long or cut short. The caller can then still act on a 500 whose
// page was too large.
TEST_P(Body, IsReadWholeOrReportedUnreadable) {
  const BodyCase& c = GetParam();
  DashboardDouble dash;
  dash.script("/b", c.answer);
  auto client = make_client(10s, c.max_body);

  auto res = client->send(get(dash.base_url() + "/b"));

  ASSERT_TRUE(res.has_value()) << "the head arrived: " << res.error();
  EXPECT_EQ(res->status, c.answer.status);
  if (c.readable) {
    ASSERT_TRUE(res->body.has_value()) << res->body.error();
    EXPECT_EQ(*res->body, c.answer.body);
  } else {
    EXPECT_FALSE(res->body.has_value());
  }
}

// Twice the bound of 1000 and half the bound of 4000, so the same body serves on both sides.
const std::string k2000(2000, 'x');

// An announced length of 2000 is over the bound before any body byte is read. Chunked, the size is
// not known beforehand: pieces of 300 reach 900 after three and pass 1000 with the fourth. In the
// two cut cases the bound of 8000 is far away, so the early end is what makes the body unreadable.
INSTANTIATE_TEST_SUITE_P(
    Table, Body,
    ::testing::Values(
        BodyCase{"exactly_the_bound", Answer{.body = std::string(1000, 'x')}, 1000, true},
        BodyCase{"announced_over_the_bound", Answer{.body = k2000}, 1000, false},
        BodyCase{"chunked_over_the_bound", Answer{.body = k2000, .drip_bytes = 300, .chunked = true},
                 1000, false},
        BodyCase{"chunked_within_the_bound", Answer{.body = k2000, .drip_bytes = 300, .chunked = true},
                 4000, true},
        BodyCase{"error_status_over_the_bound", Answer{.status = 500, .body = k2000}, 1000, false},
        BodyCase{"cut_short", Answer{.body = k2000, .cut_after = 500}, 8000, false},
        BodyCase{"chunked_cut_short", Answer{.body = k2000, .drip_bytes = 300, .cut_after = 900,
                                             .chunked = true},
                 8000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A parser that reads past the end relies on the spare capacity, whether the length was
// announced (the buffer is sized by it) or not (chunked: the body has grown piece by piece).
TEST(HttpClient, BodyKeepsTheSpareCapacityAskedFor) {
  struct Case {
    const char* name;
    Answer answer;
  };
  // Sent chunked in pieces of 30 000, this takes four, so the buffer has to grow several times and
  // the spare room must still be there after the last.
  const std::string body(100'000, 'j');
  const Case cases[] = {
      {"announced", Answer{.body = body}},
      {"chunked", Answer{.body = body, .drip_bytes = 30'000, .chunked = true}},
      {"empty", Answer{.body = ""}},
  };
  for (const Case& c : cases) {
    DashboardDouble dash;
    dash.script("/b", c.answer);
    HttpClientOptions options{10s, HttpClient::kDefaultMaxBody, std::nullopt};
    // Room in bytes to be reserved behind the body, on top of its length.
    options.body_spare = 64;
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client.has_value());
    auto res = (*client)->send(get(dash.base_url() + "/b"));
    ASSERT_TRUE(res.has_value() && res->body.has_value()) << c.name;
    EXPECT_EQ(*res->body, c.answer.body) << c.name;
    // Holds for the empty body too: its capacity must be at least 64, more than an empty
    // std::string has by itself in the common libraries, so the reserve cannot be skipped when
    // there is nothing to read.
    EXPECT_GE(res->body->capacity(), res->body->size() + 64) << c.name;
  }
}

// --- time-out and cancellation --------------------------------------------------------

TEST(HttpClient, ServerThatNeverAnswersTimesOut) {
  DashboardDouble dash;
  dash.script("/slow", Answer{.delay = 60s});
  auto client = make_client(300ms);
  // No head arrives within the 300 ms, so there is no status to report and the failure is in the
  // outer result.
  auto res = client->send(get(dash.base_url() + "/slow"));
  ASSERT_FALSE(res.has_value());
  EXPECT_FALSE(res.error().empty());
}

TEST(HttpClient, TimeOutCoversTheBody) {
  DashboardDouble dash;
  // The head comes at once; the whole body would take five seconds.
  dash.script("/drip", Answer{.body = "0123456789", .drip_bytes = 1, .drip_pause = 500ms});
  // Ten bytes at 500 ms apart need about five seconds, so the limit of 1.5 s strikes in the middle
  // of the body. The limit covers the whole transfer and not the gap between bytes, which is
  // shorter. As the head is there, the status stays and the body carries the error.
  auto client = make_client(1500ms);
  auto res = client->send(get(dash.base_url() + "/drip"));
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->body.has_value());
}

TEST(HttpClient, StopCancelsARequestInFlight) {
  DashboardDouble dash;
  dash.script("/slow", Answer{.delay = 60s});
  auto client = make_client(120s);
  StopSource stop;
  // A starting value that is neither a success nor the expected text, so a worker that never
  // stored its result could not pass for a cancelled request.
  std::expected<HttpResponse, std::string> res = std::unexpected("not run");
  std::thread worker([&] { res = client->send(get(dash.base_url() + "/slow"), stop.get_token()); });
  // Waits until the double has the request. Stopping earlier could hit the client before it sends,
  // which is the case of the next test.
  ASSERT_TRUE(dash.wait_for_requests("/slow", 1));
  stop.request_stop();
  worker.join();  // returns long before the 60 s delay or the 120 s time-out
  ASSERT_FALSE(res.has_value());
  // Cancellation has a text of its own, so it can be told apart from a time-out.
  EXPECT_EQ(res.error(), "Abgebrochen");
}

// The token is already stopped when send is called, so the request has to end before it reaches
// the double.
TEST(HttpClient, AlreadyStoppedSendsNothing) {
  DashboardDouble dash;
  auto client = make_client();
  StopSource stop;
  stop.request_stop();
  auto res = client->send(get(dash.base_url() + "/a"), stop.get_token());
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(dash.requests().empty());
}

// --- German failure texts -------------------------------------------------------------

// What a failure case sets up: the URL to ask, the exact text expected, and whatever
// must stay alive while the request runs.
struct FailureScene {
  // The origin without a path; the test itself appends /api/instance-info, so a double must script
  // that path.
  std::string url;
  // Compared as a whole and not searched for, so a change in the wording or in the origin named
  // fails the case.
  std::string says;
  std::chrono::milliseconds timeout = 10s;
  // Holds servers of different types in one list: a shared_ptr<void> still destroys the object by
  // its real type. Without it they would be gone as soon as the case's function returned.
  std::vector<std::shared_ptr<void>> keep;
  // Asked first on the same client, their outcome ignored: what an earlier failure
  // leaves in the handle must not word this one.
  std::vector<std::string> before = {};
};

struct FailureCase {
  const char* name;
  // Runs inside the test and not when the table is registered, so the servers, ports and
  // certificates are created for the one case that runs. The directory belongs to that test and
  // outlives the request.
  std::function<FailureScene(const std::filesystem::path& dir)> make;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class GermanFailure : public ::testing::TestWithParam<FailureCase> {};

// Every real failure reads in German, names the origin and never a credential.
TEST_P(GermanFailure, SaysWhatFailedInGerman) {
  test::TempDir dir;
  // The unknown name is resolved by the system's resolver: without a reachable name
  // server it must give up quickly and alike (one try, one second), not after retries.
  test::ScopedEnv resolver{{"RES_OPTIONS", "timeout:1 attempts:1"}};
  FailureScene scene = GetParam().make(dir.path());
  auto client = make_client(scene.timeout);
  for (const std::string& url : scene.before) ASSERT_FALSE(client->send(get(url)).has_value()) << url;
  auto res = client->send(get(scene.url + "/api/instance-info",
                              {{"X-Bridge-Token", "geheimes-token", true},
                               {"Cookie", "admin_pin=geheime-pin", true}}));
  ASSERT_FALSE(res.has_value()) << "status " << res->status;
  EXPECT_EQ(res.error(), scene.says);
  // Both credentials start with the same letters, so a single search covers the token and the pin.
  EXPECT_EQ(res.error().find("geheim"), std::string::npos) << res.error();
}

INSTANTIATE_TEST_SUITE_P(
    Table, GermanFailure,
    ::testing::Values(
        FailureCase{"closed_port",
                    [](const auto&) {
                      const std::string origin = "http://127.0.0.1:" + std::to_string(test::free_port());
                      return FailureScene{origin, "Verbindung zu " + origin + " abgelehnt", 10s, {}};
                    }},
        FailureCase{"never_answers",
                    [](const auto&) {
                      auto dash = std::make_shared<DashboardDouble>();
                      // The answer is due after 60 s and the client gives up after 300 ms; the
                      // text names that limit and the origin.
                      dash->script("/api/instance-info", Answer{.delay = 60s});
                      return FailureScene{dash->base_url(),
                                          "Zeitüberschreitung nach 300 ms bei " + dash->base_url(), 300ms,
                                          {dash}};
                    }},
        FailureCase{"unknown_name",
                    [](const auto&) {
                      // The top-level domain .invalid is reserved and never assigned, so the
                      // lookup has to fail on every machine.
                      return FailureScene{"https://quorvel-test.invalid",
                                          "Name nicht auflösbar: https://quorvel-test.invalid", 10s, {}};
                    }},
        FailureCase{"self_signed_certificate",
                    [](const std::filesystem::path& dir) {
                      // The client of this test is given no ca_file, so nothing vouches for the
                      // certificate and the handshake is refused.
                      auto secure = std::make_shared<DashboardDouble>(
                          test::DoubleOptions{.tls = test::make_self_signed_cert(dir)});
                      return FailureScene{secure->base_url(),
                                          "TLS-Zertifikat von " + secure->base_url() + " abgelehnt: selbst signiert",
                                          10s,
                                          {secure}};
                    }},
        FailureCase{"tls_handshake_with_a_plain_server",
                    [](const auto&) {
                      auto plain = std::make_shared<DashboardDouble>();
                      std::string url = plain->base_url();
                      url.replace(0, 4, "https");
                      return FailureScene{url, "TLS-Verbindungsaufbau mit " + url + " fehlgeschlagen", 10s,
                                          {plain}};
                    }},
        FailureCase{"reset",
                    [](const auto&) {
                      auto server = std::make_shared<RawServer>("", /*reset=*/true);
                      return FailureScene{server->origin(), "Verbindung von " + server->origin() + " zurückgesetzt",
                                          10s, {server}};
                    }},
        FailureCase{"tls_handshake_after_a_reset",
                    [](const auto&) {
                      // The same client first meets a reset and then a failed handshake. If the
                      // system error of the first were still taken into account, the second would
                      // be worded as a reset.
                      auto server = std::make_shared<RawServer>("", /*reset=*/true);
                      auto plain = std::make_shared<DashboardDouble>();
                      std::string url = plain->base_url();
                      url.replace(0, 4, "https");
                      return FailureScene{url, "TLS-Verbindungsaufbau mit " + url + " fehlgeschlagen", 10s,
                                          {server, plain}, {server->url()}};
                    }},
        FailureCase{"too_many_redirects",
                    [](const auto&) {
                      auto dash = std::make_shared<DashboardDouble>();
                      // Points to itself, so the chain has no end and the limit of ten is what
                      // stops it.
                      dash->script("/api/instance-info", Answer{.status = 302, .location = "/api/instance-info"});
                      return FailureScene{dash->base_url(), "Zu viele Weiterleitungen (mehr als 10)", 10s, {dash}};
                    }},
        // No text of its own: libcurl's, after the German lead-in.
        FailureCase{"empty_reply",
                    [](const auto&) {
                      // Closes in the ordinary way after reading the request, unlike the reset
                      // cases, so there is no system error to word the failure by.
                      auto server = std::make_shared<RawServer>("");
                      const std::string url = server->origin();
                      return FailureScene{url, "Übertragungsfehler: Empty reply from server", 10s, {server}};
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- TLS ------------------------------------------------------------------------------

class Tls : public ::testing::Test {
 protected:
  // Has to stand before `files`: members are initialised in the order they are declared, and the
  // certificate is written into this directory. It is also destroyed after it.
  test::TempDir dir;
  test::TlsFiles files = test::make_self_signed_cert(dir.path());
};

// One client without extra trust anchors asks both servers. The refusal must concern the
// certificate alone: the plain server still answers the same client afterwards.
TEST_F(Tls, UntrustedCertificateIsRefusedPlainHttpAnswers) {
  DashboardDouble secure(test::DoubleOptions{.tls = files});
  DashboardDouble plain;
  secure.script("/api/status", Answer{.body = "{}"});
  plain.script("/api/status", Answer{.body = "{}"});
  auto client = make_client();

  auto refused = client->send(get(secure.base_url() + "/api/status"));
  auto answered = client->send(get(plain.base_url() + "/api/status"));

  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("TLS-Zertifikat"), std::string::npos) << refused.error();
  // The handshake ends before any HTTP is sent, so path and headers never reach a server that has
  // not proved who it is.
  EXPECT_TRUE(secure.requests().empty());
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(answered->status, 200);
}

TEST_F(Tls, TrustedCertificateAnswers) {
  DashboardDouble secure(test::DoubleOptions{.tls = files});
  secure.script("/api/status", Answer{.body = "{\"state\":\"off\"}"});
  // The self-signed certificate is its own issuer, so naming it as the trust anchor is enough to
  // make it valid for this client.
  auto client = make_client(10s, HttpClient::kDefaultMaxBody, files.cert.string());
  auto res = client->send(get(secure.base_url() + "/api/status"));
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->body.value(), "{\"state\":\"off\"}");
}

TEST_F(Tls, RedirectFromHttpsToHttpDropsTheCredential) {
  DashboardDouble secure(test::DoubleOptions{.tls = files});
  DashboardDouble plain;
  // Scheme and port both change here, and the next request would travel unencrypted. The client
  // trusts the certificate, so the first hop succeeds and does receive the token.
  secure.script("/a", Answer{.status = 302, .location = plain.base_url() + "/b"});
  plain.script("/b", Answer{.body = "b"});
  auto client = make_client(10s, HttpClient::kDefaultMaxBody, files.cert.string());

  auto res = client->send(get(secure.base_url() + "/a", {{"X-Bridge-Token", "tok", true}}));

  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(secure.requests("/a").at(0).header("X-Bridge-Token"), "tok");
  EXPECT_EQ(plain.requests("/b").at(0).header_count("X-Bridge-Token"), 0u);
}

// The dashboard moved from http:// to https:// on the same host: the token is withheld
// there (another origin), and the client says so once, naming the new origin only.
TEST_F(Tls, RedirectToHttpsOnTheSameHostWithholdsTheCredentialAndSaysSoOnce) {
  DashboardDouble plain;
  DashboardDouble secure(test::DoubleOptions{.tls = files});
  // Four routes at the plain server: one that asks for a token and moves to https, one public that
  // moves too, and one that redirects within the origin to /here. Just the first, asked with a
  // token, may lead to a report.
  plain.script("/api/instance-info", Answer{.status = 301, .location = secure.base_url() + "/api/instance-info"});
  plain.script("/public", Answer{.status = 302, .location = secure.base_url() + "/public"});
  plain.script("/same", Answer{.status = 302, .location = "/here"});
  plain.script("/here", Answer{.body = "ok"});
  secure.script("/api/instance-info", Answer{.status = 401});
  secure.script("/public", Answer{.body = "ok"});
  std::vector<std::string> reported;
  HttpClientOptions options{.total_timeout = 10s, .ca_file = files.cert.string()};
  // Collects each origin passed to the callback. The list is declared before the client and so
  // outlives it, which the captured reference needs.
  options.on_credentials_withheld = [&reported](const std::string& origin) { reported.push_back(origin); };
  auto client = std::move(HttpClient::create(options).value());

  // Nothing withheld, nothing said: no credential, or a redirect within the origin.
  ASSERT_TRUE(client->send(get(plain.base_url() + "/public")).has_value());
  ASSERT_TRUE(client->send(get(plain.base_url() + "/same", {{"X-Bridge-Token", "tok-geheim", true}})));
  EXPECT_EQ(plain.requests("/here").at(0).header("X-Bridge-Token"), "tok-geheim");
  EXPECT_TRUE(reported.empty());

  // Asks three times through one client, as a poll would. The token is withheld each time, but the
  // report comes once, so the client has to remember across requests what it has said.
  for (int poll = 0; poll < 3; ++poll) {
    auto res = client->send(get(plain.base_url() + "/api/instance-info",
                                {{"X-Bridge-Token", "tok-geheim", true}}));
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(res->status, 401);
  }
  // The list holds one entry, the bare https origin: no path, and nothing of the token.
  EXPECT_EQ(reported, std::vector<std::string>{secure.base_url()});
  ASSERT_EQ(secure.requests("/api/instance-info").size(), 3u);
  for (const auto& r : secure.requests("/api/instance-info")) {
    EXPECT_EQ(r.header_count("X-Bridge-Token"), 0u);
  }
}

// Port 80 is the default for http and is left out of the reported origin; 8443 is not the default
// for https and stays. An IPv6 address keeps its brackets, without which its colons would run into
// that of the port.
TEST(HttpClient, WithheldOriginOmitsTheDefaultPortOnly) {
  DashboardDouble dash;
  // Nothing listens on either: the report comes before the next hop fails.
  dash.script("/a", Answer{.status = 302, .location = "http://localhost:80/b"});
  dash.script("/c", Answer{.status = 302, .location = "https://[::1]:8443/d"});
  for (const auto& [path, origin] : {std::pair{"/a", "http://localhost"},
                                     std::pair{"/c", "https://[::1]:8443"}}) {
    std::vector<std::string> reported;
    HttpClientOptions options{.total_timeout = 5s};
    options.on_credentials_withheld = [&reported](const std::string& o) { reported.push_back(o); };
    auto client = std::move(HttpClient::create(options).value());
    (void)client->send(get(dash.base_url() + path, {{"Cookie", "admin_pin=1234", true}}));
    // The outcome of the request is ignored above, so what is checked is the report alone: one
    // entry, in the normalised form.
    EXPECT_EQ(reported, std::vector<std::string>{origin}) << path;
  }
}

}  // namespace
}  // namespace quorvel
