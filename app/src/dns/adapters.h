#pragma once
// The adapters' DNS: read, switch to the local server, back up, restore, flush the resolver cache.
// Every operation waits for the programs it starts; callers choose the thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/errors.h"
#include "core/runtime.h"

namespace durvo {

struct App;
namespace os {
class AdapterTable;
class CommandRunner;
class Registry;
}  // namespace os

struct DnsSetting {
  enum class Mode { Dhcp, Static };
  Mode mode = Mode::Dhcp;
  std::vector<std::string> servers;  // Static only, in registry order

  static DnsSetting dhcp() { return {}; }
  static DnsSetting fixed(std::vector<std::string> servers) { return {Mode::Static, std::move(servers)}; }
  bool operator==(const DnsSetting&) const = default;
};

struct AdapterDns {
  std::string name;  // friendly name: how netsh names the adapter
  DnsSetting ipv4;
  DnsSetting ipv6;
  bool operator==(const AdapterDns&) const = default;
};

inline constexpr std::string_view kLoopbackV4 = "127.0.0.1";
inline constexpr std::string_view kLoopbackV6 = "::1";

std::vector<AdapterDns> list_adapters_dns(os::AdapterTable& table, os::Registry& registry);
DnsSetting read_name_servers(os::Registry& registry, std::string_view service, std::string_view guid);
std::vector<std::string> split_name_server_value(std::string_view text);

Result<std::string> run_netsh(os::CommandRunner& runner, const std::vector<std::string>& args);
Status netsh_set_static_dns(os::CommandRunner& runner, std::string_view family, std::string_view name,
                            std::string_view server);
void netsh_set_dhcp_dns(os::CommandRunner& runner, std::string_view family, std::string_view name);
Status switch_adapters_to_local(os::CommandRunner& runner, const std::vector<AdapterDns>& adapters);
void restore_family_dns(os::CommandRunner& runner, std::string_view family, std::string_view name,
                        const DnsSetting& setting);
void restore_all_from_backup(os::CommandRunner& runner, const std::vector<AdapterDns>& adapters);
void flush_dns_cache(os::CommandRunner& runner);
bool points_to_loopback(const DnsSetting& setting);

// The backup under the store key "dns_backup".
std::optional<std::vector<AdapterDns>> read_dns_backup(App& app);
void save_dns_backup(App& app, const std::vector<AdapterDns>& adapters);

// The whole store file read directly (no store component), for the repair mode, as the store reads
// it (a repeated key keeps its last value); none when it is missing, unreadable, not JSON or
// nested too deep. repeated_in, when given, receives the top-level members that held a repeated
// key: read as records, they fail.
std::optional<nlohmann::json> read_settings_file_raw(std::vector<std::string>* repeated_in = nullptr);

Result<std::vector<AdapterDns>> adapter_dns_list_from_value(const nlohmann::json& v);
nlohmann::json adapter_dns_list_to_value(const std::vector<AdapterDns>& adapters);
Result<DnsSetting> dns_setting_from_value(const nlohmann::json& v);
nlohmann::json dns_setting_to_value(const DnsSetting& setting);

// The user's repair button: success or error text for the page.
Result<std::string> dns_restore_manual_job(App& app);
Task<Result<std::string>> dns_restore_manual(App& app);

}  // namespace durvo
