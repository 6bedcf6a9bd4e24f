/*
 * Serves the lines' state over HTTP from a thread of its own, as JSON, as metrics and as a page.
 * Start binds and then launches the thread, while requests call the snapshot function on the
 * server's workers, so it must bear being called from several threads.
 */
#include "qencomd/Listener.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>

#include "qencomd/Report.h"

namespace qencom::daemon {
namespace {

// Two workers: the page, a scraper and a terminal are all the clients it has, and an idle
// worker costs a thread.
constexpr size_t kWorkers = 2;
inline constexpr char kJsonType[] = "application/json";
inline constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr char kPageType[] = "text/html; charset=utf-8";

}  // namespace

Listener::Listener(Snapshots snapshots)
    : snapshots_(std::move(snapshots)), started_(Clock::now()) {}

Listener::~Listener() {
  Stop();
}

bool Listener::Start(const std::string& address, uint16_t port, std::string& error) {
  server_ = std::make_unique<httplib::Server>();
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server_->Get("/status", [this](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(StatusJson(snapshots_(), started_, Clock::now()), kJsonType);
  });
  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(MetricsText(snapshots_(), Clock::now()), kMetricsType);
  });
  server_->Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(StatusPage(), kPageType);
  });
  int bound = -1;
  // Cleared so that the message below cannot name an error left from an earlier call.
  errno = 0;
  if (port == 0)
    bound = server_->bind_to_any_port(address);
  else if (server_->bind_to_port(address, port))
    bound = port;
  if (bound <= 0) {
    error = "cannot listen on " + address + ":" + std::to_string(port) +
            (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
    server_.reset();
    return false;
  }
  port_ = static_cast<uint16_t>(bound);
  // Binding was done before the thread starts, so a port that is taken is reported to the caller
  // of Start.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

void Listener::Stop() {
  if (!server_) return;
  // The order matters: stop ends the listening, the join waits for the thread, and only then may
  // the server it uses be destroyed.
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace qencom::daemon
