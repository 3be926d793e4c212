// HTTP client figures over loopback against the dashboard double: a request on a
// kept-alive connection against a fresh client per request, and how long a stop
// takes to end a request that is waiting for its answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "dashboard_double.h"
#include "platform/http.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// Taking the vector by value lets the sort leave the caller's samples in their order. It needs at
// least one sample. With an even count it picks the upper of the two middle values: for 200
// samples, v[100], the 101st smallest.
double median_us(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

}  // namespace

int main() {
  quorvel::test::DashboardDouble dash;
  dash.script("/api/instance-info", quorvel::test::Answer{.body = R"({"state":"ready","rtmp_url":"rtmp://x"})"});
  dash.script("/slow", quorvel::test::Answer{.delay = 60s});
  const quorvel::HttpRequest poll{"GET", dash.base_url() + "/api/instance-info",
                                  {{"X-Bridge-Token", "t", true}}, std::nullopt};

  auto client = std::move(quorvel::HttpClient::create(15s).value());
  std::vector<double> reused;
  for (int i = 0; i < 200; ++i) {
    auto t0 = steady_clock::now();
    (void)client->send(poll);
    reused.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  std::vector<double> fresh;
  for (int i = 0; i < 100; ++i) {
    // The clock starts before the client is created, so its construction counts towards the
    // figure. Its destruction does not, because c lives until the end of the loop body, after the
    // sample is stored.
    auto t0 = steady_clock::now();
    auto c = std::move(quorvel::HttpClient::create(15s).value());
    (void)c->send(poll);
    fresh.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  std::vector<double> cancel;
  for (int i = 0; i < 20; ++i) {
    quorvel::StopSource stop;
    steady_clock::time_point stopped, returned;
    std::thread worker([&] {
      (void)client->send({"GET", dash.base_url() + "/slow", {}, std::nullopt}, stop.get_token());
      returned = steady_clock::now();
    });
    // The count expected grows by one per run, as earlier requests to /slow still count. Waiting
    // here makes the stop meet a request that has already reached the server, not one still being
    // sent.
    dash.wait_for_requests("/slow", static_cast<size_t>(i + 1));
    stopped = steady_clock::now();
    stop.request_stop();
    // The join must come before returned is read: the worker writes it without a lock.
    worker.join();
    cancel.push_back(duration<double, std::micro>(returned - stopped).count());
  }
  std::printf("poll on a kept-alive connection: median %.0f us (200 requests)\n", median_us(reused));
  std::printf("poll with a fresh client each:   median %.0f us (100 requests)\n", median_us(fresh));
  std::printf("stop -> request returns:          median %.0f us, max %.0f us (20 runs)\n",
              median_us(cancel), *std::ranges::max_element(cancel));
}
