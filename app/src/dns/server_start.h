#pragma once
// Starting the content blocker's server: the resolver, the handler and the server made from
// app.dns, bound, handed to the supervisor, and checked with one query of its own (the self-test)
// before the blocker counts as on.

#include <memory>

#include "core/errors.h"
#include "core/runtime.h"

namespace durvo {

struct App;
struct DnsState;

// Builds the resolver and the server from app.dns, binds UDP and TCP to one port (for port 0, one
// the system chose for UDP and that TCP could take too), hands the server to supervise_dns_server (its handle goes into
// state->server_task) and checks with one query that it answers within self_test_timeout. Errors are texts for the user; on any error nothing it started keeps running.
Task<Status> start_dns_server(App& app, std::shared_ptr<DnsState> state);

}  // namespace durvo
