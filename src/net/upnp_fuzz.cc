// A gateway's reply to the port-mapping lookup, as the mapping thread reads
// it: the SOAP body goes through miniupnpc's reply parser, the fields land in
// the fixed buffers the lookup fills (cut as the library cuts them), and the
// mapping thread decides what to do about the forwarding.
#include "src/net/upnp.h"

#include <miniupnpc/upnpreplyparse.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Copies at most size - 1 bytes and terminates, as the lookup fills its out-parameters.
void fill(char *out, std::size_t size, const char *value) {
  std::memset(out, 0, size);
  if (value) {
    std::strncpy(out, value, size - 1);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > 1 << 16) {
    return 0;
  }
  // miniupnpc's XML parser reads one byte past a reply that ends inside an
  // element name after a namespace colon ("<s:"); a terminated copy keeps
  // that library fault from hiding the faults this target looks for.
  const std::string reply(reinterpret_cast<const char *>(data), size);
  NameValueParserData pdata;
  ParseNameValue(reply.c_str(), static_cast<int>(size), &pdata);
  char client[16], lease[16];
  fill(client, sizeof client, GetValueFromNameValueList(&pdata, "NewInternalClient"));
  fill(lease, sizeof lease, GetValueFromNameValueList(&pdata, "NewLeaseDuration"));
  const char *code = GetValueFromNameValueList(&pdata, "errorCode");
  const int result = code ? std::atoi(code) : 0;
  (void) upnp::entry_action(result, client, lease, "10.232.0.2");
  ClearNameValueList(&pdata);
  return 0;
}
