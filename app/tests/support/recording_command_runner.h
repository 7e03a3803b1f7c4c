#pragma once
// Test double of os::CommandRunner: records every call and answers from a script.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os/programs.h"

namespace durvo::os {

// Default answer: exit 0, no output.
class RecordingCommandRunner final : public CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::string line() const;  // "netsh interface ipv4 ..." (program and args joined by blanks)
  };
  using Responder = std::function<Result<CommandOutput>(const Call&)>;

  Result<CommandOutput> run(std::string_view program, const std::vector<std::string>& args) override;
  void respond(Responder r);  // replaces the default answer
  std::vector<Call> calls() const;
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  Responder responder_;
};

}  // namespace durvo::os
