/*
 * Checks every link of the streaming chain at once and reports each as passed, failed or not
 * checked. Each check runs on its own thread and yields one result; the OBS check first waits for
 * the local server and ffmpeg outcomes, the ingest check for the dashboard's. These outcomes carry
 * more than the result, such as the program that runs or the instance found, so a later check can
 * tell a missing precondition from a fault of its own. The results are then collected in a fixed
 * order, cleared of the token and PIN, and turned into JSON.
 */
#include "app/link_check.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "bridge/forwarder.h"
#include "bridge/relay_meter.h"
#include "bridge/stream_probe.h"
#include "dashboard/dashboard_api.h"
#include "dashboard/instance_control.h"
#include "platform/http.h"
#include "platform/listener_process.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/rtmp_handshake.h"
#include "platform/text.h"
#include "report/pipeline_reader.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// "2,5 s": one decimal, decimal comma.
std::string seconds_text(std::uint32_t ms) { return fmt::format("{},{} s", ms / 1000, (ms % 1000) / 100); }

// Tenths are cut off, not rounded: 2999 ms gives "2,9 s". The cast expects a duration that is not
// negative and fits 32 bits.
std::string seconds_text(std::chrono::milliseconds d) { return seconds_text(static_cast<std::uint32_t>(d.count())); }

// The time is taken when the result is built, so a check should call this, or failed, as its last
// step.
LinkCheckResult passed(std::string name, std::string message, Clock::time_point start) {
  return {std::move(name), true, std::move(message), ms_since(start)};
}
LinkCheckResult failed(std::string name, std::string message, Clock::time_point start) {
  return {std::move(name), false, std::move(message), ms_since(start)};
}
// An empty ok means neither good nor bad. It is used when an earlier link already explains the
// trouble, so the operator sees one failure and not a chain of them.
LinkCheckResult not_run(std::string name, std::string why) {
  return {std::move(name), std::nullopt, "nicht geprüft: " + std::move(why), 0};
}

// ---- local_server -------------------------------------------------------------

struct LocalServerOutcome {
  // Not explicit on purpose of use: `return {failed(...)}` leaves reachable false, and only the
  // final return of the check sets it.
  LocalServerOutcome(LinkCheckResult r, bool reached = false) : result(std::move(r)), reachable(reached) {}
  LinkCheckResult result;
  bool reachable = false;
};

// Empty when no listener is found, so the message simply goes without a name. Otherwise it tells
// our own child from a foreign program that holds the port.
std::string which_server(int port) {
  const auto listener = listener_on_port(port);
  if (!listener) return "";
  if (listener->child_of_us) return fmt::format(" (eigener Server: {}, PID {})", listener->name, listener->pid);
  return fmt::format(" (anderes Programm: {}, PID {})", listener->name, listener->pid);
}

LocalServerOutcome check_local_server(const LinkCheckSetup& setup, const StopToken& stop) {
  const auto start = Clock::now();
  const UrlEndpoint local = endpoint_of(setup.cfg.local_rtmp);
  if (setup.cfg.local_rtmp.empty()) return {failed("local_server", "keine lokale RTMP-URL gesetzt", start)};
  if (local.host.empty()) return {failed("local_server", "Lokale RTMP-URL ohne Host", start)};
  // A full RTMP handshake and not just a connect, because any program could be accepting
  // connections on that port.
  auto shook = rtmp_handshake(local.host, local.port, setup.bounds.local_server, stop);
  if (!shook) {
    return {failed("local_server", fmt::format("Kein RTMP-Server auf {}:{}: {}", local.host, local.port, shook.error()),
                   start)};
  }
  // Only a server on this machine can be named from its listening socket.
  const std::string which = shook->same_host ? which_server(local.port) : "";
  return {passed("local_server", fmt::format("RTMP-Server antwortet auf {}{}", shook->address, which), start),
          true};
}

// ---- ffmpeg -------------------------------------------------------------------

struct FfmpegOutcome {
  // An empty program means ffmpeg is not usable; check_obs goes by that and not by the result.
  FfmpegOutcome(LinkCheckResult r, std::string p = {}) : result(std::move(r)), program(std::move(p)) {}
  LinkCheckResult result;
  std::string program;  // set when it runs
};

