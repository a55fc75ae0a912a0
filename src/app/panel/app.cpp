#include "app/panel/app.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "backend/client/backend_client.h"
#include "base/allocator.h"
#include "base/strings.h"
#include "config/config.h"
#include "hostlink/agent_client.h"
#include "httpapi/response/response.h"
#include "httpapi/router/api.h"
#include "httpapi/router/request_guard.h"
#include "httpapi/router/request_metrics.h"
#include "net/server.h"
#include "notify/telegram.h"
#include "notify/webhook.h"
#include "storage/kvstore/db.h"
#include "storage/kvstore/store.h"
#include "storage/kvstore/system_repository.h"
#include "telemetry/registry.h"
#include "usecase/alert/alerts.h"
#include "usecase/alert/delivery.h"
#include "usecase/audit/query_service.h"
#include "usecase/bulkimport/import_service.h"
#include "usecase/history/query_service.h"
#include "usecase/history/recorder.h"
#include "usecase/job/dispatcher.h"
#include "usecase/job/query_service.h"
#include "usecase/metrics/scrape_service.h"
#include "usecase/nat/action_service.h"
#include "usecase/nat/command_service.h"
#include "usecase/nat/query_service.h"
#include "usecase/network/action_service.h"
#include "usecase/network/command_service.h"
#include "usecase/network/query_service.h"
#include "usecase/node/action_service.h"
#include "usecase/node/bootstrap_service.h"
#include "usecase/node/command_service.h"
#include "usecase/node/logs_query_service.h"
#include "usecase/node/query_service.h"
#include "usecase/port/change_notices.h"
#include "usecase/safeguard/confirm_service.h"
#include "usecase/safeguard/forward_guard.h"
#include "usecase/recovery/export_service.h"
#include "usecase/recovery/restore_service.h"
#include "usecase/system/dashboard_query_service.h"
#include "usecase/system/events_query_service.h"
#include "usecase/system/import_service.h"
#include "usecase/system/query_service.h"
#include "usecase/system/snapshot_publisher.h"
#include "usecase/token/token_service.h"
#include "usecase/traffic/query_service.h"
#include "usecase/traffic/sampler.h"
#include "usecase/watch/system_reachability.h"
#include "usecase/watch/watch.h"

