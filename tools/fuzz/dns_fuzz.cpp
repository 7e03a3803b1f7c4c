// libFuzzer target for everything the DNS server does with bytes from the wire: the request
// decoding rules, full message decoding, the query text and re-encoding under both size caps.
// Beyond not crashing (the sanitizers watch memory and undefined behaviour), it checks that what
// was decoded encodes again and reads back the same, and that names survive their text form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dns/wire.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_names(const durvo::DnsMessage& m) {
  for (const durvo::Question& q : m.questions) {
    (void)durvo::query_text(q.name);
    check(durvo::name_from_text(durvo::name_to_text(q.name)) == q.name);
  }
}

bool same_records(const durvo::DnsMessage& a, const durvo::DnsMessage& b) {
  return a.questions == b.questions && a.answers == b.answers && a.authority == b.authority &&
         a.additional == b.additional && a.header.id == b.header.id && a.header.rcode == b.header.rcode;
}

void round_trip(const durvo::DnsMessage& m) {
  for (std::size_t cap : {durvo::dns::kMaxUdpMessage, durvo::dns::kMaxTcpMessage}) {
    for (bool compress : {true, false}) {
      const durvo::Result<std::string> bytes = durvo::encode_message(m, {cap, compress});
      if (!bytes) continue;  // the question alone does not fit under the cap
      check(bytes->size() <= cap);
      const durvo::Result<durvo::DnsMessage> back = durvo::decode_message(*bytes);
      check(back.ok());
      const bool cut = back->header.tc && !m.header.tc;
      if (!cut) check(same_records(m, *back));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const durvo::RequestDecoding request = durvo::decode_request(bytes);
  if (request.kind == durvo::RequestDecoding::kHandle) check(request.message.questions.size() == 1);
  if (request.kind == durvo::RequestDecoding::kFormErr)
    check(durvo::encode_message(durvo::format_error_reply(request.message.header)).ok());

  const durvo::Result<durvo::DnsMessage> message = durvo::decode_message(bytes);
  if (message) {
    check_names(*message);
    round_trip(*message);
  }

  // The same bytes as one label's Punycode and as presentation text.
  if (size <= 64) (void)durvo::punycode_decode(bytes);
  if (const auto wire = durvo::name_from_text(bytes)) {
    check(wire->size() <= durvo::dns::kMaxNameLength);
    check(durvo::name_from_text(durvo::name_to_text(*wire)) == *wire);
    (void)durvo::query_text(*wire);
  }
  return 0;
}
