// tarnlib: the cooperative engine of uplinkd's main thread.
//
//   taskList    run functions called one after the other by the main loop
//   timers      millisecond timers polled from the task list
//   fsm         table-driven state machines (entry, run, exit)
//   link        queued sending of binding_t messages to the ISP and dispatch
//               of received messages to their subscribers
//   tick        the thread that advances the millisecond clock
//   eventPump   one main-loop pass: wait for the link or the tick, run the list
//
// Worker threads may queue records, subscribe and start or stop timers;
// everything else (the list, timer callbacks, builders, handlers) runs on
// the main thread. Nothing here allocates: records, timers and nodes belong
// to their modules and are linked in place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "protocol/zel.h"

// ---- task list -------------------------------------------------------------

struct taskNode {
  std::int32_t (*run)(taskNode* node) = nullptr;
  void* owner = nullptr;  // the record the node is embedded in
  std::atomic<taskNode*> next{nullptr};
  std::atomic<std::uint32_t> listedIn{0};  // list generation it was added in
};

// Appends a node (once; a listed node stays where it is). false for no node.
bool taskList_add(taskNode* node);
// Calls every run function in list order; the sum of their results. A node
// without a run function ends the walk.
std::int32_t taskList_runAll();
// This thread is running the list now (the link's builders and handlers):
// nothing it waits for can arrive while it waits.
bool taskList_isRunningHere();
// Empties the list (start-up only, before any module registers).
void taskList_clear();

// ---- millisecond clock and timers -------------------------------------------

// Milliseconds of device time since the tick thread started (plus every
// tarnlib_clockAdvance).
std::uint64_t tarnlib_clock();
void tarnlib_clockAdvance(std::uint64_t ms);

struct tarnlib_timer {
  std::atomic<std::uint8_t> repeat{0};
  std::atomic<std::uint8_t> running{0};
  std::atomic<std::uint64_t> period{0};
  std::atomic<std::uint64_t> start{0};
  std::atomic<void (*)(tarnlib_timer*)> callback{nullptr};
  std::atomic<std::uint32_t> argument{0};
  std::atomic<void*> context{nullptr};    // free for the owner
  std::atomic<std::uint32_t> starts{0};  // counts tarnlib_timerStart calls
  taskNode node;
};

// Presets a timer; with stop set it is stopped. false without timer or callback.
bool tarnlib_timerInit(tarnlib_timer* timer, bool repeat, std::uint64_t periodMs, void (*callback)(tarnlib_timer*),
                       std::uint32_t argument, bool stop);
// Adds the timer's task to the list (once per timer). false without timer.
bool tarnlib_timerRegister(tarnlib_timer* timer);
// Starts (or restarts) from the clock now. It fires on the first pass on
// which more than `period` ms have passed; a repeating timer then restarts
// from that pass's clock, a one-shot timer stops.
void tarnlib_timerStart(tarnlib_timer* timer);
void tarnlib_timerStop(tarnlib_timer* timer);

// ---- state machines -----------------------------------------------------------

struct tarnlib_fsmOps {
  std::int32_t (*entry)() = nullptr;
  std::int32_t (*run)() = nullptr;
  // 0 refuses the transition.
  std::int32_t (*exit)() = nullptr;
};

struct tarnlib_fsmTransition {
  std::uint8_t event;
  const tarnlib_fsmOps* target;
};

struct tarnlib_fsmState {
  const tarnlib_fsmOps* ops;
  std::uint8_t transitionCount;
  const tarnlib_fsmTransition* transitions;
};

struct tarnlib_fsm {
  std::uint32_t stateCount;
  const tarnlib_fsmState* states;
};

// No current state afterwards; true when a definition is given.
bool tarnlib_fsmInit(const tarnlib_fsm* definition);
// The first state becomes current and its entry runs: entry's result (0
// without definition, state or entry).
std::int32_t tarnlib_fsmStart();
// Takes the current state's first transition for the event: its exit runs
// (0 refuses and nothing changes), then the target's entry, whose result is
// returned. 0 when no transition matches.
std::int32_t tarnlib_fsmPostEvent(std::uint8_t event);
// The current state's run result (0 without one).
std::int32_t tarnlib_fsmRun();
// Operations of the current state (nullptr before start).
const tarnlib_fsmOps* tarnlib_fsmCurrent();

// ---- link engine ----------------------------------------------------------------

// Size of the records handed to builders and handlers.
inline constexpr std::size_t kTarnlibTxMessageSize = sizeof(zel_Modem2ISP);
inline constexpr std::size_t kTarnlibRxMessageSize = sizeof(zel_ISP2Modem);

// One message pairing: the builder fills the outgoing zel_Modem2ISP, the
// handler reads a received zel_ISP2Modem of its subscription index. The
// links are the engine's.
struct binding_t {
  std::atomic<std::uint8_t> id{0};  // parked by the power thread while the link runs
  bool (*builder)(zel_Modem2ISP* message, std::size_t size) = nullptr;
  binding_t* sendNext = nullptr;
  void (*handler)(const zel_ISP2Modem* message, std::size_t size, std::uint8_t index) = nullptr;
  std::atomic<binding_t*> subNext{nullptr};
  bool queued = false;                    // guarded by the send queue's mutex
  std::atomic<std::uint32_t> subscribedIn{0};  // subscription generation
};

