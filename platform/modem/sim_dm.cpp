// Modem SDK stand-in: device-management client and ADC.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/modem/sim_internal.h"

using modemsim::detail::Call;

namespace {

// Fills a record with one text for an open device-management client. The
// state never holds a text longer than the field.
template <typename Record, std::size_t N>
int get_text(Call& c, ModemClient client, Record* out, char (Record::*field)[N], const std::string& text) {
  // Injected failures come before the argument checks, so even a null out or a closed client
  // yields the injected code.
  if (c.injected()) return c.done(c.code());
  if (out == nullptr || c.st().dmClients.count(client) == 0) return c.done(-1);
  std::memset(out, 0, sizeof *out);
  // The record is zeroed first and at most N - 1 characters are copied, so the field ends with a
  // zero byte: 20 characters for a field of 16 would give 15.
  std::memcpy(out->*field, text.data(), std::min(text.size(), N - 1));
  return c.done(0);
}

}  // namespace

extern "C" {

int QL_MCM_DM_Client_Init(ModemClient* client) {
  Call c("QL_MCM_DM_Client_Init", "%s", "");
  if (c.injected()) return c.done(c.code());
  if (client == nullptr) return c.done(-1);
  *client = c.st().nextClient++;
  // These clients live in a set of their own; opening a SIM client adds nothing to it.
  c.st().dmClients.insert(*client);
  return c.done(0);
}

int QL_MCM_DM_GetSerialNumbers(ModemClient client, ModemDmSerials* out) {
  Call c("QL_MCM_DM_GetSerialNumbers", "%u", static_cast<unsigned>(client));
  return get_text(c, client, out, &ModemDmSerials::imei, c.st().imei);
}

int QL_MCM_DM_GetFirmware(ModemClient client, ModemDmFirmware* out) {
  Call c("QL_MCM_DM_GetFirmware", "%u", static_cast<unsigned>(client));
  return get_text(c, client, out, &ModemDmFirmware::revision, c.st().firmware);
}

int QL_MCM_DATA_GetCallState(int* connected) {
  Call c("QL_MCM_DATA_GetCallState", "%s", "");
  if (c.injected()) return c.done(c.code());
  // A null pointer is accepted: the call still succeeds and just stores nothing.
  if (connected != nullptr) *connected = c.st().dataCall ? 1 : 0;
  return c.done(0);
}

int ql_adc_show(int channel) {
  Call c("ql_adc_show", "%d", channel);
  if (c.injected()) return c.done(c.code());
  auto it = c.st().adc.find(channel);
  // A channel without a setting gives -1; otherwise the reading itself is the result.
  return c.done(it == c.st().adc.end() ? -1 : it->second);
}

}  // extern "C"