// Starts the program the settings lead to and judges it by the first line it prints, not by its
// exit code.
FfmpegOutcome check_ffmpeg(const LinkCheckSetup& setup, const StopToken& stop) {
  const auto start = Clock::now();
  const std::string program = choose_ffmpeg_program(setup.cfg, setup.executable_dir);
  auto process = Process::spawn(program, {"-hide_banner", "-version"},
                                {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Null, .own_process_group = true});
  if (!process) return {failed("ffmpeg", fmt::format("ffmpeg startet nicht ({}): {}", program, process.error()), start)};
  // From here on the descriptor belongs to this function, which closes it after the loop.
  const int out = process->take_stdout();
  std::string text;
  std::array<char, 4096> buffer{};
  const auto deadline = start + setup.bounds.ffmpeg;
  // Ends at the first complete line, at 4096 bytes without one, on a stop request or at the
  // deadline. A program that prints endlessly or nothing at all therefore cannot hold the check.
  while (text.find('\n') == std::string::npos && text.size() < 4096 && !stop.stop_requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{out, POLLIN, 0};
    // Waiting in slices of at most 100 ms lets a stop request be noticed soon; with 40 ms left the
    // slice is 40. A timeout or an interrupted poll goes round again, where the deadline is
    // checked. The test above keeps a negative value, which would wait forever, from getting here.
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 100))) <= 0) continue;
    const ssize_t got = ::read(out, buffer.data(), buffer.size());
    if (got <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(out);
  // Its output is read; whatever it still does is of no interest.
  (void)process->kill();
  // Reaps the process. After the kill its status says little about a working ffmpeg, so it is
  // looked at only when the version line is missing.
  auto status = process->wait();
  // Without a newline find returns npos and the whole text is taken, so a line cut short by the
  // deadline is still judged.
  const std::string first_line = text.substr(0, text.find('\n'));
  constexpr std::string_view kVersion = "ffmpeg version ";
  if (!first_line.starts_with(kVersion)) {
    // 127 is the usual exit code for a program that could not be found. It is asked first because
    // such a process prints nothing and would otherwise be reported as not answering.
    if (status && status->code && *status->code == 127) {
      return {failed("ffmpeg", fmt::format("ffmpeg nicht gefunden: {}", program), start)};
    }
    if (first_line.empty()) return {failed("ffmpeg", fmt::format("{} antwortet nicht auf -version", program), start)};
    return {failed("ffmpeg", fmt::format("{} ist kein ffmpeg", program), start)};
  }
  std::string version = first_line.substr(kVersion.size());
  version = version.substr(0, version.find(' '));
  return {passed("ffmpeg", fmt::format("ffmpeg {} ({})", version, program), start), program};
}

// ---- obs ----------------------------------------------------------------------

