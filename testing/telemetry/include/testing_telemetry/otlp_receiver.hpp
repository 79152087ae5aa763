#pragma once

// A loopback OTLP/HTTP receiver for tests: a plain HTTP/1.1 server on a free port that
// decodes the protobuf bodies with our own message classes and records every request.
// It can answer with scripted status codes, or never answer at all: either it listens
// without ever accepting (connects succeed in the kernel's backlog and clients wait), or
// it accepts and records every request but leaves it unanswered, so that a test sees each
// attempt arrive while the client waits.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace platform::telemetry::testing {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string raw_body;                        // as it came over the wire
  std::string body;                            // after gzip decoding
  bool decoded = false;                        // body parsed as the path's message
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest traces;
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest metrics;
};

struct ScriptedAnswer {
  int status = 200;
  std::string retry_after;  // sent as Retry-After when non-empty
  std::string body;         // protobuf response body
};

class OtlpReceiver {
 public:
  enum class Mode { answer, never_answer, hold };

  explicit OtlpReceiver(Mode mode = Mode::answer);
  ~OtlpReceiver();
  OtlpReceiver(const OtlpReceiver&) = delete;
  OtlpReceiver& operator=(const OtlpReceiver&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers for the next requests, in order; once used up every request gets 200 with
  // an empty (full success) body.
  void script(std::vector<ScriptedAnswer> answers);

  std::vector<ReceivedRequest> requests() const;
  // Waits until at least `count` requests arrived or `timeout` passed; true if they did.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void accept_loop();
  void serve(int fd);
  ScriptedAnswer next_answer();

  Mode mode_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<ReceivedRequest> requests_;
  std::deque<ScriptedAnswer> script_;
  std::vector<std::thread> connections_;
  std::vector<int> connection_fds_;
};

// Standard gzip decoding, for checking what the exporter sent.
std::string gunzip(const std::string& data);

}  // namespace platform::telemetry::testing
