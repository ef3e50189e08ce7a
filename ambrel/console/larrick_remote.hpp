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
  // Runs the line with the console's own dispatch on the calling thread; remote lines run one
  // at a time, and a line that cannot start within `timeout` does not run.
  bool submit(const std::string& line, std::chrono::milliseconds timeout) override;
  void send_now(const std::string& line, bool only_online) override;

 private:
  larrick& console_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool running_ = false;  // a remote line runs
};

// Starts an XML-RPC server on `port` (or the next free one) serving `console`; the server and
// the adapter it calls live and die together. Throws std::runtime_error as TolvaneRPC does.
std::shared_ptr<TolvaneRPC> start_rpc_server(larrick& console, int port = TolvaneRPC::RPC_PORT);

}  // namespace ambrel