LinkCheckResult check_obs(const LinkCheckSetup& setup, const LocalServerOutcome& local, const FfmpegOutcome& ffmpeg,
                          const StopToken& stop) {
  // Both preconditions are reported by their own checks, so here they make the result "not
  // checked" and no second failure.
  if (!local.reachable) return not_run("obs", "kein RTMP-Server unter der lokalen URL");
  if (ffmpeg.program.empty()) return not_run("obs", "ffmpeg läuft nicht");
  const auto start = Clock::now();
  const std::string path = stream_path_of(setup.cfg.local_rtmp);
  // Reads the stream as a player would, for the length of obs_read. What arrived is summed up in
  // counts and timestamps, from which everything below is derived.
  auto probe = probe_stream(ffmpeg.program, setup.cfg.local_rtmp, setup.bounds.obs_read, stop);
  if (!probe) return failed("obs", fmt::format("ffmpeg startet nicht: {}", probe.error()), start);
  const FlvSummary& s = probe->summary;
  const bool any_media = s.audio_frames > 0 || s.video_frames > 0;
  if (!any_media && !s.video_announced && !s.audio_announced) {
    return failed("obs", fmt::format("OBS sendet nicht an {}", path), start);
  }
  // An announcement is enough for video, since the server may hold the frames back until a key
  // frame comes. Audio has no such delay and must have delivered frames.
  const bool video = s.video_frames > 0 || s.video_announced;
  const bool audio = s.audio_frames > 0;
  if (!video) return failed("obs", fmt::format("OBS sendet an {}, aber kein Video", path), start);
  if (!audio) return failed("obs", fmt::format("OBS sendet an {}, aber kein Audio", path), start);
  std::string message = "Video und Audio von OBS";
  // With no video frame counted the rate would describe the audio alone, so it is left out.
  const auto rate = s.video_frames > 0 ? s.rate_bps() : std::nullopt;
  if (rate) message += ", " + format_rate(*rate);
  constexpr std::string_view kAdvice = " — in OBS das Keyframe-Intervall auf 2 s stellen (jeder Neustart wartet auf einen Keyframe)";
  // Created early so the branches below can set warn. Message and time are filled in at the end.
  LinkCheckResult result = passed("obs", "", start);
  if (const auto interval = s.key_frame_interval_ms()) {
    message += ", Keyframe alle " + seconds_text(*interval);
    // A long interval is a warning only: ok stays true because the stream itself works.
    if (*interval > kKeyFrameWarnAbove.count()) {
      message += kAdvice;
      result.warn = true;
    }
  } else if (s.key_frames.size() == 1) {
    // One key frame and none after it: the interval is at least what followed it.
    const std::uint32_t since = s.last_ms.value_or(s.key_frames[0]) - s.key_frames[0];
    // Example: a key frame at 400 ms and a last timestamp of 5400 ms give "über 5,0 s". Without a
    // last timestamp the difference is 0 and no warning is set.
    message += ", Keyframe-Abstand über " + seconds_text(since);
    if (since > kKeyFrameWarnAbove.count()) {
      message += std::string(kAdvice);
      result.warn = true;
    }
  } else {
    // The server holds a new player's video back until a key frame: none in the whole
    // read means an interval longer than the read.
    message += ", kein Keyframe in " + seconds_text(setup.bounds.obs_read);
    message += kAdvice;
    result.warn = true;
  }
  result.message = std::move(message);
  result.ms = ms_since(start);
  return result;
}

// ---- dashboard and admin PIN --------------------------------------------------

struct DashboardOutcome {
  // The defaults describe a dashboard that gave no answer. A failure with answered set means it
  // did reply, which decides how the PIN result is read; instance is set only on the passing path
  // and is what check_ingest needs.
  DashboardOutcome(LinkCheckResult r, bool a = false, std::optional<InstanceInfo> i = std::nullopt)
      : result(std::move(r)), answered(a), instance(std::move(i)) {}
  LinkCheckResult result;
  bool answered = false;               // some HTTP answer came
  std::optional<InstanceInfo> instance;  // token accepted and the answer decoded
};

std::expected<std::unique_ptr<HttpClient>, std::string> client_for(std::chrono::milliseconds timeout) {
  return HttpClient::create(HttpClientOptions{.total_timeout = timeout});
}

DashboardOutcome check_dashboard(const LinkCheckSetup& setup, const StopToken& stop) {
  const auto start = Clock::now();
  auto client = client_for(setup.bounds.dashboard);
  if (!client) return {failed("dashboard", "HTTP-Client: " + client.error(), start)};
  const PollOutcome outcome = poll_instance_info(**client, setup.cfg, stop);
  // The outcomes are tried from the least to the most that was learned: no reply, a reply with an
  // unexpected status, an unreadable body, and finally the instance.
  if (const auto* none = std::get_if<PollNoResponse>(&outcome)) {
    return {failed("dashboard", "Dashboard nicht erreichbar: " + none->error, start)};
  }
  if (const auto* status = std::get_if<PollStatus>(&outcome)) {
    if (status->status == 401) return {failed("dashboard", "Bridge-Token abgelehnt (401)", start), true};
    return {failed("dashboard", "Dashboard antwortet mit " + status_text(status->status), start), true};
  }
  if (std::holds_alternative<PollBadBody>(outcome)) {
    return {failed("dashboard", "Dashboard-Antwort nicht lesbar (keine Instanz-Information)", start), true};
  }
  // The three cases above have returned. An outcome type added to the variant would throw here
  // until it gets a branch of its own.
  const auto& info = std::get<InstanceInfo>(outcome);
  std::string message = fmt::format("Dashboard antwortet, Bridge-Token angenommen — Instanz {}", info.state);
  // A missing URL does not fail this check, since the dashboard and token are fine; the ingest
  // check reports it as not checked.
  message += info.rtmp_url ? ", Ingest " + *info.rtmp_url : ", noch keine Ingest-URL";
  return {passed("dashboard", std::move(message), start), true, info};
}

