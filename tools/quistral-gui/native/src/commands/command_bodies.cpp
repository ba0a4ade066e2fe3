#include "commands/command_bodies.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "commands/rest_commands.hpp"
#include "credentials/api_key_writer.hpp"
#include "feeds/page_events.hpp"
#include "json/record.hpp"
#include "log/log.hpp"
#include "records/alert_row.hpp"
#include "runtime/blocking.hpp"
#include "runtime/worker_pool.hpp"
#include "settings/app_version.hpp"
#include "settings/runtime_settings_json.hpp"
#include "settings/service_addresses.hpp"
#include "settings/settings_file.hpp"
#include "util/text.hpp"

namespace quistral::commands {
namespace {

constexpr std::string_view kNull = "null";

constexpr bool needs_no_json_escape(std::string_view text) {
  for (const char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}
static_assert(needs_no_json_escape(APP_VERSION), "the version is answered as written");

Expected<std::string> null_result() {
  return std::string(kNull);
}

Expected<std::string> boolean_result(bool value) {
  return std::string(value ? "true" : "false");
}

// Copies what a REST call needs out of the settings; the lock is released before any traffic.
struct RestCall {
  RestCallSettings call;
  std::int64_t alerts_limit = 0;
  std::int64_t news_limit = 0;
};

RestCall rest_call(const CommandServices& services) {
  const auto settings = services.state->shared_settings->snapshot();
  return RestCall{
      .call = {std::string(api_base_url(*settings)), settings->api_key, services.rest},
      .alerts_limit = settings->startup_alerts_limit,
      .news_limit = settings->startup_news_limit,
  };
}

// The connection settings whose change restarts the feeds.
bool connection_changed(const RuntimeSettings& before, const RuntimeSettings& after) {
  return before.api_url != after.api_url || before.api_key != after.api_key ||
         before.protocol != after.protocol || before.quic_url != after.quic_url;
}

}  // namespace

std::string get_version() {
  return "\"" + std::string(APP_VERSION) + "\"";
}

Result get_alerts(const CommandServices& services, const CommandArguments&,
                  bridge::Responder& responder) {
  AlertList& list = *services.state->alert_list;
  std::vector<AlertRow> copy;
  {
    auto rows = list.rows.lock();
    // The page's list takes the cap in force with the rows, and cuts by it from there on as the
    // native list does.
    if (services.page) page_events::alert_cap(*services.page, list.cap);
    responder.take_place();
    copy.reserve(rows->size());
    for (const auto& row : *rows) copy.push_back(clone_alert_row(row));
  }
  // Written outside the lock: deliveries wait only for the copy. Nothing behind the answer's
  // place reaches the page before it.
  co_return serialize_alert_rows(copy);
}

Result get_connection_status(const CommandServices& services, const CommandArguments&,
                             bridge::Responder& responder) {
  const auto settings = services.state->shared_settings->snapshot();
  const std::string_view protocol = is_quic_protocol(settings->protocol) ? "QUIC" : "WebSocket";
  const bool connected = services.state->alert_connected->read([&] { responder.take_place(); });
  co_return fmt::format(R"({{"connected":{},"protocol":"{}"}})", connected, protocol);
}

Result get_pattern_connection_status(const CommandServices& services, const CommandArguments&,
                                     bridge::Responder& responder) {
  co_return boolean_result(
      services.state->pattern_connected->read([&] { responder.take_place(); }));
}

Result get_news_connection_status(const CommandServices& services, const CommandArguments&,
                                  bridge::Responder& responder) {
  co_return boolean_result(services.state->news_connected->read([&] { responder.take_place(); }));
}

Result clear_alerts(const CommandServices& services, const CommandArguments&,
                    bridge::Responder& responder) {
  // The cache writer removes the file (or rewrites it with what arrived meanwhile).
  services.state->alert_list->clear([&] { responder.take_place(); });
  co_return null_result();
}

Result set_always_on_top(const CommandServices& services, const CommandArguments& args) {
  auto enabled = args.required<bool>("enabled");
  if (!enabled) co_return std::move(enabled).error();
  if (auto done = services.window->set_always_on_top(*enabled); !done) co_return done.error();
  co_return null_result();
}

Result close_window(const CommandServices& services, const CommandArguments&) {
  if (auto done = services.window->close(); !done) co_return done.error();
  co_return null_result();
}

Result open_devtools(const CommandServices& services, const CommandArguments&) {
  log::info(log::kGui, "open_devtools command called");
  services.window->open_devtools();
  log::info(log::kGui, "devtools opened");
  co_return null_result();
}

Result get_settings(const CommandServices& services, const CommandArguments&) {
  const auto settings = services.state->shared_settings->snapshot();
  log::info(log::kGui, "get_settings called - api_url: {}, protocol: {}",
            debug_optional(settings->api_url), escape_control(settings->protocol));
  co_return write_runtime_settings(*settings);
}

Result update_settings(const CommandServices& services, const CommandArguments& args) {
  auto given = args.required<RuntimeSettings>("settings");
  if (!given) co_return std::move(given).error();
  RuntimeSettings record = std::move(given).value();
  const AppState& state = *services.state;

  // One call at a time: the file, the shared record and the feeds end with the last call's
  // values, in call order.
  auto turn = co_await services.settings_turn->take();

  const RuntimeSettings previous = *state.shared_settings->snapshot();
  // The page sends no key with its filter and pane saves, nor from a key field left untouched (it
  // is never shown the stored key): such a record keeps the key in memory and in the keyring
  // rather than logging the user out. An empty key is a field the user cleared: the key goes.
  const bool key_given = record.api_key && !record.api_key->empty();
  const bool key_cleared = record.api_key && record.api_key->empty();
  if (key_cleared) {
    record.api_key.reset();
  } else if (!key_given) {
    record.api_key = previous.api_key;
  }
  const bool changed = connection_changed(previous, record);

  state.shared_settings->replace(clone_runtime_settings(record));
  // The native list cuts by the new cap from its next insertion on, and the page's list from
  // the same point of the alert sequence.
  state.alert_list->set_cap(record.max_alerts, [&] {
    if (services.page) page_events::alert_cap(*services.page, record.max_alerts);
  });

  // The keyring write goes on its own, after any queued before it: a keyring that answers late
  // holds up neither this answer nor the saves after it.
  if (key_given) services.api_key_writer->store(*record.api_key);
  if (key_cleared) services.api_key_writer->remove();
  auto saved = co_await runtime::run_blocking(services.blocking, [&services, &record] {
    return services.settings_file->save_settings(record);
  });
  if (!saved) co_return saved.error();

  if (changed) {
    AlertConsumerConfig alert = alert_config_for(record);
    log::info(log::kGui, "Connection settings changed, triggering reconnection ({}: {})",
              escape_control(record.protocol),
              escape_control(is_quic_protocol(record.protocol) ? record.quic_url : alert.ws_url));
    if (auto sent = co_await state.alert_config_tx.send(std::move(alert)); !sent) {
      co_return sent.error();
    }
    const std::string base(api_base_url(record));
    (void)co_await state.pattern_config_tx.send(pattern_config_for(base, record.api_key));
    (void)co_await state.news_config_tx.send(news_config_for(base, record.api_key));
  }
  co_return null_result();
}

Result reconnect(const CommandServices& services, const CommandArguments&) {
  const AppState& state = *services.state;
  // Inside the settings turn, one record gives all three messages: a save cannot come between
  // them, and one that follows sends its own after these.
  auto turn = co_await services.settings_turn->take();
  const auto settings = state.shared_settings->snapshot();
  const std::string base(api_base_url(*settings));
  AlertConsumerConfig alert = alert_config_for(*settings);
  log::info(log::kGui, "Manual reconnect requested (all consumers)");
  if (auto sent = co_await state.alert_config_tx.send(std::move(alert)); !sent) {
    co_return sent.error();
  }
  (void)co_await state.pattern_config_tx.send(pattern_config_for(base, settings->api_key));
  (void)co_await state.news_config_tx.send(news_config_for(base, settings->api_key));
  co_return null_result();
}

Result open_tradingview(const CommandServices& services, const CommandArguments& args) {
  auto symbol = args.required<std::string>("symbol");
  if (!symbol) co_return std::move(symbol).error();
  auto opened = co_await runtime::run_blocking(
      services.blocking, [&services, &symbol] { return services.open_chart_page(*symbol); });
  if (!opened) co_return opened.error();
  co_return null_result();
}

Result fetch_article_content(const CommandServices& services, const CommandArguments& args) {
  auto id = args.required<std::string>("articleId");
  if (!id) co_return std::move(id).error();
  const RestCall rest = rest_call(services);
  co_return co_await quistral::fetch_article_content(rest.call, std::move(*id));
}

Result fetch_news_for_symbols(const CommandServices& services, const CommandArguments& args) {
  auto symbols = args.required<std::vector<std::string>>("symbols");
  if (!symbols) co_return std::move(symbols).error();
  auto limit = args.optional<std::int64_t>("limit");
  if (!limit) co_return std::move(limit).error();
  const RestCall rest = rest_call(services);
  co_return co_await quistral::fetch_news_for_symbols(rest.call, std::move(*symbols), *limit);
}

Result fetch_recent_news(const CommandServices& services, const CommandArguments& args) {
  auto limit = args.optional<std::int64_t>("limit");
  if (!limit) co_return std::move(limit).error();
  const RestCall rest = rest_call(services);
  co_return co_await quistral::fetch_recent_news(rest.call, rest.news_limit, *limit);
}

Result fetch_recent_alerts(const CommandServices& services, const CommandArguments& args) {
  auto limit = args.optional<std::int64_t>("limit");
  if (!limit) co_return std::move(limit).error();
  const RestCall rest = rest_call(services);
  co_return co_await quistral::fetch_recent_alerts(rest.call, rest.alerts_limit, *limit);
}

Result add_to_pattern_watchlist(const CommandServices& services, const CommandArguments& args) {
  auto symbol = args.required<std::string>("symbol");
  if (!symbol) co_return std::move(symbol).error();
  const RestCall rest = rest_call(services);
  co_return co_await quistral::add_to_pattern_watchlist(rest.call, std::move(*symbol));
}

Result remove_from_pattern_watchlist(const CommandServices& services,
                                     const CommandArguments& args) {
  auto symbol = args.required<std::string>("symbol");
  if (!symbol) co_return std::move(symbol).error();
  const RestCall rest = rest_call(services);
  co_return co_await quistral::remove_from_pattern_watchlist(rest.call, std::move(*symbol));
}

namespace {

using BodyFn = Result (*)(const CommandServices&, const CommandArguments&);
using AtOnceFn = std::string (*)();

struct Row {
  std::string_view name;
  BodyFn body = nullptr;        // runs as a task
  AtOnceFn at_once = nullptr;   // answered on the thread that dispatches
  PlacedBody placed = nullptr;  // runs as a task; its answer takes its place among the events
};

// The page's commands, each with its body, in the order the dispatcher compares the names.
constexpr std::array<Row, 19> kTable{{
    {"get_alerts", nullptr, nullptr, &get_alerts},
    {"get_connection_status", nullptr, nullptr, &get_connection_status},
    {"get_pattern_connection_status", nullptr, nullptr, &get_pattern_connection_status},
    {"get_news_connection_status", nullptr, nullptr, &get_news_connection_status},
    {"clear_alerts", nullptr, nullptr, &clear_alerts},
    {"set_always_on_top", &set_always_on_top},
    {"close_window", &close_window},
    {"open_devtools", &open_devtools},
    {"get_settings", &get_settings},
    {"update_settings", &update_settings},
    {"reconnect", &reconnect},
    {"open_tradingview", &open_tradingview},
    {"fetch_article_content", &fetch_article_content},
    {"fetch_news_for_symbols", &fetch_news_for_symbols},
    {"fetch_recent_news", &fetch_recent_news},
    {"fetch_recent_alerts", &fetch_recent_alerts},
    {"add_to_pattern_watchlist", &add_to_pattern_watchlist},
    {"remove_from_pattern_watchlist", &remove_from_pattern_watchlist},
    {"get_version", nullptr, &get_version},
}};

Result call_body(BodyFn body, const CommandServices& services, const CommandArguments& args,
                 bridge::Responder&) {
  return body(services, args);
}

Result call_body(PlacedBody body, const CommandServices& services, const CommandArguments& args,
                 bridge::Responder& responder) {
  return body(services, args, responder);
}

template <typename Fn>
boost::asio::awaitable<void> run_body(Fn body, std::shared_ptr<const CommandServices> services,
                                      std::string name, std::string args_json,
                                      bridge::Responder responder) {
  const CommandArguments args(name, args_json);
  auto result = co_await call_body(body, *services, args, responder);
  if (result) {
    responder.resolve(std::move(result).value());
  } else {
    responder.reject(std::move(result).error().message);
  }
}

template <typename Fn>
CommandBody task_body(std::shared_ptr<const CommandServices> services, std::string_view name,
                      Fn fn) {
  return [services, name, fn](std::string args_json, bridge::Responder responder) {
    runtime::spawn(
        services->tasks, std::string(name),
        run_body(fn, services, std::string(name), std::move(args_json), std::move(responder)));
  };
}

}  // namespace

std::vector<Command> command_table(std::shared_ptr<const CommandServices> services) {
  std::vector<Command> table;
  table.reserve(kTable.size());
  for (const Row& row : kTable) {
    CommandBody body;
    // A row without a body stays without one, so that installing the table refuses it.
    if (row.body != nullptr) {
      body = task_body(services, row.name, row.body);
    } else if (row.placed != nullptr) {
      body = task_body(services, row.name, row.placed);
    } else if (row.at_once != nullptr) {
      // The arguments are not looked at.
      body = [at_once = row.at_once](std::string, bridge::Responder responder) {
        responder.resolve(at_once());
      };
    }
    table.push_back({std::string(row.name), std::move(body)});
  }
  return table;
}

void register_command_bodies(Dispatcher& dispatcher,
                             std::shared_ptr<const CommandServices> services) {
  // An incomplete table is a fault of this build: the application must not start with it.
  if (auto installed = dispatcher.install(command_table(std::move(services))); !installed) {
    throw std::logic_error(installed.error().message);
  }
}

}  // namespace quistral::commands
