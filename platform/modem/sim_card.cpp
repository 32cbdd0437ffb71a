// Modem SDK stand-in: two SIM holders behind one interface, the SIM client
// and the module's APN data profiles.
#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "platform/modem/sim_internal.h"

using modemsim::detail::Call;

namespace modemsim::detail {
namespace {

// Simulates two SIM holders, one in use at a time, and answers card, PIN, IMSI and APN calls from
// one shared record, g_h. AT commands switch the radio and with it the holder; the client calls
// then work on whatever card visible() returns. Entry points that touch g_h build a Call first,
// which takes the lock and refreshes the settings. The helpers behind the text keys and the reset
// take no lock and run under their caller's. A client must be opened before status, PIN, ICCID or
// IMSI can be asked for.
constexpr int kSelectPin = 13;
constexpr int kProfileMax = 16;
constexpr unsigned kDefaultTries = 3;

struct Card {
  bool present = false;
  std::string iccid;
  std::string imsi;
  std::string pin;  // empty: PIN disabled
  unsigned tries = kDefaultTries;
  // Set by a correct QL_MCM_SIM_VerifyPIN alone; a new PIN, a new try count, any write to present
  // or a radio restart clears it.
  bool verified = false;
  std::string apn;  // what its network accepts; empty: any
  std::string fplmn = "64F00064F01064F020FFFFFF";
};

struct Holders {
  std::array<Card, 2> cards;
  int cfun = 1;
  int holder = 0;
  std::set<ModemClient> clients;
  ModemClient nextClient = 0x5100;
  std::array<std::string, kProfileMax + 1> apn;  // index 1..16
  bool mbnDeactivated = false;
};

Holders make_default() {
  Holders h;
  h.cards[0].present = true;
  h.cards[0].iccid = "8944477100001234567";
  h.cards[0].imsi = "310690123456789";
  return h;
}

Holders g_h = make_default();

// Empty text passes too; callers that need at least one digit check for that themselves.
bool digits(const std::string& t) { return t.find_first_not_of("0123456789") == std::string::npos; }

// "sim1.pin" gives 1 and "pin". The minimum of six characters covers the prefix, the dot and one
// field character, so the indexing stays in range. The field name is not checked here, and the
// outputs are written only on success.
bool parse_card_key(const std::string& key, int* n, std::string* field) {
  if (key.size() < 6 || key.rfind("sim", 0) != 0 || (key[3] != '0' && key[3] != '1') || key[4] != '.') return false;
  *n = key[3] - '0';
  *field = key.substr(5);
  return true;
}

// The card the module sees: none while the radio is off.
Card* visible() {
  if (g_h.cfun != 1) return nullptr;
  Card& c = g_h.cards[static_cast<std::size_t>(g_h.holder)];
  return c.present ? &c : nullptr;
}

// A card without a PIN never blocks, even at zero tries. With a PIN it needs both tries left and a
// verification.
bool pin_blocks(const Card& c) { return !c.pin.empty() && (c.tries == 0 || !c.verified); }

// Fills up to 20 characters with F: 19 digits get one, while 20 or more stay as they are.
std::string padded_iccid(const Card& c) {
  std::string t = c.iccid;
  while (t.size() < 20) t += 'F';
  return t;
}

void set_cfun(int n) {
  // Only the step from 0 to 1 samples the select pin, so moving the pin alone changes nothing, and
  // a second AT+CFUN=1 keeps both holder and verification. The try counts survive the restart.
  if (n == 1 && g_h.cfun == 0) {
    g_h.holder = gpio_level(kSelectPin) ? 1 : 0;
    for (Card& c : g_h.cards) c.verified = false;
  }
  g_h.cfun = n;
}

}  // namespace

// The cfun, holder and apn. keys are claimed so that they can be read; sim_card_set still refuses
// them.
bool sim_card_owns(const std::string& key) {
  int n = 0;
  std::string field;
  return parse_card_key(key, &n, &field) || key == "cfun" || key == "holder" || key.rfind("apn.", 0) == 0;
}

bool sim_card_set(const std::string& key, const std::string& value) {
  int n = 0;
  std::string field;
  if (!parse_card_key(key, &n, &field)) return false;
  Card& c = g_h.cards[static_cast<std::size_t>(n)];
  if (field == "present") {
    if (value != "0" && value != "1") return false;
    c.present = value == "1";
    c.verified = false;
    return true;
  }
  if (field == "iccid") {
    if (value.size() > kModemIccidMax) return false;
    c.iccid = value;
    return true;
  }
  if (field == "imsi") {
    if (value.size() > kModemImsiMax || !digits(value)) return false;
    c.imsi = value;
    return true;
  }
  if (field == "pin") {
    if (!value.empty() && (value.size() < 4 || value.size() > kModemSimPinMax || !digits(value))) return false;
    c.pin = value;
    c.verified = false;
    return true;
  }
  if (field == "tries") {
    if (value.empty() || value.size() > 2 || !digits(value)) return false;
    // One or two digits give 0 to 99, so stoi cannot throw. Zero blocks a card that has a PIN.
    c.tries = static_cast<unsigned>(std::stoi(value));
    c.verified = false;
    return true;
  }
  if (field == "apn") {
    if (value.size() > kModemApnMax) return false;
    c.apn = value;
    return true;
  }
  if (field == "fplmn") {
    if (value.size() != 24 || value.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) return false;
    c.fplmn = value;
    return true;
  }
  return false;
}

std::string sim_card_value(const std::string& key) {
  if (key == "cfun") return std::to_string(g_h.cfun);
  if (key == "holder") return std::to_string(g_h.holder);
  if (key.rfind("apn.", 0) == 0) {
    std::string t = key.substr(4);
    // Two digits at most keep stoi in range; the bounds check below then turns "apn.0" and
    // "apn.17" into empty text.
    if (t.empty() || t.size() > 2 || !digits(t)) return "";
    int idx = std::stoi(t);
    return idx >= 1 && idx <= kProfileMax ? g_h.apn[static_cast<std::size_t>(idx)] : "";
  }
  int n = 0;
  std::string field;
  if (!parse_card_key(key, &n, &field)) return "";
  const Card& c = g_h.cards[static_cast<std::size_t>(n)];
  if (field == "present") return c.present ? "1" : "0";
  if (field == "iccid") return c.iccid;
  if (field == "imsi") return c.imsi;
  if (field == "pin") return c.pin;
  if (field == "tries") return std::to_string(c.tries);
  if (field == "apn") return c.apn;
  if (field == "fplmn") return c.fplmn;
  if (field == "verified") return c.verified ? "1" : "0";
  return "";
}

void sim_card_reset() { g_h = make_default(); }

}  // namespace modemsim::detail

