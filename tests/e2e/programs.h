// Both real programs for an end-to-end test: hostkeep on the memory executor on a socket in a
// private directory, vpndeck on a free loopback port with its store in that directory, and the
// calls a test makes to the API. Everything is stopped and removed when the object goes away.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "net/client.h"
#include "support/process.h"

namespace e2e {

class Programs {
 public:
  explicit Programs(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() /
             ("vpndeck-e2e-" + std::to_string(::getpid()) + "-" + name)) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    socket_ = (dir_ / "hostkeep.sock").string();
  }
  ~Programs() {
    panel_.reset();
    agent_.reset();
    std::filesystem::remove_all(dir_);
  }
  Programs(const Programs&) = delete;
  Programs& operator=(const Programs&) = delete;

  // Starts both programs and waits until the controller answers; false (with the logs in
  // `why`) when either does not come up. `panel_env` ("KEY=value") adds to or replaces the
  // controller's settings.
  bool Start(std::string& why, const std::vector<std::string>& panel_env = {}) {
    using namespace std::chrono_literals;
    const std::vector<std::string> drop = {"HOSTKEEP_", "VPNDECK_", "SSTP_"};
    agent_ = std::make_unique<testsupport::ChildProcess>(
        HOSTKEEP_BIN,
        std::vector<std::string>{"HOSTKEEP_SOCKET=" + socket_, "HOSTKEEP_EXECUTOR=memory"}, drop,
        (dir_ / "hostkeep.log").string());
    testsupport::WaitForUnixSocket(socket_, 5s);
    port_ = testsupport::FreeLoopbackPort();
    std::vector<std::string> env{"VPNDECK_HTTP_ADDR=127.0.0.1:" + std::to_string(port_),
                                 "VPNDECK_DB_PATH=" + (dir_ / "panel.db").string(),
                                 "HOSTKEEP_SOCKET=" + socket_,
                                 "VPNDECK_DISCOVERY_JSON=" + (dir_ / "none.json").string()};
    for (const std::string& setting : panel_env) {
      const std::string key = setting.substr(0, setting.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
      env.push_back(setting);
    }
    panel_ = std::make_unique<testsupport::ChildProcess>(VPNDECK_BIN, env, drop,
                                                         (dir_ / "vpndeck.log").string());
    for (int i = 0; i < 1000; ++i) {
      if (Call("GET", "/healthz").status == 200) return true;
      std::this_thread::sleep_for(10ms);
    }
    why = "hostkeep:\n" + agent_->Log() + "\nvpndeck:\n" + panel_->Log();
    return false;
  }

  // The answer, or status 0 when the call itself failed.
  net::Response Call(const std::string& method, const std::string& path,
                     const std::string& body = "") {
    net::Request req;
    req.method = method;
    req.target = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.body = body;
    if (!token_.empty()) req.headers.Set("Authorization", "Bearer " + token_);
    auto resp = client_.Do(base::Context::Background(), req);
    return resp ? *resp : net::Response{.status = 0};
  }

  static base::json::Value Json(const net::Response& r) {
    auto v = base::json::Parse(r.body);
    return v ? *v : base::json::Value();
  }

  // The text at `path` inside `v`; "<missing>" when a key is absent.
  static std::string Field(const base::json::Value& v, std::initializer_list<const char*> path) {
    const base::json::Value* cur = &v;
    for (const char* key : path) {
      cur = cur->Find(key);
      if (cur == nullptr) return "<missing>";
    }
    // A flag reads "true" or "false"; a number its text, a string its content.
    if (cur->kind() == base::json::Value::Kind::kBool) return cur->AsBool() ? "true" : "false";
    return cur->Text();
  }

  // Waits up to 30 s until the job has ended; the job object, or an empty value.
  base::json::Value WaitJob(const std::string& job_id) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 600; ++i) {
      base::json::Value jobs = Json(Call("GET", "/api/v1/jobs"));
      if (const base::json::Value* data = jobs.Find("data"); data != nullptr) {
        for (const base::json::Value& job : data->Items()) {
          if (job.Find("id")->Text() != job_id) continue;
          std::string status = job.Find("status")->Text();
          if (status == "succeeded" || status == "failed") return job;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  std::string Log() const { return panel_ ? panel_->Log() : ""; }
  // The bearer token Call sends from now on (none when empty).
  void UseToken(std::string token) { token_ = std::move(token); }
  const std::filesystem::path& Dir() const { return dir_; }
  // Stops vpndeck with SIGTERM; its exit status (-1 when it did not end within 20 s).
  int StopPanel() {
    panel_->Signal(SIGTERM);
    return panel_->Wait(std::chrono::seconds(20));
  }
  // Sends `sig` to hostkeep (SIGSTOP stalls it, SIGCONT lets it go on).
  void SignalAgent(int sig) const { agent_->Signal(sig); }
  int Port() const { return port_; }

 private:
  std::filesystem::path dir_;
  std::string socket_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> agent_, panel_;
  net::Client client_{{.timeout = std::chrono::seconds(20)}};
};

}  // namespace e2e
