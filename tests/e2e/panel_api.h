// The controller's HTTP API as the end-to-end tests drive it: calls on 127.0.0.1:<port>, the
// answers' JSON fields, and the wait for a job to end. Failures are reported to GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>

#include "base/json.h"
#include "net/client.h"

namespace e2e {

class PanelApi {
 public:
  explicit PanelApi(int port) : port_(port) {}

  int port() const { return port_; }

  // One request with the request id "e2e"; status 0 when it could not be sent (reported when
  // `expect_ok`).
  net::Response Call(const std::string& method, const std::string& path, const std::string& body,
                     bool expect_ok = true) {
    net::Request req;
    req.method = method;
    req.target = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.body = body;
    req.headers.Set("X-Request-ID", "e2e");
    auto resp = client_.Do(base::Context::Background(), req);
    if (expect_ok) {
      EXPECT_TRUE(resp) << (resp ? "" : resp.error().Text());
    }
    return resp ? *resp : net::Response{.status = 0};
  }

  // True once /healthz answers 200, within about ten seconds.
  bool WaitUp() {
    for (int i = 0; i < 1000; ++i) {
      if (Call("GET", "/healthz", "", false).status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static base::json::Value Json(const net::Response& r) {
    auto v = base::json::Parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : base::json::Value();
  }

  // The text of the value at `path` ("true" or "false" for a flag), or "<missing>".
  static std::string Field(const base::json::Value& v, std::initializer_list<const char*> path) {
    const base::json::Value* cur = &v;
    for (const char* key : path) {
      cur = cur->Find(key);
      if (cur == nullptr) return "<missing>";
    }
    if (cur->kind() == base::json::Value::Kind::kBool) return cur->AsBool() ? "true" : "false";
    return cur->Text();
  }

  // The job id of a 202 answer.
  static std::string Accepted(const net::Response& r) {
    EXPECT_EQ(r.status, 202) << r.body;
    return Field(Json(r), {"data", "job_id"});
  }

  // Waits until the job reaches an end state; answers the job object.
  base::json::Value WaitJob(const std::string& job_id) {
    for (int i = 0; i < 600; ++i) {
      auto jobs = Json(Call("GET", "/api/v1/jobs", ""));
      if (const base::json::Value* data = jobs.Find("data"); data != nullptr) {
        for (const auto& job : data->Items()) {
          if (job.Find("id")->Text() == job_id) {
            std::string status = job.Find("status")->Text();
            if (status == "succeeded" || status == "failed") return job;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "job " << job_id << " did not end";
    return {};
  }

 private:
  int port_;
  net::Client client_{{.timeout = std::chrono::seconds(20)}};
};

}  // namespace e2e