LinkCheckResult check_admin_pin(const LinkCheckSetup& setup, const StopToken& stop) {
  const auto start = Clock::now();
  // A blank PIN is answered without a request, as the dashboard could only refuse it.
  if (is_blank(setup.cfg.admin_pin)) return failed("admin_pin", "keine Admin-PIN gesetzt", start);
  auto client = client_for(setup.bounds.dashboard);
  if (!client) return failed("admin_pin", "HTTP-Client: " + client.error(), start);
  HttpRequest request;
  request.url = join_url(setup.cfg.dashboard_url, kStatusPath);
  request.headers.push_back({"Cookie", admin_cookie(setup.cfg.admin_pin), true});
  auto response = (*client)->send(request, stop);
  // run_link_checks recognises this case by the opening words of the message, so the two texts
  // have to change together.
  if (!response) return failed("admin_pin", "Dashboard nicht erreichbar: " + response.error(), start);
  if (response->status == 401 || response->status == 403) {
    return failed("admin_pin", fmt::format("Admin-PIN abgelehnt ({})", response->status), start);
  }
  if (response->status < 200 || response->status > 299) {
    return failed("admin_pin", "Statusabfrage: " + status_text(response->status), start);
  }
  if (!response->body) return failed("admin_pin", "Statusabfrage nicht lesbar: " + response->body.error(), start);
  // A 2xx status alone is not taken as acceptance: a body that does not decode as the status
  // answer, such as some other page, fails the check.
  auto status = decode_status_response(*response->body);
  if (!status) return failed("admin_pin", "Statusabfrage nicht lesbar: " + status.error(), start);
  return passed("admin_pin", fmt::format("Admin-PIN angenommen — Vast.ai: {}", status->state), start);
}

// ---- ingest -------------------------------------------------------------------

bool bridge_streaming(const RecentEvidence& evidence) {
  // Without a recorded status the bridge counts as not streaming, and the ingest is then probed
  // directly.
  if (!evidence.status) return false;
  const Json& payload = evidence.status->payload;
  // The key is tested first because reading a missing key from a constant JSON object is not
  // allowed.
  return payload.is_object() && payload.contains("state") && payload["state"] == "streaming";
}

// Judges the ingest by the running relay's own measurements, without opening a connection.
LinkCheckResult ingest_from_meter(const LinkCheckSetup& setup) {
  const auto start = Clock::now();
  const auto& meter = setup.evidence.meter;
  // Missing, outdated or malformed readings give "not checked": old figures would say nothing
  // about the stream now.
  if (!meter || Clock::now() - meter->at > setup.bounds.meter_fresh || !meter->payload.is_object()) {
    return {"ingest", std::nullopt, "Bridge streamt — keine aktuellen Messwerte des Relays", 0};
  }
  const std::string state = meter->payload.value("state", std::string());
  const std::string message = meter->payload.value("message", std::string());
  LinkCheckResult result{"ingest", std::nullopt, "Bridge streamt — " + message, ms_since(start)};
  // Flowing and lagging both prove that the ingest takes the stream, lagging with a warning;
  // stalled is a failure. In any other state ok stays empty, and only the meter's message is
  // passed on.
  if (state == "flowing" || state == "lagging") {
    result.ok = true;
    result.warn = state == "lagging";
  } else if (state == "stalled") {
    result.ok = false;
  }
  return result;
}

