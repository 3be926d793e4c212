#include "bridge/publisher_watch.h"

#include <utility>

namespace quorvel {

PublisherWatch::PublisherWatch(std::string local_rtmp, OnAppeared on_appeared)
    : local_rtmp_(std::move(local_rtmp)), on_appeared_(std::move(on_appeared)) {}

PublisherWatch::~PublisherWatch() = default;

std::optional<bool> PublisherWatch::publisher_present() const { return std::nullopt; }

}  // namespace quorvel