namespace modemsim {

using detail::g_h;

// Returns whether the command is one it knows, not whether it worked: a refused command still
// returns true, with ERROR in the reply. Unknown commands return false before a Call exists, so
// they leave no journal line and do not touch reply.
bool sim_card_at_command(const std::string& command, std::string* reply) {
  std::string cmd = command;
  while (!cmd.empty() && (cmd.back() == '\r' || cmd.back() == '\n')) cmd.pop_back();
  static const std::string kCrsm = "AT+CRSM=214,28539,0,0,12,\"";
  bool cfun = cmd == "AT+CFUN=0" || cmd == "AT+CFUN=1";
  bool mbn = cmd == "AT+QMBNCFG=\"deactivate\"";
  bool crsm = cmd.rfind(kCrsm, 0) == 0;
  if (!cfun && !mbn && !crsm) return false;
  Call c("AT", "%s", cmd.c_str());
  bool ok = true;
  if (c.injected()) {
    ok = false;
  } else if (cfun) {
    detail::set_cfun(cmd.back() - '0');
  } else if (mbn) {
    g_h.mbnDeactivated = true;
  } else {
    std::string data = cmd.substr(kCrsm.size());
    detail::Card* card = detail::visible();
    // The data must be 24 hex digits and the closing quote, 25 characters in all. Finding the
    // first non-hex character at index 24 proves that nothing but the quote breaks the run.
    ok = card != nullptr && !detail::pin_blocks(*card) && data.size() == 25 && data.back() == '"' &&
         data.find_first_not_of("0123456789ABCDEFabcdef") == 24;
    if (ok) card->fplmn = data.substr(0, 24);
  }
  if (reply != nullptr) *reply = ok ? "OK\r\n" : "ERROR\r\n";
  c.done(ok ? 0 : -1);
  return true;
}

int sim_card_ready_holder() {
  // The mutex behind Call is not recursive, so code that already holds a Call must use the _locked
  // form instead.
  Call c("sim_card_ready_holder", "%s", "");
  return c.done(detail::sim_card_ready_holder_locked());
}

bool sim_card_data_ok(int profile, std::string* why) {
  Call c("sim_card_data_ok", "%d", profile);
  return c.done(detail::sim_card_data_ok_locked(profile, why) ? 1 : 0) == 1;
}

namespace detail {

int sim_card_ready_holder_locked() {
  Card* card = visible();
  return card != nullptr && !pin_blocks(*card) ? g_h.holder : -1;
}

bool sim_card_data_ok_locked(int profile, std::string* why) {
  Card* card = visible();
  const char* reason = nullptr;
  // The first obstacle found is the one reported: card, PIN, profile, then network.
  if (card == nullptr) {
    reason = "no card";
  } else if (pin_blocks(*card)) {
    reason = card->tries == 0 ? "card blocked" : "PIN required";
  } else if (profile < 1 || profile > kProfileMax || g_h.apn[static_cast<std::size_t>(profile)].empty()) {
    // The range test comes before the lookup, so profile 17 ends here without indexing the table.
    reason = "no APN on the profile";
  } else if (!card->apn.empty() && card->apn != g_h.apn[static_cast<std::size_t>(profile)]) {
    reason = "APN refused by the network";
  }
  if (why != nullptr) *why = reason != nullptr ? reason : "";
  return reason == nullptr;
}

}  // namespace detail

}  // namespace modemsim