// The conditions go from the dashboard's answer to the instance state to the URL, so the reason
// given is the first one that applies.
LinkCheckResult check_ingest(const LinkCheckSetup& setup, const DashboardOutcome& dashboard, const StopToken& stop) {
  if (!dashboard.instance) return not_run("ingest", "das Dashboard nennt keinen Ingest (siehe Dashboard)");
  const InstanceInfo& info = *dashboard.instance;
  if (info.state != "ready") return not_run("ingest", fmt::format("Instanz nicht bereit ({})", info.state));
  if (!info.rtmp_url) return not_run("ingest", "das Dashboard nennt keine Ingest-URL");
  // A running relay publishes there: a second connection of ours would change nothing,
  // but the meter already knows whether the ingest takes the stream.
  if (bridge_streaming(setup.evidence)) return ingest_from_meter(setup);
  const auto start = Clock::now();
  const UrlEndpoint ingest = endpoint_of(*info.rtmp_url);
  if (ingest.host.empty()) return failed("ingest", "Ingest-URL ohne Host", start);
  // The RTMP handshake would have to run inside TLS, so for rtmps only the TCP connection is
  // tried, and the message says so.
  if (info.rtmp_url->starts_with("rtmps://")) {
    auto connected = tcp_connect_probe(ingest.host, ingest.port, setup.bounds.ingest, stop);
    if (!connected) return failed("ingest", fmt::format("Ingest {}:{}: {}", ingest.host, ingest.port, connected.error()), start);
    return passed("ingest", fmt::format("Ingest {} nimmt Verbindungen an (RTMPS: Handshake in TLS nicht geprüft)", *connected),
                  start);
  }
  auto shook = rtmp_handshake(ingest.host, ingest.port, setup.bounds.ingest, stop);
  if (!shook) return failed("ingest", fmt::format("Ingest {}:{}: {}", ingest.host, ingest.port, shook.error()), start);
  return passed("ingest", fmt::format("RTMP-Handshake mit dem Ingest {} in {} ms", shook->address, ms_since(start)), start);
}

// ---- pipeline -----------------------------------------------------------------

LinkCheckResult check_pipeline(const LinkCheckSetup& setup, const StopToken& stop) {
  const auto start = Clock::now();
  if (setup.cfg.pipeline_url.empty()) return failed("pipeline", "keine Pipeline-URL gesetzt", start);
  auto client = client_for(setup.bounds.pipeline);
  if (!client) return failed("pipeline", "HTTP-Client: " + client.error(), start);
  HttpRequest request;
  request.url = join_url(setup.cfg.pipeline_url, "/status");
  auto response = (*client)->send(request, stop);
  if (!response) return failed("pipeline", "Pipeline nicht erreichbar: " + response.error(), start);
  if (response->status < 200 || response->status > 299) {
    return failed("pipeline", "Pipeline /status: " + status_text(response->status), start);
  }
  if (!response->body) return failed("pipeline", "Pipeline /status nicht lesbar: " + response->body.error(), start);
  auto status = parse_pipeline_json(*response->body);
  // The object test comes second because there is a value to test only if parsing succeeded. Valid
  // JSON of another kind, such as a list, is refused as well.
  if (!status || !status->is_object()) return failed("pipeline", "Pipeline /status: keine JSON-Antwort", start);
  const std::uint64_t turn = read_count(lookup(*status, "current_turn"));

  // The names from /languages; the codes of /status when that one does not answer.
  std::vector<std::string> languages;
  HttpRequest names;
  names.url = join_url(setup.cfg.pipeline_url, "/languages");
  // Nothing that goes wrong here fails the check: /status has already shown that the pipeline
  // answers, and the names are an extra.
  if (auto answer = (*client)->send(names, stop); answer && answer->status >= 200 && answer->status <= 299 && answer->body) {
    if (auto doc = parse_pipeline_json(*answer->body)) {
      lookup(*doc, "languages").for_each_element([&](PipelineValue language) {
        const std::string code = read_text(lookup(language, "code"), "");
        // A language without a name is listed by its code: an entry with only the code "de"
        // appears as "de".
        languages.push_back(read_text(lookup(language, "name"), code));
      });
    }
  }
  // Also reached when /languages did answer but its body was unreadable or its list empty.
  if (languages.empty()) {
    lookup(*status, "translations_per_lang").for_each_field([&](std::string_view code, PipelineValue) {
      languages.emplace_back(code);
    });
  }
  std::string message = fmt::format("Pipeline antwortet — Turn {}", turn);
  message += languages.empty() ? ", keine Sprachen" : fmt::format(", Sprachen: {}", fmt::join(languages, ", "));
  return passed("pipeline", std::move(message), start);
}

}  // namespace

