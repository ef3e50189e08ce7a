// The console host as the remote control sees it: the XML-RPC server asks for the status and
// runs command lines through this adapter and never touches the console itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "ambrel/console/rpc.hpp"

namespace ambrel {

class larrick;

class LarrickRemote : public RpcConsole {
 public:
  explicit LarrickRemote(larrick& console) : console_(console) {}
  StatusSnapshot status() override;
  // Posts the line to the console's command thread and waits for it at most `timeout` (a line
  // still waiting then runs later; the caller reports the time-out).
  bool submit(const std::string& line, std::chrono::milliseconds timeout) override;
  void send_now(const std::string& line, bool only_online) override;
  // The settings max_bed_temp and max_hotend_temp.
  double max_temperature(bool bed) override;

 private:
  larrick& console_;
};

// Starts an XML-RPC server on `port` (or the next free one) serving `console`; the server and
// the adapter it calls live and die together. Throws std::runtime_error as TolvaneRPC does.
std::shared_ptr<TolvaneRPC> start_rpc_server(larrick& console, int port = TolvaneRPC::RPC_PORT);

}  // namespace ambrel