namespace vpndeck {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kShutdownGrace(10);
constexpr std::chrono::milliseconds kDispatchInterval(2000);
// How often the allocator's free memory goes back to the system while requests keep coming:
// the server's quiet spells do it too, but a load that never pauses would otherwise leave the
// process at the largest size it ever reached (the allocator trims itself only past 256 MiB).
constexpr std::chrono::seconds kReleaseInterval(10);

// The first result of either task, with room for both so that neither blocks.
class ErrorChannel {
 public:
  void Send(base::Status st) {
    std::lock_guard lock(mu_);
    if (!first_) first_ = std::move(st);
    cv_.notify_all();
  }
  // Waits until a result arrives or `ctx` ends; the result, or nullopt when ctx ended first.
  std::optional<base::Status> Wait(const base::ContextPtr& ctx) {
    auto cb = ctx->OnCancel([this] {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return cancelled_ || first_.has_value(); });
    std::optional<base::Status> out;
    // The dispatcher ends when the run context ends, and may say so before the cancellation
    // reaches this wait: a task that ended with the run context is part of the shutdown.
    if (!cancelled_ && !ctx->Done()) out = first_;
    lock.unlock();
    ctx->RemoveCallback(cb);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> first_;
  bool cancelled_ = false;
};

// The backend client from the configuration, or null when publishing is off; says at start
// whether snapshots will be published, and warns when they cannot be or would travel in clear.
std::shared_ptr<backend::Client> snapshotBackend(const config::PanelConfig& cfg,
                                                 const base::Logger& logger) {
  const bool wanted = !base::TrimSpace(cfg.BackendURL).empty();
  const bool identified = !base::TrimSpace(cfg.InstallationID).empty();
  if (!wanted && !identified) return nullptr;
  if (!wanted || !identified) {
    logger.Warn(
        "snapshot publishing disabled",
        {{"reason", wanted ? "SSTP_INSTALLATION_ID is not set" : "SSTP_BACKEND_URL is not set"}});
    return nullptr;
  }
  auto client = backend::Client::New({.BaseURL = cfg.BackendURL,
                                      .BearerToken = cfg.BackendPanelToken,
                                      .Timeout = cfg.BackendTimeout});
  if (!client) {
    logger.Warn("snapshot publishing disabled", {{"err", client.error()}});
    return nullptr;
  }
  logger.Info("snapshot publishing enabled", {{"backend", (*client)->BaseURL()}});
  if ((*client)->SendsInClearOverNetwork()) {
    logger.Warn(
        "snapshot backend URL is plain http to another host: node passwords and the wifi "
        "passphrase will cross the network unencrypted",
        {{"backend", (*client)->BaseURL()}});
  }
  return std::move(*client);
}

// The alert channels of the settings; none when none is set. An address that cannot be served,
// or a bot without its chat, is refused: vpndeck then does not start, so that alerts nobody
// receives are not mistaken for quiet. Says at start where alerts go, and warns when they would
// cross the network unencrypted or unsigned.
base::Result<std::vector<std::shared_ptr<usecase::port::AlertChannel>>> alertChannels(
    const config::PanelConfig& cfg, const base::Logger& logger) {
  std::vector<std::shared_ptr<usecase::port::AlertChannel>> channels;
  if (!base::TrimSpace(cfg.AlertWebhookURL).empty()) {
    ASSIGN_OR_RETURN(auto webhook, notify::Webhook::New({.URL = cfg.AlertWebhookURL,
                                                         .Secret = cfg.AlertWebhookSecret}));
    logger.Info("alerts go to the webhook",
                {{"webhook", webhook->Where()}, {"signed", webhook->Signed() ? "true" : "false"}});
    if (webhook->SendsInClearOverNetwork()) {
      logger.Warn("alert webhook URL is plain http to another host: alerts will cross the network "
                  "unencrypted",
                  {{"webhook", webhook->Where()}});
    }
    if (!webhook->Signed()) {
      logger.Warn("alert webhook posts are unsigned: VPNDECK_ALERT_WEBHOOK_SECRET is not set");
    }
    channels.push_back(std::move(webhook));
  } else if (!base::TrimSpace(cfg.AlertWebhookSecret).empty()) {
    logger.Warn("VPNDECK_ALERT_WEBHOOK_SECRET is set but VPNDECK_ALERT_WEBHOOK_URL is not");
  }
  if (!base::TrimSpace(cfg.AlertTelegramToken).empty() ||
      !base::TrimSpace(cfg.AlertTelegramChat).empty()) {
    ASSIGN_OR_RETURN(auto bot, notify::Telegram::New({.APIBase = cfg.AlertTelegramAPI,
                                                      .Token = cfg.AlertTelegramToken,
                                                      .Chat = cfg.AlertTelegramChat}));
    logger.Info("alerts go to the Telegram bot", {{"api", bot->APIBase()}});
    if (bot->SendsInClearOverNetwork()) {
      logger.Warn("Telegram Bot API address is plain http to another host: the bot token and the "
                  "alerts will cross the network unencrypted",
                  {{"api", bot->APIBase()}});
    }
    channels.push_back(std::move(bot));
  }
  if (channels.empty()) {
    logger.Info(
        "alerts off: neither VPNDECK_ALERT_WEBHOOK_URL nor VPNDECK_ALERT_TELEGRAM_TOKEN is set");
  }
  return channels;
}

// VPNDECK_TRUSTED_PROXY's addresses; one that is no address is left out, with a warning.
std::vector<base::IPAddr> trustedProxies(const config::PanelConfig& cfg,
                                         const base::Logger& logger) {
  std::vector<base::IPAddr> out;
  for (const std::string& item : base::Split(cfg.TrustedProxy, ",")) {
    std::string_view text = base::TrimSpace(item);
    if (text.empty()) continue;
    auto addr = base::IPAddr::Parse(text);
    if (!addr) {
      logger.Warn("VPNDECK_TRUSTED_PROXY: not an address, left out", {{"value", text}});
      continue;
    }
    out.push_back(*addr);
  }
  return out;
}

// A stored change's notices: the snapshot publisher sends a snapshot, the history keeps the
// configuration as that snapshot has it, the dispatcher wakes.
class ChangeNotices final : public usecase::port::ChangeNotices {
 public:
  ChangeNotices(std::shared_ptr<usecase::port::SnapshotRequests> snapshots,
                std::shared_ptr<usecase::history::HistoryRecorder> history,
                std::shared_ptr<usecase::job::Dispatcher> dispatcher)
      : snapshots_(std::move(snapshots)),
        history_(std::move(history)),
        dispatcher_(std::move(dispatcher)) {}
  void SnapshotDue(const std::string& reason) override {
    snapshots_->PublishAsync(reason);
    history_->RecordAsync(reason);
  }
  void JobQueued() override { dispatcher_->Wake(); }