std::string stream_path_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(scheme + 3);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  rest.remove_prefix(slash + 1);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::vector<LinkCheckResult> run_link_checks(const LinkCheckSetup& setup, StopToken stop) {
  // Every check has its own thread and its own bound; the two that need an earlier
  // answer wait for that one only.
  auto local = std::async(std::launch::async, [&] { return check_local_server(setup, stop); }).share();
  // Shared because the outcome is read more than once, by the dependent check and again when
  // collecting; a plain future can be read only once.
  auto ffmpeg = std::async(std::launch::async, [&] { return check_ffmpeg(setup, stop); }).share();
  auto dashboard = std::async(std::launch::async, [&] { return check_dashboard(setup, stop); }).share();
  auto admin = std::async(std::launch::async, [&] { return check_admin_pin(setup, stop); });
  auto pipeline = std::async(std::launch::async, [&] { return check_pipeline(setup, stop); });
  // The lambdas refer to locals of this function. That holds even on an early exit, because a
  // future from std::async waits for its thread when destroyed, and the dependent ones are
  // destroyed before those they read.
  auto obs = std::async(std::launch::async, [&] { return check_obs(setup, local.get(), ffmpeg.get(), stop); });
  auto ingest = std::async(std::launch::async, [&] { return check_ingest(setup, dashboard.get(), stop); });

  std::vector<LinkCheckResult> results;
  // Each get blocks until its check is done, but all are already running, so the total is about
  // the longest path and not the sum. The order of the list is fixed here and does not depend on
  // which check finishes first.
  results.push_back(local.get().result);
  results.push_back(obs.get());
  results.push_back(ffmpeg.get().result);
  results.push_back(dashboard.get().result);
  LinkCheckResult pin = admin.get();
  // The PIN's request went to the same server: without any answer there it says
  // nothing about the PIN.
  if (!dashboard.get().answered && pin.ok == false && pin.message.starts_with("Dashboard nicht erreichbar")) {
    pin = not_run("admin_pin", "Dashboard nicht erreichbar");
  }
  results.push_back(std::move(pin));
  results.push_back(ingest.get());
  results.push_back(pipeline.get());

  // Secrets never reach a message, whatever a server or program put into its text.
  const std::vector<std::string> secrets{setup.cfg.bridge_token, setup.cfg.admin_pin};
  for (LinkCheckResult& r : results) r.message = redact(r.message, secrets);
  return results;
}

// ok becomes true, false or null, null standing for "not checked". warn is written only when set,
// so a reader must treat a missing field as false.
Json to_json(const std::vector<LinkCheckResult>& results) {
  Json list = Json::array();
  for (const LinkCheckResult& r : results) {
    Json j = Json::object();
    j["name"] = r.name;
    j["ok"] = r.ok ? Json(*r.ok) : Json(nullptr);
    j["message"] = r.message;
    j["ms"] = r.ms;
    if (r.warn) j["warn"] = true;
    list.push_back(std::move(j));
  }
  return list;
}

// Works on a copy of the settings, so a save during the checks neither waits for them nor changes
// what they test. Failed links are entries in the list; the command itself still succeeds.
CommandResult check_links(App& app, StopToken stop) {
  LinkCheckSetup setup{app.state().config.copy(), executable_dir(), app.recent_evidence()};
  return to_json(run_link_checks(setup, stop));
}

}  // namespace quorvel
