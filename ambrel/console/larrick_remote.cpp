#include "ambrel/console/larrick_remote.hpp"

#include "ambrel/console/larrick.hpp"

namespace ambrel {

StatusSnapshot LarrickRemote::status() {
  larrick& c = console_;
  StatusSnapshot s;
  s.filename = c.filename.get();
  bool printing = c.p && c.p->printing;
  bool sdprinting = c.sdprinting != 0;
  if (printing) {
    auto queue = c.p->mainqueue();
    size_t length = queue ? queue->size() : 0;
    s.progress = length ? 100.0 * static_cast<double>(c.p->queueindex) / static_cast<double>(length) : 0.0;
  } else if (sdprinting) {
    s.progress = c.percentdone.load();
  }
  if (printing || sdprinting) s.eta = c.get_eta();
  if (auto report = c.last_temperatures()) {
    s.temps.emplace();
    for (const auto& [name, reading] : report->sensors) (*s.temps)[name] = {reading.current_text, reading.target_text};
  }
  s.z = c.curlayer;
  return s;
}

bool LarrickRemote::submit(const std::string& line, std::chrono::milliseconds timeout) {
  return console_.submit_command(line, timeout, larrick::CommandOrigin::remote);
}

void LarrickRemote::send_now(const std::string& line, bool only_online) {
  larrick& c = console_;
  if (!c.p || (only_online && !c.p->online)) return;
  c.p->send_now(line);
}

double LarrickRemote::max_temperature(bool bed) {
  return console_.settings.get_double(bed ? "max_bed_temp" : "max_hotend_temp");
}

std::shared_ptr<TolvaneRPC> start_rpc_server(larrick& console, int port) {
  // The adapter is made first and so outlives the server that calls it.
  struct Served {
    Served(larrick& c, int p) : remote(c), server(remote, p) {}
    LarrickRemote remote;
    TolvaneRPC server;
  };
  auto served = std::make_shared<Served>(console, port);
  // An aliasing pointer: it points at the server but shares ownership of the whole Served, so the
  // adapter lives as long as any holder.
  return std::shared_ptr<TolvaneRPC>(served, &served->server);
}

}  // namespace ambrel