 private:
  std::shared_ptr<usecase::port::SnapshotRequests> snapshots_;
  std::shared_ptr<usecase::history::HistoryRecorder> history_;
  std::shared_ptr<usecase::job::Dispatcher> dispatcher_;
};

// The API server's limits: small bodies, the idle limit and connection cap of the settings, the
// agent's routes on workers of their own, JSON refusals, and what goes back once it is quiet.
net::ServerOptions apiServerOptions(
    const config::PanelConfig& cfg, const std::shared_ptr<kvstore::DB>& db,
    const std::shared_ptr<usecase::node::QueryService>& node_query,
    const std::shared_ptr<usecase::metrics::ScrapeService>& metrics) {
  net::ServerOptions opts;
  opts.read_header_timeout = std::chrono::seconds(5);
  opts.max_body_bytes = router::kMaxBodyBytes;  // 413 beyond it, or beyond an upload's limit
  opts.body_limit_of = router::BodyLimitOf;
  opts.max_body_bytes_in_flight = 16 << 20;  // bodies held at once, across connections
  // Idle kept-alive connections are let go after a while, and at the cap the longest idle one
  // makes room for a new connection: held open, they would otherwise use up the file limit.
  opts.idle_timeout = std::chrono::duration_cast<Clock::duration>(cfg.HTTPIdleTimeout);
  opts.max_connections = cfg.HTTPMaxConnections;
  // The routes that ask the agent run on workers of their own (route_table.h), so a stalled
  // agent never holds up or crowds out the ones that need only the store. A refusal for load is
  // the API's error envelope on its routes.
  opts.max_slow_workers = 16;
  opts.max_queued_slow_requests = 256;  // they wait for one shared list at most
  opts.busy_answer = [](std::string_view target) {
    if (target.starts_with("/api/")) return response::ServerBusy();
    net::Response res = net::Response::Text(503, "Service Unavailable");
    res.headers.Set("Retry-After", std::to_string(response::kRetryAfterSeconds));
    return res;
  };
  // Once the requests are over, what they left behind goes back to the system: the node list's
  // and the metrics page's decoded store records, the store file's mapped pages (all are read
  // again by the next request), and the memory the allocator keeps (see
  // base::KeepLargeBlocksInOneArena).
  opts.on_quiet = [db, node_query, metrics] {
    node_query->ForgetKept();
    metrics->ForgetKept();
    db->ReleaseMappedPages();
    base::ReleaseFreeMemory();
  };
  return opts;
}

}  // namespace

base::Status App::Run(const base::ContextPtr& ctx) {
  config::PanelConfig cfg = config::LoadPanel();
  // What the store, the agent client, the dispatcher and the API count, for the metrics page;
  // made first so that it outlives everything that counts into it.
  auto metrics = std::make_shared<telemetry::Registry>();
  auto channels = alertChannels(cfg, *logger_);
  if (!channels) return base::Wrap("alert settings", channels.error());

  auto opened = kvstore::DB::Open(ctx, cfg.DBPath);
  if (!opened) return base::Wrap("open storage", opened.error());
  std::shared_ptr<kvstore::DB> db = std::move(*opened);
  // Every way out of Run closes the store; a failure to close is logged, not returned.
  struct StoreCloser {
    std::shared_ptr<kvstore::DB> db;
    const base::Logger* logger;
    ~StoreCloser() {
      if (auto st = db->Close(); !st) logger->Error("close storage", {{"err", st.error()}});
    }
  } closer{db, logger_.get()};

  auto clock = std::make_shared<base::SystemClock>();
  db->MeasureCommits(*metrics);
  // Every command and query runs in one transaction of this store.
  auto store = std::make_shared<kvstore::Store>(
      *db, kvstore::Retention{.jobs = cfg.JobRetention, .audit_logs = cfg.AuditRetention});
  // One agent client serves every host interface of the use cases.
  auto agent = hostlink::AgentClient::New(cfg.AgentSocket, hostlink::AgentClient::kCallTimeout,
                                          hostlink::AgentClient::kLateAfter, metrics.get());

  usecase::node::BootstrapService bootstrap(store, clock);
  if (auto st = bootstrap.SeedFromDiscoveryIfEmpty(ctx, cfg.DiscoveryInventoryPath); !st) {
    return base::Wrap("bootstrap discovery inventory", st.error());
  }

  auto storage_info = std::make_shared<kvstore::SystemRepository>(*db);
  // Alerts are delivered from a worker of their own; it is stopped before the store closes.
  std::shared_ptr<usecase::alert::Delivery> delivery;
  std::shared_ptr<usecase::alert::Alerts> alerts;
  if (!channels->empty()) {
    delivery = std::make_shared<usecase::alert::Delivery>(std::move(*channels), clock, logger_);
    delivery->Measure(*metrics);
    alerts = std::make_shared<usecase::alert::Alerts>(
        store, agent, delivery, clock, logger_,
        usecase::alert::AlertSettings{.grace = cfg.AlertGrace});
  }
  auto dispatcher = std::make_shared<usecase::job::Dispatcher>(
      store, agent, agent, agent, kDispatchInterval, clock, logger_, nullptr, agent, alerts);
  dispatcher->Measure(*metrics);

  // Snapshots go out from one worker; it is stopped before the store closes.
  auto publisher = std::make_shared<usecase::system::SnapshotPublisher>(
      usecase::system::SnapshotSettings{.installation_id = cfg.InstallationID,
                                        .signing_key = cfg.SnapshotSigningKey,
                                        .timeout = cfg.BackendTimeout},
      store, snapshotBackend(cfg, *logger_), clock, logger_);

  // The history of the configuration is taken on a worker of its own; stopped with the publisher.
  auto history = std::make_shared<usecase::history::HistoryRecorder>(store, clock,
                                                                     cfg.InstallationID, logger_);
  // What every stored change sets going: a snapshot, a history entry, and the dispatcher's next
  // pass at once.
  auto notices = std::make_shared<ChangeNotices>(publisher, history, dispatcher);
  // The tunnel watch checks the nodes and queues restarts through the job queue.
  auto watch = std::make_shared<usecase::watch::Watch>(
      store, agent, agent, std::make_shared<usecase::watch::SystemReachability>(), notices, clock,
      logger_,
      usecase::watch::WatchSettings{.scale = cfg.WatchScale,
                                    .max_restarts_per_min = cfg.WatchMaxRestartsPerMin});

  router::Dependencies deps;
  deps.SystemQuery = std::make_shared<usecase::system::QueryService>(storage_info, agent, clock);
  deps.SystemEventsQuery = std::make_shared<usecase::system::EventsQueryService>(store);
  deps.SystemImport =
      std::make_shared<usecase::system::ImportService>(store, agent, agent, clock, notices);
  deps.DashboardQuery = std::make_shared<usecase::system::DashboardQueryService>(store, agent);
  auto node_query = std::make_shared<usecase::node::QueryService>(
      store, agent, agent, clock, cfg.WatchEnabled ? watch : nullptr);
  deps.NodeQuery = node_query;
  deps.NodeLogsQuery = std::make_shared<usecase::node::LogsQueryService>(store, agent);
  deps.NodeCommand = std::make_shared<usecase::node::CommandService>(store, clock, notices);
  deps.NodeAction = std::make_shared<usecase::node::ActionService>(store, clock, notices);
  // Forwards that would take ssh, the API's own port or a local service's port are refused.
  auto forward_guard = std::make_shared<usecase::safeguard::ForwardGuard>(
      usecase::safeguard::listenPort(cfg.HTTPListenAddr), agent);
  deps.NATQuery =
      std::make_shared<usecase::nat::QueryService>(store, agent, agent, clock, forward_guard);
  deps.NATCommand = std::make_shared<usecase::nat::CommandService>(store, agent, agent, clock,
                                                                   notices, forward_guard);
  deps.NATAction = std::make_shared<usecase::nat::ActionService>(store, clock, notices);
  deps.NetworkQuery = std::make_shared<usecase::network::QueryService>(store, agent, agent, clock);
  deps.NetworkCommand = std::make_shared<usecase::network::CommandService>(store, clock, notices);
  deps.NetworkAction = std::make_shared<usecase::network::ActionService>(store, clock, notices);
  deps.JobQuery = std::make_shared<usecase::job::QueryService>(store);
  deps.AuditQuery = std::make_shared<usecase::audit::QueryService>(store);
  deps.Confirm = std::make_shared<usecase::safeguard::ConfirmService>(store, agent, clock, notices);
  // Who may call the API: the stored tokens and VPNDECK_API_TOKEN, as the admin token "env".
  auto tokens = std::make_shared<usecase::token::TokenService>(store, clock, cfg.APIToken);
  deps.Tokens = tokens;
  auto scrapes = std::make_shared<usecase::metrics::ScrapeService>(usecase::metrics::ScrapeSources{
      .store = store,
      .nodes = agent,
      .host = agent,
      .restarts = cfg.WatchEnabled ? watch : nullptr,
      .registry = metrics,
      .store_file =
          [db] {
            const kvstore::DB::FileStats s = db->Stats();
            return usecase::metrics::StoreFile{.file_bytes = s.file_bytes,
                                               .free_pages = s.free_pages};
          },
      .clock = clock});
  deps.Metrics = scrapes;
  deps.TrafficQuery = std::make_shared<usecase::traffic::QueryService>(store, clock);
  // The traffic history: every live tunnel's counters once a minute.
  auto sampler = std::make_shared<usecase::traffic::Sampler>(store, agent, clock, logger_);
  const usecase::recovery::DocumentSettings documents{.installation_id = cfg.InstallationID,
                                                      .signing_key = cfg.SnapshotSigningKey};
  deps.Export = std::make_shared<usecase::recovery::ExportService>(store, clock, documents);
  deps.Restore = std::make_shared<usecase::recovery::RestoreService>(
      store, clock, cfg.SnapshotSigningKey, notices, forward_guard);
  deps.History = std::make_shared<usecase::history::HistoryQuery>(store, clock, cfg.InstallationID);
  deps.NodeImport = std::make_shared<usecase::bulkimport::NodeImportService>(store, clock, notices);

  net::ServerOptions opts = apiServerOptions(cfg, db, node_query, scrapes);
  router::GuardOptions guard;
  guard.loopback_only = router::IsLoopbackListenAddress(cfg.HTTPListenAddr);
  for (const std::string& name : base::Split(cfg.AllowedHosts, ",")) {
    if (!base::TrimSpace(name).empty()) guard.extra_hosts.push_back(base::TrimSpaceCopy(name));
  }
  guard.tokens = tokens;
  guard.trusted_proxies = trustedProxies(cfg, *logger_);
  guard.logger = logger_;
  // Measured outside the guard, so that its refusals are counted too.
  net::Server server(
      router::Measured(router::Guard(router::New(std::move(deps)), std::move(guard)), *metrics),
      opts);

  ErrorChannel errors;
  std::thread serving([&] {
    logger_->Info("starting vpndeck",
                  {{"addr", cfg.HTTPListenAddr},
                   {"db_path", cfg.DBPath},
                   {"max_connections", std::to_string(server.MaxConnections())}});
    if (auto st = server.ListenTCP(cfg.HTTPListenAddr); !st) {
      errors.Send(st);
      return;
    }
    errors.Send(server.Serve());
  });
  // The dispatcher runs under a child of the run context, so that it can also be stopped when
  // the server fails; it is always awaited before the store closes.
  auto dispatch_ctx = base::Context::WithCancel(ctx);
  std::thread dispatching([&] { errors.Send(dispatcher->Run(dispatch_ctx)); });
  // The watch logs its failed passes and goes on: a check that cannot run is no reason to stop
  // serving. It ends with the dispatcher.
  std::thread watching([&] {
    if (cfg.WatchEnabled) {
      (void)watch->Run(dispatch_ctx);
    } else {
      logger_->Info("tunnel watch off (VPNDECK_WATCH=off)");
    }
  });
  std::thread sampling([&] { (void)sampler->Run(dispatch_ctx); });
  std::thread alerting([&] {
    if (!alerts) return;
    delivery->Start();
    (void)alerts->Run(dispatch_ctx);
  });
  std::thread releasing([&] {
    while (!dispatch_ctx->WaitFor(kReleaseInterval)) base::ReleaseFreeMemory();
  });

  base::Status result;
  std::optional<base::Status> ended = errors.Wait(ctx);
  // The graceful shutdown's deadline also bounds the last snapshot posts; on the error path
  // the deadline has already passed and the worker stops at once.
  auto deadline = base::Context::WithTimeout(base::Context::Background(),
                                             ended ? Clock::duration::zero() : kShutdownGrace);
  if (!ended) {
    logger_->Info("shutting down vpndeck");
    result = server.Shutdown(deadline);
  } else if (!*ended && !base::Is(ended->error(), net::ErrServerClosed)) {
    result = *ended;
  }
  server.Close();
  tokens->Stop();
  publisher->Stop(deadline);
  history->Stop(deadline);
  dispatch_ctx->Cancel();
  alerting.join();
  // After this, no alert channel is called again.
  if (delivery) delivery->Stop(deadline);
  serving.join();
  dispatching.join();
  watching.join();
  sampling.join();
  releasing.join();
  return result;
}

}  // namespace vpndeck