// The port under the link, in this order.
struct linkIoTable {
  bool (*send)(const std::uint8_t* buffer, std::uint16_t length);
  bool (*getTxBuffer)(std::uint8_t** buffer, std::uint16_t* capacity);
  bool (*waitTransmitted)(std::uint8_t** buffer, std::uint32_t timeoutMs);
  // false when no complete frame waits.
  bool (*getRxFrame)(const std::uint8_t** buffer, std::uint16_t* length);
  void (*releaseRxFrame)();
};

// Message encoding for the link, in this order.
struct zelCodec {
  // Subscription index of a received message; false when it has none.
  bool (*getIndex)(const zel_ISP2Modem* message, std::size_t size, std::uint8_t* index);
  // Lets the record's builder fill a cleared zel_Modem2ISP and encodes it
  // into payload[0..maxLength).
  bool (*encode)(std::uint8_t* payload, std::uint16_t* length, std::uint16_t maxLength, binding_t* record);
  // Decodes a payload into the codec's one receive record; *length becomes
  // the record's size.
  bool (*decode)(const std::uint8_t* payload, std::uint16_t* length, const zel_ISP2Modem** message);
};

// Binds the engine to a codec and a port and adds the link task to the list.
// Empties the send queue and the subscriptions.
void tarnlib_linkInit(const zelCodec* codec, const linkIoTable* ioTable);
// Queues a record for sending (a queued record stays queued once). From any
// thread. false without record.
bool tarnlib_requestPayloadTransmission(binding_t* record);
// Empties the send queue.
void tarnlib_clearCurrentRequest();
// Subscribes a record under an index (again: only the index changes).
bool tarnlib_subscribe(std::uint8_t index, binding_t* record);
// Calls the handler of every record subscribed under the message's index, in
// subscription order; true when at least one ran.
bool tarnlib_dispatch(const zel_ISP2Modem* message, std::size_t size);
// The link task's step (also run by the task list): sends the head of the
// queue, or with nothing queued takes one received frame. Returns 1 when a
// frame was sent or a message delivered, 0 otherwise.
std::int32_t tarnlib_linkStep();
// Builds the link frame for a record into buffer[0..capacity) (type,
// counter, length, payload, check through the checksum provider). false
// when nothing was built (no counter value is used then).
bool tarnlib_buildFrame(binding_t* record, std::uint8_t* buffer, std::uint16_t* length, std::uint16_t capacity);
// Checks a received frame and hands its message on; true when delivered.
bool tarnlib_checkFrame(const std::uint8_t* frame, std::uint16_t length);

// ---- checksum -----------------------------------------------------------------

// Where the link's frames get their checksum. The program's provider
// (checksum_bind) is always ready and computes the link checksum: the byte
// sum of the buffer negated, low 8 bits.
struct tarnlib_checksumProvider {
  bool (*ready)();
  std::uint16_t (*compute)(const std::uint8_t* buffer, std::size_t length);
};

// No checksum: a missing buffer or length, or no provider ready.
inline constexpr std::uint16_t kTarnlibNoChecksum = 0xFFFF;

// Binds the program's provider.
void checksum_bind();
// Binds a provider (nullptr: none).
void tarnlib_setChecksum(const tarnlib_checksumProvider* provider);
// The provider's value over buffer[0..length), or kTarnlibNoChecksum.
std::uint16_t tarnlib_checksum(const std::uint8_t* buffer, std::size_t length);
// True when expected is not kTarnlibNoChecksum and equals the provider's value.
bool tarnlib_verifyChecksum(const std::uint8_t* buffer, std::size_t length, std::uint16_t expected);

// ---- request and resend ------------------------------------------------------------

// A record that is sent once and then again every period while it is not
// acknowledged, at most `tries` more times.
struct tarnlib_resend {
  binding_t* record = nullptr;
  std::uint8_t tries = 0;
  std::atomic<std::uint8_t> left{0};
  std::atomic<bool> acknowledged{false};
  // While it returns true a firing does nothing and uses no try.
  std::atomic<bool (*)()> hold{nullptr};
  tarnlib_timer timer;
};

// Presets the resend timer (stopped) and registers it. false without record.
bool tarnlib_resendInit(tarnlib_resend* resend, binding_t* record, std::uint64_t periodMs, std::uint8_t tries);
// Clears the acknowledgement, queues the record and starts the timer.
bool tarnlib_resendRequest(tarnlib_resend* resend);
// Clears the acknowledgement and starts the timer without queuing the record
// (its first firing may send it).
bool tarnlib_resendArm(tarnlib_resend* resend);
// Called by the answer's handler: no further resends.
void tarnlib_resendAcknowledge(tarnlib_resend* resend);

// ---- tick thread and event pump -------------------------------------------------------

// Starts the tick thread (its signals blocked). 0, or 15 when it cannot start.
int timer_start();
void timer_stop();
// The tick descriptor, -1 before the first one exists.
int timer_getFd();

// Where the pump finds the link descriptor (nullptr: no link port, the pump
// waits on the tick alone) and the quit request.
void eventPump_setSources(int (*linkFd)(), bool (*quitRequested)());
// One pass: the first time waits until the descriptors exist; then waits
// (at most 100 ms) until one is readable and runs the task list once.
// The list's sum, or -1 when the wait failed or quit was requested.
std::int32_t eventPump_wait();

// Start-up binding of the engine (once, in main, before any module
// subscribes or registers a timer): logs "Init tarnlib bindings", binds the
// checksum provider, empties the task list and binds the link to the codec
// and port (either may be nullptr while no port exists).
void registerHandlers(const zelCodec* codec, const linkIoTable* ioTable);
