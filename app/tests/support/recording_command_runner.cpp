#include "support/recording_command_runner.h"

namespace durvo::os {

std::string RecordingCommandRunner::Call::line() const {
  std::string out = program;
  for (const auto& arg : args) {
    out.push_back(' ');
    out += arg;
  }
  return out;
}

Result<CommandOutput> RecordingCommandRunner::run(std::string_view program,
                                                  const std::vector<std::string>& args) {
  Call call{std::string(program), args};
  Responder responder;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    responder = responder_;
  }
  if (!responder) return CommandOutput{};
  return responder(call);
}

void RecordingCommandRunner::respond(Responder r) {
  std::lock_guard lock(mu_);
  responder_ = std::move(r);
}

std::vector<RecordingCommandRunner::Call> RecordingCommandRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> RecordingCommandRunner::lines() const {
  std::vector<std::string> out;
  for (const auto& call : calls()) out.push_back(call.line());
  return out;
}

void RecordingCommandRunner::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace durvo::os