using modemsim::detail::g_h;

namespace {

bool open_client(Call&, ModemClient client) { return g_h.clients.count(client) != 0; }

}  // namespace

extern "C" {

int QL_MCM_SIM_Client_Init(ModemClient* client) {
  Call c("QL_MCM_SIM_Client_Init", "%s", "");
  // An injected failure wins over the argument checks and hands out no handle; the client calls
  // below keep this order.
  if (c.injected()) return c.done(c.code());
  if (client == nullptr) return c.done(-1);
  *client = g_h.nextClient++;
  g_h.clients.insert(*client);
  return c.done(0);
}

int QL_MCM_SIM_Client_Deinit(ModemClient client) {
  Call c("QL_MCM_SIM_Client_Deinit", "%u", static_cast<unsigned>(client));
  if (c.injected()) return c.done(c.code());
  return c.done(g_h.clients.erase(client) == 1 ? 0 : -1);
}

int QL_MCM_SIM_GetCardStatus(ModemClient client, std::uint32_t slot, ModemSimCardStatus* out) {
  Call c("QL_MCM_SIM_GetCardStatus", "%u,%#x", static_cast<unsigned>(client), static_cast<unsigned>(slot));
  if (c.injected()) return c.done(c.code());
  if (out == nullptr || !open_client(c, client) || slot != QL_SIM_SLOT_1) return c.done(-1);
  *out = {};
  const modemsim::detail::Card* card = modemsim::detail::visible();
  // No visible card is an answer, not an error: the call returns 0 with the state set to absent,
  // also while the radio is off.
  if (card == nullptr) {
    out->cardState = QL_SIM_CARD_STATE_ABSENT;
    out->pinState = QL_SIM_PIN_STATE_UNKNOWN;
    return c.done(0);
  }
  out->cardState = QL_SIM_CARD_STATE_PRESENT;
  out->pinRetries = card->tries;
  out->pukRetries = 10;
  if (card->pin.empty()) {
    out->pinState = QL_SIM_PIN_STATE_DISABLED;
  } else if (card->tries == 0) {
    out->pinState = QL_SIM_PIN_STATE_BLOCKED;
  } else {
    out->pinState = card->verified ? QL_SIM_PIN_STATE_VERIFIED : QL_SIM_PIN_STATE_NOT_VERIFIED;
  }
  return c.done(0);
}

// The journal line leaves the PIN out.
int QL_MCM_SIM_VerifyPIN(ModemClient client, const ModemSimVerifyPin* pin) {
  Call c("QL_MCM_SIM_VerifyPIN", "%u,%u", static_cast<unsigned>(client),
         pin != nullptr ? static_cast<unsigned>(pin->pinLength) : 0u);
  if (c.injected()) return c.done(c.code());
  // Malformed requests end here and cost no try. memchr runs before strlen so that the length is
  // only measured in a terminated buffer.
  if (pin == nullptr || !open_client(c, client) || pin->slot != QL_SIM_SLOT_1 || pin->app != QL_SIM_APP_USIM ||
      pin->pinId != QL_SIM_PIN_ID_PIN1 || pin->pinLength > kModemSimPinMax ||
      std::memchr(pin->pin, '\0', sizeof pin->pin) == nullptr || std::strlen(pin->pin) != pin->pinLength) {
    return c.done(-1);
  }
  modemsim::detail::Card* card = modemsim::detail::visible();
  if (card == nullptr || card->pin.empty() || card->verified) return c.done(-1);
  // Stops before the decrement below, which would wrap the unsigned counter at zero. From 3 tries,
  // three wrong PINs give 2, 1 and 0; after that even the right one is refused.
  if (card->tries == 0) return c.done(QL_SIM_ERR_INCORRECT_PIN);
  if (card->pin != pin->pin) {
    --card->tries;
    return c.done(QL_SIM_ERR_INCORRECT_PIN);
  }
  // A correct PIN restores three tries, whatever was left.
  card->tries = 3;
  card->verified = true;
  return c.done(0);
}

int QL_MCM_SIM_GetICCID(ModemClient client, std::uint32_t slot, char* out, std::uint32_t size) {
  Call c("QL_MCM_SIM_GetICCID", "%u,%#x", static_cast<unsigned>(client), static_cast<unsigned>(slot));
  if (c.injected()) return c.done(c.code());
  const modemsim::detail::Card* card = modemsim::detail::visible();
  if (out == nullptr || !open_client(c, client) || slot != QL_SIM_SLOT_1 || card == nullptr) return c.done(-1);
  std::string t = modemsim::detail::padded_iccid(*card);
  // The terminator needs room as well: 20 characters take a size of at least 21. A smaller buffer
  // is refused and left untouched, not filled with cut text.
  if (t.size() >= size) return c.done(-1);
  std::snprintf(out, size, "%s", t.c_str());
  return c.done(0);
}

int QL_MCM_SIM_GetIMSI(ModemClient client, std::uint32_t slot, char* out, std::uint32_t size) {
  Call c("QL_MCM_SIM_GetIMSI", "%u,%#x", static_cast<unsigned>(client), static_cast<unsigned>(slot));
  if (c.injected()) return c.done(c.code());
  const modemsim::detail::Card* card = modemsim::detail::visible();
  // Unlike the ICCID, the IMSI stays hidden while the PIN blocks the card. An IMSI of 15 digits
  // needs a size of at least 16.
  if (out == nullptr || !open_client(c, client) || slot != QL_SIM_SLOT_1 || card == nullptr ||
      modemsim::detail::pin_blocks(*card) || card->imsi.size() >= size) {
    return c.done(-1);
  }
  std::snprintf(out, size, "%s", card->imsi.c_str());
  return c.done(0);
}

int QL_APN_Set(const ModemApnProfile* profile) {
  // The journal line is built before the checks, so a null profile prints -1 and an unterminated
  // apn prints a question mark.
  Call c("QL_APN_Set", "%d,%d,%d,%s", profile != nullptr ? profile->profileIdx : -1,
         profile != nullptr ? profile->pdpType : -1, profile != nullptr ? profile->authType : -1,
         profile != nullptr && std::memchr(profile->apn, '\0', sizeof profile->apn) != nullptr ? profile->apn : "?");
  if (c.injected()) return c.done(c.code());
  if (profile == nullptr || profile->profileIdx < 1 || profile->profileIdx > modemsim::detail::kProfileMax ||
      std::memchr(profile->apn, '\0', sizeof profile->apn) == nullptr || profile->pdpType != 0 ||
      profile->authType != 0) {
    return c.done(-1);
  }
  // An empty apn is accepted and leaves the profile as QL_APN_Del would.
  g_h.apn[profile->profileIdx] = profile->apn;
  return c.done(0);
}

int QL_APN_Del(std::uint8_t profileIdx) {
  Call c("QL_APN_Del", "%d", profileIdx);
  if (c.injected()) return c.done(c.code());
  if (profileIdx < 1 || profileIdx > modemsim::detail::kProfileMax) return c.done(-1);
  g_h.apn[profileIdx].clear();
  return c.done(0);
}

}  // extern "C"
